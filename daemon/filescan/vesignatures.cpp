// Signature enumeration, virus names and the detectable-virus count, served
// from the engine's virus-definition table that the handle keeps from the
// first enumeration until the definitions are freed.
#include <cstring>

#include "base/text/strings.h"
#include "daemon/engine/enginecall.h"
#include "daemon/engine/enginetrace.h"
#include "daemon/engine/vehandle.h"
#include "daemon/engine/veinit.h"
#include "daemon/engine/vetext.h"
#include "daemon/filescan/virusinfo.h"

namespace {

// An entry counts with its name and the name's terminator.
constexpr size_t kEntrySize = sizeof(VESIGENTRY);

// Fills the caller's buffer with as many entries as fit, starting at dwNextIndex. The caller
// repeats the call with the same structure until dwLeft is 0; dwNextIndex carries the position
// from one call to the next.
VERESULT EnumSignatures(VEHANDLE handle, VESIGNATUREINFO* info) {
  VeHandleRecord* h = nullptr;
  VERESULT r = VeCommonGuard(handle, kVerifyDefinitionsLoaded, &h);
  if (r != VEOK) return r;
  if (!info || info->wSize != kVeSignatureInfoSize) {
    VeTrace(kTraceError, "Size of VESIGNATUREINFO: %d - %d", info ? info->wSize : 0, kVeSignatureInfoSize);
    return VEBADPARAMS;
  }
  // Read once, so that one call stays with either the traced or the direct engine functions.
  bool traced = VeTraceEnabled();
  if (!h->defTable) {
    h->defTable = traced ? DRO_LoadVirusDefTable(h->engine) : dro::LoadVirusDefTable(h->engine);
    if (!h->defTable) {
      VeTrace(kTraceError, "DRO_LoadVirusDefTable returned 0!");
      return VEMEMERROR;
    }
    uint32_t count = 0;
    uint32_t st = traced ? DRO_GetVirusDefTableCount(h->defTable, &count)
                         : dro::GetVirusDefTableCount(h->defTable, &count);
    // A table without a count is of no use: it is released and the handle's pointer cleared, so
    // the next call loads it afresh instead of taking it for a good one.
    if (st != DRO_OK) {
      if (traced)
        DRO_ReleaseVirusDefTable(h->defTable);
      else
        dro::ReleaseVirusDefTable(h->defTable);
      h->defTable = nullptr;
      h->defTableCount = 0;
      VeTrace(kTraceError, "DRO_GetVirusDefTableCount returned %s", EngineStatusText(st));
      return MapEngineStatus(st);
    }
    h->defTableCount = count;
  }
  uint32_t total = h->defTableCount;
  info->dwReturned = 0;
  info->dwTotal = total;
  // A start at or past the end is not an error. The index is pulled back to the total and nothing
  // is returned.
  if (info->dwNextIndex >= total) {
    info->dwNextIndex = total;
    info->dwLeft = 0;
    return VEOK;
  }
  // With no buffer, or one too small for an entry with an empty name, the call still succeeds and
  // reports the total and what is left, so it can be used to ask for the count.
  if (!info->pBuffer || info->dwBufferSize < kEntrySize + 1) {
    info->dwLeft = total - info->dwNextIndex;
    return VEOK;
  }
  // The fixed-size entries are laid from the front and the names from the back, so neither needs
  // to know how many will fit. freeSpace is the gap between them.
  auto* base = static_cast<char*>(info->pBuffer);
  char* entries = base;           // grows up
  char* names = base + info->dwBufferSize;  // grows down
  size_t freeSpace = info->dwBufferSize;
  uint32_t index = info->dwNextIndex;
  while (index < total) {
    VESIGENTRY entry{};
    char name[DRO_VIRUS_NAME_BUFFER];
    uint32_t st = SetVirusInfo(h->defTable, index, &entry, name);
    // Entries written before the failure stay valid and counted in dwReturned; dwNextIndex names
    // the entry that failed.
    if (st != DRO_OK) {
      VeTrace(kTraceError, "SetVirusInfo returned %s", EngineStatusText(st));
      info->dwNextIndex = index;
      info->dwLeft = total - index;
      return MapEngineStatus(st);
    }
    size_t nameLen = strnlen(name, sizeof name - 1);
    // A five-letter name takes kEntrySize + 6 bytes: the entry, the letters and the terminator.
    size_t need = nameLen + kEntrySize + 1;
    // The index has not moved yet, so the next call begins with the entry that did not fit.
    if (freeSpace < need) break;
    names -= nameLen + 1;
    std::memcpy(names, name, nameLen);
    names[nameLen] = '\0';
    // SetVirusInfo pointed the entry at the local name array, which dies with this round. The
    // pointer now leads into the caller's buffer and is good only as long as that buffer.
    entry.pszName = names;
    std::memcpy(entries, &entry, kEntrySize);
    entries += kEntrySize;
    freeSpace -= need;
    ++info->dwReturned;
    ++index;
    // Even an empty name needs kEntrySize + 1 bytes, so asking the engine for another entry would
    // be wasted.
    if (freeSpace <= kEntrySize) break;
  }
  info->dwNextIndex = index;
  info->dwLeft = total - index;
  return VEOK;
}

}  // namespace

// Traces the call and its outcome around EnumSignatures. A null info comes back as an error, so
// the closing trace prints zeros for it.
VERESULT i2__VEEnumSignatures(VEHANDLE handle, VESIGNATUREINFO* info) {
  VeTrace(kTraceEngineCall, "VEEnumSignatures(handle: %s, pSigInfo: %s)", HandleToText(handle), HandleToText(info));
  VERESULT r = EnumSignatures(handle, info);
  VeTrace(kTraceEngineCall, "VEEnumSignatures returned %s - next: %ld, left: %ld", VeResultText(r),
          info ? static_cast<long>(info->dwNextIndex) : 0L, info ? static_cast<long>(info->dwLeft) : 0L);
  return r;
}

// Looks up one entry by its index in the table that an earlier enumeration left on the handle.
// Each check runs only while r is still VEOK, so the first failure decides the result and the
// closing trace is reached on every path.
VERESULT i2__VEGetVirusInfo(VEHANDLE handle, const uint32_t* virusId, const void* /*unused*/, char* name) {
  VERESULT r = VEOK;
  if (!virusId || !name) {
    VeTrace(kTraceError, "Invalid parameter, pdwVirusID: %ld, szVirusName: %s!",
            virusId ? static_cast<long>(*virusId) : -1L, name ? "" : "<NULL>");
    r = VEBADPARAMS;
  }
  VeHandleRecord* h = nullptr;
  if (r == VEOK) r = VeCommonGuard(handle, kVerifyPlain, &h);
  if (r == VEOK && !h->defTable) {
    VeTrace(kTraceError, "VEEnumSignatures must be called first!");
    r = VEEXCEPTION;
  }
  // Valid ids run from 0 to defTableCount - 1.
  if (r == VEOK && *virusId >= h->defTableCount) {
    VeTrace(kTraceError, "Invalid VirusID (%ld) or count (%ld)!", static_cast<long>(*virusId),
            static_cast<long>(h->defTableCount));
    r = VEBADPARAMS;
  }
  if (r == VEOK) {
    // The engine is told that name holds this many bytes, so the caller has to provide them.
    uint32_t size = DRO_VIRUS_NAME_BUFFER;
    uint32_t st = VeTraceEnabled()
                      ? DRO_GetVirusDefTableInfo(h->defTable, *virusId, DRO_INFO_VIRUS_INFORMATION, name, &size)
                      : dro::GetVirusDefTableInfo(h->defTable, *virusId, DRO_INFO_VIRUS_INFORMATION, name, &size);
    if (st != DRO_OK) {
      VeTrace(kTraceInfoFailure, "DRO_GetVirusDefTableInfo() returned %s", EngineStatusText(st));
      // An engine failure is not passed on: the caller gets VEOK with this placeholder as the
      // text.
      std::strcpy(name, "???");
    }
  }
  VeTrace(kTraceEngineCall, "VEGetVirusInfo(handle: %s, ...) returned %s", HandleToText(handle), VeResultText(r));
  return r;
}

// Asks the engine itself for the count, so no enumeration has to come first. The caller's count is
// written only on success.
VERESULT i2__VEGetSignatureVirusCount(VEHANDLE handle, uint32_t* count) {
  VeTrace(kTraceEngineCall, "VEGetSignatureVirusCount(handle: %s, pdwVirusCount: %s)", HandleToText(handle),
          HandleToText(count));
  VeHandleRecord* h = nullptr;
  VERESULT r = VeCommonGuard(handle, kVerifyDefinitionsLoaded, &h);
  if (r == VEOK && !count) r = VEBADPARAMS;
  if (r == VEOK) {
    uint32_t n = 0;
    uint32_t st = VeTraceEnabled() ? DRO_GetVirusDefDetectCount(h->engine, &n)
                                   : dro::GetVirusDefDetectCount(h->engine, &n);
    VeTrace(kTraceEngineCall, "DRO_LoadVirusDefTable returned %s", EngineStatusText(st));
    if (st != DRO_OK)
      r = VEEXCEPTION;
    else
      *count = n;
  }
  VeTrace(kTraceEngineCall, "VEGetSignatureVirusCount returned %s - Count: %ld", VeResultText(r),
          count ? static_cast<long>(*count) : 0L);
  return r;
}

VERESULT i2__VELoadSignature(VEHANDLE handle, VESIGINFO* /*info*/, uint32_t* /*id*/) {
  // The handle is checked first, so a bad one gets its own error rather than VENOTSUPPORTED. No
  // record is needed, hence the null.
  VERESULT r = VeCommonGuard(handle, kVerifyPlain, nullptr);
  if (r == VEOK) r = VENOTSUPPORTED;
  VeTrace(kTraceEngineCall, "VELoadSignature(handle: %s, ...) returned %s!", HandleToText(handle), VeResultText(r));
  return r;
}

VERESULT i2__VEUnloadSignature(VEHANDLE handle, uint32_t /*id*/) {
  // As in i2__VELoadSignature, a handle error takes precedence over VENOTSUPPORTED.
  VERESULT r = VeCommonGuard(handle, kVerifyPlain, nullptr);
  if (r == VEOK) r = VENOTSUPPORTED;
  VeTrace(kTraceEngineCall, "VEUnloadSignature(handle: %s, ...) returned %s", HandleToText(handle), VeResultText(r));
  return r;
}

VERESULT i2__VEEnableSignature(VEHANDLE handle, uint32_t /*id*/, uint8_t /*enable*/) {
  // The enable argument has no effect; only the outcome of the handle check can change the answer.
  VERESULT r = VeCommonGuard(handle, kVerifyPlain, nullptr);
  if (r == VEOK) r = VENOTSUPPORTED;
  VeTrace(kTraceEngineCall, "VEEnableSignature(handle: %s, ...) returned %s", HandleToText(handle), VeResultText(r));
  return r;
}
