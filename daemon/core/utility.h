// Small functions of the daemon that many of its parts share: texts of
// start-up and scan error codes, path texts for display, text lists, the
// daemon's directories, directory creation, file information, the account
// behind a user identity and the scan-status predicate.
#pragma once

#include <cstddef>
#include <string>

#include "base/text/account.h"
#include "base/files/files.h"
#include "base/registry/registry.h"
#include "base/platform/wintypes.h"

// The message text of a start-up or scan error code; "" for other codes.
const char* GetInitErrorText(DWORD code);

// Fits a path into `size` bytes (terminator included) for messages: whole
// when it fits; else its head, "..." and its last component; else its tail
// with a leading "..." or "/...".
void ShortenPathForDisplay(const char* path, char* out, size_t size);

// Replaces every occurrence of `pattern` in `text`, in place, continuing
// after each inserted replacement. The buffer must have room. Returns text.
char* ReplaceAll(char* text, const char* pattern, const char* replacement);

// Appends `text` to a double-NUL list unless the list holds it already
// (compared without letter case). The list's length in bytes including its
// final NUL. The buffer must have room.
size_t AddToMultiString(char* list, const char* text);

// The home, definitions and temporary directories; 0.
int GetHomeDir(char* out);
int GetDefDir(char* out);
int GetTmpDir(char* out);
// Where the engine's pattern files are kept: the definitions directory when
// the product's "ClientType" is 1 or 2, else the home directory; 0.
int GetPatternStoreDir(char* out);

// 0 when the directory exists or was created with its missing parents
// (mode 0700 each); 1 when the path holds no separator; -1 when a
// directory cannot be made.
int CreateDirectoryPath(const char* path);
// The same for the directory that would hold `path`.
int CreateParentDirs(const char* path);

// The product key's "Common" subkey, opened on first use and kept; 0 when
// it cannot be opened.
HKEY GetCommonKey();

// For a registry path naming the product's access list: 1 when the
// product key's "AccessList" subkey cannot be opened, else 0; 0 for any
// other path.
int IsAccessListKeyMissing(const char* path);

// File information of a path (links followed): 0 on success.
int GetFileInfo(const char* path, FileStat* record);
// Sets times and owner from the record (a link is not followed): 0 on
// success.
int SetFileInfo(const char* path, const FileStat& record);
// The attribute word; 0 when the path cannot be read.
DWORD GetFileAttributes(const char* path);
// Writes the file's record back with its attribute word ANDed with mask.
void MaskFileAttributes(const char* path, DWORD mask);

// The account behind a user identity: "root" when the daemon runs as user
// 0, else "nobody" (also stored in the record, whose marker becomes 0);
// the domain is this computer's name from its first dot on. The lengths
// give the buffer sizes and receive the text lengths plus 1. 0.
int LookupAccountSid(const char* system, Sid* identity, char* name, DWORD* nameLength, char* domain,
                     DWORD* domainLength);

// False for the scan statuses 4, 9, 10, 12 and 16.
bool IsScanRunning(DWORD status);

// 1 when both texts have at least n characters and the first n are equal.
int HasPrefix(const char* text, const char* prefix, size_t n);

// The ctime text of now (ends with a line feed).
std::string NowText();
