// Handle records of the Windows-style emulation and the helpers its modules
// share. Not for callers of the emulation.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "definitions/compat/winemul.h"

namespace defcompat::detail {

// The record behind a file handle; owned by the handle, freed by CloseHandle.
struct FileRecord {
  DWORD tag = kFileHandleTag;
  int fd = -1;
  DWORD access = 0;  // 1 read, 2 write, 3 both
  char path[4100] = {};
};

// The record behind a find handle; freed by FindClose.
struct FindRecord {
  DWORD tag = kFindHandleTag;
  std::vector<WIN32_FIND_DATA> entries;  // sorted by name
  DWORD index = 0;                       // the entry most recently returned
};

// The tag at the start of every handle record (the handle must not be null).
DWORD HandleTag(HANDLE handle);

// The file record of a handle whose tag says so, else null.
FileRecord* AsFile(HANDLE handle);

// `path` made absolute against the current directory with one '/'; false when
// it is empty or either form is longer than kMaxPath characters.
bool MakeAbsolute(const char* path, std::string* absolute);

// Opens with O_CLOEXEC and O_NOFOLLOW added, never blocking on a FIFO (the
// descriptor is switched back to blocking); -1 with errno on failure.
int OpenNoFollow(const char* path, int flags, mode_t mode = 0);

// Attribute bits of a directory or regular file; 0 for anything else.
DWORD AttributesOf(const struct stat& st);

}  // namespace defcompat::detail
