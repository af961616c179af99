/*
 * Turns the daemon's option, mode, event and verdict requests into commands for the on-access
 * device, and the device's answers back into the daemon's records. DeviceOpen comes first and also
 * exempts this process; DeviceIoControl then picks a helper by its code, and the helpers reach the
 * device through SendDeviceRecord. An event fetched by GetAction carries three tokens that
 * SetResponse sends back with the verdict, so the same record has to serve both calls. The only
 * state kept here is the pair of option sources, which SetDeviceOptionSource replaces.
 */
#include "daemon/onaccess/device.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/platform/clock.h"
#include "base/device/devtransport.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/onaccess/fsstorage.h"

namespace dev = kor::dev;

namespace {

// The default source for both options, so that the pointers below are never null and can be called
// unchecked.
uint32_t One() { return 1; }

// Each pointer can be replaced while another thread calls through it, but the two are not replaced
// as one step.
std::atomic<DeviceOptionFn> onOffSource{&One};
std::atomic<DeviceOptionFn> cacheEntriesSource{&One};

uint32_t OnOff() { return onOffSource.load()(); }

// The cache setting the Cache option stands for.
uint32_t CacheSetting(uint8_t cache) {
  switch (cache) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      // The number comes from the installed source; until one is installed this case gives 1, the
      // same as option 1.
      return cacheEntriesSource.load()();
    default:
      // An unknown option is traced and then handled like option 1, so the device still gets a
      // setting.
      EgTrace("EG: CFC state unexpected value %d\n", cache);
      return 1;
  }
}

// The inverse of OptionsFromFlagWord: an option added to one must be added to the other, or it is
// lost between setting and reading back. Cache has no bit here; SetOptions sends it as a command
// of its own.
uint32_t FlagWord(const SysPrams& p) {
  uint32_t word = 0;
  if (p.Writes) word |= dev::kFlagWrites;
  if (p.Reads) word |= dev::kFlagReads;
  if (p.Execs) word |= dev::kFlagExecs;
  if (p.HoldOnClose) word |= dev::kFlagHoldOnClose;
  if (p.Floppys) word |= dev::kFlagFloppys;
  if (p.Networks) word |= dev::kFlagNetworks;
  if (p.CDRoms) word |= dev::kFlagCDRoms;
  if (p.Fixed) word |= dev::kFlagFixed;
  return word;
}

void OptionsFromFlagWord(uint32_t word, SysPrams* p) {
  p->Writes = (word & dev::kFlagWrites) != 0;
  p->Reads = (word & dev::kFlagReads) != 0;
  p->Execs = (word & dev::kFlagExecs) != 0;
  p->HoldOnClose = (word & dev::kFlagHoldOnClose) != 0;
  p->Floppys = (word & dev::kFlagFloppys) != 0;
  p->Networks = (word & dev::kFlagNetworks) != 0;
  p->CDRoms = (word & dev::kFlagCDRoms) != 0;
  p->Fixed = (word & dev::kFlagFixed) != 0;
}

// Callers may pass null when they do not want the count.
void SetReturned(uint32_t* bytesReturned, uint32_t n) {
  if (bytesReturned) *bytesReturned = n;
}

// One SETEG command: 1 when the device took the mode.
int SetMode(int handle, uint32_t mode, const char* name) {
  uint32_t word = mode;
  int rc = SendDeviceRecord(handle, dev::kSetEg, &word);
  // Any nonzero result is a refusal here, whereas the flag, cache, event and verdict commands fail
  // only on a negative one.
  if (rc != 0) {
    EgTrace("EG: SETEG(%s) ioctl returned %d (%s)\n", name, rc, strerror(errno));
    return kIoFailed;
  }
  EgTrace("EG: SETEG(%s) successful\n", name);
  return kIoSucceeded;
}

int GetOptions(int handle, void* out, uint32_t outSize, uint32_t* bytesReturned) {
  // A larger buffer is accepted here, while SetOptions demands the exact size.
  if (!out || outSize < sizeof(SysPrams)) return kIoFailed;
  auto* prams = static_cast<SysPrams*>(out);
  *prams = SysPrams{};
  uint32_t word = 0;
  int rc = SendDeviceRecord(handle, dev::kGetFl, &word);
  if (rc < 0) {
    EgTrace("EG: GETFL ioctl returned %d (%s)\n", rc, strerror(errno));
    return kIoFailed;
  }
  // The word carries no cache setting, so Cache keeps the default it got when the record was
  // cleared.
  OptionsFromFlagWord(word, prams);
  prams->size = kSysPramsSize;
  SetReturned(bytesReturned, sizeof(SysPrams));
  return kIoSucceeded;
}

int SetOptions(int handle, const void* in, uint32_t inSize) {
  if (!in || inSize != sizeof(SysPrams)) return kIoFailed;
  const auto* prams = static_cast<const SysPrams*>(in);
  uint32_t word = FlagWord(*prams);
  int rc = SendDeviceRecord(handle, dev::kSetFl, &word);
  bool flagsSet = rc >= 0;
  if (!flagsSet) EgTrace("EG: SETFL ioctl returned %d (%s)\n", rc, strerror(errno));
  // The cache setting goes out even when the flag word did not.
  uint32_t cache = CacheSetting(prams->Cache);
  rc = SendDeviceRecord(handle, dev::kCacheSet, &cache);
  bool cacheSet = rc >= 0;
  if (!cacheSet) EgTrace("EG: CACHE_SET ioctl returned %d (%s)\n", rc, strerror(errno));
  if (flagsSet && cacheSet) EgTrace("EG: SETFL and CACHE_SET successful\n");
  // Runs whether or not the two settings were taken, and its own failure does not change the
  // result below.
  DeviceFlushCleanFileCache(handle);
  return flagsSet && cacheSet ? kIoSucceeded : kIoFailed;
}

// Fetches one event into `out`, which must already be an initialised FILE_ACTION: its old
// descriptor is read and closed before the record is cleared, so stray bytes there could close an
// unrelated descriptor.
int GetAction(int handle, void* out, uint32_t outSize, uint32_t* bytesReturned) {
  if (!out || outSize < sizeof(FILE_ACTION)) return kIoBufferTooSmall;
  auto* action = static_cast<FILE_ACTION*>(out);
  // A descriptor left from the last event goes before the record is cleared.
  CloseEventDescriptor(*action);
  *action = FILE_ACTION{};
  action->tick = GetTicks();

  dev::GetActRequest request;
  request.capacity = kPathCapacity;
  // The request points straight at the record's own path buffer, so the path needs no copy
  // afterwards, only its terminator.
  request.path = action->path;
  request.wantDescriptor = true;
  int rc = SendDeviceRecord(handle, dev::kGetAct, &request);
  if (rc < 0) {
    // The caller learns why from errno: the trace keeps it.
    const int error = errno;
    if (error == ESHUTDOWN)
      EgTrace("EG: GETACT ioctl returned ESHUTDOWN\n");
    else
      EgTrace("EG: GETACT ioctl returned %d (%s)\n", rc, strerror(error));
    // Tracing may change errno, so the saved value is put back for the caller.
    errno = error;
    return kIoFailed;
  }
  // A negative length would place the terminator before the buffer: the
  // event cannot be trusted, so the fetch counts as failed.
  // Owned by the record from here on, even when the event is refused.
  action->descriptor = request.descriptor;
  if (request.pathLength < 0) {
    CloseEventDescriptor(*action);
    action->path[0] = '\0';
    errno = EINVAL;
    EgTrace("EG: GETACT returned invalid path length %d\n", request.pathLength);
    return kIoFailed;
  }
  action->token1 = request.token1;
  action->token2 = request.token2;
  action->token3 = request.token3;
  uint32_t length = static_cast<uint32_t>(request.pathLength);
  // A length of kPathCapacity or more puts the terminator in the last cell, so the path is cut
  // short and never written past its end.
  action->path[length < kPathCapacity ? length : kPathCapacity - 1] = '\0';
  action->value = request.value;
  action->queued = request.queued;
  action->waitLeftMs = request.waitLeftMs;
  action->hasIdentity = request.hasIdentity;
  action->fileDev = request.fileDev;
  action->fileIno = request.fileIno;
  action->openerUid = request.openerUid;
  action->outsideTrees = request.outsideTrees;
  action->boundDenials = request.boundDenials;
  // The count belongs to the opener's account, so it is passed on only when the event carries an
  // identity.
  if (request.hasIdentity) NoteDeviceBoundDenials(request.openerUid, request.boundDenials);
  // A wait of 0 leaves deadlineNs at its default. Otherwise the remaining time becomes a point on
  // the monotonic clock: 1500 ms left at 10.2 s gives 11,700,000,000 ns. The widening casts are
  // needed because 5000 ms in nanoseconds already exceeds 32 bits.
  if (request.waitLeftMs) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    action->deadlineNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec +
                         static_cast<int64_t>(request.waitLeftMs) * 1000000;
  }
  bool known = true;
  action->access = AccessFlagsFromWord(request.access, &known);
  // An unknown access kind is only traced: the event still goes to the caller with its tokens, so
  // it can be answered.
  if (!known) EgTrace("EG: GETACT received unexpected access value %d\n", static_cast<int>(request.access));
  SetReturned(bytesReturned, sizeof(FILE_ACTION));
  EgTrace("EG: GETACT successful\n");
  return kIoSucceeded;
}

// Uses only the tokens and the result of the record. The event's descriptor stays open until
// CloseEventDescriptor or the next GetAction on that record.
int SetResponse(int handle, const void* in, uint32_t inSize) {
  if (!in || inSize < sizeof(FILE_ACTION)) return kIoFailed;
  const auto* action = static_cast<const FILE_ACTION*>(in);
  dev::SetRspRequest answer;
  answer.token1 = action->token1;
  answer.token2 = action->token2;
  answer.token3 = action->token3;
  answer.verdict = VerdictForResult(action->result);
  int rc = SendDeviceRecord(handle, dev::kSetRsp, &answer);
  if (rc < 0) {
    const int error = errno;
    EgTrace("EG: SETRSP ioctl returned %d (%s)\n", rc, strerror(error));
    errno = error;
    return kIoFailed;
  }
  EgTrace("EG: SETRSP successful\n");
  return kIoSucceeded;
}

}  // namespace

void EgTrace(const char* format, ...) {
  // Tested before any formatting, so a trace that is switched off costs little more than one
  // relaxed load.
  if (!(debug[1].load(std::memory_order_relaxed) & kDebugEgTag)) return;
  char line[kDebugLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The finished line goes through "%s", as a path or error text in it may contain percent signs.
  // Lines longer than the buffer are cut by vsnprintf.
  Real_dprintfTagged(0, kDebugEgTag, "%s", line);
}

void CloseEventDescriptor(FILE_ACTION& action) {
  if (action.descriptor < 0) return;
  close(action.descriptor);
  // The reset makes a second call harmless; otherwise it could close a number that has since been
  // given to another file.
  action.descriptor = -1;
}

// A null function brings back the default One for that option.
void SetDeviceOptionSource(DeviceOptionFn onOff, DeviceOptionFn fileCacheEntries) {
  onOffSource = onOff ? onOff : &One;
  cacheEntriesSource = fileCacheEntries ? fileCacheEntries : &One;
}

// Folds two kinds of failure into one number: a negative transport result, with the reason in
// errno, or else whatever the device put in its result field. That field may be nonzero without
// errno having been set.
int SendDeviceRecord(int handle, uint32_t command, void* argument) {
  int32_t result = 0;
  ssize_t n = dev::DeviceTransportWrite(handle, command, argument, &result);
  if (n < 0) return static_cast<int>(n);
  return result;
}

// Callers need both results: a failed open gives kInvalidDevice, with *error at 0 when the on/off
// option is off, and one path below returns a real descriptor together with a nonzero *error.
int DeviceOpen(int* error) {
  int fd = dev::DeviceTransportOpen();
  if (fd < 0) {
    int openError = errno;
    if (OnOff()) {
      EgTrace("EG: open of <%s> failed: %s (%d)\n", dev::kDevicePath, strerror(openError), openError);
      *error = openError;
    } else {
      *error = 0;
    }
    return kInvalidDevice;
  }
  uint32_t zero = 0;
  // The exemption is part of opening: unless the device grants it, the descriptor is closed again
  // and the open counts as failed.
  int rc = SendDeviceRecord(fd, dev::kExemptProc, &zero);
  if (rc != 0) {
    // A refusal in the result field carries no errno of its own.
    int exemptError = rc < 0 ? errno : EIO;
    int pid = static_cast<int>(getpid());
    EgTrace("EG: failed to disable EG for process %d: %s (%d)\n", pid, strerror(exemptError), exemptError);
    *error = exemptError;
    if (dev::DeviceTransportClose(fd) != 0) {
      int closeError = errno;
      EgTrace("EG: couldn't recover from failure to disable EG for process %d: %s (%d) - orig: %s (%d)\n", pid,
              strerror(closeError), closeError, strerror(exemptError), exemptError);
      // The close failed too, so the descriptor is handed back with *error still holding the
      // reason the exemption failed.
      return fd;
    }
    return kInvalidDevice;
  }
  EgTrace("EG: opened <%s> on fd=%d\n", dev::kDevicePath, fd);
  *error = 0;
  return fd;
}

void DeviceClose(int handle) {
  if (handle == kInvalidDevice) {
    EgTrace("EG: closed <%s> on fd=%d\n", dev::kDevicePath, handle);
    return;
  }
  if (dev::DeviceTransportClose(handle) != 0) {
    int e = errno;
    EgTrace("EG: close of <%d> failed: %d (%s)\n", handle, e, strerror(e));
    return;
  }
  EgTrace("EG: closed <%s> on fd=%d\n", dev::kDevicePath, handle);
}

// Returns 1 when the device took the command and 0 otherwise; an invalid handle is turned away
// before anything is sent.
int DeviceFlushCleanFileCache(int handle) {
  if (handle == kInvalidDevice) {
    EgTrace("EG: DeviceFlushCleanFileCache given invalid handle value %d\n", handle);
    return 0;
  }
  int rc = SendDeviceRecord(handle, dev::kCacheFlush, nullptr);
  if (rc < 0) {
    EgTrace("EG: DeviceFlushCleanFileCache failed: %d (%s)\n", rc, strerror(errno));
    return 0;
  }
  EgTrace("EG: DeviceFlushCleanFileCache succeeded\n");
  return 1;
}

uint32_t VerdictForResult(int32_t result) {
  if (result == 0) return dev::kVerdictAllow;
  // The result is signed, so it is compared as unsigned with the deny code. Any other nonzero
  // result becomes kVerdictOther, neither allow nor deny.
  if (static_cast<uint32_t>(result) == kDenyAccess) return dev::kVerdictDeny;
  return dev::kVerdictOther;
}

uint32_t AccessFlagsFromWord(uint32_t word, bool* known) {
  uint32_t flags = 0;
  *known = true;
  // The low byte selects the kind of access; the write and link bits are tested separately and add
  // to it. A read with the write bit gives kFaOpen, kFaRead, kFaWrite and kFaSync. An unknown kind
  // still yields those extra flags and kFaSync.
  switch (word & 0xff) {
    case dev::kAccessRead:
      flags = kFaOpen | kFaRead;
      break;
    case dev::kAccessClose:
      flags = kFaClose | kFaRead;
      break;
    case dev::kAccessExec:
      flags = kFaOpen | kFaExec;
      break;
    case dev::kAccessRename:
      flags = kFaRename;
      break;
    default:
      *known = false;
      break;
  }
  if (word & dev::kAccessWriteBit) flags |= kFaWrite;
  if (word & dev::kAccessLinkBit) flags |= kFaLink;
  return flags | kFaSync;
}

int DeviceIoControl(int handle, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                    uint32_t* bytesReturned) {
  // These two handles are only traced, not refused: the command goes on and its helper reports the
  // outcome.
  if (handle == -1) EgTrace("EG: DeviceIoControl given invalid handle value\n");
  if (handle == -2) EgTrace("EG: DeviceIoControl given -2 handle value\n");
  switch (code) {
    case kIoGetOptions:
      return GetOptions(handle, out, outSize, bytesReturned);
    case kIoSetOptions:
      return SetOptions(handle, in, inSize);
    case kIoEnable:
      return SetMode(handle, dev::kEgEnable, "ENABLE");
    case kIoDisable:
      return SetMode(handle, dev::kEgDisable, "DISABLE");
    case kIoUnload: {
      int ok = SetMode(handle, dev::kEgUnload, "UNLOAD");
      // The flush follows even when the unload was refused, and the caller gets the result of the
      // unload alone.
      DeviceFlushCleanFileCache(handle);
      return ok;
    }
    case kIoGetAction:
      return GetAction(handle, out, outSize, bytesReturned);
    case kIoSetResponse:
      return SetResponse(handle, in, inSize);
    // Succeeds without reaching the device, so it does so for any handle.
    case kIoNothing:
      SetReturned(bytesReturned, 0);
      return kIoSucceeded;
    default:
      return kIoFailed;
  }
}
