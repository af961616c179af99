// The scanning daemon's device layer: the only way wardend reaches the
// real-time protection device. It opens device descriptors (exempting the
// daemon's own process), writes command records through the device transport
// (base/devtransport.h) and offers a control call with internal control codes
// through which the file-system storage switches protection and pushes its
// options, and through which the real-time threads fetch file-access events
// and answer them.
//
// The layer keeps no state of its own and takes no locks: each command is one
// write, and every argument block and FILE_ACTION belongs to the caller.
#pragma once

#include <cstdint>

#include "base/text/account.h"

inline constexpr int kInvalidDevice = -1;
inline constexpr uint32_t kPathCapacity = 4096;

// One file access as the daemon keeps it (also built for scans). Cleared
// before every fetch; the sid stays zero for device events.
struct FILE_ACTION {
  uint32_t value = 0;   // the 16-bit value of the event, zero-extended
  uint32_t access = 0;  // access flags (kFa* below)
  int32_t result = 0;   // result of the per-file processing; gives the verdict
  char path[kPathCapacity] = {};
  uint32_t token1 = 0;
  uint32_t token2 = 0;
  uint32_t token3 = 0;
  uint32_t tick = 0;             // GetTicks when the fetch started
  Sid sid = {};                  // the account record of the user
  // What the device says of a fetched event (0 when it says nothing): the
  // events still queued behind it, and how long it still waits for the
  // verdict before it answers for itself. `deadlineNs` is that moment on
  // the monotonic clock (0: none), taken when the fetch returned.
  uint32_t queued = 0;
  uint32_t waitLeftMs = 0;
  int64_t deadlineNs = 0;
  // What a device that reports it says of the opened file (its device and
  // inode numbers) and of the opener (real uid); hasIdentity false when it
  // says nothing, as for the directory walk's and the open-node records.
  bool hasIdentity = false;
  uint64_t fileDev = 0;
  uint64_t fileIno = 0;
  uint32_t openerUid = 0;
  // The opened file itself, when the device hands it over (-1 otherwise):
  // the scan reads it rather than the name. Owned by the record's checker,
  // which closes it once the event is answered (CloseEventDescriptor);
  // whatever reads it after that takes a copy of its own. A copy of the
  // record does not own it.
  int descriptor = -1;
  // The device read the file's path back outside its watched trees, though
  // the open may have been made through one (a directory moved out while it
  // waited): the file is scanned for the verdict only, nothing acted on.
  bool outsideTrees = false;
  // With the identity: how many of the opener's account's opens the device
  // has denied unscanned at its bounds since it started (wrapping).
  uint32_t boundDenials = 0;
};

// Closes the record's descriptor, if any.
void CloseEventDescriptor(FILE_ACTION& action);

// Access flags of a FILE_ACTION.
inline constexpr uint32_t kFaRead = 0x1;
inline constexpr uint32_t kFaWrite = 0x2;
inline constexpr uint32_t kFaExec = 0x4;
inline constexpr uint32_t kFaSync = 0x10000;
inline constexpr uint32_t kFaOpen = 0x20000;
inline constexpr uint32_t kFaClose = 0x40000;
inline constexpr uint32_t kFaLink = 0x400000;
inline constexpr uint32_t kFaRename = 0x2000000;

// The real-time option record of control codes 4096 and 4097.
inline constexpr uint32_t kSysPramsSize = 13;  // size marker: u32 + 9 option bytes
struct SysPrams {
  uint32_t size = 0;
  uint8_t Writes = 0;
  uint8_t Reads = 0;
  uint8_t Execs = 0;
  uint8_t Floppys = 0;
  uint8_t Networks = 0;
  uint8_t Fixed = 0;  // the option the daemon fixes at 1
  uint8_t CDRoms = 0;
  uint8_t HoldOnClose = 0;
  uint8_t Cache = 0;
};

// Control codes of DeviceIoControl.
inline constexpr uint32_t kIoGetOptions = 4096;   // GETFL into a SysPrams
inline constexpr uint32_t kIoSetOptions = 4097;   // SETFL, CACHE_SET, CACHE_FLUSH
inline constexpr uint32_t kIoEnable = 4098;       // SETEG 1
inline constexpr uint32_t kIoDisable = 4100;      // SETEG 0
inline constexpr uint32_t kIoUnload = 4103;       // SETEG 2, then CACHE_FLUSH
inline constexpr uint32_t kIoGetAction = 4104;    // GETACT into a FILE_ACTION
inline constexpr uint32_t kIoSetResponse = 4105;  // SETRSP from a FILE_ACTION
inline constexpr uint32_t kIoNothing = 4107;

// Results of DeviceIoControl.
inline constexpr int kIoFailed = 0;
inline constexpr int kIoSucceeded = 1;
inline constexpr int kIoBufferTooSmall = 14;

// The per-file processing's code for an access that must be denied.
inline constexpr uint32_t kDenyAccess = 0x800000feu;

// Where the layer reads the two real-time options it needs (the storage's
// OnOff and FileCacheEntries). Until a source is set both read as 1.
using DeviceOptionFn = uint32_t (*)();
void SetDeviceOptionSource(DeviceOptionFn onOff, DeviceOptionFn fileCacheEntries);

// Opens the device read-write and exempts the calling process. Returns the
// handle and *error 0, or -1 with *error the errno (0 when the open failed
// while protection is configured off).
int DeviceOpen(int* error);
void DeviceClose(int handle);
// 1 on success, 0 otherwise.
int DeviceFlushCleanFileCache(int handle);
// The negative return of the write when it fails, else the device's result.
int SendDeviceRecord(int handle, uint32_t command, void* argument);

int DeviceIoControl(int handle, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                    uint32_t* bytesReturned);

// The verdict a result of the per-file processing gives: 0 for 0, 3 for the
// deny code, 2 for everything else.
uint32_t VerdictForResult(int32_t result);
// The access flags of a GETACT access word; *known false for an unknown kind.
uint32_t AccessFlagsFromWord(uint32_t word, bool* known);

// The second tag word of the debug category "EG".
inline constexpr uint32_t kDebugEgTag = 0x40000;

// One trace line of the debug category "EG".
void EgTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
