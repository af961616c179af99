/*
 * Starts, stops and queries the command scan, and starts the custom scans that ask for it, all
 * through registry keys. Stopping and querying read the ScanID and Status values back from the
 * command scan's key. A query prefers the live scan block and falls back on the key's values when
 * no block has that ScanID. Failures come back as registry codes or as scan codes.
 */
#include "daemon/scan/commandscan.h"

#include <string>

#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"
#include "daemon/scan/scanblock.h"
#include "daemon/scan/scanthread.h"

namespace {

constexpr DWORD kCustomTrace = kDebugScan | kDebugPrint;

LONG OpenCommandKey(HKEY* key) { return RegOpenKey(hMainKey, kCommandScanKey, key); }

LONG ReadDword(HKEY key, const char* name, DWORD* value) {
  DWORD type = 0, length = sizeof *value;
  return RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &length);
}

}  // namespace

DWORD StartCommandScan() {
  Real_dprintf("Starting CommandScan\n");
  // Refused only while the daemon is running but not yet initialized; no key has been opened at
  // this point.
  if (SystemRunning.load() && !SystemInitialized.load()) return kCommandScanStarting;
  HKEY key = 0;
  if (LONG opened = OpenCommandKey(&key)) return static_cast<DWORD>(opened);
  // The key goes with the call and is not closed here afterwards; CustomScanControl does the same
  // with a task it starts.
  return StartServerScan(key, nullptr);
}

DWORD StopCommandScan() {
  Real_dprintf("Stopping CommandScan\n");
  HKEY key = 0;
  if (LONG opened = OpenCommandKey(&key)) return static_cast<DWORD>(opened);
  DWORD scanId = 0, status = 0;
  // Without a ScanID there is no scan to name, so any read failure counts as not found; a failed
  // read of Status below returns the registry's error instead.
  if (ReadDword(key, "ScanID", &scanId) != ERROR_SUCCESS) {
    RegCloseKey(key);
    return kScanNotFound;
  }
  Real_dprintf("CommandScan's ScanID is %lu\n", static_cast<unsigned long>(scanId));
  const LONG read = ReadDword(key, "Status", &status);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS) return static_cast<DWORD>(read);
  Real_dprintf("CommandScan's Status is %lu\n", static_cast<unsigned long>(status));
  // The Status in the key decides, so a scan recorded as not running is never passed to
  // StopScanByScanID.
  if (!IsScanRunning(status)) return kScanNotRunning;
  const DWORD result = StopScanByScanID(scanId);
  Real_dprintf("CommandScan's Stop(ScanID) return %lu\n", static_cast<unsigned long>(result));
  return result;
}

DWORD QueryCommandScan(DWORD* scanId, DWORD* status, DWORD* filesCount) {
  Real_dprintf("Query CommandScan\n");
  HKEY key = 0;
  if (LONG opened = OpenCommandKey(&key)) return static_cast<DWORD>(opened);
  if (ReadDword(key, "ScanID", scanId) != ERROR_SUCCESS) {
    RegCloseKey(key);
    return kScanNotFound;
  }
  Real_dprintf("CommandScan's ScanID is %lu\n", static_cast<unsigned long>(*scanId));
  ScanBlock* block = nullptr;
  // A successful lookup hands out a reference: both counters are read before DropScanRef gives it
  // back, and the block must not be touched after that.
  const DWORD lookup = FindScanByScanID(*scanId, &block);
  if (lookup == 0) {
    *status = static_cast<DWORD>(block->status.load());
    *filesCount = static_cast<DWORD>(block->filesScanned.load());
    DropScanRef(block);
  } else if (lookup == kScanNotFound) {
    if (LONG read = ReadDword(key, "Status", status)) {
      RegCloseKey(key);
      return static_cast<DWORD>(read);
    }
    // The key says running but no block has this ScanID, so its values are stale; the scan is
    // reported as not found rather than as running.
    if (IsScanRunning(*status)) {
      RegCloseKey(key);
      return kScanNotFound;
    }
    *filesCount = GetRegDword(key, "FilesCount", 0);
  } else {
    RegCloseKey(key);
    return lookup;
  }
  RegCloseKey(key);
  Real_dprintf("CommandScan's Status is %lu\n", static_cast<unsigned long>(*status));
  Real_dprintf("CommandScan's FilesCount is %lu\n", static_cast<unsigned long>(*filesCount));
  return 0;
}

void CustomScanControl() {
  HKEY tasks = 0;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, kCustomTasksKey, &tasks) != ERROR_SUCCESS) return;
  for (DWORD index = 0;; ++index) {
    char name[4096];
    // Any failure ends the walk, the end of the subkeys included; a subkey that cannot be opened
    // is only skipped.
    if (RegEnumKey(tasks, index, name, sizeof name) != ERROR_SUCCESS) break;
    HKEY task = 0;
    if (RegOpenKey(tasks, name, &task) != ERROR_SUCCESS) continue;
    const DWORD control = GetRegDword(task, "CustomScanControl", 0);
    // Read once: a request is consumed whatever comes of it. A task that
    // asks nothing is left untouched: writing its 0 back could wipe out the
    // request of a task being written at this moment, read before its
    // CustomScanControl came and reset after.
    if (control != 0) SetRegDword(task, "CustomScanControl", 0);
    if (control == 1) {
      if (DebugOn(kCustomTrace)) Real_dprintfTagged(kCustomTrace, 0, "Starting custom scan %s\n", name);
      StartServerScan(task, nullptr);
    } else {
      if (control != 0 && DebugOn(kCustomTrace))
        Real_dprintfTagged(kCustomTrace, 0, "Unknown custom scan control value for %s: %d\n", name,
                           static_cast<int>(control));
      RegCloseKey(task);
    }
  }
  RegCloseKey(tasks);
}
