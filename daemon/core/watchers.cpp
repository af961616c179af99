#include "daemon/core/watchers.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "base/registry/regutil.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/scan/commandscan.h"
#include "daemon/scan/exclusions.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/core/pending.h"
#include "daemon/core/regsession.h"
#include "daemon/core/startup.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/core/utility.h"

namespace {

constexpr DWORD kNoMemory = 0x20000002u;
constexpr DWORD kWatchFilter = 100;
constexpr uint16_t kOldEngineInterface = 1192;
constexpr useconds_t kImportPollMicroseconds = 100 * 1000;

struct WatchRecord {
  // The daemon's handle of the watched key, read anew for every wait: it is
  // replaced when the keys are opened again on a new session, and set to 0
  // at shutdown.
  const std::atomic<HKEY>* key = nullptr;
  std::string name;
  DWORD (*handler)() = nullptr;
  bool subtree = false;
  // Read once before the first wait: a value changed between the daemon's
  // own first read and this thread's start (a busy start-up) would
  // otherwise be missed until it changed again.
  bool readFirst = false;
};

DWORD PatternManagerChanged() {
  TraySetUpdateAllowed(GetRegDword(hMainKey, "PatternManager\\LockUpdatePattern", 0) == 0);
  return 0;
}

DWORD AdminOnlyChanged() {
  TraySetShowIcon(GetRegDword(hMainKey, "AdministratorOnly\\General\\ShowQVIcon", 1) != 0);
  return 0;
}

DWORD ExclusionsChanged() {
  if (!SystemRunning.load()) return 0;
  while (gStorageManagerHooks.importingGRC && gStorageManagerHooks.importingGRC() && SystemRunning.load())
    usleep(kImportPollMicroseconds);
  LoadAdminExclusions(hExclusionsKey.load());
  return 0;
}

void WhenRegChange(void* raw) {
  std::unique_ptr<WatchRecord> record(static_cast<WatchRecord*>(raw));
  if (DebugOn(kDebugVerbose | kDebugPrint)) Real_dprintf("%s:%s", "WhenRegChange", NowText().c_str());
  uint64_t generation = SettingsGeneration();
  if (record->readFirst && SystemRunning.load()) {
    // The count of changes starts before the read, so one made between the
    // read and the first wait wakes that wait.
    const HKEY key = record->key->load();
    if (key) {
      RegNoteKeyChanges(key, record->subtree, kWatchFilter);
      record->handler();
    }
  }
  while (SystemRunning.load()) {
    const HKEY key = record->key->load();
    if (!key) break;
    const LONG rc = RegNotifyChangeKeyValue(key, record->subtree, kWatchFilter, nullptr, FALSE);
    if (!SystemRunning.load() || !record->key->load()) break;
    if (rc != 0) {
      // A failed wait: the configuration service went away with every
      // handle. Once the keys are open again the watcher waits anew, and
      // reads what may have changed meanwhile.
      if (!RenewSettingsSession(generation)) break;
      if (SettingsGeneration() == generation) continue;
      generation = SettingsGeneration();
      if (DebugPrint()) Real_dprintf("%s watched again, re-reading.\n", record->name.c_str());
      // The renewed handle has no count of changes yet: started before the
      // read, a change made while the handler reads wakes the next wait
      // instead of being lost until the key changes again.
      if (const HKEY renewed = record->key->load()) RegNoteKeyChanges(renewed, record->subtree, kWatchFilter);
      record->handler();
      continue;
    }
    if (DebugPrint()) Real_dprintf("%s change noted, re-reading.\n", record->name.c_str());
    record->handler();
  }
}

}  // namespace

DWORD UpdateFromReg() {
  if (DebugOn(kDebugVerbose | kDebugPrint)) Real_dprintf("%s:%s", "UpdateFromReg", NowText().c_str());
  const HKEY control = hProductControlKey.load();
  DWORD result = 0;
  DWORD value = 0;
  if (QueryRegDwordUtf8(control, "NewPatternFile", &value) == ERROR_SUCCESS && value)
    result = static_cast<DWORD>(CheckNewPatternFile());
  if (VeInfo && VeInfo->wSize != kOldEngineInterface &&
      GetRegDword(hMainKey, "HeuristicLevel", 2) != g_currHeuristicLevel.load())
    result = static_cast<DWORD>(CheckPattern(TRUE));
  // One-shot commands: each is reset to 0, then carried out. Reset first, a
  // request made again while the command runs (the next custom scan, asked
  // for as soon as the last was taken) stays set and wakes this watcher
  // again; reset after, it was wiped out and never carried out.
  auto consume = [control](const char* name, auto action) {
    const DWORD v = GetRegDword(control, name, 0);
    if (v == 0) return;
    const DWORD zero = 0;
    SetKeyValueIfChanged(control, name, &zero, sizeof zero, REG_DWORD);
    action(v);
  };
  consume("StartManualScanNow", [](DWORD) { StartServerCheck(); });
  consume("StopManualScanNow", [](DWORD) { StopServerCheck(); });
  consume("StopScheduledScanNow", [](DWORD scanId) { StopScanByScanID(scanId); });
  consume("StopAllScansNow", [](DWORD) { StopAllScans(); });
  consume("ControlCustomScansNow", [](DWORD) { CustomScanControl(); });
  // A download request while one runs is reset without a second thread.
  consume("StartDownLoadNow", [](DWORD) {
    if (!g_bDownloadRunning.load()) StartNamedThread(StartADownload, nullptr, "WDN Download");
  });
  LoadDebugFlags();
  if (GetRegDword(control, "ResetPatternFile", 0) == 1) {
    CheckPattern(TRUE);
    SetRegDword(control, "ResetPatternFile", 0);
  }
  if (GetRegDword(control, "ProcessGRCNow", 0) != 0) {
    result = CheckGRC();
    if (result == kNoMemory) return result;
    const DWORD zero = 0;
    SetKeyValueIfChanged(control, "ProcessGRCNow", &zero, sizeof zero, REG_DWORD);
  }
  return result;
}

DWORD StartSettingsWatcher(SettingsWatcher which, const char* threadName, const std::atomic<HKEY>& key) {
  std::unique_ptr<WatchRecord> record(new (std::nothrow) WatchRecord);
  if (!record) return kNoMemory;
  record->key = &key;
  switch (which) {
    case SettingsWatcher::ProductControl:
      record->name = "Product Control";
      record->handler = UpdateFromReg;
      record->subtree = true;
      // A request written while the daemon was starting (a scan asked for
      // as soon as its unit reported it started) made its change before
      // this watcher's first wait: it is read once before that wait, or
      // it would wait for the next change of the key.
      record->readFirst = true;
      break;
    case SettingsWatcher::PatternManager:
      record->name = "PatternManager";
      record->handler = PatternManagerChanged;
      record->readFirst = true;
      break;
    case SettingsWatcher::AdminOnly:
      record->name = "AdministratorOnly\\General";
      record->handler = AdminOnlyChanged;
      record->readFirst = true;
      break;
    case SettingsWatcher::Exclusions:
      record->name = "Exclusions";
      record->handler = ExclusionsChanged;
      record->subtree = true;
      break;
  }
  if (StartNamedThread(WhenRegChange, record.get(), threadName) != kNoThread) record.release();
  return 0;
}
