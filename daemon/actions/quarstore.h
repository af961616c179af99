// The quarantine store: infected files that are quarantined, and files
// backed up before a repair, are copied into "<Home>/Quarantine" as item
// files "XXXXXXXX.VBN" (a header, then the scrambled content). Items are
// created, read, restored and deleted here.
//
// The store is bounded (kQuarantineDefaultStorePercent): an item that would
// take it past its bound is not written.
//
// The store directory is root's alone: 0700, owned by the daemon's user,
// never a symbolic link; items are made and removed through its
// descriptor. A restore writes the target under a temporary name in a parent
// directory opened without following links and renames it in, so a link
// planted at the target is replaced, never written through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/platform/wintypes.h"
#include "daemon/actions/quarheader.h"

struct ScanContext;

inline constexpr char kQuarantineDirName[] = "Quarantine";
inline constexpr char kQuarantineItemExtension[] = ".VBN";
// Tries of CopyToQuarantine for a free item number.
inline constexpr int kQuarantineCreateTries = 20;

// The store directory, "<HomeDir>/Quarantine", into `buffer` (4096 bytes); 0.
int GetQuarantineDir(char* buffer);

// Opens the store directory (created 0700 when `create` and missing). Refuses
// a symbolic link, a non-directory and a directory of another owner
// (kQuarNotWritten); group and other permissions are taken away.
DWORD OpenQuarantineDir(const char* directory, bool create, kor::UniqueFd* fd);
// 1 when the store directory exists (or can be made) and is writable.
bool QuarantineDirWritable();

// "XXXXXXXX.VBN" and "<directory>/XXXXXXXX.VBN".
std::string QuarantineItemName(DWORD number);
std::string QuarantineItemPath(const char* directory, DWORD number);

// Creates a new item file exclusively (mode 0600) in the open directory,
// starting from the calling thread's id shifted left by 16 bits and going up
// while the name exists, at most `tries` times. The number is written into
// the header. The descriptor, or kQuarNoNumber / kQuarNotWritten.
DWORD CreateQuarantineItemFile(int directoryFd, QuarantineItemHeader* header, int tries, kor::UniqueFd* fd);

// Writes a new item for the request's file. The header must carry size
// 15100, the mode, the file status, the paths and the event's log line; it
// comes back with its item number. 0, kQuarBadHeaderSize, kQuarNotWritten
// or kQuarNoNumber. The second form writes to the store directory.
DWORD CopyToQuarantine(const char* directory, QuarantineItemHeader* header, ScanContext* request);
DWORD CopyToQuarantine(QuarantineItemHeader* header, ScanContext* request);
// The same with the content read from `source`, a descriptor of the node's
// file that the caller reached and checked (CopyToQuarantine reaches it
// itself: the scanned file only, else kNodeFileChanged). Store directory.
DWORD CopyFileToQuarantine(QuarantineItemHeader* header, ScanContext* request, int source);
// The same with the content given by `read` (its bytes in order, 0 at the
// end, -1 on an error) in place of the node's file: an object inside the
// node's container. The item goes to the store directory.
DWORD CopyContentToQuarantine(QuarantineItemHeader* header, ScanContext* request,
                              const std::function<ssize_t(void* buffer, size_t size)>& read);

// The store's bound: this share (per cent) of its file system, unless the
// settings say otherwise (AV\\Quarantine: MaxStorePercent, MaxStoreMB).
inline constexpr DWORD kQuarantineDefaultStorePercent = 10;
// Why the calling thread's last write of an item failed: "<store>: <cause>"
// (the errno text, or the store's use and bound); empty after a success.
std::string QuarantineFailureCause();
// Its errno (ENOSPC past the bound), 0 after a success.
int QuarantineFailureErrno();
// Whether that write was refused because the store is past its bound (the
// result is kQuarNotWritten, as for a store that cannot be written).
bool QuarantineStorePastBound();
// Forgets the calling thread's last failure (before a road that may fail
// before it writes).
void ResetQuarantineFailure();

// Puts the header's item number into its log line (field 18); 1631 when the
// line does not parse.
DWORD UpdateItemLogLine(QuarantineItemHeader* header);

// Reads an item's header (either layout, see ParseQuarantineHeader).
// kQuarUnreadable when the file is missing or shorter than its header.
DWORD ReadQuarantineHeader(const char* path, QuarantineItemHeader* header);

// Restores an item to `target` (null: the display name kept in the item).
// With `exclusive` an existing target makes it fail (kQuarRestoreFailed)
// and stays untouched; else it is replaced. Owner, group, permission bits
// and attribute flags follow the item; with `restoreTimes` its access and
// modification times too. 0, kQuarUnreadable or kQuarRestoreFailed. A kept
// name with a ".." component is refused (kQuarRestoreFailed): its member
// part comes from the container.
//
// In a sticky directory a file of another account than the item's owner is
// never replaced (the owner could not have): the item is put beside it as
// NAME.restored (or NAME.restored.N), which QuarantineRestoredBeside then
// gives on the same thread ("" otherwise).
DWORD RestoreQuarantineItem(const char* directory, DWORD number, const char* target, bool exclusive,
                            bool restoreTimes);
std::string QuarantineRestoredBeside();
// Store-directory form; a container item restores its members to the names
// they keep.
DWORD RestoreQuarantineItemById(DWORD number, const char* target, bool exclusive, bool restoreTimes);
DWORD RestoreContainerItems(const char* directory, DWORD number, bool exclusive);
// Whether a path has a ".." component.
bool QuarantineNameClimbs(const char* name);

// Removes an item, and for a container item its members and member
// directory first. 0, the header's error, the members' last error, or -1
// when the item file itself could not be removed.
DWORD DeleteQuarantineItem(const char* directory, DWORD number);
DWORD DeleteQuarantineItem(DWORD number);

// The item numbers of "<directory>/*.VBN", ascending.
std::vector<DWORD> ListQuarantineItems(const char* directory);
// The first item's number and header; false when there is none.
bool FindFirstQuarantineItem(const char* directory, QuarantineItemHeader* header, DWORD* number);
