// The per-file scan: every file the daemon scans, on access or in a scan,
// goes through ScanFileNode. This header holds the parts of that routine
// that stand alone: the lock that keeps writers off a file while the engine
// reads it, the engine interface check, the member accounting and the text
// of a container member being scanned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/platform/wintypes.h"

// Results of ScanFileNode.
inline constexpr int kScanNoDefinitions = 23;
inline constexpr int kScanNoEngine = 20;
inline constexpr int kScanNotLocked = 3;
inline constexpr DWORD kScanBadInterface = 0xCC016000u;
inline constexpr DWORD kScanException = 0x20000002u;

// Engine interface versions the scan knows.
inline constexpr uint16_t kEngineInterfaceNew = 1196;  // the node is the engine's I/O object
inline constexpr uint16_t kEngineInterfaceOld = 1192;  // the path is passed
inline constexpr DWORD kOldInterfaceScanFlagMask = 0x7FF;

// True for an interface version the scan can drive.
bool KnownEngineInterface(uint16_t version);

// The real-time access flag that asks for the lock.
inline constexpr DWORD kAccessLockRequested = 0x400000;

// Whether the file must be read-locked during the scan: an on-access scan
// when the access asks for it, any other scan when the file's mode is the
// mandatory-locking one (set-group-id without group execute).
bool NeedsScanLock(bool realTime, DWORD accessFlags, mode_t mode);

// Opens the path read-only and takes a whole-file read lock without waiting.
// 0 with *fd the locked descriptor; 0 with *fd -1 when the path cannot be
// opened (the file is scanned without a lock); kScanNotLocked when another
// holder's lock is in the way (nothing stays open).
int LockFileForScan(const char* path, int* fd);
// The same lock on the scan's own descriptor `fd` (opened for reading),
// held by that open file (an open file description's lock, where the
// kernel has them) until its last descriptor closes, so that no other
// descriptor of the file closed meanwhile lets it go: 0, or kScanNotLocked.
int LockDescriptorForScan(int fd);

// Files a container scan adds to the counts: the members minus one, when the
// engine reported members.
uint32_t MembersAdded(bool membersReported, uint32_t memberCount);

// "display(member)", at most 8201 characters.
std::string ArchiveMemberText(const char* displayName, const char* memberName);
