// The adapter's process-wide state: the state word, the one live handle
// record, the last definitions date record, the message text and the
// pattern-manager parameters.
#pragma once

#include <cstdint>

#include "daemon/engine/pathbuf.h"
#include "daemon/engine/veapi.h"
#include "standins/engine/include/umbr/umbr_api.h"

// State word values.
inline constexpr uint32_t kVeStateInitialized = 0;
inline constexpr uint32_t kVeStateUninitializing = 1;
inline constexpr uint32_t kVeStateInitializing = 2;
inline constexpr uint32_t kVeStateUninitialized = 3;

// Validity words of a handle record.
inline constexpr uint32_t kVeHandleActive = 0x76546341;  // "AcTv"
inline constexpr uint32_t kVeHandleFreed = 0x65457246;   // "FrEe"

// The record behind a VEHANDLE; allocated zero-filled by i2__VEInit, one per
// engine start, freed by i2__VEDeInit.
struct VeHandleRecord {
  uint32_t validity;
  VENotifyCallback cbNotify;
  VEVirusFoundCallback cbVirusFound;
  DroEngine* engine;           // set while definitions are loaded
  DroVirusDefTable* defTable;  // built by the first enumeration
  uint32_t defTableCount;
  VEINFO info;
  VEDEBUGHOOK hook;
  PathBuffer* tempDir;         // "I2_MERV.TMP" of the loaded set
};

uint32_t VeState();
void VeSetState(uint32_t state);

// The live handle, or null.
VeHandleRecord* VeCurrentHandle();
void VeSetCurrentHandle(VeHandleRecord* handle);

// The record behind a handle value when it is the live handle; null for any
// other value. A freed or foreign value is never read through.
VeHandleRecord* VeLookupHandle(VEHANDLE handle);
// Records a freed handle value, so that its text says "Freed".
void VeRememberFreed(VEHANDLE handle);
bool VeWasFreed(VEHANDLE handle);

// Changes whenever the engine's temporary directory is made or emptied (a
// set loaded or freed): what was held open of it before is stale then.
uint32_t VeTempDirGeneration();
void VeTempDirChanged();

// The last definitions date record of the engine (year 0 while unknown).
DroVirusDBInfoEx VeDefsDate();
void VeSetDefsDate(const DroVirusDBInfoEx& date);
void VeClearDefsDate();
// The record in the form copied into requests and reports.
VEDEFSDATE VeDefsDateCopy();

// The message text received from the daemon at start (512 characters).
void VeSetMessageText(const char* text);
const char* VeMessageText();

// The adapter's copy of the pattern-manager parameters.
tagVEPATTMAN_PARAMS VePattManParams();
void VeSetPattManParams(const tagVEPATTMAN_PARAMS& params);

// The loader module name recorded at start.
void VeSetLoaderModule(const char* path);
const char* VeLoaderModule();
