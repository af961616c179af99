#include "tfman/plugin/tfpluginimpl.h"

#include <chrono>
#include <cstring>

#include "base/platform/waitclock.h"
#include "tfman/engine/tflog.h"
#include "tfman/engine/tfxwrap.h"
#include "tfman/plugin/tfcommand.h"
#include "tfman/settings/tflog.h"

namespace {

constexpr char kImplModule[] = "tfman.TfPluginImpl";
// The last LastGoodSession put into a status document.
std::string g_lastReportedUpdateTime;

}  // namespace

TfPluginImpl::TfPluginImpl() { std::memset(&requestCopy_, 0, sizeof requestCopy_); }

TfPluginImpl::~TfPluginImpl() { terminate(); }

bool TfPluginImpl::Initialize(IInterfaceContainer* container) {
  if (!container) return false;
  std::lock_guard<std::mutex> hold(lifecycle_);
  if (initialised_) return true;
  auto* debugLog = static_cast<IDebugLog*>(container->GetInterface("IDebugLog"));
  SetTfDebugLog(debugLog);
  tfman::SetTfLogSink(debugLog);
  policy_.setDebugLog(debugLog);
  container_ = container;
  // The schedule objects; a later failure stops their threads again, so a
  // failed Initialize leaves nothing running. The policy thread lets go of
  // a timer that an earlier attempt built before it is replaced.
  policy_.setScheduleTimer(nullptr);
  schedule_.Build();
  // Each translated policy refreshes the schedule timer.
  policy_.setScheduleTimer(schedule_.ScheduleTimer().get());
  auto* tf = static_cast<ITfProcessor*>(container->GetInterface("ITfProcessor"));
  if (!tf) return false;
  if (schedule_.Start(tf, getProductPath(2)) != 0) {
    releaseSchedule();
    return false;
  }
  auto* cmd = static_cast<ICMDProcessor*>(container->GetInterface("ICMDProcessor"));
  if (!cmd) {
    releaseSchedule();
    return false;
  }
  const char* names[] = {"Update_Now"};
  if (cmd->RegisterCommandCallback(TfNotifyNewCommand, TfNotifyUpdateStatus, "TF", names, 1, nullptr) != 0) {
    releaseSchedule();
    return false;
  }
  requestState_ = 0;
  tf->RegisterUpdateCallback(&TfPluginImpl::handleTfRequest, this);
  if (startCommandThread() != 0) {
    // Nothing that was started stays running.
    tf->RegisterUpdateCallback(nullptr, nullptr);
    releaseSchedule();
    return false;
  }
  initialised_ = true;
  stopDone_ = false;
  return true;
}

void TfPluginImpl::releaseSchedule() {
  policy_.setScheduleTimer(nullptr);
  schedule_.Release();
}

std::string TfPluginImpl::getProductPath(int index) {
  if (!container_) return "";
  auto* paths = static_cast<IPathProvider*>(container_->GetInterface("IPathProvier"));
  if (!paths) return "";
  const char* text = paths->GetPath(index);
  return text ? text : "";
}

bool TfPluginImpl::terminate() {
  std::unique_lock<std::mutex> hold(lifecycle_);
  if (!initialised_) return true;
  stopDone_ = false;
  std::thread shutdown([this] { stopThreads(); });
  const bool inTime = stopped_.wait_for(hold, kor::Scaled(std::chrono::seconds(10)), [this] { return stopDone_; });
  if (inTime) TfLogDebug(kImplModule, "%s: Tidefetch is stopped within timeout", "terminate");
  else TfLogDebug(kImplModule, "%s: reach the maximum timeout, try to terminate Tidefetch session.", "terminate");
  hold.unlock();
  shutdown.join();
  return true;
}

void TfPluginImpl::stopThreads() {
  // The schedule manager first (a session of its own ends before it
  // returns), then its timers and the event scheduler; the policy thread
  // lets go of the schedule timer before it is released. Then the
  // refresh-setting thread.
  releaseSchedule();
  policy_.stop();
  for (std::shared_ptr<std::jthread>* thread : {&commandThread_, &requestThread_}) {
    if (*thread) {
      (*thread)->request_stop();
      if ((*thread)->joinable()) (*thread)->join();
      thread->reset();
    }
  }
  // An update the command started runs to its end before the plug-in stops.
  if (CTfCommandController* controller = CTfCommandController::GetInstance()) controller->FinishRunning();
  if (container_) {
    if (auto* tf = static_cast<ITfProcessor*>(container_->GetInterface("ITfProcessor")))
      tf->RegisterUpdateCallback(nullptr, nullptr);
  }
  std::lock_guard<std::mutex> hold(lifecycle_);
  initialised_ = false;
  stopDone_ = true;
  stopped_.notify_all();
}

int32_t TfPluginImpl::refreshTfScheduleTimer() {
  // Held for the call: a shutdown meanwhile releases only its own share.
  std::shared_ptr<tfman::CTfScheduleTimer> timer = schedule_.ScheduleTimer();
  if (!timer) {
    TfLogError(kImplModule, "%s: tf schedule timer is not set yet.", "refreshTfScheduleTimer");
    return 1;
  }
  return timer->Refresh();
}

int32_t TfPluginImpl::applyPolicy(const std::string& policy) { return policy_.applyPolicy(policy); }

std::string TfPluginImpl::getOpStateStr() {
  const std::string product = getProductPath(2);
  if (product.empty()) return "";
  std::string value;
  CTfxwrap().getLastGoodSession(value);
  std::string document;
  {
    std::lock_guard<std::mutex> hold(opstateLock_);
    if (!value.empty() && value != g_lastReportedUpdateTime) {
      document = "<tfstate version=\"1.0\"><lastUpdateTime>" + value + "</lastUpdateTime></tfstate>";
      g_lastReportedUpdateTime = value;
    }
  }
  TfLogDebug(kImplModule, "%s: TF opstate: %s", "getOpStateStr", document.c_str());
  return document;
}

int32_t TfPluginImpl::handleTfRequest(TfRequest* request, void* context) {
  auto* impl = static_cast<TfPluginImpl*>(context);
  if (!request || !impl) {
    TfLogError(kImplModule, "%s: input parameter is null.", "handleTfRequest");
    return 22;
  }
  if (impl->requestThread_) {
    if (impl->requestState_.load() == 1) {
      TfLogDebug(kImplModule, "%s: another tidefetch is running.", "handleTfRequest");
      return 16;
    }
    // Finished: its last step is behind it, so the join is immediate.
    impl->requestThread_.reset();
  }
  if (request->requestCode == 0) {
    std::memcpy(&impl->requestCopy_, request, sizeof impl->requestCopy_);
    impl->requestCopy_.callerName[sizeof impl->requestCopy_.callerName - 1] = '\0';
    impl->requestResult_ = 0;
    impl->requestState_ = 1;
    try {
      impl->requestThread_ = std::make_shared<std::jthread>([impl] { tfRequestHandlerThread(impl); });
    } catch (const std::exception&) {
      impl->requestThread_.reset();
      TfLogError(kImplModule, "%s: cannot start tidefetch thread.", "handleTfRequest");
      return 1;
    }
    TfLogDebug(kImplModule, "%s: succeeded to start tidefetch for request.", "handleTfRequest");
    return 0;
  }
  if (request->requestCode == 1) {
    const int32_t result = impl->requestResult_.load();
    TfLogDebug(kImplModule, "%s: the result of tidefetch for %s:%d is: %d", "handleTfRequest",
               impl->requestCopy_.callerName, static_cast<int>(impl->requestCopy_.callerPid), result);
    return result;
  }
  TfLogDebug(kImplModule, "%s: receive unknown request: %d", "handleTfRequest",
             static_cast<int>(request->requestCode));
  return 1;
}

int32_t TfPluginImpl::tfRequestHandlerThread(TfPluginImpl* impl) {
  if (!impl) {
    TfLogError(kImplModule, "%s: input null.", "tfRequestHandlerThread");
    return 22;
  }
  const std::string product = impl->getProductPath(2);
  int32_t result;
  CTfxwrap wrap;
  if (product.empty()) {
    TfLogError(kImplModule, "%s: cannot get product path.", "tfRequestHandlerThread");
    result = 2;
  } else if (wrap.isUpdateLocked(product)) {
    result = 0;
  } else {
    result = wrap.runTidefetch(product);
    if (result != 0) TfLogError(kImplModule, "%s: failed to run tidefetch, err: %d", "tfRequestHandlerThread", result);
    else TfLogDebug(kImplModule, "%s: succeeded to run tidefetch.", "tfRequestHandlerThread");
  }
  // The result before the state: a finished state never shows an older result.
  impl->requestResult_.store(result);
  impl->requestState_.store(2);
  return result;
}

int TfPluginImpl::startCommandThread() {
  try {
    commandThread_ = std::make_shared<std::jthread>([this](std::stop_token stop) { commandThread(this, stop); });
  } catch (const std::exception&) {
    TfLogError(kImplModule, "%s: failed to start command process thread.", "startCommandThread");
    return 1;
  }
  return 0;
}

int TfPluginImpl::commandThread(TfPluginImpl* impl, std::stop_token stop) {
  TfLogDebug(kImplModule, "%s: command process is started.", "commandThread");
  if (!impl) {
    TfLogError(kImplModule, "%s: input context is null.", "commandThread");
    return 22;
  }
  if (!impl->container_) {
    TfLogError(kImplModule, "%s: input interface container is null", "commandThread");
    return 22;
  }
  auto* cmd = static_cast<ICMDProcessor*>(impl->container_->GetInterface("ICMDProcessor"));
  if (!cmd) {
    TfLogError(kImplModule, "%s: cannot get cmd processor.", "commandThread");
    return 22;
  }
  CTfCommandController* controller = CTfCommandController::GetInstance();
  if (!controller) {
    TfLogError(kImplModule, "%s: cannot get command controller.", "commandThread");
    return 12;
  }
  controller->SetCmdProcessor(cmd);
  std::mutex sleepLock;
  std::condition_variable_any sleeper;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(sleepLock);
      sleeper.wait_for(hold, stop, kor::Scaled(std::chrono::seconds(5)), [] { return false; });
    }
    if (stop.stop_requested()) break;
    controller->ProcessCommands();
  }
  TfLogDebug(kImplModule, "%s: receive stop event.", "commandThread");
  return 0;
}
