// Event logging: the event's text to syslog, its daily log line to the file
// of the current day ("<Home>/Logs/MMDDYYYY.log"), a copy to the
// notification queue; syslog batches that gather the detections of a scan;
// and removal of old daily log files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/platform/wintypes.h"
#include "daemon/logs/eventblock.h"

// Room of a syslog text and of a batch's text (973 characters).
inline constexpr size_t kSyslogTextSize = 974;

struct SyslogBatch {
  char text[kSyslogTextSize];
  DWORD length;
  DWORD logger;
  DWORD count;  // texts appended since the batch was last sent
};

// Logs an event completely (details, queued copy, syslog, daily log). The
// block stays the caller's; its time, flag 0x1000000 and event data may be
// filled in. 0.
DWORD LogEvent(EventBlock* block);
// The service's own events (start 14, stop 13): category 8, logger 2, the
// given type and description, through LogEvent.
DWORD LogServiceEvent(DWORD eventType, const char* description);
// The detection path's variant: syslog text and daily log line only. 0 or
// the result of WriteFileLogEntry.
DWORD LogDetectionEvent(EventBlock* block);
DWORD WriteEventToDailyLog(const EventBlock* block);
// Appends text and a line feed (file created with mode 0600). 0, or
// 0x2000000a when the file cannot be opened or written.
DWORD WriteFileLogEntry(const char* path, const char* text);
void WriteSyslogEntry(EventBlock* block);
// Starts a batch into *holder (null when memory is short).
void BeginSyslogBatch(SyslogBatch** holder);
// Sends what the batch holds and frees it; the caller clears its holder.
void EndSyslogBatch(SyslogBatch* batch);
// One syslog record at the level of the event type.
void SyslogByEventType(DWORD eventType, const char* text);
// The syslog level of an event type and text; -1 when nothing is sent.
int SyslogLevelForEvent(DWORD eventType, const char* text);
// Deletes daily log files older than "LogFileRollOverDays". 0.
DWORD CleanUpLogFiles();

// The daily log file of the local date of `now` under a home directory.
std::string DailyLogPath(const char* homeDirectory, time_t now);
