// The definitions download launcher: a remediation request through the
// content-update manager's marker file (StartADownload) and the update
// client "vel tidefetch --update" run as a child process for a tray request
// (StartTidefetchDownload). One flag keeps the two from overlapping; a daily
// counter limits automatic remediations.
#pragma once

#include <atomic>

#include "base/platform/wintypes.h"

// Set while one of the two routines runs (taken through SetDownloadRunning).
extern std::atomic<bool> g_bDownloadRunning;
// Set while the update client's child process runs.
extern std::atomic<bool> g_bUpdateRunning;

// Status values of StartADownload.
inline constexpr DWORD kDownloadMarkerExisted = 0x2000003C;
inline constexpr DWORD kDownloadNotSupported = 0x2000002B;

// wanted 1: takes the flag (true) unless it is taken (false); otherwise
// clears it (true).
bool SetDownloadRunning(int wanted);
// 1 while a download runs; otherwise the remediation-wanted flag.
BOOL FAlreadyAttemptingDownload();
// True when today's automatic remediations are used up; counts the attempt
// otherwise ("AdministratorOnly\General", PattRemediation*).
bool FTooManyRemediationAttempts();
// Thread routines (argument unused).
void StartADownload(void* argument);
void StartTidefetchDownload(void* argument);
// The pattern manager's remediation hooks: may one start now, and start the
// "WDN Download" thread.
bool MayRemediate();
void StartRemediationThread();
