// Scan blocks and the scan list: one block per on-demand scan with its
// identity, options, status and counters, all live blocks in one
// process-wide list guarded by a recursive mutex, the stop requests and the
// purge of scans that ended more than a minute ago.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/registry/registry.h"
#include "base/threads/synch.h"
#include "base/platform/wintypes.h"
#include "daemon/filescan/greyware.h"
#include "daemon/scan/exclusions.h"

// Status codes (also the registry values "Status" and "GlobalScanStatus").
inline constexpr int32_t kScanStarting = 1;
inline constexpr int32_t kScanStarted = 2;
inline constexpr int32_t kScanStopRequested = 3;
inline constexpr int32_t kScanCompleted = 4;
inline constexpr int32_t kScanPreparing = 5;
inline constexpr int32_t kScanMemory = 7;
inline constexpr int32_t kScanFiles = 8;
inline constexpr int32_t kScanNone = 9;
inline constexpr int32_t kScanAborted = 10;
inline constexpr int32_t kScanDelayed = 12;

inline constexpr DWORD kScanNotFound = 0x20000003u;
inline constexpr DWORD kScanIdInUse = 0x20000006u;
inline constexpr DWORD kScanNotRunning = 0x20000027u;

inline constexpr size_t kScanTextSize = 4096;
inline constexpr size_t kVirusNameSize = 32;
inline constexpr size_t kFileStateSize = 1024;

// Every code but 4, 9, 10, 12 and 16 counts as running.
bool ScanStatusRunning(int32_t status);

// A scan's greyware settings, owned by its block.
using ScanGreyware = OwnedThreatCatSettings;

struct ScanBlock {
  ScanBlock* next = nullptr;
  char includeExtensions[kScanTextSize] = {};
  DWORD handle = 0;
  HKEY optionsKey = 0;  // owned: closed when the block ends
  // Written by the status updates and the stop paths, read without a lock by
  // the polling loops.
  std::atomic<int32_t> status{0};
  // Held by a status update from its decision to its last write, so that the
  // status a block ends with is the one the options key and "GlobalScanStatus"
  // keep, and a stop request cannot land on a scan that has just ended.
  std::mutex statusLock;
  DWORD optionBits = 0;
  void* syslogBatch = nullptr;
  DWORD logger = 0;
  char lastVirusName[kVirusNameSize] = {};  // under `lock`: SetLastDetection
  char lastInfection[kScanTextSize] = {};   // under `lock`
  std::unique_ptr<unsigned char[]> fileState;  // kFileStateSize bytes while the scan body runs
  DWORD fileStateSupport = 0;
  DWORD scanId = 0;
  DWORD groupId = 0;
  std::unique_ptr<ExclusionList> exclusions;
  DWORD zipDepth = 0;
  DWORD backupToQuarantine = 1;  // "BackupToQuarantine": back up what is cleaned
  char containerExtensions[kScanTextSize] = {};
  char excludedExtensions[kScanTextSize] = {};
  DWORD scanSoftlink = 0;
  // Symbolic links the walk met and did not follow ("ScanSoftlink" 0):
  // skipped by the administrator's choice, which is no omission; said in
  // one line at the scan's end (scan thread only).
  DWORD linksNotFollowed = 0;
  DWORD delayCount = 0;
  DWORD foundCount = 0;
  int32_t throttleTargetLoad = 0;
  DWORD throttle = 0;
  DWORD directoryNumber = 0;
  std::atomic<int32_t> refCount{0};
  std::atomic<int32_t> filesScanned{0};
  std::atomic<int32_t> infected{0};
  std::atomic<int32_t> threats{0};
  std::atomic<int32_t> omitted{0};
  char currentFile[kScanTextSize] = {};  // under `lock`
  std::atomic<time_t> lastTouch{0};
  // "ProgressInterval" of the options key (seconds, 0: never): how often the
  // walk writes "FilesCount" and "CurrentFile" there for a watching client;
  // the time of the last write (scan thread only).
  DWORD progressInterval = 0;
  int64_t lastProgressMs = 0;
  // Settings that every file of the scan consults, read once at the start
  // of the scan body (ReadScanOptions): a change made during a scan applies
  // from the next one. "FileType" and "ExcludedByExtensions" of the options
  // key, the product key's "NoFileMod", and the greyware settings handed to
  // the engine (the scan thread alone uses them while the body runs).
  DWORD fileType = 0;
  DWORD excludedByExtensions = 0;
  DWORD noFileMod = 0;
  ScanGreyware greyware;
  CRITICAL_SECTION lock;
};

// Allocates and initialises a block; null when memory is short.
ScanBlock* NewScanBlock();
void InitScanBlock(ScanBlock* block);
void FreeScanBlock(ScanBlock* block);
int32_t AddScanRef(ScanBlock* block);
int32_t DropScanRef(ScanBlock* block);
void SetCurrentFile(ScanBlock* block, const char* text);
// Copies the current file into `out` (at most size - 1 bytes, terminated).
void GetCurrentFile(ScanBlock* block, char* out, size_t size);
// The found-virus callback's record of the last detection, and its reader.
void SetLastDetection(ScanBlock* block, const char* virusName, const char* infection);
void GetLastDetection(ScanBlock* block, char* virusName, size_t virusSize, char* infection, size_t infectionSize);

int32_t AddFilesScanned(ScanBlock* block, int32_t n);
int32_t AddThreats(ScanBlock* block, int32_t n);
int32_t SetInfected(ScanBlock* block, int32_t value);  // returns the previous value
int32_t AddOmitted(ScanBlock* block, int32_t n);

// Draws the next scan handle (1, 2, ...).
DWORD NextScanHandle();

// What the list needs from the rest of the daemon. The defaults use the
// registry (the product key's "GlobalScanStatus", the options key's "Status"
// and "FilesCount") and close the options key; tests and the scan starter
// put their own in place.
struct ScanListHooks {
  DWORD (*readGlobalStatus)();
  // Writes "GlobalScanStatus" and hands the status to the tray server.
  void (*writeGlobalStatus)(DWORD status);
  // Writes "Status" and "FilesCount" of the options key, each only when it
  // differs.
  void (*writeOptionsStatus)(ScanBlock* block, DWORD status, DWORD filesCount);
  // Deletes the key named by "DelWhenDoneName" and closes the options key.
  void (*finishOptionsKey)(ScanBlock* block);
  void (*forgetHandle)(DWORD handle);  // ring of recent manual scans
  void (*releaseRing)();
};
void SetScanListHooks(const ScanListHooks& hooks);
// The end of a scan's options key through the installed hooks.
void FinishScanOptionsKey(ScanBlock* block);
// Whether "DelWhenDoneName" may name this key for deletion: only a key under
// the product key's "LocalScans\" or "Custom Tasks\".
bool DeletableWhenDone(const char* name);
ScanListHooks DefaultScanListHooks();

void AddScanToList(ScanBlock* block);
DWORD FindScanByHandle(DWORD handle, ScanBlock** out);
DWORD FindScanByScanID(DWORD scanId, ScanBlock** out);
DWORD CheckScanIDInUse(DWORD scanId);
DWORD UpdateScanStatus(ScanBlock* block, int32_t status);
DWORD StopScan(DWORD handle, bool noWait);
DWORD RequestStopScan(DWORD handle);
DWORD StopScanByScanID(DWORD scanId);
DWORD StopAllScans();
DWORD StopAllScansAndWait();
// The same, giving up on the scans still running after `maxWaitMilliseconds`
// (INFINITE: no limit) so that a scan that never ends cannot hold up the
// shutdown.
DWORD StopAllScansAndWait(DWORD maxWaitMilliseconds);
DWORD PurgeScanList();
DWORD FreeAllScans();
DWORD DestroyScan(ScanBlock* block);

// Set by StopAllScansAndWait and never cleared; every loop of a scan tests it.
bool StopAllRequested();
