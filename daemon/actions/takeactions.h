// The action step: carries out the configured first action on an infected
// object and, when it fails, the second one, and records the outcome as the
// event's action taken. A file of its own is quarantined, renamed, deleted
// or cleaned here; for an object inside a container (an archive member) the
// step records in the threat details what it did or requests, and the
// container's handler rebuilds the container afterwards.
#pragma once

#include <cstddef>

#include "base/platform/wintypes.h"

struct EventBlock;

// Results of the single actions.
inline constexpr DWORD kActionNoScanContext = 0x20000036u;
inline constexpr DWORD kActionNotAFile = 5;
inline constexpr DWORD kActionObjectLocked = 0x2000005Bu;
inline constexpr DWORD kActionNotWritable = 0x2000004Bu;
inline constexpr DWORD kActionDeleteFailed = 0x2000001Du;
inline constexpr DWORD kActionNoDiskData = 0x2000001Eu;
inline constexpr DWORD kActionNoVolume = 0x2000000Bu;
inline constexpr DWORD kActionBootSector = 0x20000020u;
inline constexpr DWORD kActionCannotClean = 0x20000030u;

// Quarantine modes of QuarantineFile.
inline constexpr int kQuarantineFileQuarantine = 1;
inline constexpr int kQuarantineFileBackup = 2;

// The extension a rename falls back to.
inline constexpr char kDefaultRenameExtension[] = "VIR";
inline constexpr size_t kRenameExtensionMax = 32;

// 0, or kActionNoScanContext when the event has no scan context.
DWORD TakeActions(EventBlock* event);

DWORD QuarantineFile(EventBlock* event, int mode);
DWORD BackupBeforeClean(EventBlock* event);
DWORD RenameInfectedFile(EventBlock* event);
DWORD DeleteInfectedFile(EventBlock* event);
DWORD CleanInfectedFile(EventBlock* event);
DWORD CleanCriticalDiskData(EventBlock* event);
DWORD RestoreFromBackup(EventBlock* event);

// The "RenameExt" setting made safe: 1 to 32 letters, digits, '_', '-' or
// '~', else "VIR" (a '/' or ".." would move the file elsewhere as root).
bool IsSafeRenameExtension(const char* extension);

// Test switch: when set, every clean of a file empties it and fails, so that
// the put-back of a backup after a failing clean can be seen.
void SetCleanFailsForTests(bool fails);
