// The link engine. It owns the channel manager and the heartbeat machinery:
// a heartbeat scheduler whose waits come from the interval and back-off
// rules (HeartbeatTiming), a fast-path scheduler every 60 s, the optional
// queue of asynchronous transfers, the status listeners and the record of
// the last heartbeat. A scheduled or requested heartbeat is, so far, one
// registration pass with the first server of "kolink.xml" (a channel with
// that server's key and signature check), after which the request sequence
// number is kept under "csn" in the settings store. The exchanges of a full
// heartbeat (index, documents, uploads, content) are not built yet: those
// operations throw util::IllegalStateException after an ERROR line naming
// them.
//
// The agent information's identity texts are, in order: host description,
// product version, hardware key, agent identifier, computer name and two
// texts the host data builder only holds.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "comm/channel/channelmanager.h"
#include "comm/engine/connectionstate.h"
#include "comm/engine/heartbeattiming.h"
#include "comm/engine/opstate.h"
#include "comm/http/certprovider.h"
#include "comm/store/datastore.h"
#include "comm/store/pathfinder.h"
#include "comm/store/providers.h"
#include "comm/store/settingsstore.h"
#include "comm/xml/records.h"

class AsyncTaskManager;
namespace util {
class Scheduler;
}

namespace cve {

class KolinkCommunicator {
 public:
  using CsnPtr = boost::shared_ptr<util::SynchronizedNumber<unsigned int>>;

  KolinkCommunicator(const AgentInfo& agent, boost::shared_ptr<BinaryUploadManager> uploads, CsnPtr csn,
                     boost::shared_ptr<OpstateManager> opstate, boost::shared_ptr<CommandProvider> commands,
                     boost::shared_ptr<LogProvider> logs, boost::shared_ptr<SettingsProvider> settings,
                     boost::shared_ptr<http::OSCertProvider> osCertificates, boost::shared_ptr<DataStore> profile,
                     boost::shared_ptr<DataStore> config, boost::shared_ptr<SettingsStore> settingsStore,
                     const ConfigDataFinder& finder);
  ~KolinkCommunicator();
  KolinkCommunicator(const KolinkCommunicator&) = delete;
  KolinkCommunicator& operator=(const KolinkCommunicator&) = delete;

  void Start();
  void Stop();
  bool IsRunning() const;
  void TriggerHeartbeat(bool abortConnection);
  // A command (kind 1) or a policy (any other kind) waits on the server:
  // plan a heartbeat after the random delay (1 s for 0) unless the normal
  // one comes first, and leave the request for the exchanges. Nothing in
  // push mode.
  void TriggerHeartbeat(unsigned int intervalHint, unsigned int kind, unsigned int randomDelay,
                        const std::list<std::string>& items);
  bool TriggerOpstateUpload();
  void TriggerImmediateUpload();
  void ImportKolink(const unsigned char* bytes, unsigned int length);
  void ImportKolink(const std::string& path, const unsigned char* bytes, unsigned int length);
  void AddCommunicatorListener(const CommListeners& listeners);
  CVEContext GetContext();
  bool IsManaged();
  void GetHBInterval(int& seconds);
  void GetHeartbeatBackOffTime(int& seconds);
  void UseGroupCommunicationSettings();
  void UseLocationCommunicationSettings(const unsigned char* bytes, unsigned int length);
  void GetCurrentCommunicationSettings(std::string& out);
  BinaryUploadStatus UploadBinary(const std::string& path);
  BinaryUploadStatus GetUploadStatus(const std::string& name);
  void SetAsyncTransfers(bool on);
  void SetUpgradeProvider(boost::shared_ptr<UpgradeProvider> provider);
  void SetTFProvider(boost::shared_ptr<TFProvider> provider);

  // A copy of the last heartbeat's record, taken under the status lock (the
  // heartbeat thread rewrites the record itself).
  HeartbeatStatus StatusOfLastHeartbeat() const;
  bool IsServerConnected() const { return serverConnected_; }
  bool AbortConnection() const { return abortConnection_; }
  // Calls every status listener with the last heartbeat's record, this
  // state and the transfer counters; 3 marks the server connected, 4 and 5
  // not connected.
  void NotifyStatusListeners(int state);
  // A server is being tried: the status listeners hear state 1 with its
  // texts; nothing is recorded.
  void HandleServerConnecting(const kolinkInfo::Server& server);
  // A server answered: the last heartbeat's record names it, and
  // "last_server" / "last_server_time" remember it.
  void HandleServerConnected(const kolinkInfo::Server& server, int blockIndex, int serverIndex);
  void AddTransferredBytes(unsigned int received, unsigned int sent);
  PendingHeartbeatRequest GetPendingRequest() const;
  HeartbeatTiming& Timing() { return timing_; }
  // The context of the given link settings with the stored index and the
  // registration models.
  CVEContext GetCVEContext(const kolinkInfo::KolinkInfo& settings);

  // s when 60 <= s <= 172800, else 300.
  static int ClampHeartbeatSeconds(int seconds) { return cve::ClampHeartbeatSeconds(seconds); }

  // The agent identifier of the last registration (empty before one).
  std::string GetAgentId() const;
  CommChannelManager& GetChannelManager() { return *manager_; }

 private:
  [[noreturn]] void NotYet(const char* name) const;
  void RegistrationPass();
  // What the heartbeat scheduler runs; until the full heartbeat run exists,
  // the registration pass, its outcome planning the next wait.
  void DoHeartbeat();
  // The fast path's collaborators (network monitor, uploads) come later.
  void DoFastPath() {}
  void DeriveSharedInfo(const kolinkInfo::KolinkInfo& settings);

  AgentInfo agent_;
  ConfigDataFinder finder_;
  CsnPtr csn_;
  boost::shared_ptr<BinaryUploadManager> uploads_;
  boost::shared_ptr<OpstateManager> opstate_;
  boost::shared_ptr<CommandProvider> commands_;
  boost::shared_ptr<LogProvider> logs_;
  boost::shared_ptr<SettingsProvider> settings_;
  boost::shared_ptr<http::CertProvider> certificates_;
  boost::shared_ptr<DataStore> profile_;
  boost::shared_ptr<DataStore> config_;
  boost::shared_ptr<SettingsStore> settingsStore_;
  boost::shared_ptr<UserInfoProvider> userInfo_;
  registrationInfo::RegistrationInfo request_;
  registrationResponseInfo::RegistrationResponseInfo response_;
  std::unique_ptr<CommChannelManager> manager_;
  CommListeners listeners_;
  // The heartbeat's lock; Start and Stop take only stateMutex_, so that a
  // Stop reaches the channel of a running heartbeat at once.
  mutable std::recursive_mutex mutex_;
  mutable std::mutex stateMutex_;
  bool running_ = false;
  std::atomic<bool> abortConnection_{false};
  std::atomic<bool> serverConnected_{false};
  std::atomic<bool> managed_{false};
  std::atomic<bool> pushMode_{true};
  bool asyncTransfers_ = false;
  AsyncTaskManager* tasks_ = nullptr;
  HeartbeatTiming timing_;
  // Status: the record of the last heartbeat and the transfer counters.
  mutable std::recursive_mutex statusMutex_;
  HeartbeatStatus lastStatus_;
  unsigned int received_ = 0;
  unsigned int sent_ = 0;
  std::vector<decltype(CommListeners::statusListener)> statusListeners_;
  // The link settings in force.
  mutable std::recursive_mutex linkMutex_;
  kolinkInfo::KolinkInfo inForce_;
  // The pending request of a triggered heartbeat.
  mutable std::recursive_mutex triggerMutex_;
  PendingHeartbeatRequest pending_;
  // Last, so that a scheduler still running (Stop failed) is joined before
  // anything its task uses goes away.
  std::unique_ptr<util::Scheduler> heartbeatScheduler_;
  std::unique_ptr<util::Scheduler> fastPathScheduler_;
};

}  // namespace cve
