#include "daemon/scan/scanfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/files/files.h"
#include "base/registry/regutil.h"
#include "base/threads/threadtable.h"
#include "base/platform/uniquefd.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/logs/eventblock.h"
#include "daemon/logs/eventlog.h"
#include "daemon/scan/exclusions.h"
#include "daemon/core/fileops.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/core/messages.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/decomp/containerscan.h"
#include "daemon/onaccess/lanes.h"
#include "decomposer/core/budget/walkbudget.h"
#include "daemon/core/startup.h"
#include "daemon/patterns/patternlock.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/onaccess/rtsnode_status.h"
#include "daemon/scan/eventorigin.h"
#include "daemon/scan/scanblock.h"
#include "daemon/scan/accessnotes.h"
#include "daemon/scan/walklimits.h"
#include "daemon/threats/threatevent.h"
#include "daemon/threats/virusevent.h"
#include "daemon/scan/scandescriptor.h"
#include "daemon/scan/scannode.h"
#include "daemon/engine/vebind.h"

namespace {

constexpr uint32_t kDebugScanTrace = kDebugScan | kDebugPrint;
constexpr int kFileStateQuery = 55;
constexpr DWORD kFileStateUnknown = 0, kFileStateSupported = 1, kFileStateUnsupported = 2;
constexpr DWORD kMessageExtractionErrors = 1668;
constexpr DWORD kEventScanInformation = 6;
constexpr size_t kGreywareListChars = 128;
constexpr DWORD kNodeMailFlag = 0x2000;

bool ScanTracing() { return DebugOn(kDebugScanTrace); }

// The engine reaches the file through the node's own I/O operations: a file
// context whose routines forward to the node, so that every read or write
// of the engine goes where the node says (the identity-checked file).
struct NodeFileContext {
  VeFileContext context;  // first: the engine sees only this
  ScanNode* node;
};

ScanNode* NodeOf(void* context) { return static_cast<NodeFileContext*>(context)->node; }
// The open thread-local node for close/read/write/seek, which get only the
// descriptor; the engine scans one file at a time per thread.
thread_local ScanNode* tlsOpenNode = nullptr;

int CtxOpen(void* context, uint32_t mode) {
  ScanNode* node = NodeOf(context);
  int access = static_cast<int>(mode & 3);
  if (access == 0) access = kNodeOpenRead;
  tlsOpenNode = node;
  return node->io->open(node, access);
}
int CtxClose(int fd) { return tlsOpenNode ? tlsOpenNode->io->close(fd) : close(fd); }
int64_t CtxRead(int fd, void* buffer, uint32_t count) {
  // The scan's time is spent: the file ends here for the engine.
  if (CDecWalkBudget* budget = DecCurrentBudget(); budget && budget->Exhausted()) return 0;
  return tlsOpenNode ? tlsOpenNode->io->read(fd, buffer, count) : read(fd, buffer, count);
}
int64_t CtxWrite(int fd, const void* buffer, uint32_t count) {
  if (count == 0) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 ? -1 : ftruncate(fd, at);
  }
  return tlsOpenNode ? tlsOpenNode->io->write(fd, buffer, count) : write(fd, buffer, count);
}
int64_t CtxSeek(int fd, int64_t offset, int origin) {
  return tlsOpenNode ? tlsOpenNode->io->seek(fd, offset, origin) : lseek(fd, offset, origin);
}
int CtxAccess(void* context, int mode) {
  ScanNode* node = NodeOf(context);
  return node->io->access(node, mode);
}

const VeFileRoutines kNodeRoutines = {CtxOpen, CtxClose, CtxRead, CtxWrite, CtxSeek, CtxAccess};

// The definitions read lock, held while the engine runs. Until the engine
// has finished loading nothing is taken: the loader holds the writer lock,
// so a scan then must neither reach the engine nor release a lock it does
// not hold.
class PatternReadLock {
 public:
  PatternReadLock() : held_(PatternLock(kPatternLockRead) == 0) {}
  ~PatternReadLock() {
    if (held_) PatternLock(kPatternUnlockRead);
  }
  bool held() const { return held_; }
  PatternReadLock(const PatternReadLock&) = delete;
  PatternReadLock& operator=(const PatternReadLock&) = delete;

 private:
  const bool held_;
};

// Scan blocks that can tell the file's state get the file's information
// recorded for every file they scan.
void RecordFileState(ScanContext* request) {
  ScanBlock* block = request->scanBlock;
  ScanNode* node = request->node;
  if (!block || !(node->flags & kNodeFile)) return;
  if (block->fileStateSupport == kFileStateUnknown)
    block->fileStateSupport =
        node->io->access(node, kFileStateQuery) == 0 ? kFileStateSupported : kFileStateUnsupported;
  static_assert(sizeof(FileStat) <= kFileStateSize);
  if (block->fileStateSupport == kFileStateSupported && block->fileState)
    node->io->getInfo(node, reinterpret_cast<FileStat*>(block->fileState.get()));
}

void ReportExtractionErrors(ScanContext* request, const VEFILEINFO& info) {
  ScanBlock* block = request->scanBlock;
  if (!block || !info.dwMemberFlag || info.dwMemberError || info.dwExtractionErrors == 0 ||
      block->status.load() == kScanStopRequested)
    return;
  const char* format = GetMessageString(kMessageExtractionErrors);
  std::string text = format ? format : "";
  // The message's two fields are put in by hand: the template is data.
  std::string count = std::to_string(info.dwExtractionErrors);
  size_t at = text.find("%u");
  if (at != std::string::npos) text.replace(at, 2, count);
  at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, request->node->displayName);
  // The first failure's cause, as its engine put it.
  const std::string& detail = LastContainerSummary().firstDetail;
  if (!detail.empty()) text += " (" + detail + ")";
  Real_dprintf("%s\n", text.c_str());
  AddOmitted(block, static_cast<int32_t>(info.dwExtractionErrors));
  CEventBlockWrapper wrapper;
  EventBlock& event = wrapper.Block();
  event.event = kEventScanInformation;
  event.category = kCategoryScan;
  SetScanBlockOrigin(wrapper, block);
  wrapper.SetDescription(text.c_str());
  LogEvent(&event);
}

// The scan's "BackupToQuarantine" (1 when it is not set): a clean keeps a
// backup of what it changes.
DWORD BackupBeforeClean(const ScanContext* request) {
  if (request->scanBlock) return request->scanBlock->backupToQuarantine != 0;
  if (request->flags & kRequestRealTime) {
    if (!request->storage || !request->storage->scanConfig) return 1;
    std::shared_lock lock(RealTimeOptionsLock());
    return request->storage->scanConfig->BackupToQuarantine != 0;
  }
  HKEY system = hSystemKey.load();
  return system ? GetRegDword(system, "BackupToQuarantine", 1) != 0 : 1;
}

// The scan proper, after the checks that need no engine.
int ScanWithEngine(ScanContext* request, const ScanNode* node, VEFILEINFO& info) {
  PatternReadLock definitions;
  if (!definitions.held() || !VEhan || !VeInfo || !VEScanFile) return kScanNoEngine;
  EngineCallName name(VendorName);
  const int32_t context = GetThreadValue();
  if (DebugPrint()) Real_dprintf("VIRUS ENGINE Entry %p\n", static_cast<const void*>(node));
  // A scan's own settings, read at its start; defaults for any other request.
  OwnedThreatCatSettings defaults;
  THREAT_CAT_SETTINGS* greyware = request->scanBlock ? &request->scanBlock->greyware.settings : &defaults.settings;
  int result = static_cast<int>(VEScanFile(VEhan, &info, greyware));
  if (DebugPrint()) Real_dprintf("VIRUS ENGINE Exit %p\n", static_cast<const void*>(node));
  if (GetThreadValue() != context) Real_dprintf("VIRUS ENGINE returned wrong Context\n");
  return result;
}

}  // namespace

void GetGreywareSettings(HKEY optionsKey, THREAT_CAT_SETTINGS* settings) {
  settings->scanGreyware = GetRegDword(optionsKey, "ScanForGreyware", 1);
  char list[kGreywareListChars + 1];
  GetRegString(optionsKey, "GreywareExclusionList", list, sizeof list, "");
  ParseThreatCatList(list, &settings->exclusions);
  GetRegString(optionsKey, "GreywareInclusionList", list, sizeof list, "");
  ParseThreatCatList(list, &settings->inclusions);
}

int ScanFileNode(ScanContext* request, DWORD scanFlags) {
  ScanNode* node = request->node;
  const char* path = node->path ? node->path : "";
  if (VeInfo && VeInfo->wPatternsLoaded == 0) {
    if (ScanTracing())
      Real_dprintfTagged(kDebugScanTrace, 0, "Scan aborted for [%s {%s}], there is no definition\n",
                         node->displayName, path);
    return kScanNoDefinitions;
  }
  // Only a scan that is not on access puts the file's times back.
  const bool realTime = (request->flags & kRequestRealTime) != 0;
  // A scan's files are put back as the "NoFileMod" it read at its start
  // says, here and in the engine adapter (this thread, during this call).
  std::optional<NoFileModScope> noFileMod;
  if (request->scanBlock) noFileMod.emplace(static_cast<int>(request->scanBlock->noFileMod));
  // A file a walk holds open: its times as the walk's look at it found
  // them, and none to put back when its read open left the access time
  // alone; otherwise by the path. The container walk reads the file
  // through that same descriptor, so it moves no access time either.
  const bool held = node->held != 0 && node->heldFile >= 0;
  const bool keepTimes = realTime || (held && node->heldNoAtime);
  FileTimes times;
  if (held && !keepTimes)
    SaveFileTimesFrom(node->heldStatus, &times);
  else if (!keepTimes)
    SaveFileTimes(path, &times);
  if (request->flags & kRequestScanBlock) RecordFileState(request);
  if (ScanTracing()) Real_dprintfTagged(kDebugScanTrace, 0, "Scanning [%s  {%s}]\n", node->displayName, path);

  request->result = 0;
  request->flags = (request->flags & ~kRequestKindMask) | kRequestKindFile;

  VEFILEINFO info{};
  info.wSize = kVeFileInfoSize;
  if (request->scanBlock)
    info.wZipLevel = static_cast<uint16_t>(request->scanBlock->zipDepth);
  else if (request->storage && request->storage->scanConfig) {
    std::shared_lock lock(RealTimeOptionsLock());
    info.wZipLevel = static_cast<uint16_t>(request->storage->scanConfig->ZipDepth);
  }
  info.dwScanFlags = scanFlags;
  info.dwBackupBeforeClean = BackupBeforeClean(request);
  // A container rebuilt by the scan replaces this file only.
  info.identity = NodeFileIdentity(*node);
  info.appContext = reinterpret_cast<uintptr_t>(request);
  // The opened file the device handed over, for the adapter's look at the
  // file and the container walk: a copy, which the adapter closes.
  // A walk's file: the descriptor it was read open with, the one every read
  // of the scan, its container walk and its lock use.
  const int opened = NodeOpenedDescriptor(*node);
  info.fd = opened >= 0 ? fcntl(opened, F_DUPFD_CLOEXEC, 0) : HandNodeFileToScan(node, held && !keepTimes);
  // What the walk found when it opened the file serves every look at that
  // descriptor during the scan.
  // While the scan leaves the times as its reads make them ("NoFileMod"),
  // the container walk reads the file as any reader does, moving its
  // access time, as the read open asking for none does not.
  std::optional<ScanDescriptorScope> known;
  if (opened < 0 && held && info.fd >= 0) {
    const bool containersWalked = (scanFlags & VESCAN_WALK_CONTAINERS) != 0;
    const bool plainReads = containersWalked && node->heldNoAtime &&
                            (request->scanBlock ? request->scanBlock->noFileMod != 0 : IsNoFileMod() != 0);
    known.emplace(info.fd, node->heldStatus, plainReads);
  }
  struct AdapterCopy {
    VEFILEINFO& info;
    ScanNode* node;
    ~AdapterCopy() {
      // Left when the scan ended before the adapter took it.
      if (info.fd >= 0) close(info.fd);
      info.fd = -1;
      ScanOfNodeEnded(node);
    }
  } adapterCopy{info, node};
  // The engine adapter leaves the file's times alone. An on-access scan
  // does too: putting them back could hide a write made while the engine
  // read the file. Any other scan puts them back once, below, when it is
  // done with the file (the walk of a container included).
  info.dwKeepFileTimes = 1;
  // Off the device's clock the walk has a scan's bounds and no deadline.
  const bool onClock = realTime && !(request->flags & kRequestOffClock);
  info.dwOnAccess = onClock ? 1 : 0;
  // The device's deadline for the event, which the walk keeps clear of.
  info.qwDeadlineNs = onClock && node->record ? node->record->deadlineNs : 0;
  NodeFileContext context{};
  const uint16_t engineInterface = VeInfo ? VeInfo->wSize : kEngineInterfaceNew;
  if (!KnownEngineInterface(engineInterface)) return static_cast<int>(kScanBadInterface);
  if (engineInterface == kEngineInterfaceNew) {
    context.context.routines = &kNodeRoutines;
    context.context.path = path;
    context.node = node;
    info.file.context = &context.context;
    info.dwFileFieldFlags = VEFILE_FIELD_IS_CONTEXT;
  } else {
    info.file.name = path;
    info.dwScanFlags &= kOldInterfaceScanFlagMask;
  }

  // The mode as the times were saved (or the walk looked): one look at the
  // file for both.
  const mode_t mode = realTime ? 0 : node->held ? node->heldStatus.st_mode : times.valid ? times.stat.mode : 0;
  kor::UniqueFd lock;
  if (NeedsScanLock(realTime, node->accessFlags, mode)) {
    if (DebugPrint()) Real_dprintf("locking<rd> for scan: %s\n", path);
    int fd = -1;
    const int locked = node->held && info.fd >= 0 ? LockDescriptorForScan(info.fd) : LockFileForScan(path, &fd);
    if (locked == kScanNotLocked) {
      request->result = kVerdictUnhandled;
      if (DebugPrint()) Real_dprintf("failed to lock for scan %s\n", path);
      return kScanNotLocked;
    }
    lock = kor::UniqueFd(fd);
  }

  // On access the engine's read of the file's bytes has the walk's time
  // too, from the scan's lane: the reads end (as at the file's end) once it
  // is spent, and the scan answers as its walk would.
  const OnAccessLane* lane = onClock ? CurrentOnAccessLane() : nullptr;
  std::optional<CDecWalkBudget> readBudget;
  if (lane) {
    DecBudgetLimits limits;
    limits.millis = OnAccessWalkCap();
    OnAccessWalkTime(&limits, info.qwDeadlineNs, MonotonicNowNs(), lane->Long());
    readBudget.emplace(limits);
  }
  info.dwOpenerUid = lane ? lane->Uid() : 0;
  int result;
  {
    DecBudgetScope reading(readBudget ? &*readBudget : DecCurrentBudget());
    result = ScanWithEngine(request, node, info);
  }
  // The adapter closed that descriptor: its number may name another file.
  known.reset();
  // The adapter closed the descriptor it held: the node no longer reads it.
  ScanOfNodeEnded(node);
  if (readBudget && readBudget->Hit() != DecLimit::kNone) {
    info.dwWalkLimits |= VEWALK_LIMIT_TIME;
    if (OnAccessCutByLoad(*readBudget, OnAccessWalkCap())) info.dwWalkLimits |= VEWALK_LOAD_CUT;
  }
  // Cut by load: the caller scans it again or denies it, and says why.
  if (info.dwWalkLimits & VEWALK_LOAD_CUT) request->loadCut = true;
  request->walkLimits = info.dwWalkLimits;
  // A threat past the walk's budget, left unreported on access: the open is
  // denied (never cached) until a scan of the file has acted on it.
  if (onClock && (info.dwWalkLimits & VEWALK_THREAT_PAST_BUDGET)) request->result = kVerdictDeny;
  if (result != kScanNoEngine) {
    const uint32_t added = MembersAdded(info.dwMemberFlag != 0, info.wMemberCount);
    request->memberCount += added;
    if (request->scanBlock && added) AddFilesScanned(request->scanBlock, static_cast<int32_t>(added));
    ReportExtractionErrors(request, info);
    // On access a file gets one line: its walk's limits when it met any
    // (a nesting ceiling or a member past its size is an extraction error
    // too), else what could not be extracted.
    if (realTime && info.dwWalkLimits == 0) ReportOnAccessExtractionErrors(request, info);
    result = ReportWalkLimits(request, info, result);
  }
  ReleaseHeldMemberLines(request);
  if (held && !keepTimes)
    RestoreFileTimesOf(node->heldFile, &times);
  else if (!keepTimes)
    RestoreFileTimes(&times);
  return result;
}

int ScanFileNodeGuarded(ScanContext* request, DWORD scanFlags) noexcept {
  try {
    return ScanFileNode(request, scanFlags);
  } catch (...) {
    return static_cast<int>(kScanException);
  }
}

namespace {

ScanContext* RequestOfReport(void* memberReport) {
  auto* report = static_cast<_VEVIRUSINFO*>(memberReport);
  return report ? reinterpret_cast<ScanContext*>(report->appContext) : nullptr;
}

const char* MemberNameOfReport(void* memberReport) {
  auto* report = static_cast<_VEVIRUSINFO*>(memberReport);
  const char* name = report ? report->scanStatus.threatDetails.memberName : nullptr;
  return name ? name : "";
}

std::string ExtensionOf(const char* name) {
  const char* base = strrchr(name, '/');
  base = base ? base + 1 : name;
  const char* dot = strrchr(base, '.');
  return dot ? std::string(dot + 1) : std::string();
}

bool InEitherList(const char* first, const char* second, const std::string& extension) {
  return MatchExtensionList(first, extension.c_str()) || MatchExtensionList(second, extension.c_str());
}

}  // namespace

uint32_t NotifyScanningArchive(void* memberReport) {
  ScanContext* request = RequestOfReport(memberReport);
  if (!request || !request->node) return 0;
  std::string text = ArchiveMemberText(request->node->displayName, MemberNameOfReport(memberReport));
  if (ScanTracing()) Real_dprintfTagged(kDebugScanTrace, 0, "Scanning archive %s\n", text.c_str());
  if (request->flags & kRequestScanBlock) {
    if (request->scanBlock->status.load() == kScanStopRequested) return kNotifyStop;
    SetCurrentFile(request->scanBlock, text.c_str());
  } else if (!(request->node->flags & kNodeMailFlag)) {
    RtsSetCurrentFile(text.c_str());
  }
  return 0;
}

uint32_t IsFileExcludedByExtension(void* memberReport) {
  ScanContext* request = RequestOfReport(memberReport);
  if (!request) return 0;
  const char* member = MemberNameOfReport(memberReport);
  const std::string extension = ExtensionOf(member);
  if (request->flags & kRequestScanBlock) {
    ScanBlock* block = request->scanBlock;
    if (IsAdminExcludedExtension(extension.c_str(), kCategoryOnDemand)) return kNotifyStop;
    if (block->excludedByExtensions && MatchExtensionList(block->excludedExtensions, extension.c_str()))
      return kNotifyStop;
    if (block->fileType == 1 &&
        !InEitherList(block->includeExtensions, block->containerExtensions, extension))
      return kNotifyStop;
    return 0;
  }
  if (IsAdminExcludedExtension(extension.c_str(), kCategoryRealTime)) return kNotifyStop;
  const RtsScanConfig* config = request->storage ? request->storage->scanConfig : nullptr;
  if (!config) return 0;
  std::shared_lock lock(RealTimeOptionsLock());
  if (config->FileType == 1 && !InEitherList(config->Exts, config->SecondExts, extension)) return kNotifyStop;
  return 0;
}
