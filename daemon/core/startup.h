// The spine of wardend: the program entry, the scanning initialisation
// InitRuzez and the scanning shutdown DeInitRuzez, with the process-wide
// state and the status values the daemon publishes while it starts and
// stops.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/account.h"
#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/runtime/rwlock.h"

inline constexpr size_t kDaemonPathSize = 4096;
inline constexpr size_t ProgramDirSize = kDaemonPathSize;
inline constexpr size_t kUserNameSize = 48;

// 1 from the start of the tray server until DeInitRuzez clears it; every
// long-running thread polls it and ends when it drops.
extern std::atomic<bool> SystemRunning;
// Set when InitRuzez returns, also after a failure; never cleared.
extern std::atomic<bool> SystemInitialized;
// 1 while the "WDN Do Events" thread runs.
extern std::atomic<bool> EventThreadRunning;

// Subkeys of the product key (hMainKey, base/regutil.h). Set to 0 before
// they are closed at shutdown.
extern std::atomic<HKEY> hProductControlKey;  // ProductControl
extern std::atomic<HKEY> hPattManKey;         // PatternManager
extern std::atomic<HKEY> hClientKey;          // ClientScan
extern std::atomic<HKEY> hSystemKey;          // SystemScan
extern std::atomic<HKEY> hAccountsKey;        // Accounts (0 unless this computer manages clients)
extern std::atomic<HKEY> hAdminGeneralKey;    // AdministratorOnly\General
extern std::atomic<HKEY> hExclusionsKey;      // Exclusions

// Directories: set at start-up before any worker thread runs.
extern char ProgramDir[kDaemonPathSize];
extern char VelDir[kDaemonPathSize];
extern char DefDir[kDaemonPathSize];
extern char TmpDir[kDaemonPathSize];
extern char HomeDir[kDaemonPathSize];
extern char g_ClientGroupOptsDir[kDaemonPathSize];
extern char ClientDir[kDaemonPathSize];

extern char CurrentUserName[kUserNameSize];
extern Sid MainSid;
extern HANDLE hAsyncScanMutex;
extern RWLock PreReadNoScanDirsRWLock;
extern sem_t PreReadNoScanDirsSema;

// Result codes.
inline constexpr DWORD kResultNoMemory = 0x20000002;
inline constexpr DWORD kResultMainKeyMissing = 0x2000000D;
inline constexpr DWORD kResultAsyncMutexFailed = 0xCC008000;
inline constexpr DWORD kResultInitTwice = 0xCC013000;

// Values of the main key's Status.
inline constexpr DWORD kStatusRunning = 0;
inline constexpr DWORD kStatusInitialising = 1;
inline constexpr DWORD kStatusWorkersStarted = 2;
inline constexpr DWORD kStatusInitialised = 3;
inline constexpr DWORD kStatusStopping = 4;
inline constexpr DWORD kStatusStopped = 5;

inline constexpr DWORD kOrientationStarted = 1;
inline constexpr DWORD kOrientationStopping = 5134;
// (revision << 16) | (major * 10000 + minor * 100 + build) of 14.2.770.0000.
inline constexpr DWORD kProductVersion = 140970;
inline constexpr char kProductVersionText[] = "14.2.770.0000";

// The program entry; the process exit status.
int WardendMain(int argc, char** argv);

DWORD InitRuzez();
DWORD DeInitRuzez();
// Opens the product key and its subkeys once per run: 0 or 0x2000000D.
DWORD OpenProductKeys();
// 0 when the product key opened and "Home Directory" is not empty, 1 when
// it is empty, else the registry error.
DWORD CheckHomeDirectory();
// Sets every "<subkey>\Status" under the named subkey of the product key
// that is not 9 to 9; a missing Status stays missing.
void ResetScanStatuses(const char* subkeyName);
// Removes one trailing '/' or '\'.
void StripTrailingSlash(char* path);
void GetGRCDir(char* buffer, size_t length);
// Writes the main key's Status (traced with the Scan and Print flags).
void SetMainStatus(DWORD value);

namespace kor::startup {

// How long shutdown must still wait so that DeInitRuzez starts no less than
// ten units after InitRuzez returned: whole units elapsed up to 9 wait
// (11 - elapsed) units. A unit is a second, scaled for tests.
uint64_t ShutdownGuardDelay(uint64_t elapsedMilliseconds, uint64_t unitMilliseconds);

// Waits while `running` is set, at most `rounds` pauses of
// `pauseMilliseconds`; true when it dropped.
bool WaitWhileSet(const std::atomic<bool>& running, uint32_t rounds, uint32_t pauseMilliseconds);

// Makes sure the directory exists, is a real directory, belongs to root and
// cannot be written by others; false with the reason otherwise.
bool EnsureProductDirectory(const char* path, char* reason, size_t size);

// Why the home directory check failed, in words for the one who started
// the daemon: `check` is what CheckHomeDirectory returned (not 0).
std::string HomeDirectoryCause(DWORD check);

// The file whose lock only one wardend of the host holds.
inline constexpr char kInstanceLockFile[] = "/var/run/korvalis/wardend.lock";

}  // namespace kor::startup
