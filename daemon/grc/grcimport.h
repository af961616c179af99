// The policy import: CheckGRC picks up "GRC.DAT" from the daemon's home
// directory, applies it with the reader (daemon/grc/grcreader.h) while
// ImportingGRC is raised, archives and removes it, starts a definitions
// check and a virus sweep when the policy asks for them, and keeps the
// administrator's scheduled scans in step with the policy. Only a file that
// is a regular file owned by root and writable by nobody else is read, and
// only a file read whole is archived and removed; a call that applied no
// file leaves the scheduled scans alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/runtime/rwlock.h"

// Raised by one during every file read; the settings watchers wait for 0
// before they re-read what an import may have changed.
extern std::atomic<int32_t> ImportingGRC;

// The readers/writer lock of the policy files; CheckGRC holds it as writer.
extern RWLock GRCLock;
// Makes the lock (once) and lets the storage's options watcher see
// ImportingGRC.
void InitGRCLock();

// The import; 0.
DWORD CheckGRC();
// ReadGRCFile with ImportingGRC raised around it.
int ImportGRCFile(const char* path);

// The reader CheckGRC uses on the open file (tests put in a failing one);
// null restores ReadGRCDescriptor. Returns 1 when the whole file was read.
using GrcFileReader = int (*)(int fd);
void SetGrcFileReader(GrcFileReader reader);

// Reads only the PROCESSGRC and VIRUSSWEEP lines and stores "ProcessGRC"
// and "VirusSweep" under the product key.
void ScanGRCProcessFlags(int fd);

// 0 when the file was removed.
int DeleteGRCFile(const char* path);

// Whether a subkey of LocalScans or Custom Tasks is a scheduled scan the
// administrator defines: 1 or 0.
int IsAdminScheduledScan(HKEY parent, const char* name);
// Before a file: AdminDefined = 2 on each of them under LocalScans.
void MarkAdminScheduledScans();
// Before a file: their schedules' "Created" values, to see after the file
// which schedules changed.
void RecordAdminScheduleCreated();
void ForgetAdminScheduleCreated();
// After a file: a changed schedule starts afresh; with `dropStale` a scan
// the file did not confirm is disabled (it ran before) or deleted.
void FixUpScheduledScanKeys(bool dropStale);
// Deletes the administrator's scheduled scans under Custom Tasks.
void RemoveAdminCustomTasks();
// Moves LocalScans' "ClientServerScheduledScan_*" and
// "clientscheduledscan_*" into Custom Tasks over the CustomTaskDefaults;
// the number moved.
int MoveAdminScheduledScans();
// Copies the key at `sourcePath` (below the local-machine hive) into
// `destination` with its subkeys, deleting the source's subkeys when asked;
// true when every value was copied.
bool CopyKeyTree(HKEY destination, const char* sourcePath, bool deleteSourceSubkeys);

// Traces of the import under the debug flags "GRC" (0x1000; the per-line
// trace needs "GRCParse", 0x3000).
inline constexpr uint32_t kGrcTag = 0x1000;
inline constexpr uint32_t kGrcParseTag = 0x3000;
bool GrcTraceOn(uint32_t tag);
void GrcTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
