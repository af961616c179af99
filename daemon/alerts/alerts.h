// Alerts for the parent management server: event records waiting to be
// sent. The queue lives in memory (last in, first out); alerts that cannot
// be delivered go to the alert file "qvwaf.dat" of the client directory,
// one daily log line each, and are read back into the queue later. The
// thread "WDN Alert Mom" works the queue off; delivery itself is not done
// by this daemon, so an alert taken while the service runs is traced as
// sent and, when "SaveFailedAlerts" asks for it, written to the file again.
#pragma once

#include <cstddef>
#include <string>

#include "base/platform/wintypes.h"
#include "daemon/logs/eventblock.h"

// The timer's kick (every 5 s): the first kick after start-up reloads the
// alert file; later kicks hand the queue to a new alert thread.
void KickAlertThread();

// Routine of "WDN Alert Mom": sends (traces and maybe saves) each alert of
// the list, or reloads the alert file when the list is null.
void AlertMomThread(void* list);

// Moves the alerts of the alert file into the queue. The file is then
// deleted, or, when some lines did not parse, rewritten (through a new file
// renamed over it) with only those lines, so that no alert is read twice. 0.
DWORD ReloadAlerts();

// Appends the alert's daily log line to the alert file (created 0600, never
// through a symbolic link). 0; a file that cannot be opened is skipped.
DWORD SaveAlert(const EventBlock* alert);

// At shutdown, after the scans stopped: waits (bounded) for the alert
// thread to finish, then writes every queued alert to the alert file.
void FlushAlerts();

// Puts a heap alert (made by DuplicateEventBlock or ParseLogLine; the queue
// frees it) at the head of the queue.
void QueueAlert(EventBlock* alert);
// Alerts waiting in the queue.
size_t QueuedAlerts();

// "<ClientDir>/qvwaf.dat" of the client directory read at start-up;
// "<Home>/ALERT/qvwaf.dat" when that is empty.
std::string AlertFilePath();

// True when `line` is a whole daily log line: at least 64 fields (a path
// that holds both a comma and a double quote is written unquoted, so its
// comma adds a field, as every reader of the line sees it).
bool IsWholeLogLine(const char* line);
