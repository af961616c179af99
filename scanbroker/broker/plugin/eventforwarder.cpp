/*
 * Runs the plug-in's periodic work on one thread and controls that thread's life. A start stores
 * the stop event and creates the thread, which sets up the log pipeline and then alternates
 * between waiting on the event and doing a pass. SetForwardingEnabled only stores an atomic flag
 * that the thread reads before each pipeline step. A stop signals the event and joins, so it
 * returns after the thread has ended. Start and stop exclude each other through gFwdLock.
 */
#include "scanbroker/broker/plugin/eventforwarder.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/platform/waitclock.h"
#include "base/threads/synch.h"
#include "base/threads/thread.h"
#include "scanbroker/broker/commands/reportrelay.h"
#include "scanbroker/broker/commands/velcommandcontroller.h"
#include "scanbroker/broker/plugin/logpipeseam.h"
#include "scanbroker/broker/plugin/texthelpers.h"
#include "scanbroker/logpipe/sender.h"

namespace sb {
namespace {

// Allocated by the starter and freed by the thread, or by the starter if the thread cannot be
// created.
struct ForwarderArgsSb {
  IKoLog* log;
  ICMDProcessor* processor;
  std::string directory;
  HANDLE stopEvent;
  bool ownsEvent;
};

std::mutex gFwdLock;  // start and stop
// Non-null blocks a further start. It is atomic because the thread clears it without taking
// gFwdLock: StopEventForwarder holds that lock while it joins, so taking it there would deadlock.
std::atomic<HANDLE> gFwdStopEvent{nullptr};
pthread_t gFwdThread;
// Guarded by gFwdLock. It stays true until the join, even when the thread has already ended by
// itself, so that the thread is still joined.
bool gFwdRunning = false;
std::atomic<bool> gFwdForwarding{true};
std::atomic<uint64_t> gFwdPasses{0};

// Puts the low 16 bits of the last error into a failure HRESULT: error 5 gives 0x80070005.
int32_t LastErrorResultSb() { return static_cast<int32_t>(0x80070000u | (GetLastError() & 0xFFFFu)); }

void RunCommandPassSb() {
  CVelCommandController* controller = GetVelCommandController();
  if (!controller) return;
  SbReportRelay& relay = SbReportRelay::Instance();
  relay.BeginDeferring();
  controller->ProcessCommands();
  relay.Flush();
}

void* EventForwarderThreadSb(void* argument) {
  std::unique_ptr<ForwarderArgsSb> args(static_cast<ForwarderArgsSb*>(argument));
  if (!args || !args->log || args->directory.empty() || !args->stopEvent) return reinterpret_cast<void*>(1);
  const HANDLE stop = args->stopEvent;
  SbReportRelay::Instance().SetHost(args->processor);
  if (CVelCommandController* controller = GetVelCommandController()) {
    controller->SetCmdProcessor(&SbReportRelay::Instance());
  }
  std::unique_ptr<ISbLogPipeline> pipeline = CreateLogPipeline();
  DebugLogHook sink;
  if (pipeline->Initialize(args->log, &sink, args->directory) < 0) return reinterpret_cast<void*>(1);
  // The value last passed to the pipeline; SetForwarding is called only when the shared flag
  // differs from it.
  bool forwarding = true;
  for (;;) {
    // The wait comes first, so the first pass runs one period after the start. With a time scale
    // of 50 the 5000 ms become 100 ms.
    const DWORD waited = WaitForMultipleObjects(1, &stop, FALSE, kor::ScaledMilliseconds(kForwarderPassMilliseconds));
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) {
      // A wait that fails outright would fail again at once: rest one pass.
      usleep(kor::ScaledMilliseconds(kForwarderPassMilliseconds) * 1000u);
      continue;
    }
    do {
      // Read again before every step, so a switch takes effect in the middle of a long backlog.
      const bool now = gFwdForwarding;
      if (now != forwarding) {
        forwarding = now;
        pipeline->SetForwarding(now);
      }
    } while (pipeline->RunPass() == kPipeMoreWork);
    RunCommandPassSb();
    ++gFwdPasses;
  }
  pipeline->Terminate();
  // An event supplied through StartEventForwarderImplEx stays the caller's to close. Clearing the
  // pointer afterwards lets a later start through, once the thread has been joined.
  if (args->ownsEvent) CloseHandle(stop);
  gFwdStopEvent = nullptr;
  return nullptr;
}

}  // namespace

int32_t GetLogDirectory(std::string* out) {
  *out = HomeDirectory() + "/Logs";
  return 0;
}

int32_t StartEventForwarder(IKoLog* log, ICMDProcessor* processor) {
  std::string local;
  GetLogDirectory(&local);
  std::string directory;
  const int32_t converted = TextToString(&directory, local.c_str());
  if (converted != 0) return converted;
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!event) return LastErrorResultSb();
  const int32_t result = StartEventForwarderImplExShared(log, processor, directory, event, true);
  // After a refused start or a failed thread creation the event is not the stored one, so no
  // thread will close it and it is closed here.
  if (result != 0 && gFwdStopEvent.load() != event) CloseHandle(event);
  return result;
}

int32_t StartEventForwarderImplEx(IKoLog* log, ICMDProcessor* processor, const std::string& directory,
                                  HANDLE stopEvent) {
  return StartEventForwarderImplExShared(log, processor, directory, stopEvent, false);
}

int32_t StartEventForwarderImplExShared(IKoLog* log, ICMDProcessor* processor, const std::string& directory,
                                        HANDLE stopEvent, bool ownsEvent) {
  LogF("ScanBroker: in StartEventForwarderImplExShared");
  std::lock_guard<std::mutex> hold(gFwdLock);
  if (gFwdStopEvent.load() || gFwdRunning) return kSbInvalidArg;
  // Stored before the thread exists; stored later, it could overwrite the null that a quickly
  // ending thread had written.
  gFwdStopEvent = stopEvent;
  auto* args = new ForwarderArgsSb{log, processor, directory, stopEvent, ownsEvent};
  const int created = pthread_create(&gFwdThread, nullptr, EventForwarderThreadSb, args);
  if (created != 0) {
    delete args;
    gFwdRunning = false;
    // Nothing runs on the event: a later start may try again.
    gFwdStopEvent = nullptr;
    // pthread_create returns its error instead of setting the last error, so the code is built
    // from that value: 11 gives 0x8007000B.
    return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(created) & 0xFFFFu));
  }
  gFwdRunning = true;
  return 0;
}

int32_t StopEventForwarder() {
  std::lock_guard<std::mutex> hold(gFwdLock);
  if (HANDLE event = gFwdStopEvent.load()) SetEvent(event);
  if (gFwdRunning) {
    pthread_join(gFwdThread, nullptr);
    gFwdRunning = false;
  }
  return 0;
}

int32_t SetForwardingEnabled(bool enabled) {
  gFwdForwarding = enabled;
  return 0;
}

int32_t GetForwardingEnabled(bool* enabled) {
  if (!enabled) return kSbInvalidArg;
  *enabled = gFwdForwarding;
  return 0;
}

// The forwarding rules are the pipeline's: one table for both.
uint32_t EventCategory(uint32_t eventId) { return kor::logpipe::EventCategory(eventId); }

bool IsAlwaysForwardedEvent(uint32_t eventId) { return kor::logpipe::IsAlwaysForwardedEvent(eventId); }

bool IsForwardedByDefault(uint32_t eventId) { return kor::logpipe::IsForwardedByDefault(eventId); }

uint64_t ForwarderPasses() { return gFwdPasses; }

}  // namespace sb
