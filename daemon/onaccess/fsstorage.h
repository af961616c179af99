// The file-system storage "FileSystem": the real-time options of its
// RealTimeScan key (gtConfigOptions), the main handle of the real-time
// protection device, the protection state reported to the tray, and the
// operation table through which the storage manager reaches the on-access
// loop and the directory walk.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <shared_mutex>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/onaccess/device.h"
#include "daemon/onaccess/dirwalk.h"

// ---- Result codes of the storage.
inline constexpr DWORD kStorageNoMemory = 0x20000002u;
inline constexpr DWORD kStorageNoDevice = 0xcc003000u;
inline constexpr DWORD kStorageEnableFailed = 0xcc00c000u;
inline constexpr DWORD kStorageNoOperation11 = 0x2000000cu;
inline constexpr DWORD kStorageNoOperation12 = 0x2000002bu;

// ---- Protection states reported to the tray.
inline constexpr DWORD kProtectionOff = 0;
inline constexpr DWORD kProtectionOn = 1;
inline constexpr DWORD kProtectionUnavailable = 2;
// The tray's state only: on, but a checker is held past its scan's bound.
inline constexpr DWORD kProtectionDegraded = 4;

// ---- Device control codes of the device layer.
inline constexpr DWORD kIoctlGetSysPrams = 4096;
inline constexpr DWORD kIoctlSetSysPrams = 4097;
inline constexpr DWORD kIoctlEnable = 4098;
inline constexpr DWORD kIoctlDisable = 4100;

// ---- Real-time options.
// The options and the scan configuration below are rewritten by option
// reloads while checker threads and detection callbacks read them: reloads
// hold this lock exclusively, readers hold it shared while they copy what
// they need.
std::shared_mutex& RealTimeOptionsLock();

struct RealTimeOptions {
  DWORD Cache;
  DWORD CDRoms;
  DWORD CheckForBadOpCode;
  DWORD CheckRemoveable;
  DWORD CheckSum;
  DWORD ClientNotify;
  char ClientReportFormat[512];
  char DriveList[2048];
  DWORD Execs;
  DWORD Floppys;
  DWORD Fixed;  // always 1
  DWORD HaveExceptionDirs;
  DWORD HoldOnClose;
  DWORD Networks;
  DWORD OnOff;
  DWORD Reads;
  DWORD Softmice;
  DWORD Trap;
  char TrapExts[4096];
  DWORD Writes;
  DWORD FileType;
  char Exts[4096];
  char SkipExts[4096];
  DWORD SkipExtsPresent;
  DWORD ZipFile;
  DWORD ZipDepth;
  DWORD BackupToQuarantine;  // back up what is cleaned (1 unless set)
  DWORD FileCacheEntries;
  DWORD Hooked;
  DWORD ProtectionState;
  DWORD RiskTrailOnOff;
  DWORD RiskTrailResolveIP;
  DWORD RiskTrailBackgroundOnOff;
  DWORD RiskTrailSleepMsecs;
  DWORD RiskTrailMsecsKeep;
  DWORD RiskTrailAutoBlock;
  DWORD DebugScanNoWait;
  // The exclusion values every access consults, read with the rest at each
  // reload (start-up, then every change of the key, through its watcher)
  // rather than at each access. HaveExceptionFiles is kRtsValueUnset when
  // the key holds none: its readers differ on the default.
  DWORD HaveExceptionFiles;
  DWORD ExcludedByExtensions;
  char ExcludedExtensions[4096];
};
extern RealTimeOptions gtConfigOptions;
inline constexpr DWORD kRtsValueUnset = 0xFFFFFFFF;

// The copy of the options that the per-file processing reads.
struct RtsScanConfig {
  DWORD ZipDepth;
  DWORD FileType;
  DWORD Trap;
  DWORD CheckSum;
  DWORD Reserved;  // always 0
  char Exts[4096];
  char SecondExts[4096];  // always empty
  char TrapExts[4096];
  DWORD ZipFile;
  DWORD Softmice;
  DWORD BackupToQuarantine;
  DWORD HaveExceptionFiles;  // kRtsValueUnset when the key holds none
  DWORD ExcludedByExtensions;
  char ExcludedExtensions[4096];
};

// Real-time option bits written into the daemon's status block.
inline constexpr DWORD kOptBitReads = 0x1, kOptBitWrites = 0x2, kOptBitExecs = 0x4, kOptBitFloppys = 0x8,
                       kOptBitNetworks = 0x10, kOptBitFixed = 0x20, kOptBitZipFile = 0x40, kOptBitSoftmice = 0x80,
                       kOptBitOnOff = 0x100, kOptBitClientNotify = 0x200, kOptBitTrap = 0x400,
                       kOptBitCDRoms = 0x800, kOptBitCheckSum = 0x1000, kOptBitHaveExceptionDirs = 0x2000,
                       kOptBitCheckRemoveable = 0x4000, kOptBitHoldOnClose = 0x8000,
                       kOptBitSkipExtsPresent = 0x10000;

// ---- Storage services: the table the storage manager hands to a storage.
struct EventBlock;
struct StorageServices {
  int (*expandMessageTemplate)(const char* format, const EventBlock* event, char* out, DWORD size) = nullptr;
  LONG (*setRegDword)(HKEY key, const char* path, DWORD value) = nullptr;
  DWORD (*getRegDword)(HKEY key, const char* path, DWORD defaultValue) = nullptr;
  LONG (*setRegString)(HKEY key, const char* path, const char* text) = nullptr;
  char* (*getRegString)(HKEY key, const char* path, char* buffer, DWORD size, const char* defaultString) = nullptr;
  // root 0xC0000000 + n selects the n-th key path pattern with `name` in its
  // "%s"; any other root is a key handle and `name` its subkey.
  LONG (*openStorageKey)(DWORD root, const char* name, HKEY* key) = nullptr;
  LONG (*createStorageKey)(DWORD root, const char* name, HKEY* key) = nullptr;
  LONG (*closeKey)(HKEY key) = nullptr;
  LONG (*setRegBinary)(HKEY key, const char* path, const void* data, DWORD length) = nullptr;
  void* (*getRegValue)(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock,
                       DWORD* flag) = nullptr;
  void (*dprintf)(const char* format, ...) = nullptr;
  DWORD (*logEvent)(EventBlock* event) = nullptr;
  const uint64_t* debugFlags = nullptr;
  LONG (*enumKey)(HKEY key, DWORD index, char* name, DWORD size) = nullptr;
  LONG (*enumValue)(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* type, BYTE* data,
                    DWORD* dataLength) = nullptr;
  // A second handle on the same key.
  LONG (*openKey)(HKEY key, HKEY* result) = nullptr;
};

// ---- The operation table.
// The callback that a real-time thread hands each event's scan node to.
using RealTimeCallback = DWORD (*)(void* scanNode, void* storageItem);

struct StorageOps {
  DWORD (*FindFirstNode)(FindNodeSearch* parent, DWORD volumeId, const char* name, NodeInfo* node,
                         void* scanNode, FindNodeSearch** search);
  DWORD (*FindNextNode)(FindNodeSearch* search, NodeInfo* node, void* scanNode);
  DWORD (*OpenNode)(DWORD volumeId, const char* path, void* scanNode);
  DWORD (*FindCloseNode)(FindNodeSearch* search);
  DWORD (*StorageDeinit)(int deviceHandle);
  DWORD (*ProcessRealTimeEvents)(RealTimeCallback callback, void* scanNode, void* storageItem);
  DWORD (*ReleaseRTSThreads)();
  DWORD (*RefreshVolumes)();
  DWORD (*ReloadOptions)();
  DWORD (*ReloadRTSConfig)(DWORD flags);
  DWORD (*NoOperation11)();
  DWORD (*NoOperation12)();
  DWORD (*NewUser)(const char* userName, DWORD token);
};

// ---- The storage descriptor.
struct StorageVolume {
  DWORD id;
  char name[256];
};
inline constexpr DWORD kStorageVolumeSlots = 32;

// Version marker of the descriptor that the storage manager checks.
inline constexpr DWORD kStorageInfoSize = 88;
inline constexpr DWORD kStorageWantsRealTime = 0x40000000u;
inline constexpr DWORD kStorageKeepsFolderLists = 0x20000000u;

struct StorageInfo {
  DWORD size;
  DWORD version;
  DWORD volumeCount;
  StorageVolume* volumes;
  const StorageOps* operations;
  // Opened anew (ReopenStorageKeys) when the configuration service's
  // session ended: read it afresh for each use.
  std::atomic<HKEY> optionsKey;
  char name[32];
  char infoFileName[16];
  DWORD flags;
  RtsScanConfig* scanConfig;
  // Written when the options are read again, read by the checkers' manager.
  std::atomic<DWORD> realTimeThreadCount{0};
};

// ---- What the storage needs of the rest of the daemon. They start out
// wired to the daemon (debug output, message table, tray); a member that is
// null is skipped (a trace goes nowhere, there is no device, no tray).
enum class TraceCategory { Print, EG, EGCFGOptions, FindNode };
struct StorageHooks {
  // One finished trace line of a category.
  void (*trace)(TraceCategory category, const char* text) = nullptr;
  // The daemon's message text for a number.
  const char* (*messageString)(int number) = nullptr;
  // The tray status server's protection state.
  void (*setTrayProtectionState)(DWORD state) = nullptr;
  // Records at the default logging level that real-time protection was lost
  // while the service runs (with the reason), or that it is back.
  void (*protectionEvent)(bool available, const char* reason) = nullptr;
  // The real-time option word of the daemon's status block.
  void (*setStatusBlockOptions)(DWORD bits) = nullptr;
  // Device layer.
  int (*deviceOpen)(int* error) = nullptr;
  void (*deviceClose)(int handle) = nullptr;
  int (*deviceIoControl)(int handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* returned) = nullptr;
  int (*deviceFlushCleanFileCache)(int handle) = nullptr;
  // On-access loop.
  DWORD (*processRealTimeEvents)(RealTimeCallback callback, void* scanNode, void* storageItem) = nullptr;
  DWORD (*releaseRTSThreads)() = nullptr;
  // The daemon core's open-node operation.
  DWORD (*openNode)(DWORD volumeId, const char* path, void* scanNode) = nullptr;
};
extern StorageHooks gStorageHooks;

void StorageTrace(TraceCategory category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Interfaces.
DWORD FileStorageInit(DWORD flags, StorageInfo** info, int* deviceHandle, const StorageServices* services);
DWORD StorageDeinit(int deviceHandle);
DWORD ReloadOptions();
DWORD ReloadRTSConfig(DWORD flags);
DWORD FSGetVolumeId(const char* path);
int FSFlushCleanFileCache();
DWORD UpdateSysPrams();
DWORD HookFileSystem();
int UnhookFileSystem(bool clearFlags);
void ApplyProtectionState();
DWORD NewUser(const char* userName, DWORD token);

// The device went away (its handles fail) or was unloaded while the daemon
// runs: interception is switched off where the device still answers, the
// main handle is closed and protection is unavailable until ReattachDevice
// succeeds. The loss is recorded once (protectionEvent) with the reason;
// the next successful enable records the return.
void ReportDeviceLost(const char* reason);
// A checker held past its scan's bound by the event of `path`: said once in
// the day's log and syslog.
void ReportCheckerHeld(const char* path);
// While a checker is held, the tray shows protection degraded (state
// kProtectionDegraded) where it would show it on.
void SetProtectionDegraded(bool degraded);
// The device's running count of the opens of account `uid` it denied
// unscanned at its bounds of waiting opens, as an event of that account
// told it: a growth shows protection degraded at once and is said in the
// day's log and syslog (at most one line per account a minute, with the
// count and the account).
void NoteDeviceBoundDenials(uint32_t uid, uint32_t total);
// The guard's round: the lines of such denials that are due, and
// protection degraded again only while the last one is under a minute old.
void WatchDeviceBounds();
bool FileStorageDeviceLost();
// True when the main handle still reaches the device (its options can be
// read through it).
bool FileStorageDeviceAnswers();
// After a loss: opens the main handle again, pushes every option and
// enables the device as the start did. 0 (also when nothing was lost), or
// why the device cannot be had yet (the caller tries again later).
DWORD ReattachDevice();

// The configuration service's session ended: the options key is opened
// anew (the old handle went with the session and is not closed).
void ReopenStorageKeys();

// The storage's descriptor and operation table (also before initialisation).
StorageInfo* FileSystemStorageInfo();
// Whether the storage is initialised, and its main device handle (-1 while
// closed): what the on-access loop asks for every event and at stop.
bool FileStorageInitialised();
int FileStorageMainDevice();
