// The daemon's clock, the thread "WDN Timer": once a minute it checks the
// definitions, starts the scheduled scans that are due, purges finished
// scans and runs the housekeeping of logs, clients, parent and policy
// files; between minutes it drives the alert queue and, on a computer that
// manages clients, the client directory. After three ticks it publishes
// Status 0. Its waits go through the scaled clock (KOR_TIME_SCALE).
#pragma once

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"

// The thread routine; returns when SystemRunning drops.
void TimerThread(void* argument);

// Starts the scan `name` (upper-cased in place) under `parent` when its
// Schedule says it is due. A scan without a Schedule subkey never starts. 0.
DWORD StartScheduledScanIfDue(HKEY parent, char* name);

// Empties a Parent value that names this computer and deletes the value
// named after this computer under Children. 0.
DWORD UpdateParentAndChildren();

// Thread routine "WDN Pattern Check 2": makes the parent's definitions the
// active ones when the parent's counter moved on. A run that finds another
// one in progress returns at once.
void MakeActivePatternThread(void* argument);

// Reads the client entries' check-in times; takes no action on them yet.
void CheckAllClients();
