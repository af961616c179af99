/*
 * Builds a threat event from one engine report, passes it through GetScanActions and
 * ProcessVirusEvent, and then spreads the outcome to the scan request, the real-time status or
 * scan block, and the user messages. All of that runs on the thread that made the report, on an
 * event that lives only as long as the callback. User messages are the exception: heap copies go
 * into a mutex-guarded queue that one worker thread drains, so a slow delivery does not hold up a
 * scan. The queue takes events even before the first start of the worker, and after a stop it
 * frees them until the next start.
 */
#include "daemon/threats/callback.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "base/registry/accountnames.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "base/threads/thread.h"
#include "base/threads/threadtable.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/fileops.h"
#include "daemon/actions/takeactions.h"
#include "daemon/threats/foundvirus.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/logs/logdetails.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/onaccess/rtsnode_status.h"
#include "daemon/scan/eventorigin.h"
#include "daemon/scan/scanblock.h"
#include "daemon/core/startup.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/threats/threatmsg.h"
#include "daemon/core/utility.h"
#include "daemon/threats/virusevent.h"
#include "daemon/runtime/vtime.h"

namespace {

constexpr DWORD kTagScanPrint = 0x8001;
// Detections on nodes with this flag are kept out of the real-time status record.
constexpr uint32_t kNodeFlagMail = 0x2000;
constexpr DWORD kEventTypeThreat = 5;
constexpr DWORD kEventTypeChecksum = 10;
constexpr DWORD kEventTypeTrap = 11;
constexpr DWORD kEventFlagTypeValue = 0x2000000;
// Both bits lie inside kEventAccessMask, so they survive the masking of the event's access flags
// and can be tested there.
constexpr DWORD kAccessReadOrExec = 0x1 | 0x4;
// Nothing here signals the condition when SystemRunning falls, so this limit bounds how long an
// idle worker takes to notice it.
constexpr auto kBroadcastPause = std::chrono::milliseconds(500);

// The engine's name fields are fixed arrays; strnlen keeps the read inside the array even when no
// terminator is present. The text must not be null.
std::string Bounded(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The calling thread carries another name for the duration of the callback.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(const char* name) : self_(GetCurrentThreadId()) {
    // The new name is set only when the old one could be read, so the destructor never restores a
    // name it does not have.
    named_ = GetThreadName(self_, saved_, sizeof saved_) == 0;
    if (named_) SetThreadName(self_, name);
  }
  ~ThreadNameScope() {
    if (named_) SetThreadName(self_, saved_);
  }
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  pthread_t self_;
  bool named_ = false;
  char saved_[kThreadNameSize] = "";
};

// ---- The user-broadcast queue.

struct BroadcastQueue {
  // Guards head, count, running and sender. The stopped flag is written under it too, but the
  // worker also reads it without the lock, which is why it is atomic.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  EventBlock* head = nullptr;  // newest first
  size_t count = 0;
  bool running = false;             // the worker thread has been started and not ended
  std::atomic<bool> stopped{false};  // set by StopUserBroadcastWorker
  UserMessageSender sender = nullptr;
};

BroadcastQueue& Broadcasts() {
  // A function-local static is initialised exactly once even when several scanning threads arrive
  // here first.
  static BroadcastQueue queue;
  return queue;
}


// The copy that tells the accessing user the access was denied.
bool ClientNotifyOn() {
  // The lock ends with this call. QueueClientReport takes it again for the format, so the two
  // settings are not read as one snapshot.
  std::shared_lock lock(RealTimeOptionsLock());
  return gtConfigOptions.ClientNotify != 0;
}

// The message is best effort: when a copy or buffer cannot be had it is dropped and the verdict
// stands. A heap copy is needed because the callback's own event is gone before the worker gets to
// it.
void QueueClientReport(const EventBlock& event) {
  EventBlock* copy = nullptr;
  if (DuplicateEventBlock(&event, &copy) != 0 || !copy) return;
  char* message = static_cast<char*>(std::calloc(1, kEventMessageTextSize));
  if (!message) {
    FreeEventBlock(copy);
    return;
  }
  char format[sizeof gtConfigOptions.ClientReportFormat];
  {
    // The format is copied out under the lock, so the expansion below runs without holding up a
    // change of the options.
    std::shared_lock lock(RealTimeOptionsLock());
    SafeStrCopy(format, gtConfigOptions.ClientReportFormat, sizeof format);
  }
  // The format comes from settings: it is expanded, never formatted.
  ExpandMessageTemplate(message, kEventMessageTextSize, format, &event, 0);
  copy->messageText = message;
  QueueUserBroadcast(copy);
}

// The return value reports only a failed private copy; the verdict travels through outer->result.
// Whatever the caller must see has to be written to outer, because request, node and work may
// belong to the private copy, which is destroyed on return.
uint32_t CallBackBody(_VEVIRUSINFO* info, const char* text, uint64_t number) {
  if (!info) return 0;
  ScanContext* const outer = reinterpret_cast<ScanContext*>(info->appContext);
  if (!outer || !outer->node) return 0;

  ThreadNameScope threadName("WDN FoundVirus");

  // Behaviour-blocking detections are processed on a private copy; the
  // outer request goes along as the second request.
  _VEVIRUSINFO* work = info;
  ScanContext* request = outer;
  ScanContext* second = nullptr;
  std::unique_ptr<VirusInfoCopy> copy;
  if (info->dwVirusID == kVirusIdOeh) {
    // A failure leaves before outer->result is written, so the request keeps the value it came
    // with.
    if (uint32_t result = CopyVirusInfoForRisk(info, &copy)) return result;
    work = &copy->info;
    request = &copy->request;
    second = outer;
  }
  ScanNode* node = request->node;
  ThreatDetails& details = work->scanStatus.threatDetails;

  ReportNames names;
  names.virusId = work->dwVirusID;
  names.virusName = Bounded(work->szVirusName, sizeof work->szVirusName);
  names.altName = Bounded(work->scanStatus.szAltName, sizeof work->scanStatus.szAltName);
  names.altId = work->scanStatus.dwAltVirusId;
  names.aggregate = details.aggregate != 0;
  names.deferred = details.deferred != 0;
  names.memberRiskCount = details.memberRiskCount;
  // The call may rewrite the alternative name and both ids, hence the write-back below. A summary
  // without a name of its own and with two member risks becomes "Multiple Risks" with id 0, and
  // the event then carries id 0 as well.
  const std::string chosen = ChooseVirusName(names);
  SafeStrCopy(work->scanStatus.szAltName, names.altName.c_str(), sizeof work->scanStatus.szAltName);
  work->scanStatus.dwAltVirusId = names.altId;
  SafeStrCopy(request->virusName, chosen.c_str(), sizeof request->virusName);
  if (request != outer) SafeStrCopy(outer->virusName, chosen.c_str(), sizeof outer->virusName);

  // The name is already in the request at this point, but no event exists yet: nothing is logged,
  // recorded or queued for this denial.
  if (request->flags & kRequestDenyNow) {
    outer->result = kVerdictDeny;
    return 0;
  }

  if (node->path) ShortenPathForDisplay(node->path, node->displayName, sizeof node->displayName);

  CEventBlockWrapper wrapper;
  EventBlock& e = wrapper.Block();
  e.size = kEventBlockSize;
  e.event = kEventTypeThreat;
  e.category = kCategoryThreat;
  e.virusType = work->dwVirusType;
  const std::string description = DetectionDescription(node->displayName, e.virusType, details.memberName);
  wrapper.SetDescription(description.c_str());
  // The volume number text of a boot record travels in the text member that
  // the daily log line never writes.
  if ((request->flags & kRequestKindBootSector) && !(node->flags & kNodeFile))
    wrapper.SetSpareText(BootSectorVolumeText(node->volume).c_str());
  else if (request->flags & kRequestKindMasterBoot)
    wrapper.SetSpareText(MasterBootVolumeText(node->volume, node->accessFlags).c_str());
  // A request flagged as both trap and checksum counts as a trap.
  if (request->flags & kRequestKindTrap)
    e.event = kEventTypeTrap;
  else if (request->flags & kRequestKindChecksum)
    e.event = kEventTypeChecksum;
  // Bits outside the mask are dropped: access flags 0x40F, for example, become 0x7.
  e.logValue21 = node->accessFlags & kEventAccessMask;
  // This is the id settled by ChooseVirusName, which for a summary is the alternative id and not
  // the report's own.
  EventVirusId(e) = names.virusId;
  EventCleanInfo(e) = work->dwCleanInfo;
  EventObjectState(e) = work->scanStatus.dwObjectState;
  EventSignatureHandle(e) = work->dwSigHandle;
  // The processing works on the engine's own record, which goes back to the
  // engine when the callback returns.
  e.detail = &work->scanStatus;
  e.scanContext = request;
  wrapper.SetSid(&node->sid);
  wrapper.SetVirusName(request->virusName);
  e.flags = request->flags | node->flags;
  if (HKEY main = GetMainKey(); main && GetRegDword(main, "Type", 0) != 0) e.flags |= kEventFlagTypeValue;

  // The event holds the address of this local, so it has to stay in scope until the processing is
  // over.
  SyslogBatch* noBatch = nullptr;
  const bool scanBlockRequest = (request->flags & kRequestScanBlock) != 0;
  const bool realTime = (request->flags & kRequestRealTime) != 0;
  ScanBlock* scanBlock = scanBlockRequest ? request->scanBlock : nullptr;
  SetEventOrigin(wrapper, request);
  if (scanBlock)
    e.syslogBatchHolder = reinterpret_cast<SyslogBatch**>(&scanBlock->syslogBatch);
  else if (realTime)
    e.syslogBatchHolder = &noBatch;
  const std::string extra = DetectionExtraText(text, number);
  if (!extra.empty()) wrapper.SetExtraText(extra.c_str());
  // Five risks with two members cleaned and one deleted leave 2 waiting.
  if (details.aggregate)
    EventRemainingMembers(e) = RemainingMembers(details.memberRiskCount, details.cleanedCount, details.deletedCount);
  // A container's summary says so on its line (its members' lines count
  // the actions), with why its rebuilt form did not replace it.
  const bool summary = details.aggregate && !details.deferred;
  if (summary) {
    EventContainerSummary(e) = 1;
    if (work->pszNote && *work->pszNote) wrapper.SetLogText17(ColumnText(work->pszNote).c_str());
  }

  // Both calls take the event as input, so every field set above must be in place first. The
  // verdict and the action taken are read from the event only after ProcessVirusEvent.
  GetScanActions(&e, &e.firstAction, &e.secondAction);
  ProcessVirusEvent(&wrapper, second);

  // When the processing has put another record into e.detail, its threat details are copied back
  // into the report; otherwise they were changed in place.
  if (e.detail && e.detail != &work->scanStatus) {
    VESCANSTATUSPART processed;
    if (ReadEventScanStatus(&e, &processed)) details = processed.threatDetails;
  }
  const DWORD verdict = EventVerdict(e);
  outer->result = verdict;

  // An excepted detection no longer counts as a risk of the summary.
  if (verdict == kVerdictExcepted && details.memberRiskCount > 0) --details.memberRiskCount;
  // Such verdicts leave before the last-infection record, the status and the counters are touched.
  if (VerdictEndsCallback(verdict)) return 0;

  if (scanBlockRequest || realTime) {
    RecordLastInfection(e.description);
    char user[kSidNameBufferSize], domain[kSidNameBufferSize], more[kSidExtraBufferSize];
    GetUserIdentityNames(&node->sid, user, domain, more);
    if (DebugOn(kTagScanPrint))
      Real_dprintfTagged(kTagScanPrint, 0, "%s is infected by %s virus\n     by user %s:%s\n", e.description,
                         request->virusName, user, domain);
    if (realTime) {
      // The verdict is tested first, so the options lock is taken only for denied accesses.
      if (verdict == kVerdictDeny && ClientNotifyOn() && (e.logValue21 & kAccessReadOrExec) &&
          (node->flags & kNodeFile))
        QueueClientReport(e);
      if (!(node->flags & kNodeFlagMail) && info->dwVirusID != kVirusIdOeh) {
        RtsDetection detection;
        // The detection is recorded either way; a summary or a node marked kAccessStorageActed
        // just does not raise the infected count.
        detection.countInfected = !(node->accessFlags & kAccessStorageActed) && !summary;
        detection.virusName = request->virusName;
        detection.file = e.description;
        detection.time = std::time(nullptr);
        detection.user = &node->sid;
        detection.userName = user;
        detection.actionTaken = e.actionTaken;
        RtsRecordDetection(detection);
      }
    }
    // A container's summary adds no threat to the scan and leaves its last detection as it was.
    if (scanBlock && !(details.aggregate && !details.deferred)) {
      SetInfected(scanBlock, AddThreats(scanBlock, 1));
      SetLastDetection(scanBlock, request->virusName, e.description);
    }
  } else if (request->flags & kRequestResultIsAction) {
    // For this kind of request the action taken replaces the verdict stored above.
    outer->result = e.actionTaken;
  }
  return 0;
}

}  // namespace

VirusInfoCopy::~VirusInfoCopy() {
  // The members start out value-initialised, so a node that was never opened has no ops and
  // nothing to release.
  if (node.ops) ReleaseNode(&node);
}

std::string ColumnText(const char* text) {
  std::string out = text ? text : "";
  // The cut comes first and counts bytes. As an example of the replacements, the text a,"b"
  // followed by a line feed becomes a;'b'?
  if (out.size() > kColumnTextMax) out.resize(kColumnTextMax);
  for (char& c : out) {
    if (c == ',') c = ';';
    else if (c == '"') c = '\'';
    else if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return out;
}

// *out is set only on success. A null report or a null out gives kCallBackNoMemory.
uint32_t CopyVirusInfoForRisk(const _VEVIRUSINFO* info, std::unique_ptr<VirusInfoCopy>* out) {
  if (!info || !out) return kCallBackNoMemory;
  const auto* outer = reinterpret_cast<const ScanContext*>(info->appContext);
  if (!outer || !outer->node || !outer->node->path) return kCallBackNoStorage;
  // The lookup consumes a bracketed storage prefix in place: work on a copy.
  std::string path = outer->node->path;
  // The cursor points into the local string, which must therefore outlive the OpenNode call that
  // uses it.
  char* cursor = path.data();
  DWORD volume = 0;
  StorageItem* item = GetStorageForPath(&cursor, &volume);
  if (!item || !item->record || !item->record->operations || !item->record->operations->OpenNode)
    return kCallBackNoStorage;
  std::unique_ptr<VirusInfoCopy> copy;
  try {
    copy = std::make_unique<VirusInfoCopy>();
  } catch (const std::bad_alloc&) {
    return kCallBackNoMemory;
  }
  if (item->record->operations->OpenNode(volume, cursor, &copy->node) != 0) return kCallBackNoMemory;
  // The whole report is copied first and its links are then turned to the copy. These addresses
  // stay valid when the unique_ptr is moved out below, since the object itself stays where it is
  // on the heap.
  copy->info = *info;
  copy->info.appContext = reinterpret_cast<uintptr_t>(&copy->request);
  copy->info.scanStatus.threatDetails = ThreatDetails{};
  // With this bit gone, DetectionDescription names the file alone and appends no member.
  copy->info.dwVirusType &= ~kVirusTypeInContainer;
  copy->request.node = &copy->node;
  copy->request.storage = item->record;
  copy->request.flags = outer->flags;
  copy->request.scanBlock = outer->scanBlock;
  // The flags are merged, which keeps those OpenNode set, whereas the access flags below are
  // replaced.
  copy->node.flags |= outer->node->flags;
  copy->node.accessFlags = outer->node->accessFlags;
  copy->node.accessId = outer->node->accessId;
  copy->node.sid = outer->node->sid;
  // The copy acts on the file the outer scan recorded, or on nothing.
  if (copy->node.path && strcmp(copy->node.path, outer->node->path) == 0) CopyNodeIdentity(*outer->node, &copy->node);
  *out = std::move(copy);
  return 0;
}

// Builds a reduced event from the report, just enough for the action settings and
// BackupBeforeClean. A report without a request or node gives kActionNotAFile, and an exception
// becomes a code and does not unwind into the caller.
uint32_t BackUpContainerOfReport(void* argument) {
  try {
    auto* report = static_cast<_VEVIRUSINFO*>(argument);
    auto* request = report ? reinterpret_cast<ScanContext*>(report->appContext) : nullptr;
    if (!request || !request->node) return kActionNotAFile;
    ScanNode* node = request->node;
    CEventBlockWrapper wrapper;
    EventBlock& e = wrapper.Block();
    e.size = kEventBlockSize;
    e.event = kEventTypeThreat;
    e.category = kCategoryThreat;
    e.time = static_cast<DWORD>(std::time(nullptr));
    e.virusType = report->dwVirusType;
    // The display name is preferred; the path stands in only when that name is empty and a path
    // exists, so a null path is not passed on.
    wrapper.SetDescription(node->displayName[0] || !node->path ? node->displayName : node->path);
    wrapper.SetVirusName(Bounded(report->szVirusName, sizeof report->szVirusName).c_str());
    EventVirusId(e) = report->dwVirusID;
    e.scanContext = request;
    wrapper.SetSid(&node->sid);
    e.flags = request->flags | node->flags;
    SetEventOrigin(wrapper, request);
    GetScanActions(&e, &e.firstAction, &e.secondAction);
    if (DWORD result = BackupBeforeClean(&e)) return result;
    // BackupBeforeClean leaves the item's number in logValue18. It reaches the report only after a
    // successful backup.
    report->scanStatus.threatDetails.itemNumber = e.logValue18;
    return 0;
  } catch (...) {
    return kCallBackNoMemory;
  }
}

void RecordLastInfection(const char* description) {
  const time_t now = std::time(nullptr);
  RecordLastInfectedFile(description ? description : "", now);
  // The last infected file is already recorded here, so a missing product key costs only the
  // stored time.
  HKEY main = GetMainKey();
  if (!main) return;
  const VTIME stamp = GetVTimeLocal(now);
  SetKeyValueIfChanged(main, "TimeOfLastVirus", &stamp, sizeof stamp, REG_BINARY);
}

// Exceptions end here so that none unwinds into the engine that makes the call.
uint32_t CallBack(VEHANDLE /*handle*/, _VEVIRUSINFO* info, const char* text, uint64_t number) {
  try {
    return CallBackBody(info, text, number);
  } catch (...) {
    return 0;
  }
}

// ---- The user-broadcast queue.

void QueueUserBroadcast(EventBlock* event) {
  if (!event) return;
  BroadcastQueue& q = Broadcasts();
  {
    // The stop flag is tested under the same lock that StopUserBroadcastWorker holds for its final
    // emptying, so no event can slip in behind it.
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!q.stopped) {
      event->next = q.head;
      q.head = event;
      ++q.count;
      q.wake.notify_one();
      return;
    }
  }
  FreeEventBlock(event);
}

// Takes the whole list in one step and sends it without the lock, so callbacks can go on queueing.
// As the list is newest first, events queued as A, B, C go out as C, B, A.
void UserBroadcastWorker(void* /*argument*/) {
  BroadcastQueue& q = Broadcasts();
  while (SystemRunning && !q.stopped) {
    EventBlock* batch = nullptr;
    UserMessageSender send = nullptr;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      // A wait that times out with nothing queued yields an empty batch, and the loop tests its
      // conditions again.
      q.wake.wait_for(lock, kBroadcastPause, [&] { return q.head || q.stopped || !SystemRunning; });
      // The list is left in place for the clean-up after the loop.
      if (q.stopped) break;
      batch = q.head;
      q.head = nullptr;
      q.count = 0;
      // Read under the lock together with the batch, so a changed sender takes effect from the
      // next batch.
      send = q.sender ? q.sender : SendUserMessage;
    }
    while (batch) {
      EventBlock* next = batch->next;
      // The stop flag is tested again for each event: a stop in mid-batch frees the remaining
      // events unsent.
      if (batch->messageText && !q.stopped) {
        if (DebugPrint()) Real_dprintf("Sending Bcast message to user\n");
        send(batch->sid, batch->messageText);
      }
      FreeEventBlock(batch);
      batch = next;
    }
  }
  EventBlock* rest = nullptr;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    rest = q.head;
    q.head = nullptr;
    q.count = 0;
    // Cleared under the lock, so a waiting stop goes on only after the queue is empty. If
    // SystemRunning ended the loop, stopped is still false and later events are kept until the
    // next start or stop.
    q.running = false;
    q.ended.notify_all();
  }
  FreeEventChain(rest);
}

bool StartUserBroadcastWorker() {
  BroadcastQueue& q = Broadcasts();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.running) return true;
  q.stopped = false;
  // Set before the thread exists, because a worker that ends at once clears it again. The worker
  // cannot reach its first locked section until this function returns. If SystemRunning is not set
  // yet, the worker ends straight away although true is returned.
  q.running = true;
  if (StartNamedThread(UserBroadcastWorker, nullptr, "WDN User Broadcast") == kNoThread) {
    q.running = false;
    return false;
  }
  return true;
}

void StopUserBroadcastWorker() {
  BroadcastQueue& q = Broadcasts();
  EventBlock* rest = nullptr;
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    q.stopped = true;
    q.wake.notify_all();
    // The wait gives up the mutex so that the worker can finish, and returns at once when no
    // worker runs. Calling this from the worker itself would wait forever.
    q.ended.wait(lock, [&] { return !q.running; });
    rest = q.head;
    q.head = nullptr;
    q.count = 0;
  }
  FreeEventChain(rest);
}

size_t PendingUserBroadcasts() {
  BroadcastQueue& q = Broadcasts();
  std::lock_guard<std::mutex> lock(q.mutex);
  // Events the worker has already taken for sending are no longer counted.
  return q.count;
}

void SetUserMessageSender(UserMessageSender sender) {
  BroadcastQueue& q = Broadcasts();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.sender = sender;
}
