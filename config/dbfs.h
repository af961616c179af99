// Small file helpers of the database module. Every file is reached through
// a descriptor of its directory, never by following a symbolic link.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/platform/uniquefd.h"

namespace kor::config {

using kor::UniqueFd;

// Creates the directory and its missing parents (mode 0700 for the ones it
// makes); true when the directory exists afterwards.
bool MakeDirectoryPath(const std::string& dir);

// Opens a directory for the *at calls; invalid on failure (errno set).
UniqueFd OpenDirectory(const std::string& dir);

// Creates `name` afresh (an old file of that name is removed first):
// write-only, mode 0600, never through a symbolic link.
UniqueFd CreateFile(int dirFd, const char* name);

// Opens `name` read-only, never through a symbolic link.
UniqueFd OpenForReading(int dirFd, const char* name);

// Writes all bytes, retrying interrupted calls and continuing after
// partial writes.
bool WriteAll(int fd, const void* data, size_t size);

// Reads at most `limit` bytes; false on a read error or a longer file.
bool ReadSmallFile(int dirFd, const char* name, size_t limit, std::string* out);

// Removes `name`; true when it is gone (also when it never existed).
bool RemoveFile(int dirFd, const char* name);

// Writes `content` to `name` through the work file `temp` renamed over it;
// with `sync`, the work file is synced before and the directory after the
// rename.
bool ReplaceFile(int dirFd, const char* temp, const char* name, const std::string& content, bool sync);

}  // namespace kor::config
