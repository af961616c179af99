#include "comm/engine/kolinkcommunicator.h"

#include <boost/make_shared.hpp>

#include "comm/engine/signaturevalidator.h"
#include "comm/registration/register.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"
#include "comm/xml/filemanager.h"

namespace cve {

namespace {

log4cpp::Category& Log() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

template <typename T>
T LoadDocument(const ConfigDataFinder& finder, ConfigDataFinder::Type type, const char* name) {
  FileManager<T> file(CreateResolver(finder, type, name, ""));
  T model;
  if (!file.Exists()) return model;
  try {
    model = file.Load(LoadParams(true));
  } catch (const std::exception&) {
    KOR_LINK_LOG(Log(), DEBUG, std::string("Unable to load ") + name + ", schema changed. Deleting legacy files");
  }
  return model;
}

}  // namespace

KolinkCommunicator::KolinkCommunicator(const AgentInfo& agent, boost::shared_ptr<BinaryUploadManager> uploads,
                                       CsnPtr csn, boost::shared_ptr<OpstateManager> opstate,
                                       boost::shared_ptr<CommandProvider> commands,
                                       boost::shared_ptr<LogProvider> logs,
                                       boost::shared_ptr<SettingsProvider> settings,
                                       boost::shared_ptr<http::OSCertProvider> osCertificates,
                                       boost::shared_ptr<DataStore> profile, boost::shared_ptr<DataStore> config,
                                       boost::shared_ptr<SettingsStore> settingsStore, const ConfigDataFinder& finder)
    : agent_(agent),
      finder_(finder),
      csn_(std::move(csn)),
      uploads_(std::move(uploads)),
      opstate_(std::move(opstate)),
      commands_(std::move(commands)),
      logs_(std::move(logs)),
      settings_(std::move(settings)),
      profile_(std::move(profile)),
      config_(std::move(config)),
      settingsStore_(std::move(settingsStore)),
      userInfo_(boost::make_shared<DefUserInfoProvider>()) {
  http::OpenSSLHelper::Initialize();
  certificates_ = boost::make_shared<http::CertProvider>(std::move(osCertificates));
  certificates_->UpdateAdditionalCertificates(
      CertificateTexts(LoadDocument<kolinkInfo::KolinkInfo>(finder_, ConfigDataFinder::Config, kolinkFileName)));
  request_ = LoadDocument<registrationInfo::RegistrationInfo>(finder_, ConfigDataFinder::Data, registrationFileName);
  response_ = LoadDocument<registrationResponseInfo::RegistrationResponseInfo>(finder_, ConfigDataFinder::Data,
                                                                               registrationResponseFileName);
  manager_ = std::make_unique<CommChannelManager>(csn_, agent_, request_, response_);
}

KolinkCommunicator::~KolinkCommunicator() {
  try {
    Stop();
  } catch (const std::exception& e) {
    KOR_LINK_LOG(Log(), ERROR, std::string("Stop failed: ") + e.what());
  }
}

void KolinkCommunicator::NotYet(const char* name) const {
  KOR_LINK_LOG(Log(), ERROR, std::string(name) + " is not available in this link engine");
  throw util::IllegalStateException();
}

void KolinkCommunicator::Start() {
  KOR_LINK_LOG(Log(), DEBUG, "HeartbeatManager::Start is called!");
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (running_) return;
  manager_->Start();
  running_ = true;
}

void KolinkCommunicator::Stop() {
  KOR_LINK_LOG(Log(), DEBUG, "HeartbeatManager::Stop is called!");
  // The channel manager is stopped outside the engine's lock, so that a
  // heartbeat running under it sees its channel stop and unwinds.
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!running_) return;
  running_ = false;
  manager_->Stop();
  KOR_LINK_LOG(Log(), DEBUG, "Hearbeat thread stopped!");
}

bool KolinkCommunicator::IsRunning() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return running_;
}

void KolinkCommunicator::TriggerHeartbeat(bool abortConnection) {
  KOR_LINK_LOG(Log(), DEBUG,
               std::string("TriggerHeartbeat is called with abort connection ") + (abortConnection ? "true" : "false"));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  abortConnection_ = abortConnection;
  RegistrationPass();
}

void KolinkCommunicator::RegistrationPass() {
  const auto settings = LoadDocument<kolinkInfo::KolinkInfo>(finder_, ConfigDataFinder::Config, kolinkFileName);
  const kolinkInfo::Server* server = nullptr;
  for (const auto& block : settings.commConf.serverList.blocks)
    for (const auto& entry : block.servers)
      if (!server) server = &entry;
  if (!server) {
    KOR_LINK_LOG(Log(), DEBUG, "No server in the link settings: unmanaged.");
    return;
  }
  certificates_->UpdateAdditionalCertificates(CertificateTexts(settings));
  const auto& communication = settings.commConf.agentCommunicationSetting;
  boost::shared_ptr<CommChannel> channel = manager_->CreateChannel(
      *server, communication.Kcs.value,
      CreateSignatureValidator(server->VerifySignatures.value != 0, settings.commConf.serverCertList.certificates),
      userInfo_, certificates_, communication.HttpTimeoutSeconds.value);
  const auto& id = agent_.identity;
  std::string agentId;
  try {
    agentId = Register(finder_, settings, settings_, {}, userInfo_, {}, *channel, csn_, TransferCallback(),
                       agent_.agentType ? std::to_string(agent_.agentType) : std::string(), id[0], id[1], id[2],
                       id[3], id[4], id[5], id[6], false, request_, response_);
  } catch (...) {
    settingsStore_->Put("csn", std::to_string(csn_->GetValue()));
    throw;
  }
  manager_->UpdateRegistrationData(request_, response_);
  if (!agentId.empty() && agentId != agent_.identity[3]) agent_.identity[3] = agentId;
  settingsStore_->Put("csn", std::to_string(csn_->GetValue()));
  if (!listeners_.registrationListener.empty() && !agentId.empty()) listeners_.registrationListener(true);
}

std::string KolinkCommunicator::GetAgentId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return response_.regResult.AgentId.value;
}

void KolinkCommunicator::AddCommunicatorListener(const CommListeners& listeners) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  listeners_ = listeners;
}

void KolinkCommunicator::TriggerHeartbeat(unsigned int, unsigned int, unsigned int, const std::list<std::string>&) {
  NotYet("TriggerHeartbeat (command or policy)");
}
bool KolinkCommunicator::TriggerOpstateUpload() { NotYet("TriggerOpstateUpload"); }
void KolinkCommunicator::TriggerImmediateUpload() { NotYet("TriggerImmediateUpload"); }
void KolinkCommunicator::ImportKolink(const unsigned char*, unsigned int) { NotYet("ImportKolink"); }
void KolinkCommunicator::ImportKolink(const std::string&, const unsigned char*, unsigned int) {
  NotYet("ImportKolink");
}
CVEContext KolinkCommunicator::GetContext() { NotYet("GetContext"); }
bool KolinkCommunicator::IsManaged() { NotYet("IsManaged"); }
void KolinkCommunicator::GetHBInterval(int&) { NotYet("GetHBInterval"); }
void KolinkCommunicator::GetHeartbeatBackOffTime(int&) { NotYet("GetHeartbeatBackOffTime"); }
void KolinkCommunicator::UseGroupCommunicationSettings() { NotYet("UseGroupCommunicationSettings"); }
void KolinkCommunicator::UseLocationCommunicationSettings(const unsigned char*, unsigned int) {
  NotYet("UseLocationCommunicationSettings");
}
void KolinkCommunicator::GetCurrentCommunicationSettings(std::string&) { NotYet("GetCurrentCommunicationSettings"); }
BinaryUploadStatus KolinkCommunicator::UploadBinary(const std::string& path) { return uploads_->Queue(path); }
BinaryUploadStatus KolinkCommunicator::GetUploadStatus(const std::string& name) {
  return uploads_->GetUploadStatus(name);
}
void KolinkCommunicator::SetAsyncTransfers(bool) { NotYet("SetAsyncTransfers"); }
void KolinkCommunicator::SetUpgradeProvider(boost::shared_ptr<UpgradeProvider>) { NotYet("SetUpgradeProvider"); }
void KolinkCommunicator::SetTFProvider(boost::shared_ptr<TFProvider>) { NotYet("SetTFProvider"); }

}  // namespace cve
