#include "tfman/plugin/tfplugin.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "tfman/engine/tflog.h"
#include "tfman/plugin/tfcommand.h"

namespace {

constexpr char kPluginModule[] = "tfman.TfPlugin";
// A byte that is no signal number: the signal thread ends on it.
constexpr unsigned char kStopByte = 0xff;

std::mutex g_instanceLock;
TfPlugin* g_instance = nullptr;
// The write end the handler uses; -1 while no handler may write.
std::atomic<int> g_signalPipe{-1};

void TfSignalToPipe(int signal) {
  const int saved = errno;
  const int fd = g_signalPipe.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

// The record in its 64-bit form, sized as such (orbd copies min(size, its own)).
PluginInformation g_tfPluginInformation = {sizeof(PluginInformation), 0, "TFMan", 1};

}  // namespace

TfPlugin* TfPlugin::Instance() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  return g_instance;
}

TfPlugin::TfPlugin() = default;

TfPlugin::~TfPlugin() {
  // The handler goes first, so no signal reaches a half-destroyed object.
  RestoreSignalAction();
  StopSignalWork();
  {
    std::lock_guard<std::mutex> hold(g_instanceLock);
    if (g_instance == this) g_instance = nullptr;
  }
}

void tfScheduleSettingChangeHandler(int signal) {
  if (signal != SIGUSR2) {
    TfLogError(kPluginModule, "%s: received unexpected signal: %d", "tfScheduleSettingChangeHandler", signal);
    return;
  }
  std::lock_guard<std::mutex> hold(g_instanceLock);
  if (!g_instance) {
    TfLogError(kPluginModule, "%s: TfPlugin is not created yet.", "tfScheduleSettingChangeHandler");
    return;
  }
  if (g_instance->impl().refreshTfScheduleTimer() != 0)
    TfLogError(kPluginModule, "%s: failed to refresh tf schedule timer.", "tfScheduleSettingChangeHandler");
  else
    TfLogDebug(kPluginModule, "%s: succeeded to refresh tf schedule timer.", "tfScheduleSettingChangeHandler");
}

bool TfPlugin::StartSignalWork() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  pipeRead_ = fds[0];
  pipeWrite_ = fds[1];
  try {
    signalThread_ = std::thread([this] {
      for (;;) {
        pollfd p{pipeRead_, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        unsigned char byte = 0;
        ssize_t n = read(pipeRead_, &byte, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0 || byte == kStopByte) return;
        tfScheduleSettingChangeHandler(byte);
      }
    });
  } catch (const std::exception&) {
    close(pipeRead_);
    close(pipeWrite_);
    pipeRead_ = pipeWrite_ = -1;
    return false;
  }
  g_signalPipe.store(pipeWrite_);
  return true;
}

void TfPlugin::StopSignalWork() {
  g_signalPipe.store(-1);
  if (signalThread_.joinable()) {
    unsigned char stop = kStopByte;
    ssize_t ignored = write(pipeWrite_, &stop, 1);
    (void)ignored;
    signalThread_.join();
  }
  if (pipeRead_ >= 0) close(pipeRead_);
  if (pipeWrite_ >= 0) close(pipeWrite_);
  pipeRead_ = pipeWrite_ = -1;
}

void TfPlugin::RestoreSignalAction() {
  if (!actionSaved_) return;
  sigaction(SIGUSR2, &savedAction_, nullptr);
  actionSaved_ = false;
}

bool TfPlugin::Initialize(IInterfaceContainer* container) {
  if (!impl_.Initialize(container)) return false;
  if (actionSaved_) return true;  // already installed by an earlier Initialize
  struct sigaction action {};
  action.sa_handler = TfSignalToPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  int result = -1;
  if (StartSignalWork()) result = sigaction(SIGUSR2, &action, &savedAction_);
  if (result != 0) {
    StopSignalWork();
    TfLogError(kPluginModule, "%s: cannot install tf schedule setting change handler, err: %d", "Initialize", result);
  } else {
    actionSaved_ = true;
    TfLogDebug(kPluginModule, "%s: succeed to install tf schedule setting change handler.", "Initialize");
  }
  return true;
}

bool TfPlugin::Terminate() {
  bool result = impl_.terminate();
  RestoreSignalAction();
  StopSignalWork();
  return result;
}

bool TfPlugin::ApplyPolicy(const char* policyXml) {
  try {
    return impl_.applyPolicy(policyXml ? policyXml : "") == 0;
  } catch (const std::exception&) {
    return false;
  }
}

char* TfPlugin::GetOpstate(bool) {
  try {
    std::string text = impl_.getOpStateStr();
    if (text.empty()) return nullptr;
    char* out = new (std::nothrow) char[text.size() + 1]();
    if (out) std::memcpy(out, text.data(), text.size());
    return out;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void TfPlugin::FreeOpstate(char* text) { delete[] text; }

ORB_PLUGIN_EXPORT PluginInformation* GetPluginInformation() { return &g_tfPluginInformation; }

ORB_PLUGIN_EXPORT IPlugin* CreatePluginInterface() {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  if (!g_instance) g_instance = new (std::nothrow) TfPlugin();
  return g_instance;
}

ORB_PLUGIN_EXPORT int DestroyPluginInterface(IPlugin* plugin) {
  delete plugin;
  return 1;
}

ORB_PLUGIN_EXPORT int32_t AddNewCommandLocal(const char* command, const char* commandId, const char* feature,
                                             const char* name, void* userData, int64_t arriveTime,
                                             uint64_t beginTime, uint64_t lastUpdateTime, int32_t stateId,
                                             int32_t percentComplete, int32_t subStateId, const char* subStateDesc,
                                             int32_t estimatedDuration, ICMDProcessor* processor) {
  CTfCommandController* controller = CTfCommandController::GetInstance();
  if (!controller) return plugincmd::kBadArgument;
  try {
    return controller->AddNewCommandLocal(command, commandId, feature, name, userData, arriveTime, beginTime,
                                          lastUpdateTime, stateId, percentComplete, subStateId, subStateDesc,
                                          estimatedDuration, processor);
  } catch (const std::exception&) {
    return plugincmd::kFail;
  }
}
