/*
 * Starts and stops the virus engine, finds and loads its definitions, and records the set in use
 * in the registry. LoadVirusEngine binds and initialises the engine, then runs CheckPattern, which
 * searches the store, loads what it found and publishes the version in g_dwPatternInUse.
 * Definitions change under the writer side of the pattern lock, while the engine reports back
 * through PatternManagerNotify. Work on the store's files and on remediation goes through g_hooks,
 * where an unset hook is skipped or answered with a default.
 */
#include "daemon/patterns/patternmgr.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "base/device/devtransport.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "base/threads/thread.h"
#include "base/threads/threadtable.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/patterns/housekeeping.h"
#include "daemon/patterns/patternlock.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"
#include "daemon/core/workdir.h"
#include "daemon/engine/vebind.h"

namespace {

constexpr uint32_t kDefMgmtFlags = 0x400001;
constexpr DWORD kDefMgmtTag = 0x400003;

// The clean-file cache flush through a descriptor of its own on the device.
bool FlushThroughTransport() {
  // Success needs both the write to go through and the device to answer 0; result starts at -1 so
  // that an unanswered request counts as failed. The descriptor is closed on either outcome.
  int handle = kor::dev::DeviceTransportOpen();
  if (handle < 0) return false;
  int32_t result = -1;
  ssize_t written = kor::dev::DeviceTransportWrite(handle, kor::dev::kCacheFlush, nullptr, &result);
  kor::dev::DeviceTransportClose(handle);
  return written >= 0 && result == 0;
}

// Never null: SetCleanFileCacheFlusher turns null into the default, so FlushCleanFileCache can
// call it unchecked.
std::atomic<CleanFileCacheFlusher> g_flusher{FlushThroughTransport};

const char* LastPathComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Revision as letters: 1 is "a", 26 "z", 27 "aa" (base 26 without a zero).
std::string RevisionLetters(uint32_t revision) {
  std::string letters;
  while (revision > 0) {
    // Taking one off first makes the digits run from 1 to 26 instead of 0 to 25. For 28: 27 % 26 =
    // 1 gives "b", 27 / 26 = 1 goes round again and gives "a" in front, so the result is "ab".
    // Revision 0 gives an empty string.
    revision -= 1;
    letters.insert(letters.begin(), static_cast<char>('a' + revision % 26));
    revision /= 26;
  }
  return letters;
}

}  // namespace

void DefMgmtLog(const char* format, ...) {
  // Tested before formatting, so a disabled log costs only the flag check. Longer lines are cut to
  // fit the buffer.
  if (!DebugOn(kDefMgmtFlags)) return;
  char line[kDebugLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Real_dprintfTagged(kDefMgmtTag, 0, "DEFMGMT: %s", line);
}

// Packs a "YYYYMMDD.RRR" name so that a later date or revision compares greater as a plain
// integer: 9 bits of revision, 5 of day, 4 of month, then the years since 1998. "20240315.007"
// becomes 26 << 18 | 3 << 14 | 15 << 9 | 7 = 0x68DE07. Any other name gives 0, which callers read
// as "not a dated set".
uint32_t PatternVersionOfName(const char* path) {
  const char* name = LastPathComponent(path);
  if (strlen(name) != 12 || name[8] != '.') return 0;
  // sscanf alone would accept blanks and signs inside the fields, so each position but the dot
  // must be a digit first.
  for (int i = 0; i < 12; ++i) {
    if (i != 8 && !isdigit(static_cast<unsigned char>(name[i]))) return 0;
  }
  unsigned year = 0, month = 0, day = 0, revision = 0;
  if (sscanf(name, "%4u%2u%2u.%3u", &year, &month, &day, &revision) != 4) return 0;
  // The bounds keep each field within its bits: 511 is the largest 9-bit revision, and a year
  // before 1998 would wrap around. The day is not checked against the length of the month.
  if (year < 1998 || month < 1 || month > 12 || day < 1 || day > 31 || revision > 511) return 0;
  return (year - 1998) << 18 | month << 14 | day << 9 | revision;
}

// Fills three bytes and leaves the rest zero: years since 1970, month counted from 0, day counted
// from 1. Version 0x68DE07 (15 March 2024) gives 54, 2, 15. Version 0 gives all zeros, the same
// bytes that RecordNoPattern writes.
void PatternFileDateBytes(uint32_t version, uint8_t out[8]) {
  memset(out, 0, 8);
  if (version == 0) return;
  uint32_t month = (version >> 14) & 0xF;
  out[0] = static_cast<uint8_t>((version >> 18) + 1998 - 1970);
  out[1] = static_cast<uint8_t>(month > 0 ? month - 1 : 0);
  out[2] = static_cast<uint8_t>((version >> 9) & 0x1F);
}

// The text form depends on the engine's vendor, as the same number is packed differently. An empty
// string means that the version is 0 or has no text form for this vendor.
std::string DefinitionsVersionText(const char* vendor, uint32_t version) {
  char text[64] = "";
  if (version == 0) return "";
  if (strcasecmp(vendor, "DRO") == 0 || strcasecmp(vendor, "VEL") == 0) {
    unsigned years = version >> 18, month = (version >> 14) & 0xF, day = (version >> 9) & 0x1F;
    if (years != 0) {
      snprintf(text, sizeof(text), "%u%02u%02u", years, month, day);
    } else {
      snprintf(text, sizeof(text), "%u%02u", month, day);
    }
    return text + RevisionLetters(version & 0x1FF);
  }
  if (strcasecmp(vendor, "IBM") == 0) {
    snprintf(text, sizeof(text), "%02u", version >> 20);
    std::string letters;
    // The low 20 bits are read as base 27 digits, last letter first, where 1 to 26 are "a" to "z"
    // and a digit 0 adds no letter. A low part of 29 gives 29 % 27 = 2, "b", then 1, "a"; with 3
    // in the upper bits the text is "03ab".
    for (uint32_t rest = version & 0xFFFFF; rest > 0; rest /= 27) {
      if (rest % 27) letters.insert(letters.begin(), static_cast<char>('a' + rest % 27 - 1));
    }
    return text + letters;
  }
  if (version <= 999) {
    snprintf(text, sizeof(text), "%u", version);
    return text;
  }
  return "";
}

void RecordPatternInUse(const char* setPath, uint32_t version, uint32_t revision, uint32_t sequence) {
  HKEY key = GetMainKey();
  uint8_t date[8];
  PatternFileDateBytes(version, date);
  SetRegBinaryUtf8(key, "PatternFileDate", date, sizeof(date));
  SetRegDwordUtf8(key, "PatternFileRevision", revision);
  SetRegDwordUtf8(key, "PatternFileSequence", sequence);
  SetRegDwordUtf8(key, "UsingPattern", version);
  // Only the last path component is stored; a null or empty path clears the name.
  SetRegStringUtf8(key, "CurrentPatternName", setPath && *setPath ? LastPathComponent(setPath) : "");
}

// Zeroes the date and the numbers but leaves "CurrentPatternName" as it is.
void RecordNoPattern() {
  HKEY key = GetMainKey();
  uint8_t date[8] = {};
  SetRegBinaryUtf8(key, "PatternFileDate", date, sizeof(date));
  SetRegDwordUtf8(key, "PatternFileRevision", 0);
  SetRegDwordUtf8(key, "PatternFileSequence", 0);
  SetRegDwordUtf8(key, "UsingPattern", 0);
}

bool FlushCleanFileCache() { return g_flusher.load()(); }

// Returns the flusher used until now, so a caller can put it back later. Passing null restores the
// device flush.
CleanFileCacheFlusher SetCleanFileCacheFlusher(CleanFileCacheFlusher flusher) {
  return g_flusher.exchange(flusher ? flusher : FlushThroughTransport);
}

// ---------------------------------------------------------------------------
// Engine start and stop, and the check for new definitions.

VEHANDLE VEhan = 0;
// Belongs to the engine and is valid only between VEInit and VEDeInit. VendorName points to text
// inside it, so both are reset whenever the engine goes.
VEINFO* VeInfo = nullptr;
const char* VendorName = "";
// 0 means that no definitions are loaded. FreeLoadedPattern relies on this to decide whether there
// is something to free.
std::atomic<uint32_t> g_dwPatternInUse{0};
char CurrentPatternPath[kPatternPathSize];
char PatternStoreDir[kPatternPathSize];
std::atomic<bool> g_bRemediationWanted{false};
std::atomic<DWORD> g_currHeuristicLevel{0};

namespace {

PatternManagerHooks g_hooks;
// True while the engine's call table is bound; it makes a second unload do nothing.
bool g_tableBound = false;

constexpr uint32_t kEventDefinitionsLoaded = 7;
constexpr uint32_t kEventRolledBack = 39;
constexpr uint32_t kEventDefinitionsMissing = 40;
constexpr uint32_t kMessageNewDefinitions = 1428;
constexpr uint32_t kMessagePreviousDefinitions = 1429;
constexpr uint32_t kMessageRolledBack = 1760;
constexpr uint32_t kMessageDefinitionsMissing = 1761;

uint32_t NoFoundVirusRoutine(VEHANDLE, _VEVIRUSINFO*, const char*, uint64_t) { return 0; }

void DefinitionsEvent(uint32_t eventType, uint32_t message, const char* text) {
  if (g_hooks.definitionsEvent) g_hooks.definitionsEvent(eventType, message, text);
}

bool HooksAllowRemediation() { return g_hooks.mayRemediate && g_hooks.mayRemediate(); }

// Called with the writer lock held, or a scan could still be using the definitions being freed.
// The engine itself stays initialised.
void FreeLoadedPattern() {
  if (g_dwPatternInUse.load() != 0) {
    EngineCallName name(VendorName);
    VEFreePatternFiles(VEhan, 0);
  }
  g_dwPatternInUse = 0;
}

// A pattern change to a newer set: a pending rollback is void, and the
// rollout counters follow the parent's.
void ClearRollbackValues(DWORD clientType, uint32_t newVersion) {
  DefMgmtLog("pattern version change - clearing rollback values\n");
  HKEY control = hProductControlKey.load();
  RegDeleteValueUtf8(control, "MakeActivePattern");
  RegDeleteValueUtf8(control, "MakeActivePatternTime");
  if (clientType != 4) return;
  DWORD parent = 0, client = 0;
  HKEY config = 0;
  if (RegOpenKeyExUtf8(GetMainKey(), "ClientConfig", 0, 0, &config) == ERROR_SUCCESS) {
    QueryRegDwordUtf8(config, "ParentBackRevCounter", &parent);
    QueryRegDwordUtf8(config, "BackRevCounter", &client);
    RegCloseKey(config);
  }
  HKEY group = 0;
  if (RegCreateKeyUtf8(GetMainKey(), "Groups\\#\\ClientConfig", &group) == ERROR_SUCCESS) {
    SetRegDwordUtf8(group, "ParentPattern", newVersion);
    SetRegDwordUtf8(group, "BackRevCounter", parent);
    // The group takes over the parent's counter, and only a difference triggers a rollout: with
    // parent 3 and client 2, 3 is stored and both "DirtyFlag" and "ProcessGRCNow" are set. If
    // "ClientConfig" cannot be opened, both counters stay 0 and neither flag is set.
    if (parent != client) SetRegDwordUtf8(group, "DirtyFlag", 1);
    RegCloseKey(group);
  }
  if (parent != client) SetRegDwordUtf8(control, "ProcessGRCNow", 1);
  DefMgmtLog("sync up backrev counters - parent: %lu - client: %lu - rollout: %s\n",
             static_cast<unsigned long>(parent), static_cast<unsigned long>(client),
             parent != client ? "true" : "false");
}

void UnloadEngineThread(void*) { UnloadVirusEngine(); }

// The engine itself refused the definitions of the set the load named.
bool RefusedByEngine(VERESULT loaded, const VEPATTINFO* info) {
  // The name must be a dated set because szPattern starts out as the store directory; without this
  // test a failure before the engine named a set could get the store itself hidden.
  return (loaded == VEPATTERNINVALID || loaded == VEFILECORRUPT) && PatternVersionOfName(info->szPattern) != 0;
}

// The engine refused the set just found, though the store offered it (its
// signature checks out): the set is hidden, so that the store goes back to
// its last good set, and that set is loaded in its place. A refused update
// thus never leaves the daemon without definitions. False when the set
// cannot be hidden or nothing else loads.
bool LoadInPlaceOfRefused(VEPATTINFO* info) {
  // A copy is needed because ReadPattern clears info before it searches again.
  char refused[sizeof info->szPattern];
  SafeStrCopy(refused, info->szPattern, sizeof refused);
  if (refused[0] == '\0' || !g_hooks.hidePattern || !g_hooks.hidePattern(refused)) return false;
  DefMgmtLog("CheckPattern() : %s was refused; loading the last good set\n", refused);
  if (ReadPattern(0, info) != 0) {
    DefMgmtLog("CheckPattern() : ReadPattern error for the last good set\n");
    return false;
  }
  DefinitionsEvent(kEventRolledBack, kMessageRolledBack, "");
  return true;
}

}  // namespace

// Copied without a lock. The foundVirus hook is read just once, when LoadVirusEngine calls VEInit,
// so hooks must be set before the engine starts.
void SetPatternManagerHooks(const PatternManagerHooks& hooks) { g_hooks = hooks; }

namespace {

// With kReadSearch the engine only looks for the best set; otherwise it loads one. The loop goes
// round again in two cases: a server that found no set of its own kind, and a search whose bad set
// has just been hidden. The engine's raw result goes to `loaded`, if given, on the load path only.
DWORD ReadPatternFor(int mode, VEPATTINFO* info, VERESULT* loaded) {
  bool serverFirst = GetRegDwordUtf8(GetMainKey(), "Type", 1) == 0;
  if (mode & kReadCurrentServer) mode |= kReadCurrentOnly;
  for (;;) {
    // Each round starts from a cleared structure, since the engine writes the set's path over the
    // store directory in szPattern.
    memset(info, 0, sizeof(*info));
    info->wSize = kVePattInfoSize;
    SafeStrCopy(info->szPattern, PatternStoreDir, sizeof(info->szPattern));
    // The engine works in the daemon's private working directory (empty
    // when it cannot be had: the engine then walks no container).
    char tmpDir[kPatternPathSize] = "";
    SafeStrCopy(tmpDir, EngineWorkDirectory().c_str(), sizeof(tmpDir));
    SafeStrCopy(info->szTempParent, tmpDir, sizeof(info->szTempParent));
    char decompose[sizeof(info->szDecomposeDir)];
    GetRegStringUtf8(GetMainKey(), "Decompose Directory", decompose, sizeof(decompose), tmpDir);
    // An unset, empty or "." directory falls back to the private working directory, so the engine
    // does not unpack into the current one.
    if (decompose[0] == '\0' || strcmp(decompose, ".") == 0) SafeStrCopy(decompose, tmpDir, sizeof(decompose));
    SafeStrCopy(info->szDecomposeDir, decompose, sizeof(info->szDecomposeDir));
    bool server = serverFirst || (mode & kReadCurrentServer);
    bool currentOnly = mode & kReadCurrentOnly;
    tagVEPATTMAN_PARAMS params{kVePattManParamsSize, GetRegDwordUtf8(GetMainKey(), "PatternsToKeep", 3),
                               GetRegDwordUtf8(GetMainKey(), "OldIdbFilesToCarryForward", 20),
                               GetRegDwordUtf8(GetMainKey(), "SaveOldXDBFiles", 0)};
    VELOADPATTERNSTATUS status{};
    VERESULT result;

    if (!(mode & kReadSearch)) {
      if (currentOnly) DefMgmtLog("ReadPattern() : Loading current pattern only\n");
      // The server variant is the same value with 0x4000 added, and reading the current set alone
      // replaces the other bits instead of adding to them.
      info->dwFlags = server ? (currentOnly ? 0xC000 : 0x4407) : (currentOnly ? 0x8000 : 0x407);
      if (VeInfo && VeInfo->wSize != kVeInfoSizeOld) {
        DWORD level = GetRegDwordUtf8(GetMainKey(), "HeuristicLevel", 2);
        g_currHeuristicLevel = level;
        // Only the low three bits of the level reach the engine. The value as read is kept in
        // g_currHeuristicLevel and written back, which also stores the default of 2 when none was
        // set.
        info->dwFlags |= (level & 7u) << kVeHeuristicShift;
        SetRegDwordUtf8(GetMainKey(), "HeuristicLevel", level);
      }
      DefMgmtLog("ReadPattern() : Load dir = %s\n", info->szPattern);
      {
        EngineCallName name(VendorName);
        VESetPattManParameters(&params);
        result = VELoadPatternFile(VEhan, info, &status);
      }
      DefMgmtLog("ReadPattern() : Load dir ret [0x%08X] = %s\n", result, info->szPattern);
      if (loaded) *loaded = result;
      if (result == VEOK) {
        // Hidden files are dropped only now that a set has really loaded; a search that succeeds
        // proves too little to give them up.
        if (g_hooks.purgeHiddenPatterns) g_hooks.purgeHiddenPatterns();
        SafeStrCopy(CurrentPatternPath, info->szPattern, sizeof(CurrentPatternPath));
        return 0;
      }
    } else {
      if (currentOnly) DefMgmtLog("ReadPattern() : Searching for current pattern only\n");
      info->dwFlags = server ? (currentOnly ? 0x14000 : 0x4003) : (currentOnly ? 0x10000 : 3);
      DefMgmtLog("ReadPattern() : Search dir = %s\n", info->szPattern);
      {
        EngineCallName name(VendorName);
        VESetPattManParameters(&params);
        result = VELoadPatternFile(VEhan, info, &status);
      }
      DefMgmtLog("ReadPattern() : Search dir ret [0x%08X] = %s\n", result, info->szPattern);
      if (result == VEOK) return 0;
    }

    if (result == VENOVALIDPATTERNS && serverFirst && (info->dwFlags & VEPATT_SERVER)) {
      DefMgmtLog("ReadPattern() : Server without VDBs ... checking again and including Tamberlins.\n");
      // Clearing serverFirst changes the flags of the next round and also keeps this retry from
      // happening twice.
      serverFirst = false;
      continue;
    }
    // Tested before the switch below, so that no set gets hidden when the trouble is a missing
    // base directory.
    if (status.dwDuResult == kDuMissingBaseDir && result != VEOK) {
      g_bRemediationWanted = true;
      return static_cast<DWORD>(-1);
    }
    if (!(mode & kReadSearch)) {
      if (result == VENOVALIDPATTERNS || result == VEBADDEFSNORECOVERY) {
        // Only a store without usable definitions resets the registry values; other load errors
        // return -1 and leave them alone.
        RecordNoPattern();
        return kPatternBadOrMissing;
      }
      return static_cast<DWORD>(-1);
    }
    switch (result) {
      case VENOVALIDPATTERNS:
      case VEBADDEFSNORECOVERY:
        return kPatternBadOrMissing;
      case VEFILECORRUPT:
        SetRegStringUtf8(GetMainKey(), "CurrentPatternName", "");
        return static_cast<DWORD>(-1);
      case VEBADDEFSUSINGOLD:
        // The name is emptied by the caller only when the set it falls back
        // to is not the one in use: emptied here, a reader between this and
        // the caller's "nothing new" would see the set in use without a name.
        DefinitionsEvent(kEventRolledBack, kMessageRolledBack, "");
        return kPatternRolledBack;
      default:
        g_bRemediationWanted = true;
        // The hook must report success only when the set is really out of the search, or the same
        // set could be found again and again.
        if (!g_hooks.hidePattern || !g_hooks.hidePattern(info->szPattern)) return static_cast<DWORD>(-1);
        break;  // search again without the hidden set
    }
  }
}

}  // namespace

DWORD ReadPattern(int mode, VEPATTINFO* info) { return ReadPatternFor(mode, info, nullptr); }

// Returns 1 when a set was loaded, 0 when nothing changed and -1 when no definitions could be
// brought into use. It holds the writer lock from the search to the end of the load, so the caller
// must not hold the pattern lock. With `reset` the set is loaded even if its version is already in
// use.
int CheckPattern(BOOL reset) {
  DWORD clientType = GetRegDwordUtf8(GetMainKey(), "ClientType", 4);
  DefMgmtLog("CheckPattern() : Checking for newer patterns\n");
  auto info = std::make_unique<VEPATTINFO>();
  PatternLock(kPatternLockWrite);
  // Kept apart from g_dwPatternInUse, which FreeLoadedPattern sets to 0 before the versions are
  // compared.
  uint32_t previous = g_dwPatternInUse.load();
  DWORD searched = ReadPattern(kReadSearch, info.get());
  int outcome = 0;

  // Run only after the lock is released, so the remediation it starts does not hold up scans.
  auto rollbackCheck = [&] {
    if (searched == kPatternRolledBack && clientType != 1 && SystemInitialized.load() && HooksAllowRemediation()) {
      DefMgmtLog("CheckPattern() : Attempting to remediate from the rollback.\n");
      if (g_hooks.startRemediation) g_hooks.startRemediation();
    }
  };

  if (searched == kPatternBadOrMissing) {
    // Leaves the loaded set in use: nothing has been freed yet, and older definitions go on
    // serving scans.
    if (!SystemInitialized.load() || !HooksAllowRemediation()) {
      DefMgmtLog("CheckPattern() : We noticed bad defs, but either we're already downloading the latest or we've "
                 "tried too many times today.\n");
      PatternLock(kPatternUnlockWrite);
      return 0;
    }
    DefinitionsEvent(kEventDefinitionsMissing, kMessageDefinitionsMissing, "");
    FreeLoadedPattern();
    if (clientType != 1) {
      DefMgmtLog("CheckPattern() : Attempting to remediate bad/missing defs via Tidefetch.\n");
      // The writer lock is still held here, so the hook must not wait for the pattern lock on this
      // thread.
      if (g_hooks.startRemediation) g_hooks.startRemediation();
      PatternLock(kPatternUnlockWrite);
      return 0;
    }
    DefMgmtLog("CheckPattern() : Attempting to remediate bad/missing defs by contacting our Parent.\n");
    g_bRemediationWanted = true;
    DefMgmtLog("CheckPattern() : Attempt to remediate bad defs via our Parent returned %d.\n", 0);
    // Without the reset, the version 0 set up here would equal the 0 that FreeLoadedPattern left,
    // and the check below would stop at "Nothing new".
    reset = TRUE;
    info->szPattern[0] = '\0';
    info->dwCurrentVersion = 0;
  } else if (searched != 0 && searched != kPatternRolledBack) {
    // A failed search is an error only if no definitions are loaded; otherwise the present set
    // simply stays in use.
    int result = g_dwPatternInUse.load() == 0 ? -1 : 0;
    PatternLock(kPatternUnlockWrite);
    return result;
  }

  // The version may come from the engine or from the set's name; the higher one counts, so a 0
  // from either side does no harm.
  uint32_t candidate = std::max(info->dwCurrentVersion, PatternNameToVersion(info->szPattern));
  if (candidate == g_dwPatternInUse.load() && !reset) {
    DefMgmtLog("CheckPattern() : Nothing new.\n");
    PatternLock(kPatternUnlockWrite);
    rollbackCheck();
    return 0;
  }
  if (searched == kPatternRolledBack) SetRegStringUtf8(GetMainKey(), "CurrentPatternName", "");
  DefMgmtLog("CheckPattern() : Loading pattern: %x [prev: %x] (reset: %d)\n", candidate, previous, reset ? 1 : 0);
  // The old set goes before the new one is read. If the load then fails, g_dwPatternInUse stays 0
  // and the engine has no definitions until a later check succeeds.
  FreeLoadedPattern();
  VERESULT loaded = VEOK;
  if (ReadPatternFor(reset ? kReadCurrentServer : 0, info.get(), &loaded) != 0) {
    DefMgmtLog("CheckPattern() : ReadPattern error for %x\n", candidate);
    if (!RefusedByEngine(loaded, info.get()) || !LoadInPlaceOfRefused(info.get())) {
      PatternLock(kPatternUnlockWrite);
      return -1;
    }
  }
  // Entries made under the former definitions must not keep files from being scanned with the new
  // ones. A failed flush is only logged and does not stop the new set from being used.
  if (FlushCleanFileCache()) {
    DefMgmtLog("CheckPattern() : Clean file cache flushed\n");
  } else {
    DefMgmtLog("CheckPattern() : Failed to flush clean file cache\n");
  }

  uint32_t version = std::max(info->dwCurrentVersion, PatternNameToVersion(info->szPattern));
  // Reloading the same version, as a reset can do, raises no event and leaves the reported
  // versions alone.
  if (version != previous) {
    bool newer = version != 0 && previous < version;
    DefinitionsEvent(kEventDefinitionsLoaded, newer ? kMessageNewDefinitions : kMessagePreviousDefinitions,
                     version == 0 ? "" : DefinitionsVersionText(VendorName, version).c_str());
    VEINFO* engineInfo = nullptr;
    {
      EngineCallName name(VendorName);
      VEGetInfo(VEhan, &engineInfo);
    }
    uint64_t engineVersion = 0;
    if (engineInfo && (engineInfo->wSize == kVeInfoSize || engineInfo->wSize == kVeInfoSizeOld)) {
      engineVersion = engineInfo->qwEngineVersion;
    } else {
      DefMgmtLog("CheckPattern() : Unexpected VEINFO response\n");
    }
    if (g_hooks.setVersions) g_hooks.setVersions(engineVersion, version);
  }
  g_dwPatternInUse = version;
  // The first load after a start has previous 0 and keeps a pending rollback request; so does a
  // step to an older set. Only a real move forward cancels it.
  if (previous != 0 && previous < version) ClearRollbackValues(clientType, version);
  RecordPatternInUse(info->szPattern, version, info->dwDefsRevision, info->dwDefsSequence);
  DefMgmtLog("CheckPattern() : Pattern File %s loaded\n", info->szPattern);
  // A set is in use again: later failures may ask for a remediation anew.
  g_bRemediationWanted = false;
  if (g_hooks.keepOldPatterns) g_hooks.keepOldPatterns(version);
  DefMgmtLog("CheckPattern() : Done loading pattern.\n");
  PatternLock(kPatternUnlockWrite);
  outcome = 1;
  rollbackCheck();
  return outcome;
}

// Returns 0 or an error code, and undoes its own steps on failure. The order matters: the store
// directory and vendor must be known before hidden files are restored, and these must be back
// before CheckPattern searches the store.
DWORD LoadVirusEngine() {
  if (int bound = BindVirusEngine(); bound != 0) return static_cast<DWORD>(bound);
  g_tableBound = true;
  VERESULT result;
  {
    EngineCallName name(VendorName);
    result = VEInit(&VEhan, PatternManagerNotify, g_hooks.foundVirus ? g_hooks.foundVirus : NoFoundVirusRoutine);
  }
  if (result != VEOK) {
    DefMgmtLog("VEinit failed with %08X\n", result);
    UnbindVirusEngine();
    g_tableBound = false;
    return kEngineInitFailed;
  }
  DWORD failure = 0;
  VEGetInfo(VEhan, &VeInfo);
  // The structure's size tells which layout the engine uses; its fields may be read only after one
  // of the two known sizes matches.
  if (!VeInfo || (VeInfo->wSize != kVeInfoSize && VeInfo->wSize != kVeInfoSizeOld)) {
    DefMgmtLog("Engine version mismatch Problem. Unknown API Complince.\n");
    failure = kEngineVersionMismatch;
  } else {
    char home[kPatternPathSize] = "";
    GetHomeDir(home);
    GetRegStringUtf8(GetMainKey(), "DecompDir", VeInfo->szDecomposeDir, sizeof(VeInfo->szDecomposeDir), home);
    VendorName = VeInfo->szVendor;
    ClearPatternFileMask();
    SetRegStringUtf8(GetMainKey(), "ScanEngineVendor", strcasecmp(VendorName, "DRO") == 0 ? "DRO" : VendorName);
    if (int stored = GetPatternStoreDir(PatternStoreDir); stored != 0) failure = static_cast<DWORD>(stored);
  }
  if (failure != 0) {
    VEDeInit(VEhan);
    VEhan = 0;
    VeInfo = nullptr;
    VendorName = "";
    UnbindVirusEngine();
    g_tableBound = false;
    return failure;
  }
  if (g_hooks.restoreHiddenPatterns) g_hooks.restoreHiddenPatterns();
  SetRegDwordUtf8(GetMainKey(), "AdministratorOnly\\General\\PattRemediationCurAttempts", 0);
  // The result is not examined: the engine counts as started even without definitions, and a later
  // check can still load them.
  CheckPattern(FALSE);
  SetRegDwordUtf8(GetMainKey(), "ScanEngineVersion", static_cast<DWORD>(VeInfo->qwEngineVersion & 0xFFFFFFFFu));
  // Set last, so PatternLock turns readers away until the first check is over.
  g_bEngineLoaded = true;
  return 0;
}

namespace {

// The engine's stop, under the writer lock the caller holds.
void UnloadLockedEngine() {
  // Cleared under the lock, so that readers queued behind this writer see it on their second look
  // and back out.
  g_bEngineLoaded = false;
  // Two threads can both pass the unlocked check in UnloadVirusEngine; the second then finds the
  // table unbound and has nothing left to do.
  if (g_tableBound) {
    FreeLoadedPattern();
    if (VEhan) {
      EngineCallName name(VendorName);
      VEDeInit(VEhan);
    }
    VEhan = 0;
    VeInfo = nullptr;
    VendorName = "";
    std::this_thread::sleep_for(std::chrono::milliseconds(256));
    UnbindVirusEngine();
    g_tableBound = false;
  }
}

}  // namespace

void UnloadVirusEngine() {
  if (!g_bEngineLoaded.load()) return;
  PatternLock(kPatternLockWrite);
  UnloadLockedEngine();
  PatternLock(kPatternUnlockWrite);
}

// True means that the engine is stopped, including when none was loaded. On false the scans
// outlasted the time limit and the engine goes on running unchanged.
bool UnloadVirusEngineWithin(uint32_t milliseconds) {
  if (!g_bEngineLoaded.load()) return true;
  if (!PatternLockWriteWithin(milliseconds)) return false;
  UnloadLockedEngine();
  PatternLock(kPatternUnlockWrite);
  return true;
}

// The engine's callback, given to VEInit. Questions go to the daemon's hooks and their answers
// return to the engine; an unknown code gets 0.
uint32_t PatternManagerNotify(uint32_t code, void* argument) {
  switch (code) {
    case VEUNLOADING:
      // The engine asks on a scanning thread, which holds the reader lock:
      // the stop needs the writer lock, so another thread carries it out.
      if (g_bEngineLoaded.load()) StartNamedThread(UnloadEngineThread, nullptr, "WDN Engine Unload");
      return 0;
    case VENOTIFY_DEBUG_HOOK: {
      auto* hook = static_cast<VEDEBUGHOOK*>(argument);
      if (hook) {
        hook->trace = Real_dprintfTagged;
        // Passes the address, not the value, so that the engine can follow later changes of the
        // debug flags.
        hook->debugFlags = reinterpret_cast<const uint32_t*>(&debug[0]);
        hook->reserved1 = 0;
        hook->reserved2 = 0;
      }
      return 0;
    }
    case VENOTIFY_SKIP_MEMBER:
      return g_hooks.excludedByExtension ? g_hooks.excludedByExtension(argument) : 0;
    case VENOTIFY_SCANNING_MEMBER:
      return g_hooks.scanningArchive ? g_hooks.scanningArchive(argument) : 0;
    case VENOTIFY_BACKUP_CONTAINER:
      // Without the daemon's actions no backup can be kept: no replacement.
      return g_hooks.backupContainer ? g_hooks.backupContainer(argument) : 1;
    case VENOTIFY_FILE_REPLACED:
      return g_hooks.fileReplaced ? g_hooks.fileReplaced(argument) : 0;
    case VENOTIFY_GET_INFO: {
      auto* info = static_cast<VENOTIFYINFO*>(argument);
      if (info) SafeStrCopy(info->szMessage, GetMessageString(info->dwMagic), sizeof(info->szMessage));
      return 0;
    }
    default:
      return 0;
  }
}

int CheckNewPatternFile() {
  HKEY control = hProductControlKey.load();
  DWORD requested = 0;
  if (!control || QueryRegDwordUtf8(control, "NewPatternFile", &requested) != ERROR_SUCCESS || requested == 0) return 0;
  // Cleared before the work starts, so a request made meanwhile is kept for the next call instead
  // of being wiped out.
  SetRegDwordUtf8(control, "NewPatternFile", 0);
  // The delivered files must be in the store before CheckPattern searches it, or they would not be
  // found this time.
  if (g_hooks.moveXferPatternFiles) g_hooks.moveXferPatternFiles();
  return CheckPattern(FALSE);
}
