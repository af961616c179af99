// i2__VEInit, i2__VEDeInit, the information and critical-disk entries, the
// pattern-manager parameters and the entries that answer at once.
#include "daemon/engine/veinit.h"

#include <cstring>
#include <new>

#include "base/text/strings.h"
#include "daemon/engine/enginecall.h"
#include "daemon/engine/enginetrace.h"
#include "daemon/engine/pathbuf.h"
#include "daemon/engine/vehandle.h"
#include "daemon/engine/vehooks.h"
#include "daemon/engine/velock.h"
#include "daemon/engine/vetext.h"

namespace {

constexpr char kLoaderModuleName[] = "umbrlodrlin.so";

// The memset comes first so that the fields not set below read as zero.
void SetStartInfo(VEINFO* info) {
  std::memset(info, 0, sizeof *info);
  info->wSize = kVeInfoSize;
  SafeStrCopy(info->szVendor, "DRO", sizeof info->szVendor);
  info->wCriticalDataSize = 4;
  SafeStrCopy(info->szPatternTemplate, "VD*.?DB", sizeof info->szPatternTemplate);
  info->wConst6 = 6;
  info->wConst0 = 0;
  info->dwConst0FFFFFFF = 0x0FFFFFFF;
  info->dwConst3 = 3;
}

// Runs the start sequence: ask the daemon for its message, make the loading mutex, require the
// Uninitialized state, then stay in Initializing while the handle record is built. The result
// decides the final state: Initialized on VEOK, otherwise back to Uninitialized so that a later
// start can try again.
VERESULT Init(VEHANDLE* handle, VENotifyCallback cbNotify, VEVirusFoundCallback cbVirusFound) {
  if (cbNotify) {
    VENOTIFYINFO info{};
    info.wSize = kVeNotifyInfoSize;
    info.dwMagic = kVeNotifyInfoMagic;
    cbNotify(VENOTIFY_GET_INFO, &info);
    // The callback filled this buffer, so the last byte is forced to zero before the text is read
    // as a string.
    info.szMessage[sizeof info.szMessage - 1] = '\0';
    if (info.szMessage[0]) {
      VeSetMessageText(info.szMessage);
      VeTrace(kTraceEngineCall, "VEInit() - DontUnload, getInfo.szMessage: %s", info.szMessage);
    }
  }
  if (!VeCreateLoadMutex()) return VEEXCEPTION;
  uint32_t state = VeState();
  if (state != kVeStateUninitialized) {
    VeTrace(kTraceError, "status should be GUninitializing but is %s!", VeStateText(state));
    return VEEXCEPTION;
  }
  VeSetState(kVeStateInitializing);
  VERESULT result = VEOK;
  if (!handle) {
    VeTrace(kTraceError, "pHandle: NULL!");
    result = VEBADPARAMS;
  } else {
    PathHolder module;
    if (!PathSet(&module, "") || !PathJoin(&module, kLoaderModuleName)) {
      VeTrace(kTraceError, "Cannot set/save module name!");
      result = VEMEMERROR;
    } else {
      VeSetLoaderModule(module.text());
      // The empty braces zero the record, so engine, defTable and tempDir start as null. nothrow
      // turns a failed allocation into VEMEMERROR instead of an exception.
      auto* h = new (std::nothrow) VeHandleRecord{};
      if (!h) {
        VeTrace(kTraceError, "Error allocating handle structure!");
        result = VEMEMERROR;
      } else {
        if (cbNotify) {
          h->cbNotify = cbNotify;
          // The size is set before the call, and the callback gets the address of the record's own
          // hook, so what it stores there stays with the handle.
          h->hook.wSize = kVeDebugHookSize;
          cbNotify(VENOTIFY_DEBUG_HOOK, &h->hook);
        }
        SetStartInfo(&h->info);
        h->validity = kVeHandleActive;
        h->cbVirusFound = cbVirusFound;
        // Published only once the record is filled in, so a lookup from another thread cannot find
        // a half-built one.
        VeSetCurrentHandle(h);
        *handle = reinterpret_cast<VEHANDLE>(h);
      }
    }
  }
  VeTrace(kTraceEngineCall, "VEInit returned %s, handle: %s", VeResultText(result),
          HandleToText(handle ? *handle : 0));
  // Comes last because VeCommonGuard admits calls only in the Initialized state.
  VeSetState(result == VEOK ? kVeStateInitialized : kVeStateUninitialized);
  return result;
}

}  // namespace

VERESULT VeCommonGuard(VEHANDLE handle, uint32_t mode, VeHandleRecord** record) {
  VERESULT r = VerifyHandle(handle, mode);
  if (r != VEOK) return r;
  uint32_t state = VeState();
  if (state != kVeStateInitialized) {
    VeTrace(kTraceError, "status should be GInitialized but is %s!", VeStateText(state));
    return VEEXCEPTION;
  }
  // Fetches the record itself, and answers VEBADHANDLE if the handle has stopped being the current
  // one since it was verified.
  VeHandleRecord* h = VeLookupHandle(handle);
  if (!h) return VEBADHANDLE;
  if (record) *record = h;
  return VEOK;
}

VERESULT i2__VEInit(VEHANDLE* handle, VENotifyCallback cbNotify, VEVirusFoundCallback cbVirusFound) {
  try {
    return Init(handle, cbNotify, cbVirusFound);
  } catch (...) {
    // Only a start in progress is undone. If the notify callback throws on a second VEInit while
    // the adapter is Initialized, that state must stay as it is.
    if (VeState() == kVeStateInitializing) VeSetState(kVeStateUninitialized);
    return VEEXCEPTION;
  }
}

VERESULT i2__VEDeInit(VEHANDLE handle) {
  ResetDecomposerHost();
  VERESULT r = VerifyHandle(handle, kVerifyNoDefinitions);
  if (r != VEOK) {
    // Only a live handle that still holds definitions keeps the adapter
    // initialised; a stale value must not revive a stopped adapter.
    if (VeLookupHandle(handle)) VeSetState(kVeStateInitialized);
    return r;
  }
  if (VeState() != kVeStateInitialized) return VEEXCEPTION;
  VeSetState(kVeStateUninitializing);
  // Has to be looked up while it is still the current handle; after the next line the lookup would
  // give null.
  VeHandleRecord* h = VeLookupHandle(handle);
  // Withdrawn before the memory is touched, so new lookups no longer reach a record that is being
  // wiped and deleted.
  VeSetCurrentHandle(nullptr);
  VeRememberFreed(handle);
  // Must come before the memset, which wipes the record's pointer to this buffer.
  PathFree(&h->tempDir);
  std::memset(static_cast<void*>(h), 0, sizeof *h);
  h->validity = kVeHandleFreed;
  delete h;
  VeCloseLoadMutex();
  VeSetState(kVeStateUninitialized);
  ReleaseEngineBinding();
  VeTrace(kTraceEngineCall, "VEDeInit returned VEOK");
  return VEOK;
}

// The caller receives a pointer into the handle record, not a copy, so it is valid only until
// i2__VEDeInit deletes the record.
VERESULT i2__VEGetInfo(VEHANDLE handle, VEINFO** info) {
  VeHandleRecord* h = nullptr;
  VERESULT r = VeCommonGuard(handle, kVerifyPlain, &h);
  if (r != VEOK) return r;
  if (!info) return VEBADPARAMS;
  *info = &h->info;
  return VEOK;
}

VERESULT i2__VEGetCriticalDiskData(VEHANDLE handle, int drive, VECRITICALDATA* data) {
  VERESULT r = VeCommonGuard(handle, kVerifyPlain, nullptr);
  // A guard error takes precedence over the null check, so a bad handle is reported as such even
  // when data is null too.
  if (r == VEOK && !data) r = VEBADPARAMS;
  // No disk is read: only the drive number is stored, and the other fields stay as the caller left
  // them.
  if (r == VEOK) data->dwDrive = static_cast<uint32_t>(drive);
  VeTrace(kTraceEngineCall, "VEGetCriticalDiskData returned %s", VeResultText(r));
  return r;
}

VERESULT i2__VESetCriticalDiskData(VEHANDLE handle, VECRITICALDATA* /*data*/) {
  return VeCommonGuard(handle, kVerifyPlain, nullptr);
}

// Needs no handle and checks no state, so it also works before VEInit.
VERESULT i2__VESetPattManParameters(const tagVEPATTMAN_PARAMS* params) {
  if (!params) return VEBADPARAMS;
  tagVEPATTMAN_PARAMS own = VePattManParams();
  // The smaller of the two sizes limits the copy, so neither structure is overrun. The first 4
  // bytes are skipped to keep the adapter's own dwSize. For example, a caller's dwSize of 12, when
  // it is the smaller one, copies 8 bytes from offset 4 and leaves the later fields unchanged; 4
  // or less changes nothing.
  uint32_t size = params->dwSize < own.dwSize ? params->dwSize : own.dwSize;
  if (size > 4) {
    size_t bytes = size - 4;
    std::memcpy(reinterpret_cast<char*>(&own) + 4, reinterpret_cast<const char*>(params) + 4, bytes);
  }
  VeSetPattManParams(own);
  return VEOK;
}

// These four look at neither the handle nor the state, so they answer VEOK even before VEInit.
VERESULT i2__VEGetVirusBehaviorHeader(VEHANDLE, VEFILEBINFO*) { return VEOK; }
VERESULT i2__VEScanVirusBehaviorHeader(VEHANDLE, VEFILEBINFO*) { return VEOK; }
VERESULT i2__VEScanCriticalDiskData(VEHANDLE, VEDISKINFO*) { return VEOK; }
VERESULT i2__VEScanMemory(VEHANDLE, VEMEMINFO*) { return VEOK; }
