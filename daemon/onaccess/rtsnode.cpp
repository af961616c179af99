#include "daemon/onaccess/rtsnode.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/text/account.h"
#include "base/registry/regutil.h"
#include "daemon/onaccess/sched/lanes.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/scan/exclusions.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/onaccess/sched/memberaction.h"
#include "daemon/onaccess/sched/schedtrace.h"
#include "daemon/onaccess/sched/turns.h"
#include "daemon/onaccess/rtsnode_status.h"
#include "daemon/runtime/rwlock.h"
#include "daemon/scan/scanfile.h"
#include "daemon/scan/scannode.h"
#include "daemon/scan/walklimits.h"
#include "daemon/core/startup.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/threats/threatevent.h"
#include "daemon/threats/virusevent.h"

std::string AccessFlagLetters(DWORD accessFlags) {
  static constexpr struct {
    DWORD bit;
    char letter;
  } kLetters[] = {{0x10000, 'S'}, {0x400, 'I'},     {0x1, 'R'},       {0x2, 'W'},   {0x4, 'E'},
                  {0x80, 'C'},    {0x80000, 'B'},   {0x2000000, 'N'}, {0x200, 'D'}, {0x400000, 'L'}};
  std::string letters;
  for (const auto& l : kLetters) letters += (accessFlags & l.bit) ? l.letter : ' ';
  return letters;
}

bool AccessCallsForScan(DWORD accessFlags) {
  return (accessFlags & kAccessScanRequested) && (accessFlags & kAccessScanKinds);
}

DWORD RtsScanFlags(const RtsOptions& options) {
  DWORD flags = kRtsScanBase;
  if (options.zipFile) flags |= kRtsScanZip;
  if (options.softmice) flags |= kRtsScanSoftmice;
  if (options.fileType != 1) flags |= kRtsScanAllTypes;
  return flags;
}

bool TrapSkipsScan(const RtsOptions& options, bool inExts, bool inSecondInclusions) {
  return options.trap && options.fileType == 1 && !inExts && !inSecondInclusions;
}

DWORD FinishRtsScan(const RtsScanResult& scan, const char* displayName, const Sid& user) {
  DWORD verdict = scan.requestResult;
  // A file in which a threat was found and whose access the detection
  // denied stays denied, whatever ended its scan afterwards (a budget, a
  // ceiling, an error).
  if (scan.scanResult != 0 && verdict != kVerdictDeny) {
    if (scan.scanResult == kScanFileSkipped) return 0;
    verdict = kVerdictUnhandled;
  }
  RtsRecordScanned(scan.memberCount + 1, displayName, user);
  return verdict;
}

DWORD FinishRtsVerdict(DWORD verdict) {
  if (static_cast<int32_t>(verdict) >= 0) ClearLastInfectedFile();
  return verdict;
}

namespace {

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
  if (!DebugPrint()) return;
  char line[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Real_dprintf("%s", line);
}

bool ExcludedByFolder(const ScanNode* node, const StorageItem* item) {
  const StorageInfo* storage = item->record;
  if (!(storage->flags & kStorageKeepsFolderLists) || !node->path) return false;
  const char* slash = strrchr(node->path, '/');
  if (!slash) return false;
  const std::string folder(node->path, static_cast<size_t>(slash - node->path));
  if (IsAdminExcludedPath(storage->name, node->volume, folder.c_str(), kCategoryRealTime)) return true;
  // The exclusion reloads rebuild the list under the write side.
  RWLockReading reading(&PreReadNoScanDirsRWLock);
  const auto* list = static_cast<const ExclusionList*>(item->folderList);
  return list && IsPathExcluded(list, storage->name, node->volume, folder.c_str()) != 0;
}

// Whether the file is excluded from on-access scanning, with the trace line
// that says why.
bool Excluded(ScanNode* node, const StorageItem* item, ScanContext* request, const RtsOptions& options) {
  const StorageInfo* storage = item->record;
  const HKEY key = storage->optionsKey;
  if (ExcludedByFolder(node, item)) {
    Trace("file excluded by directory\n");
    return true;
  }
  const HKEY keys[] = {key, 0};
  if (options.haveExceptionFiles && IsFileException(keys, "FileExceptions", request)) {
    Trace("file is excpetion\n");
    return true;
  }
  if (IsAdminExcludedExtension(node->extension, kCategoryRealTime)) {
    Trace("file is excluded by extension (%s)\n", node->extension);
    return true;
  }
  // As the storage's last options reload read them.
  if (options.excludedByExtensions) {
    const char* list = options.excludedExtensions.c_str();
    Trace("excluded extensions: %s\n", list);
    if (list[0] && MatchExtensionList(list, node->extension)) {
      Trace("file is excluded by extension (%s)\n", node->extension);
      return true;
    }
  }
  if (options.fileType == 1 && !options.exts.empty() && !MatchExtensionList(options.exts.c_str(), node->extension)) {
    Trace("file isn't included by extension (%s)\n", node->extension);
    return true;
  }
  return false;
}

// A copy: option reloads rewrite the storage's configuration meanwhile.
RtsOptions OptionsOf(const StorageInfo* storage) {
  RtsOptions options;
  std::shared_lock lock(RealTimeOptionsLock());
  if (const RtsScanConfig* config = storage->scanConfig) {
    options.fileType = config->FileType;
    options.exts = config->Exts;
    options.trap = config->Trap;
    options.zipFile = config->ZipFile;
    options.softmice = config->Softmice;
    options.secondInclusions = config->SecondExts;
    options.haveExceptionFiles = config->HaveExceptionFiles == kRtsValueUnset ? 0 : config->HaveExceptionFiles;
    options.excludedByExtensions = config->ExcludedByExtensions;
    options.excludedExtensions = config->ExcludedExtensions;
  }
  return options;
}

// The open was denied for a threat past the walk's budget: the file goes
// to the worker whose scan acts on the member, off the device's clock.
void QueueActionOnMember(ScanContext* request, DWORD scanFlags) {
  switch (QueueMemberAction(*request->node, scanFlags)) {
    case MemberActionQueued::kQueued:
      ReportThreatPastBudget(request, "a scan of the file acts on the member.");
      break;
    case MemberActionQueued::kAlreadyQueued:
      break;
    case MemberActionQueued::kFull:
      ReportThreatPastBudget(request, "too many files wait for their member's action, the file is left as it is.");
      break;
    case MemberActionQueued::kStopping:
      ReportThreatPastBudget(request, "wardend is stopping, the file is left as it is.");
      break;
    case MemberActionQueued::kNoIdentity:
      ReportThreatPastBudget(request, "the file it was is not known, it is left as it is.");
      break;
    case MemberActionQueued::kNoWorker:
      ReportThreatPastBudget(request, "the thread that acts on members could not start, the file is left as it is.");
      break;
  }
}

// An open the device read back outside the watched trees: the day's log
// says why it was denied, naming the path read back; nothing else is done.
void ReportOutsideTreesDenial(ScanContext* request) {
  const ScanNode* node = request->node;
  LogWalkLine(request, std::string("Access to ") + node->displayName + " denied: " +
                           (request->virusName[0] ? request->virusName : "a threat") +
                           " found in a file opened in a watched directory whose path now reads outside the "
                           "watched directories; the file is left as it is.");
}

// A requeued scan's wait for a long lane, its time traced.
OnAccessLane::Wait AwaitLongTraced(OnAccessLane& lane, int64_t deadlineNs) {
  const int64_t start = sched::NowNs();
  const auto wait = lane.AwaitLong(OnAccessWaitEndNs(deadlineNs, start), CurrentCheckerPool());
  sched::TraceRequeue(sched::NowNs() - start);
  return wait;
}

}  // namespace

DWORD ProcessRTSNode(void* scanNode, void* storageItem) {
  auto* node = static_cast<ScanNode*>(scanNode);
  auto* item = static_cast<StorageItem*>(storageItem);
  StorageInfo* storage = item->record;
  // The storage's options as its last reload read them (at start-up, then
  // after each change of its key): nothing is read from the key per access.
  const RtsOptions options = OptionsOf(storage);
  const bool exists = node->io->access(node, F_OK) == 0;
  Trace("%s [%d] '%s'%s%s%s\n", AccessFlagLetters(node->accessFlags).c_str(), exists ? 0 : -1, node->displayName,
        "", "", "");

  // Read back outside the trees: scanned for its verdict alone, a threat
  // denies without being processed (no action on a file outside the trees).
  const bool verdictOnly = node->record && node->record->outsideTrees;
  const DWORD requestFlags = kRequestRealTime | (verdictOnly ? kRequestDenyNow : 0);
  ScanContext request;
  request.node = node;
  request.storage = storage;
  request.flags = requestFlags;
  if (!exists) return FinishRtsVerdict(kVerdictUnhandled);

  if (Excluded(node, item, &request, options)) {
    node->accessFlags &= ~kAccessScanRequested;
    return FinishRtsVerdict(kVerdictAllow);
  }
  if (!AccessCallsForScan(node->accessFlags)) return FinishRtsVerdict(0);

  if (TrapSkipsScan(options, MatchExtensionList(options.exts.c_str(), node->extension) != 0,
                    MatchExtensionList(options.secondInclusions.c_str(), node->extension) != 0))
    return FinishRtsVerdict(0);

  RtsScanResult scan;
  // The scan's lane: its plain read and its container walk take their time
  // from it. A scan cut short by load is scanned again, whole, once a long
  // lane is had; else (or when even the long lane's walk met the device's
  // deadline) the open is denied.
  const FILE_ACTION* record = node->record;
  const int64_t deadlineNs = record ? record->deadlineNs : 0;
  // Its bytes to read place it in the lanes' order: small files never wait
  // behind large ones.
  FileStat stat{};
  const uint64_t bytes = node->io->stat && node->io->stat(node, &stat) == 0 ? stat.size : kLaneBytesUnknown;
  const uint32_t uid = record ? record->openerUid : 0;
  OnAccessLane lane(uid, bytes);
  const bool tracing = sched::TraceOn();
  {
    // Each scan runs in its turn on the processors.
    const sched::ProcessorTurn turn(uid, bytes);
    const int64_t scanStart = tracing ? sched::NowNs() : 0;
    const int64_t cpuStart = tracing ? sched::ThreadCpuNs() : 0;
    scan.scanResult = ScanFileNodeGuarded(&request, RtsScanFlags(options));
    if (tracing)
      sched::TraceScan(bytes, lane.Long(), sched::NowNs() - scanStart, sched::ThreadCpuNs() - cpuStart,
                       getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
  }
  const char* denial = nullptr;
  if (request.loadCut && request.result != kVerdictDeny) {
    if (lane.Long() || deadlineNs == 0) {
      denial = "the device's wait ended first";
    } else if (const auto wait = AwaitLongTraced(lane, deadlineNs); wait != OnAccessLane::Wait::kLong) {
      denial = wait == OnAccessLane::Wait::kNoRoom    ? "its account's scans already fill their share of the wait"
               : wait == OnAccessLane::Wait::kNoSpare ? "no spare checker could take the device's events meanwhile"
                                                      : "no long lane came free before the device's wait ended";
    } else {
      request = ScanContext{};
      request.node = node;
      request.storage = storage;
      request.flags = requestFlags;
      const int64_t rescanStart = tracing ? sched::NowNs() : 0;
      {
        const sched::ProcessorTurn turn(uid, bytes);
        scan.scanResult = ScanFileNodeGuarded(&request, RtsScanFlags(options));
      }
      if (tracing) sched::TraceRescan(sched::NowNs() - rescanStart);
      if (request.loadCut && request.result != kVerdictDeny) denial = "the device's wait ended first";
    }
  }
  if (denial) {
    ReportLoadCutDenial(&request, denial);
    RtsRecordScanned(request.memberCount + 1, node->displayName, node->sid);
    return FinishRtsVerdict(kVerdictDeny);
  }
  if ((request.walkLimits & VEWALK_THREAT_PAST_BUDGET) && !verdictOnly)
    QueueActionOnMember(&request, RtsScanFlags(options));
  if (verdictOnly && request.result == kVerdictDeny) ReportOutsideTreesDenial(&request);
  if (scan.scanResult != 0) {
    if (request.result != kVerdictDeny) request.result = kVerdictUnhandled;
    if (node->io->access(node, F_OK) == 0)
      Trace("Kernel asked to scan %s but user was unable.  cc = %08X\n", node->displayName,
            static_cast<unsigned>(scan.scanResult));
  }
  scan.requestResult = request.result;
  scan.memberCount = request.memberCount;
  return FinishRtsVerdict(FinishRtsScan(scan, node->displayName, node->sid));
}
