/*
 * Brings an engine up on a set of virus definitions and takes it down again. LoadPatternFile
 * checks the request, takes the MERV lock and makes a utilities object through the replaceable
 * factory; Load::Find then names a set, and Load::LoadEngine starts the engine and fills in the
 * handle record. FreePatternFiles works from that same record: it closes the engine and empties
 * the working directory the load left there. The two i2__ functions wrap these paths so that no
 * exception reaches the caller.
 */
#include "daemon/enginedefs/defload.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/text/strings.h"
#include "daemon/engine/enginecall.h"
#include "daemon/engine/enginetrace.h"
#include "daemon/filescan/filecallbacks.h"
#include "daemon/engine/pathbuf.h"
#include "daemon/engine/vecleanup.h"
#include "daemon/engine/vedump.h"
#include "daemon/engine/vehandle.h"
#include "daemon/engine/veinit.h"
#include "daemon/engine/velock.h"
#include "daemon/engine/vetext.h"

CBexDefUtils::~CBexDefUtils() = default;

namespace {
// Atomic because the reporter may be installed on one thread and called on another; null means
// nobody is told.
std::atomic<RefusedSetReporter> g_refusedSetReporter{nullptr};
}  // namespace

void CBexDefUtils::OnIncomingSetRefused(const std::string& refused, const std::string& newest) {
  // Read once into a local, so a reporter reset between the test and the call cannot lead to a
  // call through null.
  if (RefusedSetReporter reporter = g_refusedSetReporter.load()) reporter(refused.c_str(), newest.c_str());
}

void SetRefusedSetReporter(RefusedSetReporter reporter) { g_refusedSetReporter = reporter; }

namespace {

constexpr char kAppId[] = "VEL_LINUX";
constexpr char kTempDirName[] = "I2_MERV.TMP";
constexpr int kDirSize = 4096;

std::unique_ptr<CDefUtils> MakeBexDefUtils() { return std::make_unique<CBexDefUtils>(); }
// A plain pointer, read by each load and by GiveUpRefusedSet, so it must be exchanged only while
// neither runs on another thread.
DefUtilsFactory g_factory = MakeBexDefUtils;

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

// One load call: the request, the status record and the utilities object.
struct Load {
  Load(VEHANDLE h, VEPATTINFO* i, VELOADPATTERNSTATUS* s) : handle(h), info(i), status(s) {}

  VEHANDLE handle;
  VEPATTINFO* info;
  VELOADPATTERNSTATUS* status;
  // Borrowed: LoadPatternFile owns the object and sets this before it calls Find or LoadEngine.
  CDefUtils* utils = nullptr;
  VeHandleRecord* record = nullptr;
  // Built by LoadPatternFile; LoadEngine moves it into the handle record when the directory can be
  // used, otherwise it ends with this object.
  PathHolder tempPath;

  // A failed utilities call: its code goes into the status record; the
  // authentication and missing-store codes mean no usable definitions at all.
  VERESULT UtilsFailure(const char* format, VERESULT otherwise) {
    // Reads the code the last utilities call left behind, so this has to run before any other call
    // on utils, or the wrong failure is reported.
    DuResult code = utils->m_LastResult;
    status->dwDuResult = code;
    char name[64];
    SafeStrCopy(name, CDefUtils::GetResultString(code), sizeof name);
    VeTrace(kTraceError, format, name);
    switch (code) {
      case DU_E_MISSING_DEF_BASE_DIR:
      case DU_E_MISSING_DEF_DIR:
      case DU_E_AUTH:
      case DU_E_AUTH_FAILED_NO_RECOVERY: return VEBADDEFSNORECOVERY;
      default: return otherwise;
    }
  }

  void SetPattern(const char* dir) {
    SafeStrCopy(info->szPattern, dir, sizeof info->szPattern);
    // Zero when the directory's name is not a dated set name.
    info->dwCurrentVersion = PackedVersionOfSet(dir);
  }

  VERESULT Find(bool* done);
  VERESULT LoadEngine();
  void CloseFailedEngine();
};

VERESULT Load::Find(bool* done) {
  char dir[kDirSize + 1] = "";
  // Asks only for the set the application is registered with. It sets done even on failure, so a
  // request that also carries VEPATT_LOAD_ANY loads nothing.
  if (info->dwFlags & VEPATT_FIND_REGISTERED) {
    *done = true;
    if (!utils->InitWindowsApp(kAppId))
      return UtilsFailure("CDefUtils::InitWindowsApp failed! when finding current Tamberlin defs. %s",
                          VENOVALIDPATTERNS);
    if (!utils->GetCurrentDefs(dir, kDirSize))
      return UtilsFailure("CDefUtils::GetCurrentDefs failed! when finding current Tamberlin defs. %s",
                          VENOVALIDPATTERNS);
    SetPattern(dir);
    return VEOK;
  }
  if (!utils->InitWindowsApp(kAppId)) return UtilsFailure("CDefUtils::InitWindowsApp failed! %s", VENOVALIDPATTERNS);
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  if (!utils->GetNewestDefsDate(&year, &month, &day, &revision))
    return UtilsFailure("CDefUtils::GetNewestDefsDate failed! %s", VENOVALIDPATTERNS);
  // The newest set failed its check or was missing and the store went back
  // to an older one: a search says so (the pattern manager logs the
  // rollback); a load goes on with the older set.
  const DuResult newest = utils->m_LastResult;
  // Judged from the code saved right after GetNewestDefsDate, because a failing call further down
  // leaves its own code in m_LastResult.
  const bool fellBack = newest == DU_S_AUTH_FAILED_USING_OLD || newest == DU_S_MISSING_DEFS_USING_OLD;
  // An application with no current set is first registered with the newest one, then asked again;
  // only the directory part of the answer is used below.
  if (!utils->GetCurrentDefs(dir, kDirSize)) {
    if (!utils->UseNewestDefs(static_cast<bool*>(nullptr)))
      return UtilsFailure("CDefUtils::UseNewestDefs failed! %s", VENOVALIDPATTERNS);
    if (!utils->GetCurrentDefs(dir, kDirSize))
      return UtilsFailure("CDefUtils::GetCurrentDefs failed! %s", VENOVALIDPATTERNS);
  }
  // The candidate is the newest set in the same definitions directory.
  char* slash = std::strrchr(dir, '/');
  // Without a slash there is no parent directory to put the newest set's name under.
  if (!slash) return VENOVALIDPATTERNS;
  *slash = '\0';
  char name[32];
  // 2024, 1, 31 and revision 3 give "/20240131.003", the form PackedVersionOfSet reads back. The
  // zero padding matters, since that function accepts exactly 12 characters.
  std::snprintf(name, sizeof name, "/%04d%02d%02d.%03ld", year, month, day, static_cast<long>(revision));
  if (std::strlen(dir) + std::strlen(name) < kDirSize) std::strcat(dir, name);
  // A pure search ends here with its answer in info. When a load follows, nothing is written yet:
  // LoadEngine asks the store again and sets the pattern itself.
  if (!(info->dwFlags & VEPATT_LOAD_ANY)) {
    *done = true;
    SetPattern(dir);
    if (fellBack) {
      VeTrace(kTraceError, "The newest definitions were refused; the store uses %s (%s)", dir,
              CDefUtils::GetResultString(newest));
      return VEBADDEFSUSINGOLD;
    }
  }
  return VEOK;
}

// Does nothing without an engine, so the exception handler can call it whatever point the load had
// reached. Clearing the pointer keeps the engine from being closed twice.
void Load::CloseFailedEngine() {
  if (!record->engine) return;
  if (VeTraceEnabled())
    DRO_EngineClose(record->engine);
  else
    dro::EngineClose(record->engine);
  record->engine = nullptr;
}

VERESULT Load::LoadEngine() {
  // The caller's guard used only kVerifyPlain; a load also needs the handle to pass
  // kVerifyNoDefinitions.
  VERESULT r = VerifyHandle(handle, kVerifyNoDefinitions);
  if (r != VEOK) {
    VeTrace(kTraceError, "VerifyHandle returned %s!", VeResultText(r));
    return r;
  }
  // Bound here as well, because a VEPATT_CURDEFS request skips Find and arrives with a fresh
  // utilities object.
  if (!utils->InitWindowsApp(kAppId)) return UtilsFailure("CDefUtils::InitWindowsApp failed! %s", VENOVALIDPATTERNS);
  char dir[kDirSize + 1] = "";
  // The application is registered with the newest set only once the engine
  // has taken it: a set the engine refuses leaves the registration, and so
  // the set in use, where they were (the store removes a set nobody uses).
  const bool newest = !(info->dwFlags & VEPATT_CURDEFS);
  if (!newest) {
    if (!utils->GetCurrentDefs(dir, kDirSize)) return UtilsFailure("CDefUtils::GetCurrentDefs failed! %s", VEMEMERROR);
  } else if (!DuSucceeded(utils->GetNewestDefs(dir, kDirSize, true))) {
    return UtilsFailure("CDefUtils::GetNewestDefs failed! %s", VEMEMERROR);
  }
  // The engine is started from info->szPattern, so this must come before the init call.
  SetPattern(dir);
  uint32_t version = info->dwCurrentVersion;

  // Sampled once, so the engine calls in this function all take the same route even if tracing is
  // switched meanwhile.
  bool traced = VeTraceEnabled();
  uint32_t st = 0;
  // The heuristic setting travels in the upper bits of the flags; the shift brings it down and the
  // cast keeps 16 bits.
  uint16_t heuristic = static_cast<uint16_t>(info->dwFlags >> kVeHeuristicShift);
  DroEngine* e = traced ? DRO_EngineInit(info->szPattern, nullptr, EngineFileCallbacks(), heuristic, 0, &st)
                        : dro::EngineInit(info->szPattern, nullptr, EngineFileCallbacks(), heuristic, 0, &st);
  // Stored before the checks that follow, because CloseFailedEngine finds the engine through the
  // record, also when an exception ends the load.
  record->engine = e;
  if (!e) {
    VeTrace(kTraceError, "DRO_EngineInit failed, returned %s!", VeResultText(MapEngineStatus(st)));
    return MapEngineStatus(st);
  }
  uint32_t count = 0;
  st = traced ? DRO_GetVirusDefCount(e, &count) : dro::GetVirusDefCount(e, &count);
  if (st != DRO_OK) {
    VeTrace(kTraceError, "DRO_GetVirusDefCount() returned %s!", EngineStatusText(st));
    CloseFailedEngine();
    return VEMEMERROR;
  }
  char versionText[64] = "";
  int32_t vr = traced ? DRO_GetDroapiVersionString(versionText, sizeof versionText)
                      : dro::GetDroapiVersionString(versionText, sizeof versionText);
  if (vr < 0) {
    VeTrace(kTraceError, "DRO_GetDroapiVersionString() returned %s!", HandleToText(static_cast<uint32_t>(vr)));
    CloseFailedEngine();
    return VEMEMERROR;
  }
  if (newest) {
    // The loaded set itself is registered (as UseNewestDefs would register
    // the newest), and sets nobody uses any more are removed.
    char registered[kDirSize + 1] = "";
    // The result is not checked: if the buffer stays empty, it differs from dir below and the
    // cleanup simply runs.
    utils->GetCurrentDefs(registered, kDirSize);
    // The last step that can make this function return a failure; what follows only fills in
    // records or traces a problem.
    if (!utils->SetDefs(dir, true)) {
      CloseFailedEngine();
      return UtilsFailure("CDefUtils::UseNewestDefs failed! %s", VEMEMERROR);
    }
    if (std::strcmp(registered, dir) != 0) utils->CleanupUnusedDefSets();
  }
  // The working directory of the loaded set: created private, trusted by
  // owner and type only, or left out (containers then cannot be walked).
  PathFree(&record->tempDir);
  // The parent is checked first, and the directory inside it is not touched when the parent fails.
  if (EnsureTrustedDirectory(info->szTempParent) && EnsureTrustedDirectory(tempPath.text())) {
    // Ownership passes to the handle record; FreePatternFiles empties the directory and frees the
    // path.
    record->tempDir = tempPath.release();
    SafeStrCopy(record->info.szDecomposeDir, PathText(record->tempDir), sizeof record->info.szDecomposeDir);
  } else {
    VeTrace(kTraceError, "Can't access temp dir!!");
  }
  record->info.qwEngineVersion = ParseEngineVersion(versionText);
  record->info.dwCurrentPatternVersion = version;
  info->dwHighestVersionInMemory = version;
  info->dwCurrentVersion = version;
  // A set of 65536 or more definitions still counts as loaded.
  uint16_t loaded = count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
  if (count > 0 && loaded == 0) loaded = 1;
  // The count is capped, not cut to 16 bits: 65536 is stored as 65535, where a plain cast would
  // give 0 and look like an empty set.
  record->info.wPatternsLoaded = loaded;
  info->wPatternsLoadedInMemory = loaded;
  DroVirusDBInfoEx date{};
  date.size = DRO_VIRUSDBINFOEX_SIZE;
  // A failure here does not fail the load; the revision, sequence and date just keep what they
  // held before.
  if ((traced ? DRO_GetVirusDBInfoEx(e, &date) : dro::GetVirusDBInfoEx(e, &date)) == DRO_OK) {
    info->dwDefsRevision = date.version;
    info->dwDefsSequence = date.sequence;
    VeSetDefsDate(date);
  }
  return VEOK;
}

VERESULT LoadPatternFile(VEHANDLE handle, VEPATTINFO* info, VELOADPATTERNSTATUS* status) {
  VeTrace(kTraceEngineCall, "VELoadPatternFile(handle: %s, pPatternInfo: %s, pvelps: %s)", HandleToText(handle),
          HandleToText(info), HandleToText(status));
  DumpPattInfo(info);
  VERESULT r = VeCommonGuard(handle, kVerifyPlain, nullptr);
  // The order of the tests matters: info is checked for null before its size is read, and the size
  // before the pattern text is relied on.
  if (r == VEOK && (!info || info->wSize != kVePattInfoSize || !info->szPattern[0])) {
    VeTrace(kTraceError, "Invalid parameters - pPatternInfo: %s, size: %d - %d, szPattern: %s", HandleToText(info),
            info ? info->wSize : 0, kVePattInfoSize, info ? info->szPattern : "<NULL>");
    r = VEBADPARAMS;
  }
  if (r == VEOK && !status) {
    VeTrace(kTraceError, "Invalid parameters - pvelps: %s", HandleToText(status));
    r = VEBADPARAMS;
  }
  if (r != VEOK) {
    // A missing status record is itself one of the errors that lead here, so it is tested before
    // the result is stored.
    if (status) status->dwResult = r;
    VeTrace(kTraceEngineCall, "VELoadPatternFile returned %s!", VeResultText(r));
    return r;
  }
  uint32_t flags = info->dwFlags;
  VeTrace(kTraceEngineCall, "VELoadPatternFile, find: %s, load: %s, CurDefs: %s", YesNo(flags & VEPATT_FIND),
          YesNo(flags & VEPATT_LOAD_ANY), YesNo(flags & VEPATT_CURDEFS));
  // The early returns for bad arguments come before the lock. From here on the code must run down
  // to MERVLock(false), so a return added in between would leave the lock held.
  if (!MERVLock(true)) {
    VeTrace(kTraceError, "In use by another process!");
    status->dwResult = VEBUSY;
    return VEBUSY;
  }
  Load load(handle, info, status);
  load.record = VeLookupHandle(handle);
  std::unique_ptr<CDefUtils> utils;
  try {
    utils = g_factory();
    load.utils = utils.get();
    // tempPath becomes szTempParent with kTempDirName below it; nothing is created until
    // LoadEngine has an engine running.
    if (!PathSet(&load.tempPath, info->szTempParent) || !PathJoin(&load.tempPath, kTempDirName)) {
      VeTrace(kTraceError, "No memory to build 'tmpPath'!");
      r = VEMEMERROR;
    }
    bool done = false;
    // VEPATT_CURDEFS goes straight to the load, since the set already registered needs no search.
    if (r == VEOK && !(flags & VEPATT_CURDEFS)) r = load.Find(&done);
    // Runs only when the search succeeded, did not already answer the request, and a load was
    // asked for.
    if (r == VEOK && !done && (flags & VEPATT_LOAD_ANY)) r = load.LoadEngine();
  } catch (...) {
    // Nothing passes out through the C interface: the lock is given back and
    // the call fails like any other.
    VeTrace(kTraceCritical, "SOME KIND OF EXCEPTION OCCURRED!");
    load.CloseFailedEngine();
    r = VEEXCEPTION;
  }
  MERVLock(false);
  status->dwResult = r;
  VeTrace(kTraceEngineCall, "VELoadPatternFile returned %s!", VeResultText(r));
  return r;
}

VERESULT FreePatternFiles(VEHANDLE handle) {
  VeTrace(kTraceEngineCall, "VEFreePatternFiles(handle: %s)", HandleToText(handle));
  VeHandleRecord* h = nullptr;
  VERESULT r = VeCommonGuard(handle, kVerifyDefinitionsLoaded, &h);
  if (r != VEOK) return r;
  bool traced = VeTraceEnabled();
  // The table is released while the engine is still open, and the record forgets it so that a
  // later free does not release it again.
  if (h->defTable) {
    if (traced)
      DRO_ReleaseVirusDefTable(h->defTable);
    else
      dro::ReleaseVirusDefTable(h->defTable);
    h->defTable = nullptr;
    h->defTableCount = 0;
  }
  // A failed close is kept as the result, but the teardown goes on, so the record does not hold on
  // to the old engine pointer.
  uint32_t st = traced ? DRO_EngineClose(h->engine) : dro::EngineClose(h->engine);
  if (st != DRO_OK) {
    VeTrace(kTraceError, "VEFreePatternFiles(%s) returned %s!", HandleToText(handle), EngineStatusText(st));
    r = st;
  }
  // Null when the load could not use a working directory; there is then nothing to empty.
  if (const char* tmp = PathText(h->tempDir)) {
    // Emptied only while it and its parent are still the adapter's own.
    std::string parent(tmp);
    size_t cut = parent.rfind('/');
    // "/var/x/T" gives the parent "/var/x". A name with no slash, or only a leading one, gives an
    // empty parent, whose check is skipped below.
    parent.resize(cut == std::string::npos ? 0 : cut);
    if (IsTrustedDirectory(tmp) && (parent.empty() || IsTrustedDirectory(parent.c_str())))
      DeleteFiles(tmp, nullptr, true);
    else
      VeTrace(kTraceError, "Can't access temp dir!!");
    // The path is freed even when the directory was not emptied.
    PathFree(&h->tempDir);
  }
  h->info.wPatternsLoaded = 0;
  h->engine = nullptr;
  return r;
}

}  // namespace

// Null puts the default back. The old factory is returned so a caller can restore it afterwards.
DefUtilsFactory SetDefUtilsFactory(DefUtilsFactory factory) {
  DefUtilsFactory old = g_factory;
  g_factory = factory ? factory : MakeBexDefUtils;
  return old;
}

bool GiveUpRefusedSet(const char* set) {
  if (!set || !*set) return false;
  std::unique_ptr<CDefUtils> utils = g_factory();
  if (!utils->RevertDefs()) return false;
  char newest[kDirSize + 1] = "";
  // A revert that succeeds is not enough: the store is asked again, and the answer is true only if
  // it now names a different directory, compared as plain text.
  return DuSucceeded(utils->GetNewestDefs(newest, kDirSize, false)) && std::strcmp(newest, set) != 0;
}

uint32_t PackedVersionOfSet(const char* dir) {
  if (!dir) return 0;
  const char* name = std::strrchr(dir, '/');
  name = name ? name + 1 : dir;
  unsigned year, month, day, revision;
  int used = 0;
  // The length test comes first, so name[8] exists. %n then catches fields that end early:
  // "20240131.3ab" has 12 characters and converts four numbers, but stops after 10.
  if (std::strlen(name) != 12 || name[8] != '.' ||
      std::sscanf(name, "%4u%2u%2u.%3u%n", &year, &month, &day, &revision, &used) != 4 || used != 12)
    return 0;
  // The limits also keep each part inside its bit field: revision 9 bits, day 5, month 4. Packed
  // values therefore compare in date order.
  if (year < 1998 || month < 1 || month > 12 || day < 1 || day > 31 || revision > 511) return 0;
  // "20180312.004" gives 20 << 18 | 3 << 14 | 12 << 9 | 4, which is 5298180.
  return (year - 1998) << 18 | month << 14 | day << 9 | revision;
}

uint64_t ParseEngineVersion(const char* text) {
  if (!text) return 0;
  uint64_t version = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    // strtoul would accept leading spaces and a sign, so the first character must be a digit; this
    // also rejects an empty part as in "1..2.3".
    if (*p < '0' || *p > '9') return 0;
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    // Catches overflow too, because strtoul then returns ULONG_MAX.
    if (n >= 65536) return 0;
    version |= static_cast<uint64_t>(n) << (48 - 16 * part);
    p = end;
    if (part < 3) {
      if (*p != '.') return 0;
      ++p;
    }
  }
  return version;
}

VERESULT i2__VELoadPatternFile(VEHANDLE handle, VEPATTINFO* info, VELOADPATTERNSTATUS* status) {
  try {
    return LoadPatternFile(handle, info, status);
  } catch (...) {
    // Reached for exceptions thrown outside the inner try block, such as during the argument
    // checks, where no result has been stored yet.
    if (status) status->dwResult = VEEXCEPTION;
    return VEEXCEPTION;
  }
}

VERESULT i2__VEFreePatternFiles(VEHANDLE handle, uint8_t /*flag*/) {
  try {
    return FreePatternFiles(handle);
  } catch (...) {
    return VEEXCEPTION;
  }
}
