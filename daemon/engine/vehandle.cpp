/*
 * Holds the adapter's process-wide state behind accessor functions. The state word and the current
 * record pointer are atomics, stored with release and loaded with acquire, so a thread that sees a
 * new handle also sees what was written to its record before. The freed handles, the definitions
 * date, and the texts with the parameters have a mutex each, and no function here holds two of
 * them at once. The date and the parameters are handed out by value.
 */
#include "daemon/engine/vehandle.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/text/strings.h"

namespace {

std::atomic<uint32_t> g_state{kVeStateUninitialized};
std::atomic<VeHandleRecord*> g_current{nullptr};

// Values of recently freed handles (only for their texts).
std::mutex g_freedLock;
VEHANDLE g_freed[16];
unsigned g_freedNext;

// Written on the load path, read by scans: a plain store of 20 bytes under a
// small lock keeps every read whole.
std::mutex g_dateLock;
DroVirusDBInfoEx g_date{DRO_VIRUSDBINFOEX_SIZE, 0, 0, 0, 0, 0, 0};

std::mutex g_textLock;
char g_message[513];
char g_loaderModule[4097];
tagVEPATTMAN_PARAMS g_pattMan{kVePattManParamsSize, 3, 20, 0};

}  // namespace

uint32_t VeState() { return g_state.load(std::memory_order_acquire); }
void VeSetState(uint32_t state) { g_state.store(state, std::memory_order_release); }

VeHandleRecord* VeCurrentHandle() { return g_current.load(std::memory_order_acquire); }
void VeSetCurrentHandle(VeHandleRecord* handle) {
  // The allocator may return an address that was freed earlier. Taking it out of the freed list
  // before publishing keeps a live handle from being reported as freed.
  if (handle) {
    std::lock_guard<std::mutex> lock(g_freedLock);
    for (VEHANDLE& f : g_freed)
      if (f == reinterpret_cast<VEHANDLE>(handle)) f = 0;
  }
  g_current.store(handle, std::memory_order_release);
}

// The result holds no reference: it is good only until i2__VEDeInit deletes the record.
VeHandleRecord* VeLookupHandle(VEHANDLE handle) {
  VeHandleRecord* cur = VeCurrentHandle();
  return handle && cur && reinterpret_cast<VEHANDLE>(cur) == handle ? cur : nullptr;
}

void VeRememberFreed(VEHANDLE handle) {
  std::lock_guard<std::mutex> lock(g_freedLock);
  // The array is a ring: after slot 15 the index wraps from 16 to 0, so a 17th freed value
  // overwrites the oldest.
  g_freed[g_freedNext] = handle;
  g_freedNext = (g_freedNext + 1) % (sizeof g_freed / sizeof g_freed[0]);
}

// Zero marks an unused slot, so a zero handle must not match.
bool VeWasFreed(VEHANDLE handle) {
  std::lock_guard<std::mutex> lock(g_freedLock);
  for (VEHANDLE f : g_freed)
    if (handle && f == handle) return true;
  return false;
}

namespace {
std::atomic<uint32_t> g_tempDirGeneration{0};
}  // namespace

uint32_t VeTempDirGeneration() { return g_tempDirGeneration.load(); }
// A reader keeps the number it saw and compares for inequality. The increment is atomic, so two
// changes at the same time are both counted.
void VeTempDirChanged() { ++g_tempDirGeneration; }

DroVirusDBInfoEx VeDefsDate() {
  std::lock_guard<std::mutex> lock(g_dateLock);
  return g_date;
}

void VeSetDefsDate(const DroVirusDBInfoEx& date) {
  std::lock_guard<std::mutex> lock(g_dateLock);
  g_date = date;
}

void VeClearDefsDate() { VeSetDefsDate(DroVirusDBInfoEx{DRO_VIRUSDBINFOEX_SIZE, 0, 0, 0, 0, 0, 0}); }

VEDEFSDATE VeDefsDateCopy() {
  // One snapshot taken under the lock supplies all the fields, so they belong to the same record.
  DroVirusDBInfoEx d = VeDefsDate();
  return VEDEFSDATE{d.version, d.day, d.month, d.year, 0, d.sequence};
}

void VeSetMessageText(const char* text) {
  std::lock_guard<std::mutex> lock(g_textLock);
  SafeStrCopy(g_message, text ? text : "", sizeof g_message);
}

const char* VeMessageText() { return g_message; }

tagVEPATTMAN_PARAMS VePattManParams() {
  std::lock_guard<std::mutex> lock(g_textLock);
  return g_pattMan;
}

void VeSetPattManParams(const tagVEPATTMAN_PARAMS& params) {
  std::lock_guard<std::mutex> lock(g_textLock);
  g_pattMan = params;
}

void VeSetLoaderModule(const char* path) {
  std::lock_guard<std::mutex> lock(g_textLock);
  SafeStrCopy(g_loaderModule, path ? path : "", sizeof g_loaderModule);
}

const char* VeLoaderModule() { return g_loaderModule; }
