// The rebuilt container replaces the file that was scanned. Only the file
// whose (device, inode) was recorded when its scan began is replaced, reached
// through its directory without following a link. A file with one name is
// replaced whole: its new content is written beside it under a fresh name,
// given the file's owner and mode, and exchanged with it. A file with more
// names is rewritten in place, so that no name keeps the infected original;
// its original content is kept aside until the new one is whole, and written
// back when the rewrite fails. Either way a failure leaves the file as it was.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

struct ScannedFileIdentity {
  bool valid = false;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The identity of the file a path names now (the file a scan opens).
ScannedFileIdentity RecordScannedFile(const char* path);

// Reads the next bytes of the new content into `buffer`: their count, 0 at
// the end, -1 on an error.
using ContentReader = std::function<ssize_t(void* buffer, size_t size)>;

// True when `path` now holds the new content. False, with the file as it
// was, when it is no longer the recorded file, is not a regular file, or the
// new content cannot be read or written whole.
bool ReplaceScannedFile(const char* path, const ScannedFileIdentity& identity, const ContentReader& read);
