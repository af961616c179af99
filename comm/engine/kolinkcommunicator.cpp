/*
 * Builds the link engine from the documents on disk, runs its threads and keeps the status that
 * listeners and callers see. The constructor loads the settings and registration models and
 * prepares the channel manager; Start then creates the heartbeat and fast-path schedulers and,
 * given a network provider, the monitor thread, and Stop takes them down. Separate mutexes guard
 * the run and registration models, the status, the settings in force, the pending request and the
 * running state. Getters copy under the matching lock. A pull request is merged into the pending
 * one and may bring the next heartbeat forward by changing the wait in the timing object.
 */
#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/transfers.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <curl/curl.h>

#include "base/platform/waitclock.h"
#include "bexutil/scheduler.h"

#include "comm/engine/context.h"
#include "comm/engine/signaturevalidator.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/registration/register.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"
#include "comm/xml/filemanager.h"

namespace cve {

namespace {

log4cpp::Category& KolinkCommunicatorLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

// A missing document and one that fails to load both give a default-constructed model, so the
// caller needs no error path. The assignment takes place only after Load has returned, so a
// throwing Load leaves the model in its default state.
template <typename T>
T LoadDocument(const ConfigDataFinder& finder, ConfigDataFinder::Type type, const char* name) {
  FileManager<T> file(CreateResolver(finder, type, name, ""));
  T model;
  if (!file.Exists()) return model;
  try {
    model = file.Load(LoadParams(true));
  } catch (const std::exception&) {
    KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, std::string("Unable to load ") + name + ", schema changed. Deleting legacy files");
  }
  return model;
}

// A documented wait as the real wait of a scheduler (scaled in tests).
boost::posix_time::time_duration RealWait(const boost::posix_time::time_duration& documented) {
  const long long ms = documented.total_milliseconds();
  // Limits the wait to what 32 bits hold: negative values become 0 and longer ones stop at
  // 0xffffffff ms, about 49.7 days. The longest normal interval, 172800 s, is 172800000 ms and
  // fits. Zero bypasses the scaling and stays zero.
  const uint32_t bounded = ms <= 0 ? 0u : ms > 0xffffffffLL ? 0xffffffffu : uint32_t(ms);
  return boost::posix_time::milliseconds(bounded ? kor::ScaledMilliseconds(bounded) : 0);
}

boost::posix_time::ptime UtcNow() { return boost::posix_time::microsec_clock::universal_time(); }

}  // namespace

// Loads what is on disk and connects the providers without starting a scheduler or monitor thread;
// that is left to Start. The order matters: settings and registration models come before the
// channel manager built from them, and the manager before the provider that receives it.
KolinkCommunicatorImpl::KolinkCommunicatorImpl(
    const AgentInfo& agent, boost::shared_ptr<BinaryUploadManager> uploads, CsnPtr csn,
    boost::shared_ptr<OpstateManager> opstate, boost::shared_ptr<CommandProvider> commands,
    boost::shared_ptr<TFProvider> tf, boost::shared_ptr<UpgradeProvider> upgrade, boost::shared_ptr<LogProvider> logs,
    boost::shared_ptr<OmtProvider> omt, boost::shared_ptr<UserInfoProvider> userInfo,
    boost::shared_ptr<NetworkInfoProvider> network, boost::shared_ptr<IDSHandler> ids,
    boost::shared_ptr<HardwareIDProvider> hardware, boost::shared_ptr<LockdownFilesHandler> lockdown,
    boost::shared_ptr<SettingsProvider> settings, boost::shared_ptr<http::OSCertProvider> osCertificates,
    boost::shared_ptr<DataStore> profile, boost::shared_ptr<DataStore> config,
    boost::shared_ptr<SettingsStore> settingsStore, const ConfigDataFinder& finder)
    : agent_(agent),
      finder_(finder),
      csn_(std::move(csn)),
      uploads_(std::move(uploads)),
      opstate_(std::move(opstate)),
      commands_(std::move(commands)),
      tf_(std::move(tf)),
      upgrade_(std::move(upgrade)),
      logs_(std::move(logs)),
      omt_(std::move(omt)),
      network_(std::move(network)),
      ids_(std::move(ids)),
      hardware_(std::move(hardware)),
      lockdown_(std::move(lockdown)),
      settings_(std::move(settings)),
      profile_(std::move(profile)),
      config_(std::move(config)),
      settingsStore_(std::move(settingsStore)),
      userInfo_(std::move(userInfo)),
      groupFile_(CreateResolver(finder_, ConfigDataFinder::Config, kolinkFileName, "")),
      locationFile_(CreateResolver(finder_, ConfigDataFinder::Config, locationKolinkFileName, "")) {
  // A group file that does not read leaves the engine unmanaged until a
  // valid one is fetched or imported.
  groupSettings_ = LoadDocument<kolinkInfo::KolinkInfo>(finder_, ConfigDataFinder::Config, kolinkFileName);
  // The digest is taken from the file itself, so it is recorded even when the content could not be
  // loaded into the model.
  if (groupFile_.Exists()) groupDigest_ = groupFile_.GetMD5();
  if (locationFile_.Exists()) {
    locationSettings_ =
        LoadDocument<kolinkInfo::KolinkInfo>(finder_, ConfigDataFinder::Config, locationKolinkFileName);
    locationDigest_ = locationFile_.GetMD5();
    // Location settings take precedence over the group settings as a whole, except for DomainId,
    // which always comes from the group file.
    inForce_ = locationSettings_;
    inForce_.DomainId = groupSettings_.DomainId;
    locationInForce_ = true;
  } else {
    inForce_ = groupSettings_;
  }
  request_ = LoadDocument<registrationInfo::RegistrationInfo>(finder_, ConfigDataFinder::Data, registrationFileName);
  response_ = LoadDocument<registrationResponseInfo::RegistrationResponseInfo>(finder_, ConfigDataFinder::Data,
                                                                               registrationResponseFileName);
  manager_ = boost::make_shared<CommChannelManager>(csn_, agent_, request_, response_);
  CreateTransferDirectories(finder_);
  if (tf_) {
    tf_->SetChannelManager(manager_);
    tf_->SetNetworkInfoProvider(network_);
  }
  if (upgrade_) upgrade_->SetDataStore(config_);
  UpdateKolinkSharedInfo();
  CreateSentDirectory(finder_);
  // DoHeartbeat passes this provider to each channel it creates, so a default one stands in when
  // the host gives none.
  if (!userInfo_) userInfo_ = boost::make_shared<DefUserInfoProvider>();
  // Copies the normal interval held by timing_ into the next wait, which would otherwise still be
  // its initial 0 when the scheduler first asks. It must therefore follow UpdateKolinkSharedInfo.
  timing_.ScheduleNextHeartbeat(true, 0);
  http::OpenSSLHelper::Initialize();
  certificates_ = boost::make_shared<http::CertProvider>(std::move(osCertificates));
  // The additional certificates are taken from the group settings even when location settings are
  // in force.
  certificates_->UpdateAdditionalCertificates(CertificateTexts(groupSettings_));
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "Set Kolink Certificates into certProvider_.");
}

// An exception leaving a destructor would end the process, so a failing Stop is only logged.
KolinkCommunicatorImpl::~KolinkCommunicatorImpl() {
  try {
    Stop();
  } catch (const std::exception& e) {
    KOR_LINK_LOG(KolinkCommunicatorLog(), ERROR, std::string("Stop failed: ") + e.what());
  }
}

// Does nothing when already running. Otherwise everything is created under stateMutex_, so
// TriggerHeartbeat and IsRunning on other threads see the engine either not started or completely
// started.
void KolinkCommunicatorImpl::Start() {
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "HeartbeatManager::Start is called!");
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (running_) return;
  // The exchange takes the pointer and leaves null in one step, so a task manager is shut down by
  // one caller only. Stop uses the same pattern.
  if (AsyncTaskManager* tasks = tasks_.exchange(nullptr)) tasks->shutdown();
  // The asynchronous choice is read only here, which is why SetAsyncTransfers has no effect on a
  // running engine.
  if (asyncTransfers_) tasks_ = AsyncTaskManager::getAsyncTaskManger();
  manager_->Start();
  if (heartbeatScheduler_) heartbeatScheduler_->Destroy();
  heartbeatScheduler_ = std::make_unique<util::Scheduler>(true);
  // The wait is given as a function and not as a value, so the scheduler can obtain the wait that
  // the last run or trigger has set.
  heartbeatScheduler_->Schedule([this] { DoHeartbeat(); }, [this] { return RealWait(timing_.GetHeartbeatSecondsEx()); });
  running_ = true;
  if (fastPathScheduler_) fastPathScheduler_->Destroy();
  fastPathScheduler_ = std::make_unique<util::Scheduler>(true);
  fastPathScheduler_->Schedule([this] { DoFastPath(); },
                               [] { return RealWait(HeartbeatTiming::GetFastPathSeconds()); });
  if (network_) networkMonitor_ = boost::thread([this] { NetworkMonitor(); });
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "Hearbeat thread started!");
}

void KolinkCommunicatorImpl::Stop() {
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "HeartbeatManager::Stop is called!");
  // The channel manager is stopped before the heartbeat scheduler is
  // joined, so that a heartbeat in progress sees its channel stop and
  // unwinds; neither takes the heartbeat's lock.
  std::lock_guard<std::mutex> lock(stateMutex_);
  // A second Stop, or one without a Start, returns here. The destructor relies on this because it
  // calls Stop in every case.
  if (!running_) return;
  if (networkMonitor_.joinable()) {
    networkMonitor_.interrupt();
    networkMonitor_.join();
  }
  if (fastPathScheduler_) {
    fastPathScheduler_->PrepareDestroy();
    fastPathScheduler_->Destroy();
    fastPathScheduler_.reset();
  }
  manager_->Stop();
  if (AsyncTaskManager* tasks = tasks_.exchange(nullptr)) tasks->shutdown();
  if (heartbeatScheduler_) {
    heartbeatScheduler_->PrepareDestroy();
    heartbeatScheduler_->Destroy();
    heartbeatScheduler_.reset();
  }
  // From here on TriggerHeartbeat(bool) no longer finds a scheduler and runs the heartbeat on its
  // caller's thread.
  running_ = false;
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "Hearbeat thread stopped!");
}

// May block for long: Start, Stop and a heartbeat run inline by TriggerHeartbeat(bool) all hold
// stateMutex_.
bool KolinkCommunicatorImpl::IsRunning() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return running_;
}

// Takes the lock that DoHeartbeat holds for the whole run, so a call from another thread waits
// until a heartbeat in progress has ended.
std::string KolinkCommunicatorImpl::GetAgentId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return response_.regResult.AgentId.value;
}

void KolinkCommunicatorImpl::AddCommunicatorListener(const CommListeners& listeners) {
  // The status listeners accumulate; every other callback is the last one
  // added. Hosts add their listeners before Start.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  {
    std::lock_guard<std::recursive_mutex> status(statusMutex_);
    statusListeners_.push_back(listeners.statusListener);
  }
  // The whole set is replaced, so a callback left empty in the new set also removes the earlier
  // one. Only the status listeners are kept in a list of their own.
  listeners_ = listeners;
}

HeartbeatStatus KolinkCommunicatorImpl::StatusOfLastHeartbeat() const {
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  return lastStatus_;
}

void KolinkCommunicatorImpl::AddTransferredBytes(unsigned int received, unsigned int sent) {
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  received_ += received;
  sent_ += sent;
}

// Takes a consistent copy of status, totals and listeners under the lock and calls out after
// releasing it, so a slow listener does not block StatusOfLastHeartbeat on other threads. State 3
// marks the server connected, 4 and 5 mark it disconnected, and other states leave the mark alone.
// The mark changes after the calls, so listeners still see the previous one.
void KolinkCommunicatorImpl::NotifyStatusListeners(int state) {
  HeartbeatStatus status;
  unsigned int received, sent;
  std::vector<decltype(CommListeners::statusListener)> listeners;
  {
    std::lock_guard<std::recursive_mutex> lock(statusMutex_);
    status = lastStatus_;
    received = received_;
    sent = sent_;
    listeners = statusListeners_;
  }
  for (const auto& listener : listeners)
    if (!listener.empty())
      listener(status.connected, CommState(state), status.serverAddress, status.connectedTime, status.port,
               status.protocol, received, sent);
  if (state == 3) serverConnected_ = true;
  if (state == 4 || state == 5) serverConnected_ = false;
}

// Announces state 1 with the details of the server about to be tried. They go straight to the
// listeners and not into lastStatus_, which describes a server only once HandleServerConnected has
// recorded it.
void KolinkCommunicatorImpl::HandleServerConnecting(const kolinkInfo::Server& server) {
  const std::string address = ServerAddressText(server);
  const std::string time = ConnectionTimeText(UtcNow());
  unsigned int received, sent;
  std::vector<decltype(CommListeners::statusListener)> listeners;
  {
    std::lock_guard<std::recursive_mutex> lock(statusMutex_);
    received = received_;
    sent = sent_;
    listeners = statusListeners_;
  }
  for (const auto& listener : listeners)
    if (!listener.empty())
      listener(false, CommState(1), address, time, ServerPort(server), ServerProtocolLabel(server), received, sent);
}

// Records the server under one lock so that readers never see details of two servers mixed. The
// indexes are positions in the ordered list of the current run.
void KolinkCommunicatorImpl::HandleServerConnected(const kolinkInfo::Server& server, int blockIndex, int serverIndex) {
  const std::string address = ServerAddressText(server);
  const std::string time = ConnectionTimeText(UtcNow());
  {
    std::lock_guard<std::recursive_mutex> lock(statusMutex_);
    lastStatus_.connected = true;
    lastStatus_.priorityBlockIndex = blockIndex;
    lastStatus_.serverIndex = serverIndex;
    lastStatus_.protocol = ServerProtocolLabel(server);
    lastStatus_.pushMode = pushMode_;
    lastStatus_.port = ServerPort(server);
    lastStatus_.serverAddress = address;
    lastStatus_.connectedTime = time;
  }
  KOR_LINK_LOG(KolinkCommunicatorLog(), INFO, "Successful connection to server " + address);
  // The next run passes this address to OrderServers.
  settingsStore_->Put("last_server", address);
  settingsStore_->Put("last_server_time", time);
}

PendingHeartbeatRequest KolinkCommunicatorImpl::GetPendingRequest() const {
  std::lock_guard<std::recursive_mutex> lock(triggerMutex_);
  return pending_;
}

// Merges a request into the pending one and, if needed, shortens the wait. No two of its mutexes
// are held at once, so it adds no lock order of its own; the price is that the running state must
// be tested again before the scheduler is used.
void KolinkCommunicatorImpl::TriggerHeartbeat(unsigned int intervalHint, unsigned int kind, unsigned int randomDelay,
                                          const std::list<std::string>& items) {
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "KolinkCommunicatorImpl::TriggerHeartbeat is called!");
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "KolinkCommunicatorImpl::TriggerHeartbeat is called!");
  // Returns before the pending request is touched, so nothing is left over for a later change to
  // pull mode.
  if (pushMode_) {
    KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "DoHeartBeat : Ignored in Push mode!");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(triggerMutex_);
    FillPendingRequest(pending_, intervalHint, kind, items);
  }
  const boost::posix_time::ptime present = UtcNow();
  // With no scheduler or no valid next time, the planned time equals the present.
  boost::posix_time::ptime planned = present;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (running_ && heartbeatScheduler_) {
      // The remaining real time is multiplied back to documented time. With a scale of 10, a run
      // due in 30 real seconds counts as 300 documented seconds away.
      const boost::posix_time::ptime next = heartbeatScheduler_->GetNextExecutionTime();
      // The scheduler waits in real (scaled) time; the delay is documented.
      if (!next.is_special()) planned = present + (next - present) * int(kor::TimeScale());
    }
  }
  const int wait = TriggeredWaitSeconds(planned, present, randomDelay);
  // A wait of 0 leaves the schedule as it is. The request has already been merged and stays
  // pending.
  if (wait == 0) return;
  {
    std::lock_guard<std::recursive_mutex> lock(triggerMutex_);
    // A non-zero wait makes the success argument irrelevant and leaves the back-off position
    // unchanged. It must be stored before the scheduler is triggered below, since the scheduler's
    // wait function reads it.
    timing_.ScheduleNextHeartbeat(true, wait);
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Tested again because Stop may have removed the scheduler since stateMutex_ was released above.
  if (running_ && heartbeatScheduler_) heartbeatScheduler_->TriggerInvocation(true);
}

// Copies the settings and releases linkMutex_ first, so neither the file access nor a wait for a
// running heartbeat happens under that lock.
CVEContext KolinkCommunicatorImpl::GetContext() {
  kolinkInfo::KolinkInfo settings;
  {
    std::lock_guard<std::recursive_mutex> lock(linkMutex_);
    settings = inForce_;
  }
  return GetCVEContext(settings);
}

CVEContext KolinkCommunicatorImpl::GetCVEContext(const kolinkInfo::KolinkInfo& settings) {
  // A missing index is no failure; one that cannot be read is.
  index2Info::Index2Info index;
  FileManager<index2Info::Index2Info> file(CreateResolver(finder_, ConfigDataFinder::Data, index2FileName, ""));
  if (file.Exists()) index = file.Load(LoadParams(true));
  // The registration models change only during a heartbeat.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The qualification is needed: inside the class the unqualified name finds the member
  // GetContext, which takes no arguments.
  return cve::GetContext(settings, index, response_, request_, agent_.hardwareKey());
}
bool KolinkCommunicatorImpl::IsManaged() { return managed_; }
void KolinkCommunicatorImpl::GetHBInterval(int& seconds) { timing_.GetHBInterval(seconds); }
void KolinkCommunicatorImpl::GetHeartbeatBackOffTime(int& seconds) { timing_.GetHeartbeatBackOffTime(seconds); }
BinaryUploadStatus KolinkCommunicatorImpl::UploadBinary(const std::string& path) {
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "UploadBinary: Adding [" + path + "] to the upload queue.");
  return uploads_->Queue(path);
}
BinaryUploadStatus KolinkCommunicatorImpl::GetUploadStatus(const std::string& name) {
  KOR_LINK_LOG(KolinkCommunicatorLog(), DEBUG, "GetUploadStatus: Checking status of [" + name + "]");
  return uploads_->GetUploadStatus(name);
}
void KolinkCommunicatorImpl::SetAsyncTransfers(bool on) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  asyncTransfers_ = on;  // in effect at the next Start
}
void KolinkCommunicatorImpl::SetUpgradeProvider(boost::shared_ptr<UpgradeProvider> provider) {
  // Checked before the member is replaced, so a null argument leaves the former provider in place.
  // The new one then receives the config store, as the constructor does for the first provider.
  if (!provider) throw util::IllegalArgumentException();
  upgrade_ = std::move(provider);
  upgrade_->SetDataStore(config_);
}
void KolinkCommunicatorImpl::SetTFProvider(boost::shared_ptr<TFProvider> provider) { tf_ = std::move(provider); }

int KolinkCommunicatorImpl::GetCommStatus() const {
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  return commStatus_;
}

// The three fields change under one lock, so a status is not paired with the code or text of
// another error.
void KolinkCommunicatorImpl::SetCommStatus(int status, int code, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  commStatus_ = status;
  errorCode_ = code;
  errorText_ = text;
}

// The code must be a curl result code because the text comes from libcurl. Code 28, for example,
// is stored as status 115, code 28 and libcurl's timeout text, while 0 counts as success and
// clears the error.
void KolinkCommunicatorImpl::SetCommError(int code) {
  if (code == 0) SetCommStatus(0, 0, "");
  else SetCommStatus(115, code, curl_easy_strerror(static_cast<CURLcode>(code)));
}

// Brings back the details DoHeartbeat saved before its reset, so the last server's address and
// time stay visible although the engine counts as disconnected.
void KolinkCommunicatorImpl::RestoreStatusDisconnected(const HeartbeatStatus& saved) {
  std::lock_guard<std::recursive_mutex> lock(statusMutex_);
  lastStatus_ = saved;
  lastStatus_.connected = false;
}

void KolinkCommunicatorImpl::NotifyHeartbeatListener(bool a, bool b) {
  if (!listeners_.heartbeatListener.empty()) listeners_.heartbeatListener(a, b);
}

bool KolinkCommunicatorImpl::NotifyProfileDownloadListener(bool success, const std::vector<unsigned char>& profile) {
  // Without a listener the answer is false, which the caller cannot tell from a listener that
  // returned false.
  if (listeners_.profileDownloadListener.empty()) return false;
  return listeners_.profileDownloadListener(success, profile);
}

}  // namespace cve
