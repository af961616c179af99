// Windows-style file information and descriptor operations on POSIX: the
// file record with Windows attribute bits, named streams kept as plain files,
// the descriptor copy and the small console and end-of-file helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/platform/wintypes.h"

struct stat;

// Attribute bits of file types that Windows has no bit for.
inline constexpr DWORD FILE_ATTRIBUTE_UNIX_DEVICE = 0x1000000;  // character or block device
inline constexpr DWORD FILE_ATTRIBUTE_UNIX_FIFO = 0x2000000;
inline constexpr DWORD FILE_ATTRIBUTE_UNIX_LINK = 0x4000000;  // the link itself was examined
inline constexpr DWORD FILE_ATTRIBUTE_UNIX_SOCKET = 0x8000000;

// Results of the named streams and of the descriptor copy.
inline constexpr DWORD FILE_RESULT_NO_MEMORY = 0x20000002;
inline constexpr DWORD FILE_RESULT_STREAM_FAILED = 0x2000000a;

// File information in memory. Inode and size are full width so identity
// checks and sizes stay exact; a record that stores them narrower (the
// quarantine item) cuts them when it is written.
struct FileStat {
  uint64_t device;
  uint64_t inode;
  uint16_t mode;
  uint32_t links;
  uint32_t owner;
  uint32_t group;
  uint64_t specialDevice;
  uint64_t size;
  uint32_t accessTime;
  uint32_t modificationTime;
  uint32_t changeTime;
  uint32_t accessTimeAgain;
  uint32_t attributes;
  uint32_t blockSize;
  uint32_t blocks;
};

// The attribute bits of a file of this type (mode as `stat` gives it); 0 for
// an unknown type.
DWORD AttributesFromMode(uint32_t mode);

// 0 with the record filled (symbolic links followed); else the non-zero
// result of the failing call, errno set.
int StatFile(const char* path, FileStat* out);
// The record of what `stat` or `fstat` gave.
void FillFileStat(const struct stat& st, FileStat* out);
int StatFileHandle(int fd, FileStat* out);

// Size of the open file in bytes; -1 on error.
int64_t _filelength(int fd);

// Sets the access and modification times, then the owner (group unchanged),
// from the record. A symbolic link at the path is never followed: the link
// itself is changed. 0 on success, 1 when either step failed.
int SetFileTimesAndOwner(const char* path, const FileStat& record);

// Named streams: the stream is the plain file "<path>:<stream>".
// Reading needs exactly `size` bytes and never creates the file; writing
// replaces the stream's whole content. 0 or FILE_RESULT_STREAM_FAILED.
DWORD ReadNamedStream(const char* path, const char* stream, void* buffer, size_t size);
DWORD WriteNamedStream(const char* path, const char* stream, const void* buffer, size_t size);

// Copies from the source's current position to its end into the target, in
// chunks, and checks that exactly `size` bytes were copied. 0 on success; the
// errno of a failed read or write; EIO when the source held fewer or more
// bytes than `size`; FILE_RESULT_NO_MEMORY when no buffer can be had.
// The two words are kept for the callers' sake and not read.
DWORD CopyFdData(int source, int target, DWORD unused1, DWORD unused2, uint64_t size);

// The platform's remove: 0, or -1 with errno.
int RemoveFile(const char* path);

// Flushes every output stream.
void _flushall();

// 0 when a byte can still be read (the position is put back), 1 at the end,
// -1 on a read error.
int _eof(int fd);

// TRUE when a byte is waiting on standard input; the byte stays there for the
// next read from the standard input stream.
BOOL _kbhit();

// Called before the daemon's long-file-name check; nothing to do here.
int PathCheckStub();
