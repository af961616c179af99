// Entry points of the daemon components that start-up and shutdown call,
// gathered in one place.
#pragma once

#include <atomic>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/patterns/patternlock.h"
#include "daemon/patterns/patternmgr.h"

// ---- Definitions management (provided): the download launcher and its
// flags, the pattern store housekeeping (pattern-file mask, rollback).
#include "daemon/patterns/download.h"
#include "daemon/patterns/housekeeping.h"

// ---- Policy settings files (provided): InitGRCLock, CheckGRC.
#include "daemon/grc/grcimport.h"

// ---- Tray server (provided).
#include "daemon/tray/traydaemon.h"

// ---- Exclusions (provided).
#include "daemon/scan/exclusions.h"

// ---- Settings watchers (provided).
#include "daemon/core/watchers.h"

// ---- Forwarded threat reports in the client directory (provided).
#include "daemon/alerts/clientdir.h"

// ---- Timer thread routine ("WDN Timer") (provided).
#include "daemon/timer/timer.h"

// ---- Scans (provided): the ring of manual scans.
#include "daemon/scan/scanthread.h"
// The scan list (provided): StopAllScansAndWait, FreeAllScans.
#include "daemon/scan/scanblock.h"

// ---- Alerts (provided).
#include "daemon/alerts/alerts.h"

// ---- Event logging: the service's own start and stop events (category 8,
// logger 2, the given event type and description) written through LogEvent.
DWORD LogServiceEvent(DWORD eventType, const char* description);
