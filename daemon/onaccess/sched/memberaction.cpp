#include "daemon/onaccess/sched/memberaction.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/onaccess/device.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/onaccess/rtloop.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scanfile.h"
#include "daemon/scan/scannode.h"
#include "daemon/scan/walklimits.h"

namespace {

using sched::Clock;

// The file of a denied open as its event's node recorded it.
struct Entry {
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { CloseEventDescriptor(record); }
  FILE_ACTION record;  // the event's, with the file's device identity and a copy of its descriptor
  uint64_t size = 0;
  int64_t modifiedNs = 0, changedNs = 0;
  DWORD scanFlags = 0;
  Clock::time_point due;
};

struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::unique_ptr<Entry>> waiting;
  std::unique_ptr<Entry> current;  // under way, on the worker
  bool workerRunning = false;
  bool stopping = false;
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

bool SameFile(const FILE_ACTION& a, const FILE_ACTION& b) { return a.fileDev == b.fileDev && a.fileIno == b.fileIno; }

// The day's log line, under the on-access logger.
void Log(const std::string& text) {
  ScanContext request;
  request.flags = kRequestRealTime;
  request.storage = FileSystemStorageInfo();
  LogWalkLine(&request, text);
}

// The node of the entry's file, built as a device event's is.
void BuildNode(Entry& entry, ScanNode* node) {
  memset(node, 0, sizeof *node);
  FILE_ACTION& record = entry.record;
  node->volume = FSGetVolumeId(record.path);
  const size_t length = strnlen(record.path, sizeof node->displayName - 1);
  memcpy(node->displayName, record.path, length);
  node->displayName[length] = 0;
  InitScanNode(&record, node);
  node->flags = RtsScanNodeMode(record.access);
}

void Run(Entry& entry) {
  const std::string path = entry.record.path;
  auto node = std::make_unique<ScanNode>();
  BuildNode(entry, node.get());
  // Only the file that was denied, as it was: a file swapped in or changed
  // since is no file this scan was asked for.
  if (node->reachFault != kNodeReachOk || !node->identityValid || node->size != entry.size ||
      node->modifiedNs != entry.modifiedNs || node->changedNs != entry.changedNs) {
    Log("Scan of " + path + " for the member that holds its threat not made: " + kNodeFileChangedText +
        "; it is left as it is.");
    return;
  }
  ScanContext request;
  request.node = node.get();
  request.storage = FileSystemStorageInfo();
  request.flags = kRequestRealTime | kRequestOffClock;
  const int result = ScanFileNodeGuarded(&request, entry.scanFlags);
  if (request.walkLimits & VEWALK_THREAT_PAST_BUDGET)
    Log("The whole of " + path + " was acted on for its threat: the scan of the file also stopped (" +
        WalkLimitsText(request.walkLimits & VEWALK_BUDGETS) + " reached) before the member that holds it.");
  Real_dprintf("Scan of %s for the member that holds its threat ended: %d\n", path.c_str(), result);
}

void Worker(void*) {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> lock(q.mutex);
  for (;;) {
    if (q.stopping) break;
    if (q.waiting.empty()) {
      q.wake.wait(lock);
      continue;
    }
    // The entry due first; another file's wait may end before the head's.
    auto first = std::min_element(q.waiting.begin(), q.waiting.end(),
                                  [](const auto& a, const auto& b) { return a->due < b->due; });
    const Clock::time_point due = (*first)->due;
    if (Clock::now() < due) {
      q.wake.wait_until(lock, due);
      continue;
    }
    q.current = std::move(*first);
    q.waiting.erase(first);
    lock.unlock();
    Run(*q.current);
    lock.lock();
    q.current.reset();
  }
  q.workerRunning = false;
  q.idle.notify_all();
}

}  // namespace

MemberActionQueued QueueMemberAction(const ScanNode& node, DWORD scanFlags) {
  if (!node.identityValid || !node.path || node.identityChanged) return MemberActionQueued::kNoIdentity;
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.stopping) return MemberActionQueued::kStopping;
  const Clock::time_point due = Clock::now() + sched::kMemberRescanSettle;
  FILE_ACTION key;
  key.fileDev = node.device;
  key.fileIno = node.inode;
  for (auto& waiting : q.waiting) {
    if (!SameFile(waiting->record, key)) continue;
    // Opened again: its wait starts again, with what the node saw now.
    waiting->due = due;
    waiting->size = node.size;
    waiting->modifiedNs = node.modifiedNs;
    waiting->changedNs = node.changedNs;
    return MemberActionQueued::kAlreadyQueued;
  }
  // The file under way is scanned as it stands: another entry for it would
  // only scan again what that scan acts on.
  if (q.current && SameFile(q.current->record, key)) return MemberActionQueued::kAlreadyQueued;
  if (q.waiting.size() >= kMemberActionQueueMax) return MemberActionQueued::kFull;
  auto entry = std::make_unique<Entry>();
  entry->record = node.record ? *node.record : FILE_ACTION{};
  // The event's descriptor is its checker's, closed once it has answered:
  // the scan off the clock reads a copy of its own.
  const int opened = NodeOpenedDescriptor(node);
  entry->record.descriptor = opened >= 0 ? fcntl(opened, F_DUPFD_CLOEXEC, 0) : -1;
  const size_t length = strnlen(node.path, sizeof entry->record.path - 1);
  memcpy(entry->record.path, node.path, length);
  entry->record.path[length] = 0;
  entry->record.sid = node.sid;
  entry->record.access = node.accessFlags;
  entry->record.result = 0;
  entry->record.deadlineNs = 0;
  entry->record.waitLeftMs = 0;
  entry->record.hasIdentity = true;
  entry->record.fileDev = node.device;
  entry->record.fileIno = node.inode;
  entry->size = node.size;
  entry->modifiedNs = node.modifiedNs;
  entry->changedNs = node.changedNs;
  entry->scanFlags = scanFlags;
  entry->due = due;
  if (!q.workerRunning) {
    if (StartNamedThread(Worker, nullptr, "WDN Member Actions") == kNoThread) return MemberActionQueued::kNoWorker;
    q.workerRunning = true;
  }
  q.waiting.push_back(std::move(entry));
  q.wake.notify_all();
  return MemberActionQueued::kQueued;
}

void StopMemberActions() {
  Queue& q = TheQueue();
  std::deque<std::unique_ptr<Entry>> dropped;
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    q.stopping = true;
    dropped.swap(q.waiting);
    q.wake.notify_all();
  }
  for (const auto& entry : dropped)
    Log("Scan of " + std::string(entry->record.path) +
        " for the member that holds its threat dropped: wardend is stopping; the file is left as it is.");
}

bool AwaitMemberActions(std::chrono::milliseconds within) {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> lock(q.mutex);
  return q.idle.wait_for(lock, within, [&] { return !q.workerRunning; });
}

size_t MemberActionsPending() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.waiting.size() + (q.current ? 1 : 0);
}
