// The scan broker's exchanges with the scanning daemon: command scan start,
// stop and query on "Korvalis-trayIPC", the status exchange and the
// real-time protection code derived from it, and whether a daemon instance
// runs at all.
#pragma once

#include <cstdint>

namespace sb {

inline constexpr char kTraySocketName[] = "\0Korvalis-trayIPC";

// One request/reply exchange of op 10, 12 or 14: 0 with the values filled
// (each only when given), 0x20000000 when the daemon cannot be reached or no
// valid reply came, else the daemon's non-zero result word.
uint32_t TrayScanRequest(uint32_t op, uint32_t* scanId, uint32_t* scanStatus, uint32_t* scannedFiles);
// The raw result of op 10.
uint32_t TrayStartScan();
// 0, or 0x80070000 plus the low 16 bits of the raw result of op 12.
int32_t TrayStopScan();

// 0 with the daemon's protection state, -1 when no status reply came.
int QueryEverGuardStatus(uint32_t* state);
// The protection code for the status document: 1 on, 2 not installed,
// 3 off by the administrator, 0 off, 4 failed or unknown.
uint32_t GetEverGuardState();
bool IsEverGuardAdminOff();
// Whether a scanning daemon instance runs ("<VEL Directory>/wardend -k
// check", root only, trusted program only).
bool CheckScanningDaemon();

}  // namespace sb
