// Plain records the link engine passes between its parts, the channel and
// the embedding daemon: the link context, the agent information, the last
// heartbeat's status, an upgrade source and the content-check records.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace cve {

struct CVEContext {
  std::string serverVersion;
  std::string domainId;
  std::string siteId;
  std::string serverId;
  std::string groupId;
  std::string computerId;
  std::string agentId;
  std::string hashKey;
  std::string hardwareKey;
  std::string computerName;
  bool managed = false;
  int32_t reserved = 0;  // set to 0 by its builder, read by no one
};

// Fifteen texts of an imported client identity.
struct ImportedClientGuid {
  std::string texts[15];
};

// Client simulation: the first word forces the configuration and profile
// fetches and ends an exchange right after a fresh registration; the second
// makes an exchange reuse an index file it already has.
class SimulationSettings {
 public:
  SimulationSettings() = default;
  SimulationSettings(int first, int second, int third, int fourth) : words_{first, second, third, fourth} {}
  bool ForcesFetch() const { return words_[0] != 0; }
  bool ReusesIndex() const { return words_[1] != 0; }
  int Word(int i) const { return i >= 0 && i < 4 ? words_[i] : 0; }

 private:
  int words_[4] = {0, 0, 0, 0};
};

struct AgentInfo {
  AgentInfo(int type, boost::shared_ptr<SimulationSettings> simulation, const std::string& text1,
            const std::string& text2, const std::string& hardwareId, const std::string& text4,
            const std::string& text5, const std::string& text6, const std::string& text7)
      : agentType(type),
        identity{text1, text2, hardwareId, text4, text5, text6, text7},
        simulationSettings(std::move(simulation)) {}

  int agentType;
  // In constructor order; the third is the hardware identifier.
  std::string identity[7];
  ImportedClientGuid importedClientGuid;
  boost::shared_ptr<SimulationSettings> simulationSettings;

  const std::string& hardwareKey() const { return identity[2]; }
};

struct HeartbeatStatus {
  bool connected = false;
  int priorityBlockIndex = 0;
  int serverIndex = 0;
  int port = 80;
  std::string serverAddress;
  std::string connectedTime;
  std::string protocol;
  bool pushMode = true;

  void Reset() { *this = HeartbeatStatus(); }

  // Two records are equal when neither was connected, or when both were and
  // reached the same server the same way: block, server index, port,
  // protocol and mode (the server text and the time are not compared).
  bool operator==(const HeartbeatStatus& other) const {
    if (!connected) return !other.connected;
    if (!other.connected) return false;
    return priorityBlockIndex == other.priorityBlockIndex && serverIndex == other.serverIndex &&
           port == other.port && protocol == other.protocol && pushMode == other.pushMode;
  }
  bool operator!=(const HeartbeatStatus& other) const { return !(*this == other); }
};

// Where a client package is fetched from (the upgrade provider fills it).
struct UpgradeSourceInfo {
  bool fromManager = true;        // false: an external web server
  uint8_t connectionType = 0;     // http::ConnectionType of the external server
  int32_t port = 0;
  std::string host;               // also the source text of log lines
  std::string path;
};

// One content entry of the index as the TF provider sees it.
struct TFIndexEntry {
  int32_t DeltaFlag = 0;
  int32_t FullSize = 0;
  std::string Checksum;
  std::string LastModifiedTime;
  std::string Moniker;
  std::string Seq;
};

// One content item to download. The index Checksum (hex MD5) and the
// length the content information announced travel with the item, so that
// a finished download is checked before it counts as complete.
struct TFContentItem {
  std::string moniker;
  std::string sequence;
  int32_t fileLength = 0;
  std::string serverPath;
  std::string localPath;
  int32_t full = 0;
  std::string deltaBaseSeqName;
  int32_t packageType = 0;
  int32_t deltaMethod = 0;
  int32_t contentSource = 0;  // 0 None, 1 Skip, 2 Manager, 3 GUP
  bool pending = false;
  std::string checksum;             // the index entry's Checksum, empty when none
  uint64_t announcedLength = 0;     // "Ovr-FileLength" as an unsigned count
  bool lengthAnnounced = false;
};

// A content failure the back-off remembers (name, release flag, time).
struct TFFailedItem {
  std::string moniker;
  bool flag = false;
  boost::posix_time::ptime failedTime{boost::posix_time::not_a_date_time};
};

}  // namespace cve
