#include "daemon/onaccess/onaccess.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/registry/regutil.h"
#include "daemon/threats/callback.h"
#include "daemon/onaccess/device.h"
#include "daemon/scan/exclusions.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/patterns/defsevent.h"
#include "daemon/patterns/download.h"
#include "daemon/patterns/housekeeping.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/onaccess/rtloop.h"
#include "daemon/onaccess/rtsnode.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/runtime/rwlock.h"
#include "daemon/scan/scanfile.h"
#include "daemon/scan/scannode.h"
#include "daemon/core/startup.h"
#include "daemon/enginedefs/defload.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/threats/threatevent.h"
#include "daemon/tray/traydaemon.h"

namespace {

constexpr size_t kDisplayPathChars = 4094;
constexpr size_t kOptionTextSize = 4096;

HKEY OptionsKey() { return FileSystemStorageInfo()->optionsKey; }

// An event whose path does not show the regular file that was opened is
// looked at this many times, with these pauses between: a rename in flight
// settles within them, a swap a user keeps up does not, and its open is
// denied (a deny is never cached).
constexpr int kReachTries = 3;
constexpr std::chrono::milliseconds kReachPauses[kReachTries - 1] = {std::chrono::milliseconds(1),
                                                                     std::chrono::milliseconds(5)};

void BuildEventNode(FILE_ACTION& action, ScanNode* node) {
  memset(node, 0, sizeof *node);
  node->volume = FSGetVolumeId(action.path);
  const size_t length = strnlen(action.path, kDisplayPathChars);
  memcpy(node->displayName, action.path, length);
  node->displayName[length] = 0;
  InitScanNode(&action, node);
  node->flags = RtsScanNodeMode(action.access);
}

}  // namespace

uint32_t RtsHandleEvent(FILE_ACTION& action, ScanNode* node, const std::function<uint32_t(ScanNode*)>& scan) {
  for (int attempt = 0;; ++attempt) {
    BuildEventNode(action, node);
    uint32_t reach = node->reachFault;
    uint32_t result = 0;
    if (reach == kNodeReachOk) {
      TakeScanReachFault();
      result = scan ? scan(node) : 0;
      reach = TakeScanReach(node->reachFault);
      if (result == kVerdictDeny) return result;
    }
    if (reach == kNodeReachOk) return result;
    // The opened file itself is a FIFO, a socket or a device node: nothing
    // a scan reads, and nothing the device may keep as clean.
    if (reach == kNodeReachNotRegular) return kVerdictUnhandled;
    // The scan read the opened file through the device's descriptor: what
    // its name shows is no reason to look again. A fault can only come from
    // an open by name below the scan (a rebuilt container's), which the
    // descriptor cannot answer: denied at once.
    if (action.descriptor >= 0 || attempt + 1 >= kReachTries) {
      Real_dprintf("Access to %s denied: %s\n", action.path, NodeReachText(reach));
      return kVerdictDeny;
    }
    std::this_thread::sleep_for(kReachPauses[attempt]);
  }
}

namespace {

// One event of the device becomes the checker thread's scan node, cleared
// for every event, and goes to the storage's callback.
DWORD RunCheckerLoop(RealTimeCallback callback, void* scanNode, void* storageItem) {
  auto* node = static_cast<ScanNode*>(scanNode);
  return static_cast<DWORD>(ProcessRealTimeEvents([=](FILE_ACTION& action) -> uint32_t {
    return RtsHandleEvent(action, node, [=](ScanNode* n) -> uint32_t { return callback ? callback(n, storageItem) : 0; });
  }));
}

DWORD ReleaseCheckers() { return static_cast<DWORD>(ReleaseRTSThreads()); }

DWORD OpenScanNode(DWORD volumeId, const char* path, void* scanNode) {
  return OpenNode(volumeId, path, static_cast<ScanNode*>(scanNode));
}

// The storage's folder list is read by the checker threads under the read
// side of the folder-list lock; it is created and freed under the write side.
void LoadStorageFolders(HKEY key, void** folderList, int load) {
  if (!load) {
    std::unique_ptr<ExclusionList> gone;
    RWLockWriting writing(&PreReadNoScanDirsRWLock);
    gone.reset(static_cast<ExclusionList*>(*folderList));
    *folderList = nullptr;
    return;
  }
  ExclusionList* list;
  {
    RWLockWriting writing(&PreReadNoScanDirsRWLock);
    if (!*folderList) *folderList = std::make_unique<ExclusionList>().release();
    list = static_cast<ExclusionList*>(*folderList);
  }
  LoadNoScanDirs(key, list, true);
}

}  // namespace

void InstallOnAccessRoad() {
  gStorageHooks.processRealTimeEvents = RunCheckerLoop;
  gStorageHooks.releaseRTSThreads = ReleaseCheckers;
  gStorageHooks.openNode = OpenScanNode;

  gStorageManagerHooks.processRTSNode = ProcessRTSNode;
  gStorageManagerHooks.scanNodeSize = sizeof(ScanNode);
  gStorageManagerHooks.loadNoScanDirs = LoadStorageFolders;

  RtsLoopServices services;
  services.getDword = [](const char* name, uint32_t fallback) { return GetRegDword(OptionsKey(), name, fallback); };
  services.getString = [](const char* name, const char* fallback) {
    char text[kOptionTextSize];
    GetRegString(OptionsKey(), name, text, sizeof text, fallback);
    return std::string(text);
  };
  services.exclusions = [] {
    RtsExclusionValues values;
    std::shared_lock lock(RealTimeOptionsLock());
    if (const RtsScanConfig* config = FileSystemStorageInfo()->scanConfig) {
      if (config->HaveExceptionFiles != kRtsValueUnset) values.haveExceptionFiles = config->HaveExceptionFiles;
      values.excludedByExtensions = config->ExcludedByExtensions;
      values.excludedExtensions = config->ExcludedExtensions;
    }
    return values;
  };
  services.storageInitialised = FileStorageInitialised;
  services.mainDevice = FileStorageMainDevice;
  SetRtsLoopServices(std::move(services));

  PatternManagerHooks hooks;
  hooks.foundVirus = CallBack;
  hooks.excludedByExtension = IsFileExcludedByExtension;
  hooks.scanningArchive = NotifyScanningArchive;
  hooks.backupContainer = BackUpContainerOfReport;
  hooks.fileReplaced = NoteScannedFileReplaced;
  hooks.definitionsEvent = LogDefinitionsEvent;
  hooks.setVersions = TraySetVersions;
  hooks.mayRemediate = MayRemediate;
  hooks.startRemediation = StartRemediationThread;
  hooks.restoreHiddenPatterns = RestoreHiddenPatterns;
  hooks.purgeHiddenPatterns = PurgeHiddenPatterns;
  hooks.hidePattern = [](const char* setPath) { return HidePattern(setPath) == 0; };
  hooks.keepOldPatterns = KeepOldPatternFiles;
  hooks.moveXferPatternFiles = MoveXferPatternFiles;
  SetPatternManagerHooks(hooks);
  SetRefusedSetReporter(LogRefusedDefinitionsEvent);
}
