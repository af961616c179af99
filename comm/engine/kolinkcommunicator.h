// The link engine. What it does today: it owns the channel manager and
// starts and stops it, and a heartbeat is one registration pass with the
// first server of "kolink.xml" (a channel with that server's key and
// signature check), after which the request sequence number is kept under
// "csn" in the settings store. The exchanges of a full heartbeat (index,
// documents, uploads, content) are not built yet: those operations throw
// util::IllegalStateException after an ERROR line naming them.
//
// The agent information's identity texts are, in order: host description,
// product version, hardware key, agent identifier, computer name and two
// texts the host data builder only holds.
#pragma once

#include <boost/shared_ptr.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "comm/channel/channelmanager.h"
#include "comm/engine/opstate.h"
#include "comm/http/certprovider.h"
#include "comm/store/datastore.h"
#include "comm/store/pathfinder.h"
#include "comm/store/providers.h"
#include "comm/store/settingsstore.h"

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
  void TriggerHeartbeat(unsigned int type, unsigned int delay, unsigned int window, const std::list<std::string>& texts);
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

  // The agent identifier of the last registration (empty before one).
  std::string GetAgentId() const;
  CommChannelManager& GetChannelManager() { return *manager_; }

 private:
  [[noreturn]] void NotYet(const char* name) const;
  void RegistrationPass();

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
  bool abortConnection_ = false;
};

}  // namespace cve
