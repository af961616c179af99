// The link library's entry point: builds the directory resolver, the shared
// request sequence number (restored from "csn" in "state.xml"), the upload
// and op-state managers, the state, configuration and settings stores and
// the link engine, and hands its operations to the engine.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <list>
#include <memory>
#include <string>

#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/opstate.h"
#include "comm/store/datastore.h"
#include "comm/store/pathfinder.h"
#include "comm/store/providers.h"

namespace cve {

class CommunicatorImpl;

class Communicator {
 public:
  using OpstateProvider = boost::function<std::string(const CVEContext&)>;

  Communicator(const AgentInfo& agent, boost::shared_ptr<DataStore> profile,
               boost::shared_ptr<CommandProvider> commands, boost::shared_ptr<TFProvider> tf,
               boost::shared_ptr<UpgradeProvider> upgrade, boost::shared_ptr<LogProvider> logs,
               boost::shared_ptr<OmtProvider> omt, boost::shared_ptr<UserInfoProvider> userInfo,
               boost::shared_ptr<NetworkInfoProvider> network, boost::shared_ptr<IDSHandler> ids,
               boost::shared_ptr<HardwareIDProvider> hardware, boost::shared_ptr<LockdownFilesHandler> lockdown,
               boost::shared_ptr<SettingsProvider> settings, boost::shared_ptr<http::OSCertProvider> osCertificates,
               const PathSetting& paths);
  // An external op-state manager must be a cve::OpstateManager
  // (util::IllegalArgumentException otherwise).
  Communicator(const AgentInfo& agent, boost::shared_ptr<DataStore> profile,
               boost::shared_ptr<CommandProvider> commands, boost::shared_ptr<LogProvider> logs,
               boost::shared_ptr<SettingsProvider> settings, boost::shared_ptr<BaseOpstateManager> opstate,
               boost::shared_ptr<http::OSCertProvider> osCertificates, const PathSetting& paths);
  Communicator(const AgentInfo& agent, boost::shared_ptr<DataStore> profile,
               boost::shared_ptr<CommandProvider> commands, boost::shared_ptr<LogProvider> logs,
               boost::shared_ptr<SettingsProvider> settings, const PathSetting& paths);
  ~Communicator();
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  bool Start();
  void Stop();
  void AddOpstateProvider(const std::string& name, const OpstateProvider& provider);
  void AddOpstateProvider(const std::string& name, const std::string& fileName, const OpstateProvider& provider);
  void AddCommunicatorListener(CommListeners listeners);
  void TriggerHeartbeat(bool abortConnection);
  void TriggerHeartbeat(unsigned int type, unsigned int delay, unsigned int window, const std::list<std::string>& texts);
  bool TriggerOpstateUpload();
  void TriggerImmediateUpload();
  void ImportKolink(const unsigned char* bytes, unsigned int length);
  void ImportKolink(const std::string& path, const unsigned char* bytes, unsigned int length);
  void UseGroupCommunicationSettings();
  void UseLocationCommunicationSettings(const unsigned char* bytes, unsigned int length);
  void GetCurrentCommunicationSettings(std::string& out);
  CVEContext GetContext();
  // A copy of the link engine's record of the last heartbeat.
  HeartbeatStatus StatusOfLastHeartbeat() const;
  bool IsManaged();
  void GetHBInterval(int& seconds);
  void GetHeartbeatBackOffTime(int& seconds);
  BinaryUploadStatus UploadBinary(const std::string& path);
  BinaryUploadStatus GetUploadStatus(const std::string& name);
  void SetAsync(bool on);
  void SetUpgradeProvider(boost::shared_ptr<UpgradeProvider> provider);
  void SetTFProvider(boost::shared_ptr<TFProvider> provider);

  // For tests and tools: the shared counter, the engine and the op-state
  // manager.
  unsigned int GetCSN() const;
  KolinkCommunicatorImpl& GetEngine();
  boost::shared_ptr<OpstateManager> GetOpstateManager() const;

 private:
  std::unique_ptr<CommunicatorImpl> impl_;
};

// The op-state file name of a provider: the file name when it is longer
// than 3 characters and ends in ".xml" (any case), else the chosen name
// (file name, or provider name when that is empty) + "opstate.xml".
std::string OpstateFileName(const std::string& providerName, const std::string& fileName);

}  // namespace cve
