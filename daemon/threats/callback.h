// The found-virus callback: the engine calls CallBack for every detection
// while ScanFileNode scans a file. The callback turns the report into a
// threat event, has it processed (actions, verdict, logging, notification),
// hands the processed threat details back to the engine and writes the
// verdict into the scan request (the report's application context). It also
// records the last detection and queues the message that tells a user that
// an access was denied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "base/text/account.h"
#include "base/platform/wintypes.h"
#include "daemon/logs/eventblock.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"
#include "daemon/engine/veapi.h"

// Results of the private copy of a behaviour-blocking report.
inline constexpr uint32_t kCallBackNoStorage = 17;
inline constexpr uint32_t kCallBackNoMemory = 4;

// Handed to the engine as its found-virus
// callback (VEVirusFoundCallback). 0, or kCallBackNoStorage /
// kCallBackNoMemory when the private copy of step 2 fails. Any exception
// inside gives 0; so does a report without a scan request.
uint32_t CallBack(VEHANDLE handle, _VEVIRUSINFO* info, const char* text, uint64_t number);
static_assert(std::is_same_v<decltype(&CallBack), VEVirusFoundCallback>);

// A private copy of a report: its own request and scan node (opened through
// the storage that serves the path) and a copy of the report pointing at
// them. Destroying it releases the node.
struct VirusInfoCopy {
  ScanContext request{};
  ScanNode node{};
  _VEVIRUSINFO info{};
  VirusInfoCopy() = default;
  VirusInfoCopy(const VirusInfoCopy&) = delete;
  VirusInfoCopy& operator=(const VirusInfoCopy&) = delete;
  ~VirusInfoCopy();
};
// 0 with *copy set, kCallBackNoStorage when no storage serves the outer
// node's path, kCallBackNoMemory when memory is short or the node cannot be
// opened.
uint32_t CopyVirusInfoForRisk(const _VEVIRUSINFO* info, std::unique_ptr<VirusInfoCopy>* copy);

// Notify code 85: a backup item of the container that the report's request
// scans (mode 2, the daemon's backup before a clean), made before the
// container's rebuilt form replaces it. 0 with the item's number in the
// report's threat details; otherwise the failure is logged as a backup
// failure and its code returned.
uint32_t BackUpContainerOfReport(void* report);

// A text made fit for a column of the daily log line: no comma (';'), no
// double quote, no control character, at most kColumnTextMax characters.
inline constexpr size_t kColumnTextMax = 500;
std::string ColumnText(const char* text);

// Records the description as the last infected file, moves the detection
// times on and stores the current local VTIME as the product key's
// "TimeOfLastVirus" (8-byte REG_BINARY, written only when it differs).
void RecordLastInfection(const char* description);

// ---- The user-broadcast queue: heap event copies (DuplicateEventBlock)
// with a message text, sent to the user of each event by the broadcast
// worker.

// Takes ownership. After StopUserBroadcastWorker the event is freed at once,
// unsent.
void QueueUserBroadcast(EventBlock* event);
// The worker's routine: while SystemRunning is set it waits for queued
// events (at most 500 ms at a time), sends each message text and frees the
// event; when it ends it frees whatever is still queued, unsent.
void UserBroadcastWorker(void* argument);
// Start-up starts the worker as a named thread once SystemRunning is set:
// true when it runs (or already ran). Stop wakes it, waits until it has
// ended and frees every queued copy; nothing is sent or queued afterwards
// until the next start.
bool StartUserBroadcastWorker();
void StopUserBroadcastWorker();

// Test seams: the number of queued copies, and the routine that delivers a
// message (null restores SendUserMessage).
size_t PendingUserBroadcasts();
using UserMessageSender = DWORD (*)(const Sid* user, const char* text);
void SetUserMessageSender(UserMessageSender sender);
