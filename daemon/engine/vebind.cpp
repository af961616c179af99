/*
 * Defines the process-wide table of function pointers through which VE calls are made, and fills
 * it with the i2__ entry points. The pointers start out null, so binding has to come before the
 * first call through the table, VEInit included. The assignments are plain stores with neither
 * lock nor atomics, so they must be finished before another thread reads the table.
 */
#include "daemon/engine/vebind.h"

VERESULT (*VEInit)(VEHANDLE*, VENotifyCallback, VEVirusFoundCallback) = nullptr;
VERESULT (*VEDeInit)(VEHANDLE) = nullptr;
VERESULT (*VEScanFile)(VEHANDLE, VEFILEINFO*, THREAT_CAT_SETTINGS*) = nullptr;
VERESULT (*VEGetVirusBehaviorHeader)(VEHANDLE, VEFILEBINFO*) = nullptr;
VERESULT (*VEScanVirusBehaviorHeader)(VEHANDLE, VEFILEBINFO*) = nullptr;
VERESULT (*VECleanFile)(VEHANDLE, VECLEANINFO*) = nullptr;
VERESULT (*VEGetInfo)(VEHANDLE, VEINFO**) = nullptr;
VERESULT (*VEGetCriticalDiskData)(VEHANDLE, int, VECRITICALDATA*) = nullptr;
VERESULT (*VESetCriticalDiskData)(VEHANDLE, VECRITICALDATA*) = nullptr;
VERESULT (*VEScanCriticalDiskData)(VEHANDLE, VEDISKINFO*) = nullptr;
VERESULT (*VECleanCriticalDiskData)(VEHANDLE, VEDISKINFO*) = nullptr;
VERESULT (*VEScanMemory)(VEHANDLE, VEMEMINFO*) = nullptr;
VERESULT (*VELoadPatternFile)(VEHANDLE, VEPATTINFO*, VELOADPATTERNSTATUS*) = nullptr;
VERESULT (*VEFreePatternFiles)(VEHANDLE, uint8_t) = nullptr;
VERESULT (*VELoadSignature)(VEHANDLE, VESIGINFO*, uint32_t*) = nullptr;
VERESULT (*VEUnloadSignature)(VEHANDLE, uint32_t) = nullptr;
VERESULT (*VEEnableSignature)(VEHANDLE, uint32_t, uint8_t) = nullptr;
VERESULT (*VEEnumSignatures)(VEHANDLE, VESIGNATUREINFO*) = nullptr;
VERESULT (*VEGetVirusInfo)(VEHANDLE, const uint32_t*, const void*, char*) = nullptr;
VERESULT (*VESetPattManParameters)(const tagVEPATTMAN_PARAMS*) = nullptr;
VERESULT (*VEGetSignatureVirusCount)(VEHANDLE, uint32_t*) = nullptr;

// The functions are named directly, not looked up in a library at run time, so binding has no
// failure path. The compiler checks each assignment: an i2__ function whose signature differs from
// its pointer stops the build here. Running it again stores the same values.
int BindVirusEngine() {
  VEInit = i2__VEInit;
  VEDeInit = i2__VEDeInit;
  VEScanFile = i2__VEScanFile;
  VEGetVirusBehaviorHeader = i2__VEGetVirusBehaviorHeader;
  VEScanVirusBehaviorHeader = i2__VEScanVirusBehaviorHeader;
  VECleanFile = i2__VECleanFile;
  VEGetInfo = i2__VEGetInfo;
  VEGetCriticalDiskData = i2__VEGetCriticalDiskData;
  VESetCriticalDiskData = i2__VESetCriticalDiskData;
  VEScanCriticalDiskData = i2__VEScanCriticalDiskData;
  VECleanCriticalDiskData = i2__VECleanCriticalDiskData;
  VEScanMemory = i2__VEScanMemory;
  VELoadPatternFile = i2__VELoadPatternFile;
  VEFreePatternFiles = i2__VEFreePatternFiles;
  VELoadSignature = i2__VELoadSignature;
  VEUnloadSignature = i2__VEUnloadSignature;
  VEEnableSignature = i2__VEEnableSignature;
  VEEnumSignatures = i2__VEEnumSignatures;
  VEGetVirusInfo = i2__VEGetVirusInfo;
  VESetPattManParameters = i2__VESetPattManParameters;
  VEGetSignatureVirusCount = i2__VEGetSignatureVirusCount;
  return 0;
}

// The pointers keep their values, so a call through the table still reaches its i2__ function
// after this.
int UnbindVirusEngine() { return 0; }
