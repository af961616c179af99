// The stream handle of the decomposer IO layer and the one list of file
// calls that the file system (IDecFiles), the IO objects (IDecIO) and the
// IO filters (IIOFilter) share. Each call keeps the C library's name,
// argument order and result; offsets are 64-bit and stat records stat64.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>

namespace decABICompatibleClasses {

// The root of every stream handle; callers pass the pointer back unchanged
// and never look inside.
class IDecomposerFileHandle {
 public:
  virtual int32_t GetHandleKind() = 0;
  virtual ~IDecomposerFileHandle() = default;
};

}  // namespace decABICompatibleClasses

using DecFile = decABICompatibleClasses::IDecomposerFileHandle*;

// X(result, name, filter default, (arguments), parameters...). The filter
// default says what CIOFilter does with a call it does not handle: PASS
// gives it to the next stage, REISSUE makes it a new call of the thread's
// current IO object, REISSUE_READ is REISSUE that answers 0 for an empty
// read without a call.
#define DEC_FILE_CALLS(X)                                                                   \
  X(int, access, PASS, (path, mode), const char* path, int mode)                            \
  X(int, chmod, PASS, (path, mode), const char* path, int mode)                             \
  X(void, clearerr, REISSUE, (stream), DecFile stream)                                      \
  X(int, fclose, REISSUE, (stream), DecFile stream)                                         \
  X(int, feof, REISSUE, (stream), DecFile stream)                                           \
  X(int, ferror, REISSUE, (stream), DecFile stream)                                         \
  X(int, fflush, REISSUE, (stream), DecFile stream)                                         \
  X(int, fgetc, REISSUE, (stream), DecFile stream)                                          \
  X(char*, fgets, REISSUE, (buffer, size, stream), char* buffer, int size, DecFile stream)  \
  X(DecFile, fopen, PASS, (path, mode), const char* path, const char* mode)                 \
  X(int, fputc, REISSUE, (ch, stream), int ch, DecFile stream)                              \
  X(int, fputs, REISSUE, (text, stream), const char* text, DecFile stream)                  \
  X(size_t, fread, REISSUE_READ, (buffer, size, count, stream), void* buffer, size_t size,  \
    size_t count, DecFile stream)                                                           \
  X(int, fseek, REISSUE, (stream, offset, whence), DecFile stream, int64_t offset, int whence) \
  X(int64_t, ftell, REISSUE, (stream), DecFile stream)                                      \
  X(int, ftruncate, REISSUE, (stream, length), DecFile stream, uint32_t length)             \
  X(size_t, fwrite, REISSUE, (buffer, size, count, stream), const void* buffer, size_t size, \
    size_t count, DecFile stream)                                                           \
  X(int, remove, PASS, (path), const char* path)                                            \
  X(int, rename, PASS, (from, to), const char* from, const char* to)                        \
  X(void, rewind, REISSUE, (stream), DecFile stream)                                        \
  X(int, setvbuf, REISSUE, (stream, buffer, mode, size), DecFile stream, char* buffer,      \
    int mode, size_t size)                                                                  \
  X(int, ungetc, REISSUE, (ch, stream), int ch, DecFile stream)                             \
  X(int, stat64, PASS, (path, record), const char* path, struct stat64* record)             \
  X(int, fstat64, PASS, (stream, record), DecFile stream, struct stat64* record)            \
  X(int, utime, PASS, (path, times), const char* path, const struct utimbuf* times)         \
  X(int, futime, PASS, (stream, times), DecFile stream, const struct utimbuf* times)

#define DEC_EXPAND_ARGS(...) __VA_ARGS__
