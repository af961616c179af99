#include "daemon/filescan/filescan.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "base/text/strings.h"
#include "daemon/engine/enginecall.h"
#include "daemon/engine/enginetrace.h"
#include "daemon/filescan/filecallbacks.h"
#include "daemon/core/fileops.h"
#include "daemon/filescan/greyware.h"
#include "daemon/engine/vedump.h"
#include "daemon/engine/vehandle.h"
#include "daemon/engine/vehooks.h"
#include "daemon/engine/veinit.h"
#include "daemon/engine/vetext.h"
#include "daemon/filescan/virusinfo.h"
#include "daemon/scan/scanopen.h"

namespace {

enum Operation : int { kOpScanFile = 1, kOpScanMember = 2, kOpCleanFile = 3, kOpCleanBoot = 5 };

const char* OperationName(int op) {
  switch (op) {
    case kOpScanFile: return "ScanFile";
    case kOpScanMember: return "ScanFileR";
    case kOpCleanFile: return "CleanFile";
    case kOpCleanBoot: return "CleanBoot";
    default: return "???";
  }
}

bool Traced() { return VeTraceEnabled(); }

// One scan: the operation, its status and settings.
struct Scan {
  int op;
  VeHandleRecord* handle;
  ScanStatus* status;
  THREAT_CAT_SETTINGS* settings;
  const char* sha256;  // hash text of operation 1, else ""
  uint64_t hashed;
};

// ---- SHA-256 of the file through its file context.

struct EvpCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~EvpCtx() { EVP_MD_CTX_free(ctx); }
};

bool Sha256OfContext(VeFileContext* context, char hex[65], uint64_t* size) {
  hex[0] = '\0';
  *size = 0;
  const DroFileCallbacks* cb = EngineFileCallbacks();
  void* h = nullptr;
  if (!cb->Open(context, DRO_FILE_MODE_READ, &h)) return false;
  EvpCtx evp;
  bool ok = evp.ctx && EVP_DigestInit_ex(evp.ctx, EVP_sha256(), nullptr) == 1;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[32768]);
  uint64_t total = 0;
  while (ok) {
    int32_t n = cb->Read(h, buf.get(), 32768);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(evp.ctx, buf.get(), static_cast<size_t>(n)) == 1;
    total += static_cast<uint64_t>(n);
  }
  cb->Close(h);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(evp.ctx, digest, &len) != 1 || len != 32) return false;
  for (unsigned i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  *size = total;
  return true;
}

// ---- Reports.

VERESULT BridgeContainer(Scan& scan, const char* fileName);

// The callback asked for the repair of the member being scanned: its data
// file is repaired through the engine, and the walk then answers the
// decomposer that the member changed (or, when it cannot be repaired and
// cleaning it means deleting it, that it goes), so the container is rebuilt
// around it; the bridge walks the rebuilt container once more. Only the
// first walk repairs: a member still infected after it is only reported.
void RepairMember(Scan& scan, uint32_t cleanInfo) {
  ScanStatus* st = scan.status;
  if (!st->memberRepairs || !scan.handle || !scan.handle->engine) {
    st->part.dwRepair[0] = 0;
    return;
  }
  VeFileContext* context = &st->fileContext;
  context->member = 1;
  DroEngine* engine = scan.handle->engine;
  const char* extension = ScanExtension(st->memberName ? st->memberName : context->path);
  uint32_t es = Traced() ? DRO_RepairFile(engine, context, context->path, extension)
                         : dro::RepairFile(engine, context, extension);
  constexpr uint16_t kMemberChanged = 1, kMemberDelete = 3;
  if (es == DRO_OK) {
    st->resultWord = kMemberChanged;
  } else {
    VeTrace(kTraceError, "RepairFile(%s) returned %s", context->path ? context->path : "", EngineStatusText(es));
    if (cleanInfo == VECLEAN_BY_DELETE && st->canDelete) st->resultWord = kMemberDelete;
  }
  if (st->resultWord) st->part.dwRescan = VERESCAN_REPAIR;
  VeTrace(kTraceScan, "Member %s: %s", context->path ? context->path : "",
          st->resultWord == kMemberChanged ? "repaired" : st->resultWord == kMemberDelete ? "to be deleted" : "kept");
}

VERESULT ReportVirus(Scan& scan, CVelVirusInfoBase& virus, int32_t category) {
  ScanStatus* st = scan.status;
  VEFILEINFO* request = st ? st->request : nullptr;
  char name[DRO_VIRUS_NAME_BUFFER];
  uint32_t size = sizeof name;
  uint32_t r = virus.GetVirusInfo(DRO_INFO_VIRUS_NAME, name, &size);
  if (r != DRO_OK) {
    VeTrace(kTraceInfoFailure, "objVirusInfo.GetVirusInfo() returned %s", EngineStatusText(r));
    std::strcpy(name, "???");
  }
  VeTrace(kTraceScan, "DRO_%s() found virus: \"%s\"", OperationName(scan.op), name);
  if (!st || st->validity != kScanStatusValid) {
    VeTrace(kTraceError, "lDStatus is not valid!");
    return VEOK;
  }
  // A member that the daemon asked to repair is only marked for the rescan.
  if (st->memberByte && st->part.dwRepair[0]) {
    st->part.dwRescan = VERESCAN_REPAIR;
    return VEOK;
  }
  _VEVIRUSINFO vi{};
  vi.wSize = kVeVirusInfoSize;
  SafeStrCopy(vi.szVirusName, name, sizeof vi.szVirusName);
  uint32_t type = virus.GetVirusInfo(DRO_INFO_MACRO_VIRUS, nullptr, nullptr) == 1 ? VEVIRUS_MACRO : VEVIRUS_FILE;
  uint32_t cat = static_cast<uint32_t>(category);
  vi.dwVirusType = type | ((cat << 4 | cat << 16) & VEVIRUS_CATEGORY_MASK);
  vi.scanStatus = st->part;
  // Whatever the report names, a clean of it keeps a backup when the scan
  // asks for one.
  vi.scanStatus.threatDetails.backupBeforeClean = request && request->dwBackupBeforeClean ? 1 : 0;
  char idText[DRO_VIRUS_NAME_BUFFER];
  size = sizeof idText;
  vi.dwVirusID = virus.GetVirusInfo(DRO_INFO_VIRUS_ID, idText, &size) == DRO_OK
                     ? static_cast<uint32_t>(std::strtoul(idText, nullptr, 10))
                     : 0;
  if (virus.GetVirusInfo(DRO_INFO_REPAIRABLE, nullptr, nullptr) != 1)
    vi.dwCleanInfo = VECLEAN_NOT_CLEANABLE;
  else if (virus.GetVirusInfo(DRO_INFO_CLEAN_REQUIRES_DELETE, nullptr, nullptr) == 1)
    vi.dwCleanInfo = VECLEAN_BY_DELETE;
  else
    vi.dwCleanInfo = VECLEAN_CLEANABLE;
  vi.defsDate = VeDefsDateCopy();
  vi.appContext = request ? request->appContext : 0;
  if (request) ++request->wVirusesReported;
  if (st->memberByte) {
    vi.dwVirusType |= VEVIRUS_COMPRESSED;
    // One risk of the container's; the callback takes it back when it
    // excepts the detection.
    vi.scanStatus.threatDetails.memberRiskCount = 1;
    ++st->memberThreats;
    if (!PathAppend(&st->containerPath, kAppendPlain, st->memberName ? st->memberName : "")) {
      VeTrace(kTraceError, "No memory to cat curr file name!");
      return VEMEMERROR;
    }
  }
  VEVirusFoundCallback cb = scan.handle ? scan.handle->cbVirusFound : nullptr;
  if ((category == 12 || !cb) && !ShouldReportCategory(scan.settings, category, vi.dwVirusID)) return VEOK;
  if (!cb) return VEOK;
  VeTrace(kTraceScan, "Virus found callback: %s", vi.szVirusName);
  DumpVirusInfo(&vi);
  cb(reinterpret_cast<VEHANDLE>(scan.handle), &vi, scan.sha256, scan.hashed);
  st->part = vi.scanStatus;
  if (st->memberByte) {
    // A risk the callback did not except counts for the container's summary,
    // which the first of them names.
    const uint32_t risks = vi.scanStatus.threatDetails.memberRiskCount;
    if (risks && !st->memberRisks) {
      st->firstThreatId = vi.dwVirusID;
      SafeStrCopy(st->firstThreat, vi.szVirusName, sizeof st->firstThreat);
    }
    st->memberRisks += risks;
  }
  if (st->memberByte && st->part.dwRepair[0]) RepairMember(scan, vi.dwCleanInfo);
  return VEOK;
}

VERESULT ReportThreatList(Scan& scan, DroThreatList* list, VeFileContext* context) {
  OwnedThreatCatSettings owned;
  THREAT_CAT_SETTINGS& defaults = owned.settings;
  if (!scan.settings) scan.settings = &defaults;

  char hex[65] = "";
  scan.sha256 = hex;
  scan.hashed = 0;
  if (scan.op == kOpScanFile) {
    Sha256OfContext(context, hex, &scan.hashed);
    VeTrace(kTraceScan, "sha256 is: %s, size is: %d", hex, static_cast<int>(scan.hashed));
  }
  VERESULT result = VEOK;
  int32_t count = list->vtbl->Count(list);
  for (int32_t i = 0; i < count && result == VEOK; ++i) {
    DroVirus* v = nullptr;
    if (list->vtbl->GetVirusHandle(list, i, &v) < 0) v = nullptr;
    int32_t categories = list->vtbl->GetCategoryCount(list, i);
    CVelVirusInfo virus;
    virus.SetHandle(v);
    for (int32_t j = 0; j < categories && result == VEOK; ++j) {
      int32_t category = list->vtbl->GetCategory(list, i, j);
      if (!virus.handle()) continue;
      if (!(scan.settings->scanGreyware || IsAlwaysReportedCategory(category))) continue;
      if (IsExcludedCategory(scan.settings, category)) continue;
      result = ReportVirus(scan, virus, category);
    }
  }
  if (scan.settings == &defaults) scan.settings = nullptr;
  return result;
}

// ---- The engine scan of one file or member (steps shared by operations 1 and 2).

// The engine's scan of a file or member through its context; the threat
// list it returns, if any, goes to `result`.
uint32_t EngineScan(Scan& scan, VeFileContext* context, const char* extension, CScanFileThreatResult* result,
                    DroThreatList** list) {
  *list = nullptr;
  DroEngine* engine = scan.handle->engine;
  uint32_t es = Traced() ? DRO_ScanFile(engine, context, context->path, extension, 1, list)
                         : dro::ScanFile(engine, context, extension, 1, list);
  if (*list) result->SetThreatList(*list);
  return es;
}

// Whether any threat of the list is one a report would be made of (its
// category reported and not excluded).
bool ListHasReportable(Scan& scan, DroThreatList* list) {
  OwnedThreatCatSettings owned;
  THREAT_CAT_SETTINGS& defaults = owned.settings;
  const THREAT_CAT_SETTINGS* settings = scan.settings ? scan.settings : &defaults;
  const int32_t count = list->vtbl->Count(list);
  for (int32_t i = 0; i < count; ++i) {
    DroVirus* v = nullptr;
    if (list->vtbl->GetVirusHandle(list, i, &v) < 0 || !v) continue;
    const int32_t categories = list->vtbl->GetCategoryCount(list, i);
    for (int32_t j = 0; j < categories; ++j) {
      const int32_t category = list->vtbl->GetCategory(list, i, j);
      if (!(settings->scanGreyware || IsAlwaysReportedCategory(category))) continue;
      if (!IsExcludedCategory(settings, category)) return true;
    }
  }
  return false;
}

// A container whose own bytes show a threat (a member stored as it is) is
// walked before the file is reported: a threat its members hold is theirs
// to answer, member by member with the container rebuilt, or by the
// container's summary once the walk has ended. The file itself is reported
// only for what the walk leaves: a threat no member holds, or one still
// found in the rebuilt file. Reporting it first would act on the whole
// container (clean it by deleting it, quarantine it) before its members
// were looked at.
VERESULT WalkThenReport(Scan& scan, VeFileContext* context, const char* extension, DroThreatList* list) {
  ScanStatus* st = scan.status;
  VeTrace(kTraceScan, "Zip level: %d", st->zipLevel);
  const VERESULT walked = BridgeContainer(scan, context->path);
  // What the name shows now says nothing of the threat that was found: it
  // may have been renamed or unlinked by anyone meanwhile. Only the walk's
  // own summary may have acted on the file, and it is made only for member
  // risks, which the walk records (memberRisks, rebuildApplied, below).
  VEFILEINFO* request = st->request;
  // A scan's walk that a stop cut short (from the start of a stop every
  // read fails) is no answer of the file's: nothing is acted on for it,
  // the whole container least of all; it is met again at the next scan. On
  // access the open is answered from what was found, as before.
  if (st->memberRisks == 0 && ScanReadsEnded() && !(request && request->dwOnAccess)) {
    VeTrace(kTraceScan, "%s: its walk was cut by the stop, the file is left as it is", context->path);
    return walked;
  }
  if (st->memberRisks == 0 && request && (request->dwWalkLimits & VEWALK_BUDGETS) &&
      ListHasReportable(scan, list)) {
    // The member that holds the threat lay past the walk's budget. On
    // access the whole container is not acted on for it: the caller denies
    // the open and has a scan with a scan's bounds act on the member.
    request->dwWalkLimits |= VEWALK_THREAT_PAST_BUDGET;
    if (request->dwOnAccess) {
      VeTrace(kTraceScan, "%s: its threat lies past its walk's budget, left to a scan of the file", context->path);
      return walked;
    }
  }
  if (st->memberRisks == 0) {
    VERESULT r = ReportThreatList(scan, list, context);
    return r != VEOK ? r : walked;
  }
  if (!st->rebuildApplied) return walked;
  CScanFileThreatResult again;
  DroThreatList* remaining = nullptr;
  uint32_t es = EngineScan(scan, context, extension, &again, &remaining);
  if (es != DRO_OK) {
    VeTrace(kTraceError, "DRO_ScanFile() returned %s", EngineStatusText(es));
    return walked;
  }
  if (!remaining) return walked;
  VERESULT r = ReportThreatList(scan, remaining, context);
  return r != VEOK ? r : walked;
}

VERESULT ScanThrough(Scan& scan, VeFileContext* context, const char* extension, bool member) {
  ScanStatus* st = scan.status;
  VEFILEINFO* request = st->request;
  // The times are taken only when they are to be put back.
  const bool keepTimes = request->dwKeepFileTimes != 0;
  FileTimes times;
  if (!keepTimes) SaveFileTimes(context->path, &times);
  context->member = member ? 1 : 0;
  DroThreatList* list = nullptr;
  CScanFileThreatResult result;
  uint32_t es = EngineScan(scan, context, extension, &result, &list);
  if (!keepTimes) RestoreFileTimes(&times);
  if (es != DRO_OK) {
    VeTrace(kTraceError, "DRO_ScanFile() returned %s", EngineStatusText(es));
    return MapEngineStatus(es);
  }
  DroEngine* engine = scan.handle->engine;
  if (VeDefsDate().year == 0) {
    DroVirusDBInfoEx date{};
    date.size = DRO_VIRUSDBINFOEX_SIZE;
    uint32_t ds = Traced() ? DRO_GetVirusDBInfoEx(engine, &date) : dro::GetVirusDBInfoEx(engine, &date);
    if (ds == DRO_OK) VeSetDefsDate(date);
  }
  request->defsDate = VeDefsDateCopy();
  if (!st->uncountedScan) {
    ++request->wFilesScanned;
    ++st->filesScanned;
  }
  if (list && member && st->holdReports) {
    st->heldThreat = true;
    return VEOK;
  }
  const bool walk = scan.op == kOpScanFile && st->archiveType == kArchiveMaybe && st->walkPending;
  if (walk) st->walkPending = false;
  if (list) {
    ++st->threatsSeen;
    VERESULT r = walk ? WalkThenReport(scan, context, extension, list) : ReportThreatList(scan, list, context);
    // Hashing read the file again: its times go back once more.
    if (!keepTimes && scan.op == kOpScanFile) RestoreFileTimes(&times);
    return r;
  }
  if (walk) {
    VeTrace(kTraceScan, "Zip level: %d", st->zipLevel);
    return BridgeContainer(scan, context->path);
  }
  return VEOK;
}

// The container's summary report after a walk: its members' risks, what of
// their actions the rebuilt container carried out (counted only when it
// replaced the file), a quarantine that fell to the container as a whole,
// the backup kept of the file, and the first member threat as its name.
_VEVIRUSINFO SummaryReport(const ScanStatus& st) {
  _VEVIRUSINFO vi{};
  vi.wSize = kVeVirusInfoSize;
  vi.scanStatus = st.part;
  vi.scanStatus.memberFile = nullptr;
  ThreatDetails& details = vi.scanStatus.threatDetails;
  details = ThreatDetails{};
  details.aggregate = 1;
  details.memberRiskCount = st.memberRisks;
  if (st.rebuildApplied) {
    details.cleanedCount = st.membersCleaned;
    details.deletedCount = st.membersDeleted;
    details.memberStatus = 1;
  }
  details.quarantine = st.quarantineRequested ? 1 : 0;
  details.itemNumber = st.backupItem;
  details.backupBeforeClean = st.request && st.request->dwBackupBeforeClean ? 1 : 0;
  vi.dwVirusID = st.firstThreatId;
  SafeStrCopy(vi.szVirusName, st.firstThreat, sizeof vi.szVirusName);
  vi.dwVirusType = VEVIRUS_FILE | VEVIRUS_COMPRESSED;
  vi.defsDate = VeDefsDateCopy();
  vi.appContext = st.request ? st.request->appContext : 0;
  vi.pszNote = st.rebuildNote[0] ? st.rebuildNote : nullptr;
  return vi;
}

void StartWalk(ScanStatus* st, const char* fileName, bool repairs) {
  st->memberRepairs = repairs;
  st->part.filePath = fileName;
  st->memberThreats = 0;
  st->memberRisks = 0;
  st->membersCleaned = 0;
  st->membersDeleted = 0;
  st->quarantineRequested = false;
  st->rebuildApplied = false;
  st->backupItem = 0;
  st->rebuildNote[0] = '\0';
  st->firstThreatId = 0;
  st->firstThreat[0] = '\0';
}

VERESULT BridgeContainer(Scan& scan, const char* fileName) {
  ScanStatus* st = scan.status;
  for (int walk = 0;; ++walk) {
    StartWalk(st, fileName, walk == 0);
    uint32_t scannedBefore = st->filesScanned;
    VERESULT r = ScanCompressedFile(st, scan.settings);
    // Only risks make a summary: members whose detections were all
    // excepted leave the container as it is.
    if (st->memberRisks > 0 && st->archiveType == kArchiveMaybe && scan.handle->cbVirusFound) {
      _VEVIRUSINFO vi = SummaryReport(*st);
      DumpVirusInfo(&vi);
      scan.handle->cbVirusFound(reinterpret_cast<VEHANDLE>(scan.handle), &vi, "", 0);
      st->part = vi.scanStatus;
    }
    if (st->part.dwRescan == VERESCAN_REPAIR && walk == 0) {
      // Members were repaired: count the walk out and walk again.
      uint32_t members = st->filesScanned - scannedBefore;
      st->request->wFilesScanned = static_cast<uint16_t>(st->request->wFilesScanned - members);
      st->filesScanned = scannedBefore;
      if (st->threatsSeen) --st->threatsSeen;
      st->part.dwRescan = 0;
      st->part.dwRepair[0] = 0;
      continue;
    }
    if (st->part.dwRescan == VERESCAN_REFUSE) return kVeRescanRefused;
    st->part.dwRescan = 0;
    st->part.dwRepair[0] = 0;
    return r;
  }
}

// ---- Operations.

VERESULT ScanFileOp(Scan& scan, VEFILEINFO* info) {
  if (info->wSize != kVeFileInfoSize) {
    VeTrace(kTraceError, "Size of VEFILEINFO: %d - %d", info->wSize, kVeFileInfoSize);
    return VEBADPARAMS;
  }
  VeFileContext* context = info->file.context;
  VeTrace(kTraceScan, "Node, \"%s\"", context->path ? context->path : "");
  ScanStatus& st = *scan.status;
  st.validity = kScanStatusValid;
  st.request = info;
  st.handle = scan.handle;
  st.zipLevel = info->wZipLevel;
  st.configuredDepth = info->wZipLevel & 0xFF;
  st.part.filePath = context->path;
  if (info->dwScanFlags & VESCAN_WALK_CONTAINERS) {
    st.archiveType = ClassifyOpenedFile(info->fd, context->path);
    st.walkPending = st.archiveType == kArchiveMaybe;
  }
  info->wFilesScanned = 0;
  info->wVirusesReported = 0;
  VERESULT r = ScanThrough(scan, context, ScanExtension(context->path), false);
  if (info->fd != -1) {
    close(info->fd);
    info->fd = -1;
  }
  return r;
}

VERESULT ScanMemberOp(Scan& scan) {
  ScanStatus* st = scan.status;
  if (!st || st->validity != kScanStatusValid) {
    VeTrace(kTraceError, "lDStatus from Post is %s!",
            st ? VeValidityText(st, st->validity) : "Not Allocated");
    return VEOK;
  }
  if (!st->request || st->request->wSize != kVeFileInfoSize) {
    VeTrace(kTraceError, "Size of VEFILEINFO: %d - %d", st->request ? st->request->wSize : 0, kVeFileInfoSize);
    return VEBADPARAMS;
  }
  scan.handle = st->handle;
  const char* name = st->memberName ? st->memberName : st->fileContext.path;
  return ScanThrough(scan, &st->fileContext, ScanExtension(name), true);
}

// Whether a repair must lock the file: mandatory locking on its file system
// and the set-group-ID bit without group execute.
bool NeedsRepairLock(const char* path) {
  struct statvfs vfs;
  struct stat st;
  if (statvfs(path, &vfs) != 0 || !(vfs.f_flag & ST_MANDLOCK)) return false;
  return stat(path, &st) == 0 && (st.st_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

VERESULT CleanFileOp(Scan& scan, VECLEANINFO* info) {
  VeFileContext* context = info->file.context;
  const char* path = context ? context->path : nullptr;
  if (info->wSize != kVeCleanInfoSize) {
    VeTrace(kTraceError, "Size of VECLEANINFO: %d - %d", info->wSize, kVeCleanInfoSize);
    return VEBADPARAMS;
  }
  int lockFd = -1;
  if (path && NeedsRepairLock(path)) {
    VeTrace(kTraceScan, "locking<rd> for repair: %s", path);
    // Never a FIFO or a link put at the path: the open does not wait or follow.
    lockFd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    struct stat opened {};
    if (lockFd >= 0 && (fstat(lockFd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
      close(lockFd);
      lockFd = -1;
    }
    if (lockFd >= 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fcntl(lockFd, F_SETLK, &fl) != 0) {
        close(lockFd);
        VeTrace(kTraceError, "failed to lock for repair: %s", path);
        return VEOPENFAIL;
      }
    }
  }
  context->member = info->dwMemberSelector ? 1 : 0;
  DroEngine* engine = scan.handle->engine;
  const char* extension = ScanExtension(path);
  uint32_t es = Traced() ? DRO_RepairFile(engine, context, path, extension)
                         : dro::RepairFile(engine, context, extension);
  if (lockFd >= 0) close(lockFd);
  if (es == DRO_OK) return VEOK;
  VeTrace(kTraceError, "RepairFile(%s) returned %s", path ? path : "", EngineStatusText(es));
  return MapEngineStatus(es);
}

VERESULT CleanBootOp(Scan& scan, VEDISKINFO* info) {
  if (info->wSize != kVeDiskInfoSize) {
    VeTrace(kTraceError, "Size of VEDISKINFO: %d - %d", info->wSize, kVeDiskInfoSize);
    return VEBADPARAMS;
  }
  uint32_t drive = info->pwDrive ? *info->pwDrive : 0xFFFF;
  VeTrace(kTraceScan, "RepairBoot(lHandle: %s, lDrive: %s)", HandleToText(scan.handle), HandleToText(drive));
  DroEngine* engine = scan.handle->engine;
  if (drive <= 25) {
    char letter = static_cast<char>('A' + drive);
    uint32_t es = Traced() ? DRO_RepairBoot(engine, letter) : dro::RepairBoot(engine, letter);
    if (es == DRO_OK) return VEOK;
    VeTrace(kTraceError, "RepairBoot(..., %c) returned %s", letter, EngineStatusText(es));
    return MapEngineStatus(es);
  }
  if (drive >= 128 && drive <= 143) {
    uint32_t es = Traced() ? DRO_RepairMasterBoot(engine, drive) : dro::RepairMasterBoot(engine, drive);
    if (es == DRO_OK) return VEOK;
    VeTrace(kTraceError, "RepairMasterBoot(..., %s) returned %s", HandleToText(drive), EngineStatusText(es));
    return MapEngineStatus(es);
  }
  VeTrace(kTraceError, "RepairBoot returned BadParameter!");
  return VEBADPARAMS;
}

// The scan routine: common start, the operation, common end.
VERESULT RunScan(int op, VEHANDLE handle, void* request, ScanStatus* status, THREAT_CAT_SETTINGS* settings) {
  VeTrace(kTraceScan, "%s(handle: %s, info: %s)", OperationName(op), HandleToText(handle), HandleToText(request));
  Scan scan{op, nullptr, status, settings, "", 0};
  VERESULT r = VEOK;
  if (op != kOpScanMember) r = VeCommonGuard(handle, kVerifyDefinitionsLoaded, &scan.handle);
  if (r == VEOK) {
    switch (op) {
      case kOpScanFile: r = ScanFileOp(scan, static_cast<VEFILEINFO*>(request)); break;
      case kOpScanMember: r = ScanMemberOp(scan); break;
      case kOpCleanFile: r = CleanFileOp(scan, static_cast<VECLEANINFO*>(request)); break;
      case kOpCleanBoot: r = CleanBootOp(scan, static_cast<VEDISKINFO*>(request)); break;
      default: r = VEBADPARAMS; break;
    }
  }
  VeTrace(kTraceScan, "Scan returned %s", VeResultText(r));
  return r;
}

// Runs a scan routine and keeps every C++ exception inside the interface.
template <class Fn>
VERESULT Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return VEMEMERROR;
  } catch (...) {
    return VEEXCEPTION;
  }
}

}  // namespace

const char* ScanExtension(const char* name) {
  if (!name) return "";
  const char* dot = std::strrchr(name, '.');
  if (!dot || std::strchr(dot, '/') || std::strlen(dot + 1) > 3) return "";
  return dot + 1;
}

VERESULT VeScanMember(ScanStatus* status, THREAT_CAT_SETTINGS* settings) {
  return Guarded([&] { return RunScan(kOpScanMember, 0, nullptr, status, settings); });
}

// Puts a caller's file field back when the call ends, however it ends.
template <class Info>
class FileFieldRestore {
 public:
  FileFieldRestore(Info* info, uint32_t* flags, uint32_t bit, const char* name)
      : info_(info), flags_(flags), bit_(bit), name_(name) {}
  FileFieldRestore(const FileFieldRestore&) = delete;
  FileFieldRestore& operator=(const FileFieldRestore&) = delete;
  ~FileFieldRestore() {
    *flags_ &= ~bit_;
    info_->file.name = name_;
  }

 private:
  Info* info_;
  uint32_t* flags_;
  uint32_t bit_;
  const char* name_;
};

VERESULT i2__VEScanFile(VEHANDLE handle, VEFILEINFO* info, THREAT_CAT_SETTINGS* settings) {
  if (!info) return VEBADPARAMS;
  return Guarded([&] {
    VeFileContext wrapped{};
    std::optional<FileFieldRestore<VEFILEINFO>> restore;
    if (!(info->dwFileFieldFlags & VEFILE_FIELD_IS_CONTEXT)) {
      const char* name = info->file.name;
      wrapped = MakeDefaultFileContext(name);
      info->file.context = &wrapped;
      info->dwFileFieldFlags |= VEFILE_FIELD_IS_CONTEXT;
      restore.emplace(info, &info->dwFileFieldFlags, VEFILE_FIELD_IS_CONTEXT, name);
    }
    VeTrace(kTraceScan, "VEScanFile(%s)", info->file.context->path ? info->file.context->path : "");
    struct Status {
      ScanStatus s{};
      ~Status() { PathFree(&s.containerPath); }
    } status;
    struct ZipLevel {
      VEFILEINFO* info;
      uint16_t level;
      ~ZipLevel() { info->wZipLevel = level; }
    } zip{info, info->wZipLevel};
    return RunScan(kOpScanFile, handle, info, &status.s, settings);
  });
}

VERESULT i2__VECleanFile(VEHANDLE handle, VECLEANINFO* info) {
  if (!info) return VEBADPARAMS;
  return Guarded([&] {
    VeFileContext wrapped{};
    std::optional<FileFieldRestore<VECLEANINFO>> restore;
    if (!(info->dwFlags & VECLEAN_FIELD_IS_CONTEXT)) {
      const char* name = info->dwMemberSelector ? info->altName : info->file.name;
      wrapped = MakeDefaultFileContext(name);
      info->file.context = &wrapped;
      info->dwFlags |= VECLEAN_FIELD_IS_CONTEXT;
      restore.emplace(info, &info->dwFlags, VECLEAN_FIELD_IS_CONTEXT, name);
    }
    VeTrace(kTraceScan, "VECleanFile(%s)", info->file.context->path ? info->file.context->path : "");
    return RunScan(kOpCleanFile, handle, info, nullptr, nullptr);
  });
}

VERESULT i2__VECleanCriticalDiskData(VEHANDLE handle, VEDISKINFO* info) {
  if (!info) return VEBADPARAMS;
  return Guarded([&] { return RunScan(kOpCleanBoot, handle, info, nullptr, nullptr); });
}
