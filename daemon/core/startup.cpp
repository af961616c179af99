/*
 * Runs the daemon from its command line to its exit. WardendMain parses options, prepares
 * directories, takes the host-wide lock and checks the home directory setting, then calls
 * InitRuzez, waits for a stop signal and calls DeInitRuzez, which also cleans up after a start
 * that failed midway. InitRuzez opens the settings keys, loads the engine and starts the workers;
 * DeInitRuzez stops scans first and closes the keys they use last. Both steer the other threads
 * through SystemRunning and the shared key handles. Waits in the shutdown are bounded, so a stuck
 * thread delays the exit but does not prevent it.
 */
#include "daemon/core/startup.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/registry/accountnames.h"
#include "base/platform/clock.h"
#include "base/service/daemonutil.h"
#include "base/service/instancelock.h"
#include "base/platform/debugprint.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "base/threads/synch.h"
#include "base/platform/sysinfo.h"
#include "base/threads/thread.h"
#include "base/threads/threadtable.h"
#include "base/platform/waitclock.h"
#include "daemon/decomp/containerscan.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/fileops.h"
#include "daemon/core/messages.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/scan/scanopen.h"
#include "daemon/threats/callback.h"
#include "daemon/onaccess/onaccess.h"
#include "daemon/onaccess/sched/memberaction.h"
#include "daemon/core/pending.h"
#include "daemon/core/regsession.h"
#include "daemon/runtime/statblock.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/core/utility.h"
#include "daemon/runtime/vtime.h"
#include "daemon/core/workdir.h"

// Set by InitRuzez before it starts any worker and cleared by DeInitRuzez once the scans were told
// to stop. Loops such as those in RenewSettingsSession give up when it is false, and DeInitRuzez
// does nothing unless it is set.
std::atomic<bool> SystemRunning{false};
// Set as the last step of InitRuzez, also when the engine failed to load. A main key that cannot
// be opened makes InitRuzez return before it.
std::atomic<bool> SystemInitialized{false};
std::atomic<bool> EventThreadRunning{false};

// Handles of the product's subkeys; 0 means not open. They are atomic because ReopenDaemonKeys
// replaces them while the daemon runs, on the thread of whichever watcher noticed that the session
// had ended.
std::atomic<HKEY> hProductControlKey{0};
std::atomic<HKEY> hPattManKey{0};
std::atomic<HKEY> hClientKey{0};
std::atomic<HKEY> hSystemKey{0};
// Stays 0 unless the setting ManageThisComputer is nonzero. ReopenDaemonKeys reads that 0 as a
// sign not to open the key.
std::atomic<HKEY> hAccountsKey{0};
std::atomic<HKEY> hAdminGeneralKey{0};
std::atomic<HKEY> hExclusionsKey{0};

char ProgramDir[kDaemonPathSize];
char VelDir[kDaemonPathSize];
char DefDir[kDaemonPathSize];
char TmpDir[kDaemonPathSize];
char HomeDir[kDaemonPathSize];
char g_ClientGroupOptsDir[kDaemonPathSize];
char ClientDir[kDaemonPathSize];

// Holds the text "Not-Logged-In" (message 1671) from start-up on.
char CurrentUserName[kUserNameSize];
Sid MainSid;
// Created only after the engine has loaded, and closed by DeInitRuzez after the scans are freed.
HANDLE hAsyncScanMutex = nullptr;
RWLock PreReadNoScanDirsRWLock;
sem_t PreReadNoScanDirsSema;

// Null until InitRuzez points it at the static block below, so it is never to be freed.
StatusBlock* pStatBlock = nullptr;

namespace {

constexpr char kMainKeyPath[] = "\\Korvalis Bexguard\\AV";
constexpr char kDefaultVelDir[] = "/opt/Korvalis/korvalis_antivirus";
constexpr char kEverguardScript[] = "/etc/init.d/everguard";
constexpr const char* kProductDirectories[] = {"/var/run/korvalis", "/var/log/korvalis"};

constexpr uint32_t kKeeperStackSize = 512000;
constexpr size_t kScanKeyNameSize = 393;
constexpr size_t kEventTextSize = 1024;
// Longest stop text that is logged; message 1466 has 52 characters and fits, a longer one would be
// cut.
constexpr size_t kStopEventChars = 63;

// Shutdown waits: rounds of a documented pause, scaled for tests.
constexpr uint32_t kPatternWaitRounds = 30;
constexpr uint32_t kThreadRoundsQuiet = 60;    // 30 s without debug flags
constexpr uint32_t kThreadRoundsDebug = 240;   // 120 s with debug flags
// In rounds of at most 500 ms, so the thread list is dumped about every 15 seconds: twice within
// the 60 quiet rounds, eight times within the 240 debug rounds.
constexpr uint32_t kThreadDumpEvery = 30;
constexpr uint32_t kEventThreadRounds = 120;   // 120 s
// WaitWhileSet traces on rounds 1, 121 and so on; with the limit of 120 rounds above, that is once
// per wait.
constexpr uint32_t kEventThreadNoteEvery = 120;
// Time the scans get to stop before shutdown goes on without them.
constexpr DWORD kScanStopWaitMilliseconds = 120000;
// How long a stop waits for the scan of a file's member under way, once
// with its reads whole and once after they fail.
constexpr DWORD kMemberActionStopWaitMilliseconds = 10000;
constexpr uint32_t kEngineUnloadWaitMilliseconds = 10000;

// Makes OpenProductKeys a no-op after its first success, until DeInitRuzez clears it.
bool keysOpened = false;
StatusBlock statusBlock;
sem_t secondNoScanDirsSema;

// Passes the text as an argument and not as the format, so a percent sign in it is printed as it
// stands.
void Print(const char* text) {
  if (DebugPrint()) Real_dprintf("%s", text);
}

// Swaps the handle for 0 in one step before closing it, so two callers cannot close the same
// handle and later readers find no key instead of a closed one.
void CloseSubkey(std::atomic<HKEY>& key) {
  HKEY handle = key.exchange(0);
  if (handle) RegCloseKey(handle);
}

// Needs hMainKey to be open. It drops the reason for a failure and returns 0, which the key
// variables hold for "not open"; the caller owns the handle.
HKEY OpenSubkey(const char* name) {
  HKEY key = 0;
  if (RegOpenKeyEx(hMainKey, name, 0, 0, &key) != ERROR_SUCCESS) return 0;
  return key;
}

// The target must have room for kDaemonPathSize bytes. Without its trailing slash the path can be
// joined as "%s/Logs" with no doubled separator.
void ReadDirectory(const char* valueName, char* target, const char* fallback) {
  GetRegString(hMainKey, valueName, target, kDaemonPathSize, fallback);
  StripTrailingSlash(target);
}

void KeeperThread(void*) {
  pthread_t self = GetCurrentThreadId();
  SetThreadName(self, "WDN Keeper");
  SuspendThread(self);
}

// One wardend per host, whatever pid file each instance was given: a second
// one must never reach the device, which the first one serves and which the
// second one's shutdown would unload. False (told to the one who started
// this instance) when the lock is held elsewhere or cannot be taken.
bool TakeInstanceLock(kor::InstanceLock* lock, DaemonUtil& daemon) {
  pid_t holder = 0;
  std::string error;
  if (lock->TryLock(kor::startup::kInstanceLockFile, &holder, &error)) return true;
  std::string text;
  // An empty error text means that another instance holds the lock; a filled one means that the
  // attempt itself failed. The holder's pid is named only when it is known, that is, above 0.
  if (error.empty()) {
    text = "wardend is already running on this host";
    if (holder > 0) text += " (pid " + std::to_string(holder) + ")";
    text += std::string(", holding ") + kor::startup::kInstanceLockFile + "; this instance does not start\n";
  } else {
    text = "wardend cannot take its instance lock: " + error + "\n";
  }
  // NotifyFailed writes it on standard error and in the system log.
  Real_dprintf("%s", text.c_str());
  daemon.NotifyFailed(text);
  return false;
}

void StartWatcher(SettingsWatcher which, const char* threadName, const std::atomic<HKEY>& key,
                  const char* failureTrace) {
  // Running out of memory is traced and otherwise ignored: start-up goes on without this watcher.
  // failureTrace is used as the format and must hold exactly one %d.
  if (StartSettingsWatcher(which, threadName, key) == kResultNoMemory && DebugPrint()) {
    Real_dprintf(failureTrace, static_cast<int>(kResultNoMemory));
  }
}

// After the configuration service's session ended: every key the daemon
// holds or caches is opened anew. The old handles are not closed: the
// service closed them with the session, and their numbers may name other
// keys now.
bool ReopenDaemonKeys() {
  HKEY main = 0;
  // Nothing is changed until the main key opens, so on failure RenewSettingsSession can simply
  // pause and call this function again.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMainKeyPath, 0, 0, &main) != ERROR_SUCCESS) return false;
  hMainKey = main;
  ForgetCommonKey();
  // A subkey that cannot be opened becomes 0 and does not fail the renewal; only the main key
  // decides the result.
  hPattManKey = OpenSubkey("PatternManager");
  hProductControlKey = OpenSubkey("ProductControl");
  hClientKey = OpenSubkey("ClientScan");
  hSystemKey = OpenSubkey("SystemScan");
  hAdminGeneralKey = OpenSubkey("AdministratorOnly\\General");
  hExclusionsKey = OpenSubkey("Exclusions");
  // A handle of 0 means that OpenProductKeys chose not to open this key, and that choice is kept.
  if (hAccountsKey.load()) hAccountsKey = OpenSubkey("Accounts");
  ReopenStorageKeys();
  return true;
}

}  // namespace

namespace kor::startup {

// Spaces a stop from the end of InitRuzez. With a unit of 1000 ms, a stop at once waits 11000 ms;
// one after 3500 ms counts 3 whole units and waits 8000; one after 9999 waits 2000; from 10000 on
// there is no wait. A unit of 0 gives no delay and avoids the division by zero.
uint64_t ShutdownGuardDelay(uint64_t elapsedMilliseconds, uint64_t unitMilliseconds) {
  if (unitMilliseconds == 0) return 0;
  uint64_t whole = elapsedMilliseconds / unitMilliseconds;
  return whole <= 9 ? (11 - whole) * unitMilliseconds : 0;
}

// Returns true once the flag is clear and false after the given number of pauses. The flag is
// tested before the limit, so a thread that leaves during the last pause still counts as gone.
// With 0 rounds a set flag gives false at once.
bool WaitWhileSet(const std::atomic<bool>& running, uint32_t rounds, uint32_t pauseMilliseconds) {
  for (uint32_t round = 1; running.load(); ++round) {
    if (round > rounds) return false;
    Sleep(pauseMilliseconds);
    if (round % kEventThreadNoteEvery == 1) Print("WARDEND: waiting for WDN Do Events thread to leave\n");
  }
  return true;
}

bool EnsureProductDirectory(const char* path, char* reason, size_t size) {
  // A directory that already exists is no error here; the checks below then decide whether it will
  // do.
  if (mkdir(path, 0755) != 0 && errno != EEXIST) {
    SafeSnprintf(reason, size, "cannot create %s: %s", path, strerror(errno));
    return false;
  }
  // O_DIRECTORY and O_NOFOLLOW make the open fail if the last part of the path is a file or a
  // symbolic link. The owner and mode are then read through the descriptor, so they belong to the
  // very directory that was opened, even if the path changes meanwhile.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SafeSnprintf(reason, size, "%s is not a directory: %s", path, strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  close(fd);
  if (!ok) {
    SafeSnprintf(reason, size, "cannot examine %s", path);
    return false;
  }
  // Write access for the group is accepted only for group 0: mode 0775 with root's group passes,
  // the same mode with another group fails, and 0757 fails for any group.
  bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
  if (st.st_uid != 0 || othersWrite) {
    SafeSnprintf(reason, size, "%s must belong to root and must not be writable by others", path);
    return false;
  }
  return true;
}

// Expects a nonzero result of CheckHomeDirectory: 1 is that function's own value for a missing or
// empty setting, everything else is a registry error code.
std::string HomeDirectoryCause(DWORD check) {
  char text[256];
  if (check == 1) {
    SafeSnprintf(text, sizeof(text), "The setting \"Home Directory\" under \"%s\" is missing or empty.", kMainKeyPath);
  } else if (check == ERROR_REGISTRY_IO_FAILED) {
    SafeSnprintf(text, sizeof(text),
                 "The configuration service korcfgd is not running or cannot be reached; start korcfgd first.");
  } else if (check == ERROR_FILE_NOT_FOUND) {
    SafeSnprintf(text, sizeof(text), "The settings database of korcfgd holds no key \"%s\".", kMainKeyPath);
  } else {
    SafeSnprintf(text, sizeof(text), "The key \"%s\" cannot be read from korcfgd: registry error %lu.", kMainKeyPath,
                 static_cast<unsigned long>(check));
  }
  return text;
}

}  // namespace kor::startup

void StripTrailingSlash(char* path) {
  if (!path || !*path) return;
  char* end = path + strlen(path);
  // CharPrev steps back by a whole character, so the second byte of a multibyte character that
  // happens to equal a backslash is not taken for one. Only one separator goes: "/var/tmp//"
  // becomes "/var/tmp/".
  char* last = CharPrev(path, end);
  if (*last == '/' || *last == '\\') *last = 0;
}

// Gives the home directory, which is empty until InitRuzez has read it from the settings.
void GetGRCDir(char* buffer, size_t length) { SafeStrCopy(buffer, HomeDir, length); }

void SetMainStatus(DWORD value) {
  SetRegDword(hMainKey, "Status", value);
  if (DebugOn(kDebugScan | kDebugPrint)) {
    Real_dprintf("STATUS - Write main '%s' =  %lu to registry.\n", "Status", static_cast<unsigned long>(value));
  }
}

// Returns 0 when the setting is present, 1 when it is missing or empty, and otherwise the registry
// error. As a side effect it leaves hMainKey open, which WardendMain relies on to read further
// settings before InitRuzez runs.
DWORD CheckHomeDirectory() {
  if (!hMainKey) {
    HKEY key = 0;
    LONG result = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMainKeyPath, 0, 0, &key);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    hMainKey = key;
  }
  char home[kDaemonPathSize];
  GetRegString(hMainKey, "Home Directory", home, sizeof(home), "");
  return home[0] ? 0 : 1;
}

DWORD OpenProductKeys() {
  if (keysOpened) return 0;
  if (!hMainKey) {
    HKEY key = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMainKeyPath, 0, 0, &key) != ERROR_SUCCESS) return kResultMainKeyMissing;
    hMainKey = key;
  }
  // A missing subkey is no failure: its handle stays 0 and start-up goes on.
  hPattManKey = OpenSubkey("PatternManager");
  hProductControlKey = OpenSubkey("ProductControl");
  hClientKey = OpenSubkey("ClientScan");
  hSystemKey = OpenSubkey("SystemScan");
  hAdminGeneralKey = OpenSubkey("AdministratorOnly\\General");
  hExclusionsKey = OpenSubkey("Exclusions");
  if (GetRegDword(hMainKey, "ProductControl\\ManageThisComputer", 0) != 0) {
    HKEY clients = 0;
    // The key only has to exist, so the handle is closed straight away.
    if (RegCreateKey(hMainKey, "Clients", &clients) == ERROR_SUCCESS) RegCloseKey(clients);
    hAccountsKey = OpenSubkey("Accounts");
    SetRegDword(hMainKey, "Type", 0);
  } else {
    hAccountsKey = 0;
    SetRegDword(hMainKey, "Type", 1);
  }
  keysOpened = true;
  return 0;
}

void ResetScanStatuses(const char* subkeyName) {
  HKEY parent = OpenSubkey(subkeyName);
  if (!parent) return;
  char name[kScanKeyNameSize];
  // Enumeration ends at the first call that does not succeed, whether the keys ran out or one
  // could not be read.
  for (DWORD index = 0; RegEnumKey(parent, index, name, sizeof(name)) == ERROR_SUCCESS; ++index) {
    std::string path = std::string(name) + "\\Status";
    // The default of 9 means that a key without a Status value is left without one; a key holding
    // 3, say, is set to 9.
    if (GetRegDword(parent, path.c_str(), 9) != 9) SetRegDword(parent, path.c_str(), 9);
  }
  RegCloseKey(parent);
}

// Returns 0 or the code of the first step that failed. If the main key cannot be opened it returns
// before SystemRunning is set, so there is nothing for DeInitRuzez to undo; any later failure
// still runs to the end, logs its event and needs DeInitRuzez.
DWORD InitRuzez() {
  if (DebugOn(kDebugVerbose | kDebugPrint)) Real_dprintf("%s:%s", "InitRuzez", NowText().c_str());
  InstallOnAccessRoad();
  // Lets scans read again; DeInitRuzez makes their reads fail with the opposite call.
  EndScanReads(false);
  InitPatternLock();
  DWORD result = OpenProductKeys();
  if (result) return result;
  // Should korcfgd go away, the keys are opened again on its return.
  NoteSettingsSession();
  // Installed before the settings watchers start, since RenewSettingsSession can renew nothing
  // without it. The session is noted after the keys were opened, because it has to be the one they
  // belong to.
  SetSettingsReopener(ReopenDaemonKeys);
  InitGRCLock();
  SetMainStatus(kStatusInitialising);

  char eventText[kEventTextSize];
  if (SystemRunning.load()) {
    result = kResultInitTwice;
  } else {
    Print("Starting RUZEZ\n");
    ReadDirectory("VEL Directory", VelDir, kDefaultVelDir);
    ReadDirectory("Virus Definitions Directory", DefDir, "/opt/Korvalis/virusdefs");
    ReadDirectory("Temporary Directory", TmpDir, "/var/tmp");
    ReadDirectory("Home Directory", HomeDir, "/var/log/vel");
    // The daily event logs live in <Home>/Logs; nothing else makes it.
    {
      char logs[kDaemonPathSize];
      SafeSnprintf(logs, sizeof(logs), "%s/Logs", HomeDir);
      // The results are ignored: usually both directories exist already. HomeDir goes first
      // because mkdir creates only the last part of a path.
      mkdir(HomeDir, 0755);
      mkdir(logs, 0755);
    }
    {
      char homeDefault[kDaemonPathSize];
      SafeStrCopy(homeDefault, HomeDir, sizeof(homeDefault));
      ReadDirectory("ClientGroupOptsDir", g_ClientGroupOptsDir, homeDefault);
    }

    // Has to be set before the threads below start, as those that poll it would take false for a
    // stop. From here on DeInitRuzez does its full work, even if the engine then fails to load.
    SystemRunning = true;
    StartUserBroadcastWorker();
    // Without the tray server the daemon still starts; the failure is only traced.
    if (!TrayServerStart()) Print("Failed to initialize tray IPC\n");
    if (access(kEverguardScript, F_OK) != 0) TraySetProtectionState(3);
    TraySetUpdateAllowed(GetRegDword(hMainKey, "PatternManager\\LockUpdatePattern", 0) == 0);
    TraySetShowIcon(GetRegDword(hMainKey, "AdministratorOnly\\General\\ShowQVIcon", 1) != 0);

    pStatBlock = &statusBlock;
    memset(pStatBlock, 0, sizeof(*pStatBlock));

    // The engine's private working directory, made before the engine loads
    // its definitions into it.
    SetUpEngineWorkDirectory();
    Print("Initialize Scan Engine\n");
    result = LoadVirusEngine();
    if (result == 0) {
      hAsyncScanMutex = CreateMutex(nullptr, FALSE, nullptr);
      if (!hAsyncScanMutex) result = kResultAsyncMutexFailed;
    }
    // Tested anew because a failed mutex sets result too. On failure the sub processors, watchers
    // and timer below are not started.
    if (result == 0) {
      pStatBlock->startTime = GetVTimeLocal(0);
      pStatBlock->size = kStatusBlockSize;

      Print("Update Drive Tables\n");
      InitServiceSid(&MainSid);

      char clientDefault[kDaemonPathSize];
      // With the default home directory this gives "/var/log/vel/ALERT".
      SafeSnprintf(clientDefault, sizeof(clientDefault), "%s/ALERT", HomeDir);
      GetRegString(hMainKey, "ProductControl\\ClientDir", ClientDir, sizeof(ClientDir), clientDefault);
      StripTrailingSlash(ClientDir);

      SetRegDword(hMainKey, "GlobalScanStatus", 9);
      ResetScanStatuses("LocalScans");
      ResetScanStatuses("Custom Tasks");

      Print("Starting Sub Processors\n");
      SafeStrCopy(CurrentUserName, GetMessageString(1671), sizeof(CurrentUserName));

      // Semaphores and lock are made before the storage manager starts and destroyed only after it
      // has stopped.
      sem_init(&PreReadNoScanDirsSema, 0, 1);
      sem_init(&secondNoScanDirsSema, 0, 1);
      RWLockInit(&PreReadNoScanDirsRWLock);

      StartStorageManager(1);

      Print("Loading Global Exception\n");
      LoadAdminExclusions(hExclusionsKey);

      StartWatcher(SettingsWatcher::ProductControl, "WDN Reg 1", hProductControlKey, "\nInitRuzez() returning %d ");
      StartWatcher(SettingsWatcher::PatternManager, "WDN Reg PatternManager", hPattManKey,
                   "\nInitRuzez() returning %d - WDN Reg PatternManager");
      StartWatcher(SettingsWatcher::AdminOnly, "WDN Reg AdminOnly", hAdminGeneralKey,
                   "\nInitRuzez() returning %d - WDN Reg AdminOnly");
      StartWatcher(SettingsWatcher::Exclusions, "WDN Reg Exclusions", hExclusionsKey,
                   "\nInitRuzez() returning %d - WDN Reg Exclusions");

      ProcessClientDir();
      StartNamedThread(TimerThread, nullptr, "WDN Timer");
      SetMainStatus(kStatusWorkersStarted);
      Sleep(1000);
      SafeStrCopy(eventText, GetMessageString(1464), sizeof(eventText));
    }
  }
  if (result) {
    Sleep(1000);
    // The error text comes first and the code second, as message 1465 demands.
    SafeSnprintf(eventText, sizeof(eventText), GetMessageString(1465), GetInitErrorText(result),
                 static_cast<unsigned>(result));
  }

  // eventText is filled on every path: by the success text when result is 0, by the error text
  // otherwise.
  LogServiceEvent(14, eventText);

  SetRegDword(hMainKey, "ProductControl\\ProcessLoginNow", 1);
  if (DebugPrint()) Real_dprintf("InitRuzez() returning: %08X\n", static_cast<unsigned>(result));
  SetMainStatus(kStatusInitialised);
  SetRegDword(hMainKey, "Orientation", kOrientationStarted);
  SetRegDword(hMainKey, "ProductVersion", kProductVersion);
  TraySetProductVersion();
  SystemInitialized = true;
  return result;
}

// Takes the daemon down in an order that matters: scans, then the worker loops, engine, storages,
// watched keys and threads, and last the memory and keys that scans may use. Each wait for others
// has a limit, after which shutdown goes on. Returns 0 in every case.
DWORD DeInitRuzez() {
  if (DebugOn(kDebugVerbose | kDebugPrint)) Real_dprintf("%s:%s", "DeInitRuzez", NowText().c_str());
  if (!SystemRunning.load()) return 0;
  SetMainStatus(kStatusStopping);
  SetRegDword(hMainKey, "Orientation", kOrientationStopping);

  // Files waiting for their member's action stay as they are; the one under
  // way may end first with its reads whole, for a while, and is cut with
  // every other scan after it.
  StopMemberActions();
  AwaitMemberActions(std::chrono::milliseconds(kor::ScaledMilliseconds(kMemberActionStopWaitMilliseconds)));
  // No scan holds the stop: whatever a scan reads from now on fails.
  EndScanReads(true);
  AwaitMemberActions(std::chrono::milliseconds(kor::ScaledMilliseconds(kMemberActionStopWaitMilliseconds)));
  Print("Stopping Scans\n");
  StopAllScansAndWait(kor::ScaledMilliseconds(kScanStopWaitMilliseconds));
  TrayServerStop();

  char stopText[kStopEventChars + 1];
  SafeStrCopy(stopText, GetMessageString(1466), sizeof(stopText));
  LogServiceEvent(13, stopText);

  Sleep(250);
  // Cleared only after the scans had their time and the stop event was logged. From here the
  // polling loops end, and RenewSettingsSession no longer tries to reach korcfgd.
  SystemRunning = false;
  StopUserBroadcastWorker();
  Print("Closing Ruzez.\n");
  Sleep(250);

  Print("Checking pattern manager\n");
  // Waits up to 30 rounds, about 30 seconds unscaled, for an update or download under way before
  // the engine is unloaded.
  for (uint32_t round = 0; round < kPatternWaitRounds && (g_bUpdateRunning.load() || g_bDownloadRunning.load());
       ++round) {
    Print("Waiting For Pattern Manger to stop\n");
    Sleep(kor::ScaledMilliseconds(1000));
  }

  Print("Shutting down Pattern Manager\n");
  // A scan that still holds the engine (one stuck in the kernel) does not
  // hold the stop: the engine then stays loaded until the process ends.
  if (!UnloadVirusEngineWithin(kor::ScaledMilliseconds(kEngineUnloadWaitMilliseconds)))
    Print("The engine is still in use by a scan: it stays loaded\n");
  Sleep(250);

  Print("Unloading Global Exception\n");
  ClearAdminExclusions();

  Print("Starting Stutdown of StorageManager\n");
  DWORD storageState = 0;
  StopStorageManager(&storageState);
  sem_destroy(&PreReadNoScanDirsSema);
  sem_destroy(&secondNoScanDirsSema);
  RWLockDestroy(&PreReadNoScanDirsRWLock);
  FlushAlerts();
  Sleep(128);

  Print("Closing thread notification keys\n");
  // These four are the keys the settings watchers were started on, so they go before the threads
  // are awaited. The client, system and accounts keys stay open until the scans are freed.
  CloseSubkey(hProductControlKey);
  CloseSubkey(hPattManKey);
  CloseSubkey(hAdminGeneralKey);
  CloseSubkey(hExclusionsKey);
  Sleep(128);

  Print("Checking Threads, Current Thread List \n");
  DebugFlags flags = GetDebugFlags();
  // Any debug flag at all, in either word, selects the longer wait.
  uint32_t maxRounds = (flags.word0 || flags.word1) ? kThreadRoundsDebug : kThreadRoundsQuiet;
  // Each round lasts 500 ms at most and ends as soon as the last thread does.
  for (uint32_t round = 0; ThreadsInUse.load() != 0 && round < maxRounds; ++round) {
    if (round % kThreadDumpEvery == 0) {
      Print("waiting for Threads to stop \n");
      DumpThreadList();
    }
    WaitForNamedThreads(kor::ScaledMilliseconds(500));
    Print("+");
  }

  if (!kor::startup::WaitWhileSet(EventThreadRunning, kEventThreadRounds, kor::ScaledMilliseconds(1000))) {
    Print("WARDEND: WDN Do Events thread did not leave\n");
  }

  // Threads still counted here are only reported. WardendMain looks at the same counter again to
  // decide how the process ends.
  int32_t left = ThreadsInUse.load();
  if (left != 0 && DebugPrint()) {
    Real_dprintf("%s\a", GetMessageString(1445));
    Real_dprintf("Threads In Use: %d\n", left);
    Real_dprintf("We have [%d] unreleased Threads!\n", left);
    Real_dprintf("%u threads left running\n", static_cast<unsigned>(left));
  }
  DumpThreadList();

  Print("Freeing Scan Memory\n");
  FreeAllScans();

  Print("Closing Keys\n");
  CloseSubkey(hClientKey);
  CloseSubkey(hSystemKey);
  CloseSubkey(hAccountsKey);
  DropCommonKey();
  if (hAsyncScanMutex) CloseHandle(hAsyncScanMutex);
  hAsyncScanMutex = nullptr;

  RemoveEngineWorkDirectory();
  Print("Done with Deinit\n");
  SetMainStatus(kStatusStopped);
  // The stopped status had to be written first, as it needs this key. The variable is cleared
  // before the handle is closed, so that later users find no key.
  HKEY mainKey = hMainKey;
  hMainKey = 0;
  if (mainKey) RegCloseKey(mainKey);
  keysOpened = false;
  Print("Shutdown Complete\n");
  return 0;
}

// The exit status is 0 for an orderly run and 1 for a bad option, an unusable directory, a lock
// held elsewhere, a failed start or a failed wait for the signal.
int WardendMain(int argc, char** argv) {
  SetHostDebugPrint(Real_dprintf);
  // What container scanning must tell the administrator goes to syslog at
  // the error level and to the day's log: a service-start event whose text
  // carries its reason in parentheses.
  InstallContainerScanning([](const char* text) { LogServiceEvent(14, text); });
  SetAccountLookup({InitServiceSid, LookupAccountSid});

  const char* locale = setlocale(LC_ALL, "");
  // Copied because a later setlocale call may overwrite the string it returned. A null result, for
  // a locale the system does not have, becomes empty and is not traced.
  std::string localeName = locale ? locale : "";

  // Declared before the daemon utility so that it is released last, after
  // the pid file is gone.
  kor::InstanceLock hostLock;
  DaemonUtil daemon;
  daemon.SetHelpTail(
      "       After --, in any letter case, with or without a leading slash:\n"
      "       DEBUG=flags Set the debug flags (as the \"Debug\" setting does).\n"
      "       ENGLISH, BREAK Accepted and ignored.\n");
  int init = daemon.Init("wardend", argc, argv);
  if (init == -1) return 1;
  if (init == 1) return 0;

  ReadDebugFromRegistry = true;
  SetThreadName(GetCurrentThreadId(), "WDN Main");

  // Debug mode turns on all flags, and a DEBUG= option below replaces them. Either one clears
  // ReadDebugFromRegistry, so that the command line outranks the setting.
  if (daemon.IsDebug()) {
    SetDebugFlags({kDebugAllWord0, kDebugAllWord1});
    ReadDebugFromRegistry = false;
  }

  int status = 0;
  bool breakFlag = false;
  bool badOption = false;
  for (int i = 0; i < daemon.RestCount() && !badOption; ++i) {
    char* argument = daemon.RestArgs()[i];
    // Upper-cases the whole argument in place, value included: "/debug=x" becomes "/DEBUG=X" and,
    // without its slash, matches the prefix below.
    _strupr(argument);
    if (*argument == '/' || *argument == '\\') ++argument;
    if (HasPrefix(argument, "DEBUG=", 6)) {
      SetDebugFlags(ParseDebugFlags(argument + 6));
      ReadDebugFromRegistry = false;
    } else if (strcmp(argument, "ENGLISH") == 0) {
    } else if (strcmp(argument, "BREAK") == 0) {
      breakFlag = true;
    } else {
      char text[kDebugLineSize];
      SafeSnprintf(text, sizeof(text), GetMessageString(1457), argument);
      DisplayMessage("%s\a\n", text);
      badOption = true;
      status = 1;
    }
  }

  if (!badOption) {
    char reason[512];
    // Checked before the daemon starts, so the reason can still be shown to the caller directly;
    // it goes to the system log as well. A failure reuses badOption to skip the start.
    for (const char* directory : kProductDirectories) {
      if (!kor::startup::EnsureProductDirectory(directory, reason, sizeof(reason))) {
        DisplayMessage("%s\n", reason);
        syslog(LOG_ERR, "%s", reason);
        status = 1;
        badOption = true;
        break;
      }
    }
  }

  // The -1 stands for a start that was not attempted. Of the real results, 0 goes on as the
  // daemon, 1 exits with status 0 and anything else with 1.
  int started = badOption ? -1 : daemon.Start(-1, -1, true);
  if (!badOption && started != 0) status = started == 1 ? 0 : 1;
  // From here the daemon tells the one who started it how its start ended:
  // the process that ran the command waits for it (as a daemon), and a
  // failure is never reported as success.
  if (started == 0 && !TakeInstanceLock(&hostLock, daemon)) status = 1;
  if (started == 0 && hostLock.Held()) {
    DebugBreak(breakFlag ? 1 : 0);

    DWORD homeCheck = CheckHomeDirectory();
    if (homeCheck != 0) {
      std::string failure = std::string(GetMessageString(1635)) + "\n" + GetMessageString(1636) + "\n" +
                            kor::startup::HomeDirectoryCause(homeCheck) + "\n";
      Real_dprintf("%s", failure.c_str());
      daemon.NotifyFailed(failure);
      status = 1;
    } else {
      // In the foreground the program directory is the current one. A daemon, or a process whose
      // current directory cannot be read or does not fit, uses the setting instead.
      if (daemon.IsDaemon() || !getcwd(ProgramDir, sizeof(ProgramDir))) {
        GetRegString(hMainKey, "VEL Directory", ProgramDir, sizeof(ProgramDir), kDefaultVelDir);
      }
      ProgramDir[sizeof(ProgramDir) - 1] = 0;
      LoadDebugFlags();
      SetDebugLogDirectory(ProgramDir);

      if (DebugOn(kDebugLogging)) {
        char line[kDebugLineSize];
        SafeSnprintf(line, sizeof(line), "\n\nWARDEND is Starting at %s", NowText().c_str());
        WriteDebugLog(line);
      }
      if (DebugPrint() && !localeName.empty()) Real_dprintf("Current locale is %s\n", localeName.c_str());
      if (DebugPrint()) Real_dprintf("%s - %s", kProductVersionText, GetMessageString(1520));

      StartRegisteredThread(KeeperThread, nullptr, kKeeperStackSize, nullptr);

      DWORD result = InitRuzez();
      // Taken from the steady clock, so that setting the system time does not change the delay
      // before shutdown.
      auto returned = std::chrono::steady_clock::now();
      std::string failure;
      if (result) {
        char text[kDebugLineSize];
        SafeSnprintf(text, sizeof(text), GetMessageString(1394), static_cast<unsigned>(result),
                     GetInitErrorText(result));
        failure = text;
        Real_dprintf("%s", text);
        if (DebugPrint()) Real_dprintf("InitRuzez() returned = %d in main()\n", static_cast<int>(result));
        status = 1;
      } else {
        DisplayMessage("%s", GetMessageString(1395));
        ClearServerCheckRing();
        // Reported only once InitRuzez has succeeded; a failure is reported by NotifyFailed
        // instead, after the shutdown.
        daemon.NotifyReady();
        if (!daemon.IsDaemon()) {
          puts("***\nRunning in foreground.  CTRL-c to shutdown wardend.\n***");
          fflush(stdout);
        }
        status = daemon.WaitForSignal() == -1 ? 1 : 0;
        if (!daemon.IsDaemon()) {
          puts("Doing wardend shutdown now.");
          fflush(stdout);
        }
      }

      // A stop asked for starts no scan of a waiting file's member: they
      // stay as they are (the start-up guard below may hold the stop).
      StopMemberActions();
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - returned);
      uint64_t delay = kor::startup::ShutdownGuardDelay(static_cast<uint64_t>(elapsed.count()),
                                                         kor::ScaledMilliseconds(1000));
      // A failed start does not wait for a signal and comes here almost at once, so it sleeps
      // about 11 seconds before shutting down.
      if (delay) Sleep(static_cast<DWORD>(delay));
      DeInitRuzez();
      // A failed start is told once the daemon has shut down again, so the
      // caller may start it anew as soon as the command returns.
      if (!failure.empty()) daemon.NotifyFailed(failure);
    }
  }

  // Comes after DeInitRuzez, which still reads message texts; later lookups get the replacement
  // text.
  FreeMessageTable();
  if (DebugOn(kDebugLogging)) {
    // Keeps just the flags for logging, if they were set, so that the last line is written to the
    // log; then all flags go off.
    SetDebugFlags({GetDebugFlags().word0 & (kDebugLogging | kDebugSafeLog), 0});
    char line[kDebugLineSize];
    SafeSnprintf(line, sizeof(line), "WARDEND is Unloading at %s\n", NowText().c_str());
    WriteDebugLog(line);
    SetDebugFlags({0, 0});
  }
  // A thread the drain gave up on (stuck in the kernel) may still use what
  // the process's destructors would free: the process ends here, without them.
  if (ThreadsInUse.load() != 0) {
    // _exit does not flush the standard streams, so pending output would be lost without this
    // call.
    fflush(nullptr);
    _exit(status);
  }
  return status;
}
