// The on-access event loop: a pool of real-time threads, each fetching
// file-access events from the protection device on a descriptor of its own,
// dropping files whose extension is excluded, handing the rest to the
// daemon's per-file real-time processing and answering the device with the
// verdict. The storage's operation table reaches ProcessRealTimeEvents (the
// body of each checker thread) and ReleaseRTSThreads (stop them all).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/device/devtransport.h"
#include "daemon/onaccess/device.h"
#include "daemon/onaccess/sched/checkerpool.h"
#include "daemon/onaccess/sched/checkerslots.h"
#include "daemon/onaccess/sched/schedtime.h"

// Result of ProcessFileAction for a file excluded by its extension.
inline constexpr uint32_t kExcludedByExtension = 0x80000001u;

// What the loop takes from the storage and the daemon core. Set before the
// first checker thread starts; each thread keeps the set it started with.
// The exclusion values of the storage's options as its last reload read
// them: "HaveExceptionFiles" (absent: not set in the key), "ExcludedByExtensions"
// and "ExcludedExtensions".
struct RtsExclusionValues {
  std::optional<uint32_t> haveExceptionFiles;
  uint32_t excludedByExtensions = 0;
  std::string excludedExtensions;
};

struct RtsLoopServices {
  // Values of the storage's real-time options key.
  std::function<uint32_t(const char* value, uint32_t fallback)> getDword;
  std::function<std::string(const char* value, const char* fallback)> getString;
  // The exclusion values as the storage keeps them; unset: read through
  // getDword and getString at each event.
  std::function<RtsExclusionValues()> exclusions;
  // Whether the daemon runs (unset: its SystemRunning flag).
  std::function<bool()> systemRunning;
  // Whether the storage is initialised (events are processed only then;
  // unset: always).
  std::function<bool()> storageInitialised;
  // The storage's main device handle, -1 when it is closed.
  std::function<int()> mainDevice;
};
void SetRtsLoopServices(RtsLoopServices services);

// The per-file real-time processing of one event: builds the scan node from
// the FILE_ACTION and returns the processing's result code.
using RtsFileHandler = std::function<uint32_t(FILE_ACTION& action)>;

// Body of one real-time thread: 0 when the thread was stopped or the daemon
// stops running; else the errno of the device call that failed (the
// device could not be opened, an event could not be fetched or answered).
// An answer the device refuses with ENOENT (it had let the event through at
// the end of its wait) is no failure: the thread goes on. `pool` (the
// calling thread's by default) is asked after each event whether the thread
// leaves, is woken for an event due for the deadline guard soon, and is the
// pool of the handler's waits for a long lane.
int ProcessRealTimeEvents(const RtsFileHandler& handler, CheckerPool* pool = CurrentCheckerPool());
// kExcludedByExtension when the file's extension is excluded, else the
// handler's result.
uint32_t ProcessFileAction(const RtsFileHandler& handler, FILE_ACTION& action);
// The checkers' slots, the one answer of each event, the deadline guard and
// the watch of held checkers are the scheduler's (sched/checkerslots.h).

// Turns every running slot into a stopping one, unloads the device so the
// blocked fetches return, and waits for the slots to be given back.
int ReleaseRTSThreads();

// The scan node's mode flags for an access.
uint32_t RtsScanNodeMode(uint32_t accessFlags);
// The extension of a path as a scan node keeps it (up to 15 characters).
std::string RtsExtension(const char* path);

// Threads currently inside the event loop. The protection state is the
// storage's: the storage manager's guard replaces a thread that left its
// loop, or records protection as lost when the device itself went away.
int RtsActiveThreads();
// Why the device is taken for lost, in words for the record of lost
// protection: `failure` (an errno; when 0, the last failure of a device
// call of any thread), or that the threads ended.
std::string RtsLossReason(int failure = 0);
