// A file the caller already holds open for reading, handed to the walk
// under a name. While a DecHandedFileScope lasts, a read-only open of that
// name on the same thread makes a stream over the caller's descriptor (its
// reads at offsets of their own: the descriptor's offset never moves), and
// the name's status, and the stream's, are the status the caller took: the
// walk opens and examines nothing the caller already has. Any other open,
// on another thread or of another name, goes to the file system as ever.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

class DecHandedFileScope {
 public:
  // `name` and `fd` must outlive the scope; `status` is copied.
  DecHandedFileScope(const char* name, int fd, const struct stat64& status);
  ~DecHandedFileScope();
  DecHandedFileScope(const DecHandedFileScope&) = delete;
  DecHandedFileScope& operator=(const DecHandedFileScope&) = delete;

 private:
  friend bool DecHandedFile(const char* path, int* fd, struct stat64* status);
  const char* name_;
  int fd_;
  struct stat64 status_;
  const DecHandedFileScope* previous_;
};

// The handed file of this thread that `path` names, if any: its descriptor
// and status.
bool DecHandedFile(const char* path, int* fd, struct stat64* status);

// A read-only stdio stream over handed descriptor `fd` of `size` bytes (as
// its status said): positional reads, the first 64 KiB read once and kept;
// closing it leaves `fd` open. Null (errno set) when no memory is left.
FILE* DecOpenHandedStream(int fd, uint64_t size);

// How many files the decomposer's file system has made on disk (its
// temporary files, a memory file spilled, any file opened for writing by
// name) since the process started: a caller that empties the work
// directory after a walk need not look when the count did not move.
uint64_t DecDiskFilesMade();
// Counts one such file.
void DecNoteDiskFileMade();
