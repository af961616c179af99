/*
 * Runs the file-system storage behind real-time protection: it reads the options from the storage
 * key, pushes them to the device, switches interception and follows the device's loss and return.
 * FileStorageInit sets this up, ReloadOptions repeats the read, push and apply steps, and
 * StorageDeinit takes it down. After ReportDeviceLost has closed the handle, ReattachDevice opens
 * a new one and brings it to the configured state. The key's values are read into gtConfigOptions
 * under RealTimeOptionsLock, while device calls and protection changes run under
 * gState.protection. Devices, tray and events are reached through gStorageHooks.
 */
#include "daemon/onaccess/fsstorage.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/device/devtransport.h"
#include "base/platform/waitclock.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/core/pending.h"
#include "daemon/onaccess/sched/lanes.h"
#include "daemon/onaccess/boundreport.h"
#include "base/text/strings.h"

namespace {

// The daemon's tagged debug output: each category is written only when its
// debug flag is set.
void DaemonTrace(TraceCategory category, const char* text) {
  switch (category) {
    case TraceCategory::Print:
      // This category has no debug flag and is passed on unconditionally. The text goes through
      // "%s", so a percent sign in a path is not taken as a format.
      Real_dprintf("%s", text);
      return;
    case TraceCategory::FindNode:
      if (debug[0].load(std::memory_order_relaxed) & kDebugFindNode) Real_dprintfTagged(kDebugFindNode, 0, "%s", text);
      return;
    case TraceCategory::EG:
    case TraceCategory::EGCFGOptions: {
      // Both categories live in the second debug word, so the first tag argument below is 0.
      const uint32_t bit = category == TraceCategory::EG ? 0x40000u : 0x8u;
      if (debug[1].load(std::memory_order_relaxed) & bit) Real_dprintfTagged(0, bit, "%s", text);
      return;
    }
  }
}

// Message numbers of the service events of lost and returned protection.
constexpr DWORD kMsgProtectionLost = 1496;
constexpr DWORD kMsgProtectionBack = 1497;
constexpr DWORD kMsgCheckerHeld = 1500;
constexpr DWORD kMsgBoundDenials = 1501;
// Service events are logged as event type 14 like the service's start: its
// failures (a text with " (") go to syslog as errors.
constexpr DWORD kProtectionEventType = 14;

void LogProtectionEvent(bool available, const char* reason) {
  char text[1024];
  // The message for the return is copied as it stands; the one for the loss is a format that takes
  // the reason.
  if (available)
    SafeStrCopy(text, GetMessageString(kMsgProtectionBack), sizeof text);
  else
    SafeSnprintf(text, sizeof text, GetMessageString(kMsgProtectionLost), reason ? reason : "");
  LogServiceEvent(kProtectionEventType, text);
}

StorageHooks DaemonStorageHooks() {
  // Fills the hooks served from here. The storage tests a hook before calling it, so those left
  // out do nothing until they are installed.
  StorageHooks hooks;
  hooks.trace = DaemonTrace;
  hooks.messageString = [](int number) { return GetMessageString(static_cast<DWORD>(number)); };
  hooks.setTrayProtectionState = TraySetProtectionState;
  hooks.protectionEvent = LogProtectionEvent;
  hooks.deviceOpen = DeviceOpen;
  hooks.deviceClose = DeviceClose;
  hooks.deviceIoControl = DeviceIoControl;
  hooks.deviceFlushCleanFileCache = DeviceFlushCleanFileCache;
  return hooks;
}

}  // namespace

// Besides the values read from the key, it holds Hooked and ProtectionState, which follow the
// device. HookFileSystem, UnhookFileSystem and ApplyProtectionState may also rewrite OnOff.
RealTimeOptions gtConfigOptions;

std::shared_mutex& RealTimeOptionsLock() {
  // A function-local static is built at the first call, so the lock is usable even during the
  // static initialisation of other files.
  static std::shared_mutex lock;
  return lock;
}
StorageHooks gStorageHooks = DaemonStorageHooks();

namespace {

// The parts are bits of State::partsDone, and ReloadRTSConfig takes the same bits as its flags.
constexpr DWORD kPartDevice = 1;
constexpr DWORD kPartVolumes = 2;
constexpr DWORD kPartKey = 4;
constexpr DWORD kOptionsKeyRoot = 0xC0000007u;
constexpr DWORD kMinThreads = 8;
constexpr DWORD kMaxThreads = 32;

DWORD Deinit(int deviceHandle) { return StorageDeinit(deviceHandle); }
DWORD RefreshVolumes() { return 0; }
DWORD NoOperation11() { return kStorageNoOperation11; }
DWORD NoOperation12() { return kStorageNoOperation12; }

// The operations table holds these wrappers and not the hooks themselves: the hook is looked up at
// each call, so one installed after the table was built still takes effect.
DWORD ProcessRealTimeEventsHook(RealTimeCallback callback, void* scanNode, void* storageItem) {
  return gStorageHooks.processRealTimeEvents ? gStorageHooks.processRealTimeEvents(callback, scanNode, storageItem)
                                             : 0;
}
DWORD ReleaseRTSThreadsHook() { return gStorageHooks.releaseRTSThreads ? gStorageHooks.releaseRTSThreads() : 0; }
DWORD OpenNodeHook(DWORD volumeId, const char* path, void* scanNode) {
  // Without a hook no node can be opened, so this reports an error where the other wrappers return
  // 0.
  return gStorageHooks.openNode ? gStorageHooks.openNode(volumeId, path, scanNode) : kWalkError;
}

// The initialisers are positional and must keep the order of the fields of StorageOps.
const StorageOps kFileSystemOps = {
    FindFirstNode,  FindNextNode,  OpenNodeHook,   FindCloseNode,  Deinit,        ProcessRealTimeEventsHook,
    ReleaseRTSThreadsHook,         RefreshVolumes, ReloadOptions,  ReloadRTSConfig, NoOperation11, NoOperation12,
    NewUser,
};

// The per-file copy of the options, rewritten by RefreshScanConfig and published through gInfo.
RtsScanConfig gScanConfig;

StorageInfo gInfo = {
    kStorageInfoSize, 1, 0, nullptr, &kFileSystemOps, 0, "FileSystem", "FileSys.inf", 0xe0000000u, &gScanConfig,
    kMaxThreads,
};

// Storage state. Initialisation and shutdown run on the storage manager's
// thread, option reloads on the watcher; the protection state also changes
// when the last real-time thread leaves, so its changes are serialised.
struct State {
  // Read by the checker threads while the storage manager's thread starts
  // and stops the storage.
  std::atomic<bool> initialised{false};
  // The kPart bits already set up; StorageDeinit unhooks and closes the device only when
  // kPartDevice is among them.
  DWORD partsDone = 0;
  // While false, ReloadOptions leaves the protection state alone, as in its early call from
  // FileStorageInit.
  bool protectionControl = false;
  // Changed under the protection lock; atomic because FileStorageMainDevice reads it without that
  // lock.
  std::atomic<int> device{-1};
  // The handle given out as the storage's context at initialisation: the
  // main handle then (-1 without a device); the main handle itself changes
  // when the device is attached again.
  int contextHandle = -1;
  std::atomic<bool> deviceReady{false};
  StorageServices services{};
  // Tells whether services holds a copy that may be called.
  bool haveServices = false;
  // The device went away (or was unloaded) while the daemon runs: the main
  // handle is closed and protection stays unavailable until ReattachDevice
  // opens and enables the device again.
  bool deviceLost = false;
  // The loss of protection is on record and its return is not (kept across
  // a new initialisation of the storage).
  bool lossRecorded = false;
  // Why protection shows degraded: a checker is held past its scan's bound,
  // the device denied opens at its bounds within the last minute.
  bool heldChecker = false;
  bool deviceBound = false;
  bool degraded() const { return heldChecker || deviceBound; }
  // Recursive because its holders call functions that take it again: ReattachDevice calls
  // UpdateSysPrams and ApplyProtectionState, and the latter calls HookFileSystem.
  std::recursive_mutex protection;
} gState;

// Keeps the low eight bits: 1 stays 1, while 256 becomes 0.
uint8_t Byte(DWORD value) { return static_cast<uint8_t>(value); }

// The option bytes last pushed to the device. A reload that changes none of
// them (the key watcher also wakes when a handle on the key is closed) does
// not push them again: every push flushes the device's clean-file cache.
std::mutex gPushedMutex;
std::optional<SysPrams> gPushed;

void OptionBytes(SysPrams* prams) {
  // The size field is not touched, so UpdateSysPrams sends back the size the device reported.
  const RealTimeOptions& o = gtConfigOptions;
  prams->Writes = Byte(o.Writes);
  prams->Reads = Byte(o.Reads);
  prams->Execs = Byte(o.Execs);
  prams->Floppys = Byte(o.Floppys);
  prams->Networks = Byte(o.Networks);
  prams->Fixed = Byte(o.Fixed);
  prams->CDRoms = Byte(o.CDRoms);
  prams->HoldOnClose = Byte(o.HoldOnClose);
  prams->Cache = Byte(o.Cache);
}

bool SameOptionBytes(const SysPrams& a, const SysPrams& b) {
  // Compared field by field, without size: the 13 bytes of fields are followed by padding, whose
  // content a memcmp would also compare.
  return a.Writes == b.Writes && a.Reads == b.Reads && a.Execs == b.Execs && a.Floppys == b.Floppys &&
         a.Networks == b.Networks && a.Fixed == b.Fixed && a.CDRoms == b.CDRoms && a.HoldOnClose == b.HoldOnClose &&
         a.Cache == b.Cache;
}

bool AlreadyPushed() {
  SysPrams wanted{};
  OptionBytes(&wanted);
  std::lock_guard lock(gPushedMutex);
  return gPushed && SameOptionBytes(*gPushed, wanted);
}

// Makes the next ReloadOptions push the options even if they are unchanged, as a newly opened
// handle needs.
void ForgetPushed() {
  std::lock_guard lock(gPushedMutex);
  gPushed.reset();
}

// Called with the protection lock held. Nothing happens unless the state changes. Degraded is a
// matter of the tray alone: ProtectionState stays kProtectionOn, so comparisons with it keep
// working.
void SetProtectionState(DWORD state) {
  if (gtConfigOptions.ProtectionState == state) return;
  gtConfigOptions.ProtectionState = state;
  if (gStorageHooks.setTrayProtectionState)
    gStorageHooks.setTrayProtectionState(state == kProtectionOn && gState.degraded() ? kProtectionDegraded : state);
  // The return is logged only after a recorded loss, so ordinary switching on makes no event.
  if (state == kProtectionOn && gState.lossRecorded) {
    gState.lossRecorded = false;
    if (gStorageHooks.protectionEvent) gStorageHooks.protectionEvent(true, "");
  }
}

int DeviceControl(DWORD code, void* in = nullptr, DWORD inSize = 0, void* out = nullptr, DWORD outSize = 0) {
  // 0 is also the device layer's failure result, so callers treat a missing hook like a failed
  // command.
  if (!gStorageHooks.deviceIoControl) return 0;
  DWORD returned = 0;
  return gStorageHooks.deviceIoControl(gState.device, code, in, inSize, out, outSize, &returned);
}

// Called with the protection lock held; an open handle is kept. The result can be 0 although no
// handle was opened, since the device layer reports error 0 while protection is configured off.
// Callers therefore also test gState.device.
DWORD OpenMainDevice() {
  if (gState.device != -1) return 0;
  int error = 0;
  int handle = gStorageHooks.deviceOpen ? gStorageHooks.deviceOpen(&error) : -1;
  if (handle == -1) {
    if (!gStorageHooks.deviceOpen && error == 0) error = ENODEV;
    if (gtConfigOptions.OnOff)
      StorageTrace(TraceCategory::Print,
                   "Unable to connection to EG, code %d. EG may be uninstalled or misconfigured\n", error);
    return static_cast<DWORD>(error);
  }
  gState.device = handle;
  // A new handle starts with interception off; HookFileSystem turns it on later. If this command
  // fails, the handle is kept all the same.
  if (DeviceControl(kIoctlDisable))
    StorageTrace(TraceCategory::Print, "Main EG device opened\n");
  else
    StorageTrace(TraceCategory::Print, "Main EG device opened, but unable to set EG to disabled mode\n");
  return 0;
}

void CloseMainDevice() {
  // Comes before the test for an open handle, so the remembered options are dropped in either
  // case.
  ForgetPushed();
  if (gState.device == -1) return;
  if (gStorageHooks.deviceClose) gStorageHooks.deviceClose(gState.device);
  gState.device = -1;
  StorageTrace(TraceCategory::Print, "Main EG device closed\n");
}

bool AllocateVolumes() {
  // The parentheses value-initialise the slots, and nothrow turns an allocation failure into null,
  // which the callers report as kStorageNoMemory.
  gInfo.volumes = new (std::nothrow) StorageVolume[kStorageVolumeSlots]();
  return gInfo.volumes != nullptr;
}

void FreeVolumes() {
  delete[] gInfo.volumes;
  gInfo.volumes = nullptr;
  // The count goes with the array, so FSGetVolumeId has no slots left to look at.
  gInfo.volumeCount = 0;
}

void CopyText(char* target, size_t size, const char* source) {
  // A null source gives an empty text; size must be at least 1.
  const size_t length = source ? strnlen(source, size - 1) : 0;
  if (length) memcpy(target, source, length);
  target[length] = '\0';
}

// Both callers hold RealTimeOptionsLock exclusively. Without a key or the services the options
// keep the values they had, so defaults set beforehand survive.
void ReadRealTimeOptions() {
  StorageTrace(TraceCategory::EGCFGOptions, "Reading registry settings\n");
  if (!gInfo.optionsKey || !gState.haveServices) return;
  const StorageServices& s = gState.services;
  if (!s.getRegDword || !s.getRegString) return;
  const HKEY key = gInfo.optionsKey;
  RealTimeOptions& o = gtConfigOptions;
  auto dword = [&](const char* name, DWORD fallback) { return s.getRegDword(key, name, fallback); };
  auto text = [&](const char* name, char* buffer, DWORD size, const char* fallback) {
    s.getRegString(key, name, buffer, size, fallback);
    // Terminates the buffer whatever the service wrote, so an overlong value is cut.
    buffer[size - 1] = '\0';
  };
  o.Cache = dword("Cache", 1);
  o.CDRoms = dword("CDRoms", 0);
  o.CheckForBadOpCode = dword("CheckForBadOpCode", 0);
  o.CheckRemoveable = dword("CheckRemoveable", 1);
  o.CheckSum = dword("CheckSum", 0);
  o.ClientNotify = dword("ClientNotify", 1);
  const char* reportFormat = gStorageHooks.messageString ? gStorageHooks.messageString(1102) : "";
  text("ClientReportFormat", o.ClientReportFormat, sizeof o.ClientReportFormat, reportFormat);
  text("DriveList", o.DriveList, sizeof o.DriveList, "");
  o.Execs = dword("Execs", 1);
  o.Floppys = dword("Floppys", 1);
  // Not read from the key: no setting there changes it.
  o.Fixed = 1;
  o.HaveExceptionDirs = dword("HaveExceptionDirs", 0);
  o.HoldOnClose = dword("HoldOnClose", 1);
  o.Networks = dword("Networks", 1);
  o.OnOff = dword("OnOff", 1);
  o.Reads = dword("Reads", 0);
  o.Softmice = dword("Softmice", 1);
  o.Trap = dword("Trap", 0);
  text("TrapConfig\\Exts", o.TrapExts, sizeof o.TrapExts, "EXE,COM,DLL,SYS");
  o.Writes = dword("Writes", 1);
  o.FileType = dword("FileType", 1);
  text("Exts", o.Exts, sizeof o.Exts, "");
  // An empty list overrides the FileType just read with 0. The test must stay behind that read,
  // which would otherwise undo it.
  if (o.Exts[0] == '\0') {
    o.FileType = 0;
    StorageTrace(TraceCategory::EGCFGOptions, "Error getting RTS extensions.  Scanning all files.\n");
  }
  text("SkipExts", o.SkipExts, sizeof o.SkipExts, "");
  o.SkipExtsPresent = o.SkipExts[0] != '\0';
  o.ZipFile = dword("ZipFile", 0);
  o.ZipDepth = dword("ZipDepth", 3);
  // No clean may destroy the only copy: a backup unless it is turned off.
  o.BackupToQuarantine = dword("BackupToQuarantine", 1);
  o.FileCacheEntries = dword("FileCacheEntries", 1);
  o.RiskTrailOnOff = dword("RiskTrailOnOff", 1);
  o.RiskTrailResolveIP = dword("RiskTrailResolveIP", 1);
  o.RiskTrailBackgroundOnOff = dword("RiskTrailBackgroundOnOff", 1);
  o.RiskTrailSleepMsecs = dword("RiskTrailSleepMsecs", 1000);
  o.RiskTrailMsecsKeep = dword("RiskTrailMsecsKeep", 180000);
  o.RiskTrailAutoBlock = dword("RiskTrailAutoBlock", 1);
  o.DebugScanNoWait = dword("DebugScanNoWait", 0);
  // The fallback differs from 0, so a missing value can be told from one set to 0.
  o.HaveExceptionFiles = dword("HaveExceptionFiles", kRtsValueUnset);
  o.ExcludedByExtensions = dword("ExcludedByExtensions", 0);
  text("ExcludedExtensions", o.ExcludedExtensions, sizeof o.ExcludedExtensions, "");

  // The count is brought into the range 8 to 32: 4 becomes 8, 10 stays and 50 becomes 32.
  DWORD threads = dword("ScanThreadCount", 10);
  if (threads < kMinThreads) {
    StorageTrace(TraceCategory::EGCFGOptions,
                 "Configured RTS scan thread number %d below minimum %d. Resetting.\n", static_cast<int>(threads),
                 static_cast<int>(kMinThreads));
    threads = kMinThreads;
  } else if (threads > kMaxThreads) {
    StorageTrace(TraceCategory::EGCFGOptions,
                 "Configured RTS scan thread number %d above maximum %d. Resetting.\n", static_cast<int>(threads),
                 static_cast<int>(kMaxThreads));
    threads = kMaxThreads;
  }
  gInfo.realTimeThreadCount = threads;
  // Half the checkers may walk containers at length; the others keep taking
  // what waits behind them.
  SetOnAccessCheckers(threads);
}

// Any nonzero value sets its bit, so an option stored as 2 counts as on here, while the device
// record carries the value's low byte.
DWORD OptionBits() {
  const RealTimeOptions& o = gtConfigOptions;
  DWORD bits = 0;
  auto set = [&](DWORD value, DWORD bit) {
    if (value) bits |= bit;
  };
  set(o.Reads, kOptBitReads);
  set(o.Writes, kOptBitWrites);
  set(o.Execs, kOptBitExecs);
  set(o.Floppys, kOptBitFloppys);
  set(o.Networks, kOptBitNetworks);
  set(o.Fixed, kOptBitFixed);
  set(o.ZipFile, kOptBitZipFile);
  set(o.Softmice, kOptBitSoftmice);
  set(o.OnOff, kOptBitOnOff);
  set(o.ClientNotify, kOptBitClientNotify);
  set(o.Trap, kOptBitTrap);
  set(o.CDRoms, kOptBitCDRoms);
  set(o.CheckSum, kOptBitCheckSum);
  set(o.HaveExceptionDirs, kOptBitHaveExceptionDirs);
  set(o.CheckRemoveable, kOptBitCheckRemoveable);
  set(o.HoldOnClose, kOptBitHoldOnClose);
  set(o.SkipExtsPresent, kOptBitSkipExtsPresent);
  return bits;
}

// Run after ReadRealTimeOptions within the same exclusive hold of the lock, so a reader under the
// shared lock sees one consistent set of values.
void RefreshScanConfig() {
  const RealTimeOptions& o = gtConfigOptions;
  RtsScanConfig& c = gScanConfig;
  c.ZipDepth = o.ZipDepth;
  c.FileType = o.FileType;
  c.Trap = o.Trap;
  c.CheckSum = o.CheckSum;
  c.Reserved = 0;
  CopyText(c.Exts, sizeof c.Exts, o.Exts);
  c.SecondExts[0] = '\0';
  CopyText(c.TrapExts, sizeof c.TrapExts, o.TrapExts);
  c.ZipFile = o.ZipFile;
  c.BackupToQuarantine = o.BackupToQuarantine;
  c.Softmice = o.Softmice;
  c.HaveExceptionFiles = o.HaveExceptionFiles;
  c.ExcludedByExtensions = o.ExcludedByExtensions;
  CopyText(c.ExcludedExtensions, sizeof c.ExcludedExtensions, o.ExcludedExtensions);
}



}  // namespace

void StorageTrace(TraceCategory category, const char* format, ...) {
  if (!gStorageHooks.trace) return;
  // Longer messages are cut to 4095 characters. The text is formatted before the hook looks at the
  // category, so a disabled category still costs the formatting.
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gStorageHooks.trace(category, text);
}

StorageInfo* FileSystemStorageInfo() { return &gInfo; }
bool FileStorageInitialised() { return gState.initialised.load(); }
int FileStorageMainDevice() { return gState.device.load(); }

// A second call without a shutdown between fails with -1. A missing device is not a failure: the
// result is 0, the handle given out is -1, protection shows unavailable and ReattachDevice takes
// over.
DWORD FileStorageInit(DWORD flags, StorageInfo** info, int* deviceHandle, const StorageServices* services) {
  if (gState.initialised) return static_cast<DWORD>(-1);
  gtConfigOptions = RealTimeOptions{};
  gtConfigOptions.HaveExceptionFiles = kRtsValueUnset;
  // Runs before this call stores its services, to bring the scan configuration and the status bits
  // to the fresh defaults.
  ReloadOptions();
  {
    std::lock_guard lock(gState.protection);
    gtConfigOptions.Hooked = 0;
    gtConfigOptions.ProtectionState = kProtectionOff;
    if (gStorageHooks.setTrayProtectionState) gStorageHooks.setTrayProtectionState(kProtectionOff);
  }
  // The device layer reads these two options from the storage.
  SetDeviceOptionSource([] { return static_cast<uint32_t>(gtConfigOptions.OnOff); },
                        [] { return static_cast<uint32_t>(gtConfigOptions.FileCacheEntries); });
  gState.haveServices = services != nullptr;
  // Copied, so the caller's structure need not outlive this call.
  if (services) gState.services = *services;
  gState.partsDone = 0;
  gState.deviceLost = false;
  // Bit 1 asks for both volumes and key, 2 for the volumes and 4 for the key; the device is opened
  // whatever the flags say.
  if (flags & 3) {
    if (!AllocateVolumes()) return kStorageNoMemory;
    gState.partsDone |= kPartVolumes;
  }
  if (info) *info = &gInfo;
  if ((flags & 5) && services && services->createStorageKey) {
    HKEY key = 0;
    // A key that cannot be opened does not stop the initialisation: kPartKey stays unset and the
    // options keep their defaults.
    if (services->createStorageKey(kOptionsKeyRoot, "FileSystem", &key) == 0) {
      gInfo.optionsKey = key;
      gState.partsDone |= kPartKey;
    }
  }
  gState.protectionControl = true;
  {
    // The per-file copy too: the checkers may take events before the key
    // watcher's first reload.
    std::unique_lock lock(RealTimeOptionsLock());
    ReadRealTimeOptions();
    RefreshScanConfig();
  }
  {
    std::lock_guard lock(gState.protection);
    // Without the device now, it is attached when it comes (ReattachDevice).
    gState.deviceLost = OpenMainDevice() != 0 || gState.device == -1;
  }
  gState.partsDone |= kPartDevice;
  // Must precede ApplyProtectionState, which otherwise waits for it.
  gState.deviceReady = true;
  gState.contextHandle = gState.device;
  if (deviceHandle) *deviceHandle = gState.device;
  ApplyProtectionState();
  // Set at the end, so whoever sees it finds the options read and the protection state applied.
  // Until then ReportDeviceLost does nothing.
  gState.initialised = true;
  return 0;
}

// Takes the handle given out at initialisation, not the current one: if that was 7 and a
// reattachment opened 9, shutdown still passes 7. A different handle fails with -1.
DWORD StorageDeinit(int deviceHandle) {
  if (!gState.initialised || deviceHandle != gState.contextHandle) return static_cast<DWORD>(-1);
  if (gState.partsDone & kPartDevice) {
    if (gtConfigOptions.Hooked) {
      StorageTrace(TraceCategory::Print, "Un hooking from file system\n");
      UnhookFileSystem(false);
    }
    // The protection lock is free during both pauses, so calls waiting for it can get through
    // before and after the handle is closed.
    usleep(kor::ScaledMilliseconds(250) * 1000);
    {
      std::lock_guard lock(gState.protection);
      CloseMainDevice();
    }
    usleep(kor::ScaledMilliseconds(250) * 1000);
  }
  FreeVolumes();
  // Must run before haveServices is cleared, as the key is closed through the copied services.
  if (gInfo.optionsKey && gState.haveServices && gState.services.closeKey) gState.services.closeKey(gInfo.optionsKey);
  gInfo.optionsKey = 0;
  gState.partsDone = 0;
  gState.protectionControl = false;
  gState.deviceReady = false;
  gState.haveServices = false;
  gState.initialised = false;
  return 0;
}

// The options lock is released before the device is addressed, so threads reading options do not
// wait for device commands. The result is 0 even when the push or the switch fails.
DWORD ReloadOptions() {
  {
    std::unique_lock lock(RealTimeOptionsLock());
    ReadRealTimeOptions();
    RefreshScanConfig();
  }
  if (!AlreadyPushed()) UpdateSysPrams();
  if (gState.protectionControl) ApplyProtectionState();
  // Comes after ApplyProtectionState, which can change OnOff, so the published bits show the
  // outcome.
  if (gStorageHooks.setStatusBlockOptions) gStorageHooks.setStatusBlockOptions(OptionBits());
  return 0;
}

void ReopenStorageKeys() {
  if (!gState.initialised || !(gState.partsDone & kPartKey) || !gState.haveServices ||
      !gState.services.createStorageKey)
    return;
  HKEY key = 0;
  // The key is replaced only when the new one opened; otherwise the old one stays in use.
  if (gState.services.createStorageKey(kOptionsKeyRoot, "FileSystem", &key) == 0) gInfo.optionsKey = key;
}

DWORD ReloadRTSConfig(DWORD flags) {
  const bool deviceDone = gState.partsDone & kPartDevice;
  // With the device still to be set up, volumes and key are marked as done, so the next two blocks
  // pass them over.
  if ((flags & 1) && !deviceDone) gState.partsDone |= kPartVolumes | kPartKey;
  if ((flags & 2) && !(gState.partsDone & kPartVolumes)) {
    if (!AllocateVolumes()) return kStorageNoMemory;
    gState.partsDone |= kPartVolumes;
  }
  if ((flags & 4) && !(gState.partsDone & kPartKey)) {
    HKEY key = 0;
    if (gState.haveServices && gState.services.createStorageKey &&
        gState.services.createStorageKey(0, "FileSystem\\RealTimeScan", &key) == 0)
      gInfo.optionsKey = key;
    // Marked even if the key did not open, so a later call does not try again.
    gState.partsDone |= kPartKey;
  }
  if ((flags & 1) && !deviceDone) {
    {
      std::lock_guard lock(gState.protection);
      OpenMainDevice();
    }
    // Set before ReloadOptions, which may reach the wait in ApplyProtectionState.
    gState.deviceReady = true;
    ReloadOptions();
    gState.partsDone |= kPartDevice;
  }
  return 0;
}

DWORD FSGetVolumeId(const char* path) {
  if (!path || !gInfo.volumes) return 0;
  const char* colon = strchr(path, ':');
  if (!colon) return 0;
  // The length includes the colon: "ab:/x" has it at index 2, so three characters are compared and
  // a volume named "AB:" matches. Without a match the id is 0.
  const size_t length = static_cast<size_t>(colon - path) + 1;
  for (DWORD i = 0; i < gInfo.volumeCount && i < kStorageVolumeSlots; ++i) {
    const StorageVolume& volume = gInfo.volumes[i];
    if (strlen(volume.name) == length && strncasecmp(volume.name, path, length) == 0) return volume.id;
  }
  return 0;
}

int FSFlushCleanFileCache() {
  std::lock_guard lock(gState.protection);
  if (gState.device != -1)
    return gStorageHooks.deviceFlushCleanFileCache ? gStorageHooks.deviceFlushCleanFileCache(gState.device) : 0;
  // With no device there is no cache to flush: that counts as success while protection is off and
  // as failure while it should be on.
  return gtConfigOptions.OnOff ? 0 : 1;
}

DWORD UpdateSysPrams() {
  // The main handle is closed and opened again when the device is lost and
  // found: its users hold the protection lock.
  std::lock_guard lock(gState.protection);
  if (gState.device == -1) {
    if (gtConfigOptions.OnOff) StorageTrace(TraceCategory::EGCFGOptions, "no open device in UpdateSysPrams()\n");
    return kStorageNoDevice;
  }
  SysPrams prams{};
  // The record starts zeroed, so a failed query leaves size at 0 and is caught by the same test as
  // a device with another record layout.
  DeviceControl(kIoctlGetSysPrams, nullptr, 0, &prams, sizeof prams);
  if (prams.size != kSysPramsSize) {
    StorageTrace(TraceCategory::EGCFGOptions, "SysPrams WRONG SIZE, not updating!\n");
    return kStorageNoMemory;
  }
  OptionBytes(&prams);
  // The options are remembered only after a successful set; a failed one still returns 0 to the
  // caller.
  if (DeviceControl(kIoctlSetSysPrams, &prams, sizeof prams)) {
    std::lock_guard lock(gPushedMutex);
    gPushed = prams;
  }
  return 0;
}

DWORD HookFileSystem() {
  std::lock_guard lock(gState.protection);
  if (gState.device == -1) return kStorageNoDevice;
  if (!DeviceControl(kIoctlEnable)) return kStorageEnableFailed;
  StorageTrace(TraceCategory::EGCFGOptions, "Hook Successful\n");
  // Both are set to 1, so the next ApplyProtectionState finds them equal and does not enable
  // again.
  gtConfigOptions.Hooked = 1;
  gtConfigOptions.OnOff = 1;
  SetProtectionState(kProtectionOn);
  return 0;
}

// Returns 1 on success and 0 on failure, the reverse of HookFileSystem. With clearFlags false the
// device is switched off but the options and the shown state stay, as at shutdown.
int UnhookFileSystem(bool clearFlags) {
  std::lock_guard lock(gState.protection);
  if (gState.device == -1) return 0;
  if (!DeviceControl(kIoctlDisable)) {
    StorageTrace(TraceCategory::EGCFGOptions, "Un-Hook Un-Successful\n");
    return 0;
  }
  StorageTrace(TraceCategory::EGCFGOptions, "Un-Hook Successful\n");
  if (clearFlags) {
    std::lock_guard lock(gState.protection);
    gtConfigOptions.Hooked = 0;
    gtConfigOptions.OnOff = 0;
    SetProtectionState(kProtectionOff);
  }
  return 1;
}

// Brings the device in line with OnOff. It may be called repeatedly: once OnOff equals Hooked and
// the state is not unavailable, it sends nothing.
void ApplyProtectionState() {
  std::lock_guard lock(gState.protection);
  RealTimeOptions& o = gtConfigOptions;
  if (gState.device == -1) {
    SetProtectionState(kProtectionUnavailable);
    return;
  }
  // Bringing back a lost device is left to ReattachDevice, which clears this flag before calling
  // here.
  if (gState.deviceLost) return;
  // The second condition lets a failed switch be tried again even when the two options already
  // agree.
  if (o.OnOff == o.Hooked && o.ProtectionState != kProtectionUnavailable) return;
  if (o.OnOff) {
    StorageTrace(TraceCategory::EGCFGOptions, "Enable EG\n");
    // Waits at most 600 steps of 100 ms, that is 60 seconds, and then tries to enable in either
    // case.
    for (int step = 0; step < 600 && !gState.deviceReady; ++step) usleep(100 * 1000);
    if (HookFileSystem() != 0) SetProtectionState(kProtectionUnavailable);
  } else {
    StorageTrace(TraceCategory::EGCFGOptions, "Disable EG\n");
    if (DeviceControl(kIoctlDisable)) {
      StorageTrace(TraceCategory::EGCFGOptions, "Un-Hook Successful\n");
      o.Hooked = 0;
      o.OnOff = 0;
      SetProtectionState(kProtectionOff);
    } else {
      // Hooked keeps its value and the state becomes unavailable, so the next call sends the
      // command again.
      StorageTrace(TraceCategory::EGCFGOptions, "Un-Hook Un-Successful\n");
      SetProtectionState(kProtectionUnavailable);
    }
  }
}

// Only the first report of a loss acts; further threads reporting the same one return at once.
void ReportDeviceLost(const char* reason) {
  std::lock_guard lock(gState.protection);
  if (gState.deviceLost || !gState.initialised) return;
  gState.deviceLost = true;
  StorageTrace(TraceCategory::EGCFGOptions, "The real-time protection device is lost: %s\n", reason ? reason : "");
  // Tested apart from deviceLost, which a failed reattachment clears and sets again: a loss is
  // logged once until protection has come back.
  if (!gState.lossRecorded) {
    gState.lossRecorded = true;
    if (gStorageHooks.protectionEvent) gStorageHooks.protectionEvent(false, reason ? reason : "");
  }
  // A device that still answers (one that was unloaded) must not hold
  // accesses for readers that are gone: interception goes off, and the
  // handle is opened anew when the device is attached again.
  if (gtConfigOptions.Hooked && gState.device != -1) DeviceControl(kIoctlDisable);
  gtConfigOptions.Hooked = 0;
  // Must follow the disable command above, which needs the open handle.
  CloseMainDevice();
  SetProtectionState(kProtectionUnavailable);
}

void ReportCheckerHeld(const char* path) {
  // Room for a path of full length and 256 bytes of message around it.
  char text[kPathCapacity + 256];
  SafeSnprintf(text, sizeof text, GetMessageString(kMsgCheckerHeld), path ? path : "");
  StorageTrace(TraceCategory::EGCFGOptions, "%s\n", text);
  LogServiceEvent(kProtectionEventType, text);
}

namespace {

// The tray is told only when the combined state flips. With a checker held, a bound denial changes
// nothing, and the tray returns to normal after both reasons are gone. While protection is not on,
// the reason is just stored, and SetProtectionState uses it when protection comes on.
void SetDegradedBy(bool State::*reason, bool on) {
  std::lock_guard lock(gState.protection);
  const bool before = gState.degraded();
  gState.*reason = on;
  const bool degraded = gState.degraded();
  if (degraded == before) return;
  const DWORD state = gtConfigOptions.ProtectionState;
  if (state == kProtectionOn && gStorageHooks.setTrayProtectionState)
    gStorageHooks.setTrayProtectionState(degraded ? kProtectionDegraded : kProtectionOn);
}

// Guards gBounds and is released before the logging and before SetDegradedBy, so it is not held
// together with the protection lock.
std::mutex gBoundMutex;
BoundDenialWatch gBounds;

void LogBoundLines(const std::vector<BoundDenialWatch::Line>& lines) {
  for (const BoundDenialWatch::Line& line : lines) {
    char account[320];
    if (line.uid == kor::dev::kUnknownUid) {
      SafeStrCopy(account, "processes whose account could not be read", sizeof account);
    } else {
      passwd entry{};
      passwd* found = nullptr;
      // Holds the strings that entry points to, so it must live until the name has been formatted.
      char names[1024];
      // An unknown uid gives result 0 with found null, hence both tests; without a name the event
      // carries the number alone.
      if (getpwuid_r(line.uid, &entry, names, sizeof names, &found) == 0 && found)
        SafeSnprintf(account, sizeof account, "uid %u (%s)", line.uid, found->pw_name);
      else
        SafeSnprintf(account, sizeof account, "uid %u", line.uid);
    }
    char text[1024];
    SafeSnprintf(text, sizeof text, GetMessageString(kMsgBoundDenials), static_cast<unsigned long long>(line.count),
                 account);
    StorageTrace(TraceCategory::EGCFGOptions, "%s\n", text);
    LogServiceEvent(kProtectionEventType, text);
  }
}

}  // namespace

void SetProtectionDegraded(bool degraded) { SetDegradedBy(&State::heldChecker, degraded); }

// Takes the device's running total, not an increase. When Note returns false, nothing is logged
// and the tray is left alone.
void NoteDeviceBoundDenials(uint32_t uid, uint32_t total) {
  const auto now = BoundDenialWatch::Clock::now();
  std::vector<BoundDenialWatch::Line> lines;
  {
    std::lock_guard lock(gBoundMutex);
    if (!gBounds.Note(uid, total, now)) return;
    lines = gBounds.Due(now);
  }
  SetDegradedBy(&State::deviceBound, true);
  LogBoundLines(lines);
}

// Has to be called regularly: NoteDeviceBoundDenials can only set the deviceBound reason, and this
// is where it is cleared.
void WatchDeviceBounds() {
  const auto now = BoundDenialWatch::Clock::now();
  std::vector<BoundDenialWatch::Line> lines;
  bool degraded;
  {
    std::lock_guard lock(gBoundMutex);
    lines = gBounds.Due(now);
    degraded = gBounds.Degraded(now);
  }
  LogBoundLines(lines);
  SetDegradedBy(&State::deviceBound, degraded);
}

bool FileStorageDeviceLost() {
  std::lock_guard lock(gState.protection);
  return gState.deviceLost;
}

// Asks for the option record, which changes nothing on the device, and requires the expected size
// as well as a successful call.
bool FileStorageDeviceAnswers() {
  std::lock_guard lock(gState.protection);
  if (gState.device == -1) return false;
  SysPrams prams{};
  return DeviceControl(kIoctlGetSysPrams, nullptr, 0, &prams, sizeof prams) && prams.size == kSysPramsSize;
}

// Returns 0 when the device is attached or was not lost. After another result the device still
// counts as lost, or the storage is not running, and the call can be repeated.
DWORD ReattachDevice() {
  std::lock_guard lock(gState.protection);
  if (!gState.deviceLost) return 0;
  if (!gState.initialised) return kStorageNoDevice;
  const DWORD opened = OpenMainDevice();
  // The open can return 0 without giving a handle, so that case gets an error code of its own.
  if (gState.device == -1) return opened ? opened : kStorageNoDevice;
  StorageTrace(TraceCategory::EGCFGOptions, "The real-time protection device is back: attaching again\n");
  // Cleared before ApplyProtectionState, which does nothing while it is set.
  gState.deviceLost = false;
  // A new device knows nothing of the options: they all go out again.
  ForgetPushed();
  UpdateSysPrams();
  ApplyProtectionState();
  if (gtConfigOptions.OnOff && gtConfigOptions.ProtectionState != kProtectionOn) {
    // Not enabled: the attempt counts as failed and is made again.
    gState.deviceLost = true;
    gtConfigOptions.Hooked = 0;
    CloseMainDevice();
    SetProtectionState(kProtectionUnavailable);
    return kStorageEnableFailed;
  }
  return 0;
}

DWORD NewUser(const char* userName, DWORD token) {
  // The notice is only traced; the storage keeps nothing of it.
  StorageTrace(TraceCategory::Print, "File system was notified of new user %s:%u\n", userName ? userName : "",
               token);
  return 0;
}
