// The daemon's VE pointer table: the exported pointer variables through
// which the daemon calls the engine adapter, bound at start-up.
#pragma once

#include "daemon/engine/veapi.h"

extern VERESULT (*VEInit)(VEHANDLE*, VENotifyCallback, VEVirusFoundCallback);
extern VERESULT (*VEDeInit)(VEHANDLE);
extern VERESULT (*VEScanFile)(VEHANDLE, VEFILEINFO*, THREAT_CAT_SETTINGS*);
extern VERESULT (*VEGetVirusBehaviorHeader)(VEHANDLE, VEFILEBINFO*);
extern VERESULT (*VEScanVirusBehaviorHeader)(VEHANDLE, VEFILEBINFO*);
extern VERESULT (*VECleanFile)(VEHANDLE, VECLEANINFO*);
extern VERESULT (*VEGetInfo)(VEHANDLE, VEINFO**);
extern VERESULT (*VEGetCriticalDiskData)(VEHANDLE, int, VECRITICALDATA*);
extern VERESULT (*VESetCriticalDiskData)(VEHANDLE, VECRITICALDATA*);
extern VERESULT (*VEScanCriticalDiskData)(VEHANDLE, VEDISKINFO*);
extern VERESULT (*VECleanCriticalDiskData)(VEHANDLE, VEDISKINFO*);
extern VERESULT (*VEScanMemory)(VEHANDLE, VEMEMINFO*);
extern VERESULT (*VELoadPatternFile)(VEHANDLE, VEPATTINFO*, VELOADPATTERNSTATUS*);
extern VERESULT (*VEFreePatternFiles)(VEHANDLE, uint8_t);
extern VERESULT (*VELoadSignature)(VEHANDLE, VESIGINFO*, uint32_t*);
extern VERESULT (*VEUnloadSignature)(VEHANDLE, uint32_t);
extern VERESULT (*VEEnableSignature)(VEHANDLE, uint32_t, uint8_t);
extern VERESULT (*VEEnumSignatures)(VEHANDLE, VESIGNATUREINFO*);
extern VERESULT (*VEGetVirusInfo)(VEHANDLE, const uint32_t*, const void*, char*);
extern VERESULT (*VESetPattManParameters)(const tagVEPATTMAN_PARAMS*);
extern VERESULT (*VEGetSignatureVirusCount)(VEHANDLE, uint32_t*);

// Points each of the 21 variables at its i2__ function; returns 0.
int BindVirusEngine();
// Returns 0 and changes nothing.
int UnbindVirusEngine();
