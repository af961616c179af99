/*
 * Gives hosts a thin front to the link engine: each call goes straight to one engine object, which
 * the constructors create and a unique_ptr owns until destruction. No state, lock or error
 * handling is added here, so locking is the engine's own and an exception it lets out reaches the
 * host unchanged. Hosts build the front, then add listeners, start and stop through it, and the
 * engine does the work behind each call.
 */
#include <boost/date_time/posix_time/posix_time.hpp>

#include "comm/engine/kolinkcommunicator.h"

namespace cve {

// The shared pointers arrive by value and are moved on, so the parameters are empty once impl_ is
// built; code added to the body must not use them. Argument order must match the engine's
// constructor. The compiler catches most swaps because the types differ, but profile and config
// are both DataStore pointers, so exchanging them would still compile.
KolinkCommunicator::KolinkCommunicator(
    const AgentInfo& agent, boost::shared_ptr<BinaryUploadManager> uploads, CsnPtr csn,
    boost::shared_ptr<OpstateManager> opstate, boost::shared_ptr<CommandProvider> commands,
    boost::shared_ptr<TFProvider> tf, boost::shared_ptr<UpgradeProvider> upgrade, boost::shared_ptr<LogProvider> logs,
    boost::shared_ptr<OmtProvider> omt, boost::shared_ptr<UserInfoProvider> userInfo,
    boost::shared_ptr<NetworkInfoProvider> network, boost::shared_ptr<IDSHandler> ids,
    boost::shared_ptr<HardwareIDProvider> hardware, boost::shared_ptr<LockdownFilesHandler> lockdown,
    boost::shared_ptr<SettingsProvider> settings, boost::shared_ptr<http::OSCertProvider> osCertificates,
    boost::shared_ptr<DataStore> profile, boost::shared_ptr<DataStore> config,
    boost::shared_ptr<SettingsStore> settingsStore, const ConfigDataFinder& finder)
    : impl_(std::make_unique<KolinkCommunicatorImpl>(
          agent, std::move(uploads), std::move(csn), std::move(opstate), std::move(commands), std::move(tf),
          std::move(upgrade), std::move(logs), std::move(omt), std::move(userInfo), std::move(network),
          std::move(ids), std::move(hardware), std::move(lockdown), std::move(settings), std::move(osCertificates),
          std::move(profile), std::move(config), std::move(settingsStore), finder)) {}

// Delegates to the full constructor, so the engine is created in one place. Each {} becomes an
// empty shared pointer and its position decides which provider is absent: the two before logs are
// tf and upgrade, the six after it are omt, userInfo, network, ids, hardware and lockdown. A
// provider added to the full list needs its place here too.
KolinkCommunicator::KolinkCommunicator(const AgentInfo& agent, boost::shared_ptr<BinaryUploadManager> uploads,
                                       CsnPtr csn, boost::shared_ptr<OpstateManager> opstate,
                                       boost::shared_ptr<CommandProvider> commands,
                                       boost::shared_ptr<LogProvider> logs,
                                       boost::shared_ptr<SettingsProvider> settings,
                                       boost::shared_ptr<http::OSCertProvider> osCertificates,
                                       boost::shared_ptr<DataStore> profile, boost::shared_ptr<DataStore> config,
                                       boost::shared_ptr<SettingsStore> settingsStore, const ConfigDataFinder& finder)
    : KolinkCommunicator(agent, std::move(uploads), std::move(csn), std::move(opstate), std::move(commands), {}, {},
                         std::move(logs), {}, {}, {}, {}, {}, {}, std::move(settings), std::move(osCertificates),
                         std::move(profile), std::move(config), std::move(settingsStore), finder) {}

// Destroys the engine through impl_ without calling Stop first, so ending a running engine is left
// to the engine's own destructor. References obtained from GetImpl end here.
KolinkCommunicator::~KolinkCommunicator() = default;

void KolinkCommunicator::Start() { impl_->Start(); }
void KolinkCommunicator::Stop() { impl_->Stop(); }
// The engine receives a reference to this call's own copy, which is gone on return, so it has to
// copy whatever it wants to keep.
void KolinkCommunicator::AddCommunicatorListener(CommListeners listeners) { impl_->AddCommunicatorListener(listeners); }
HeartbeatStatus KolinkCommunicator::StatusOfLastHeartbeat() const { return impl_->StatusOfLastHeartbeat(); }
void KolinkCommunicator::SetClientsimDuration(const boost::posix_time::ptime& until) {
  impl_->SetClientsimDuration(until);
}
void KolinkCommunicator::SetAsyncTransfers(bool on) { impl_->SetAsyncTransfers(on); }
void KolinkCommunicator::GetHBInterval(int& seconds) { impl_->GetHBInterval(seconds); }
void KolinkCommunicator::GetHeartbeatBackOffTime(int& seconds) { impl_->GetHeartbeatBackOffTime(seconds); }
// const covers only the pointer held here, not the engine behind it, which is why this can call an
// engine method that is not const.
bool KolinkCommunicator::IsManaged() const { return impl_->IsManaged(); }
// Reads 99 until the engine first settles a profile result.
int KolinkCommunicator::GetUpdateProfileRoutineResult() const { return impl_->GetUpdateProfileRoutineResult(); }
int KolinkCommunicator::GetCommStatus() const { return impl_->GetCommStatus(); }
void KolinkCommunicator::SetUpgradeProvider(boost::shared_ptr<UpgradeProvider> provider) {
  impl_->SetUpgradeProvider(std::move(provider));
}
void KolinkCommunicator::SetTFProvider(boost::shared_ptr<TFProvider> provider) {
  impl_->SetTFProvider(std::move(provider));
}
CVEContext KolinkCommunicator::GetContext() const { return impl_->GetContext(); }
void KolinkCommunicator::GetCurrentCommunicationSettings(std::string& out) {
  impl_->GetCurrentCommunicationSettings(out);
}
void KolinkCommunicator::UseGroupCommunicationSettings() { impl_->UseGroupCommunicationSettings(); }
// The buffer stays the caller's and must hold length readable bytes for the whole call;
// ImportKolink passes its bytes on in the same way.
void KolinkCommunicator::UseLocationCommunicationSettings(const unsigned char* bytes, unsigned int length) {
  impl_->UseLocationCommunicationSettings(bytes, length);
}
void KolinkCommunicator::ImportKolink(const unsigned char* bytes, unsigned int length) {
  impl_->ImportKolink(bytes, length);
}
void KolinkCommunicator::ImportKolink(const std::string& preferredGroup, const unsigned char* bytes,
                                      unsigned int length) {
  impl_->ImportKolink(preferredGroup, bytes, length);
}
void KolinkCommunicator::TriggerHeartbeat(bool abortConnection) { impl_->TriggerHeartbeat(abortConnection); }
void KolinkCommunicator::TriggerHeartbeat(unsigned int intervalHint, unsigned int kind, unsigned int randomDelay,
                                          const std::list<std::string>& items) {
  impl_->TriggerHeartbeat(intervalHint, kind, randomDelay, items);
}
bool KolinkCommunicator::TriggerOpstateUpload() { return impl_->TriggerOpstateUpload(); }
void KolinkCommunicator::TriggerImmediateUpload() { impl_->TriggerImmediateUpload(); }
void KolinkCommunicator::UpdateHardware(CommChannel& channel, const std::string& host, const std::string& domain,
                                        const std::string& hardwareId) {
  impl_->UpdateHardware(channel, host, domain, hardwareId);
}
BinaryUploadStatus KolinkCommunicator::UploadBinary(const std::string& path) { return impl_->UploadBinary(path); }
// The text goes on unchanged as the engine's name argument; no directory part is removed here.
BinaryUploadStatus KolinkCommunicator::GetUploadStatus(const std::string& path) {
  return impl_->GetUploadStatus(path);
}

}  // namespace cve
