// The file calls of the decomposer and its engines: each asks the access
// manager for the calling thread's current IO object and forwards to it.
// Results are those of the C library namesakes; without any IO object a
// call fails as its namesake does (EBADF).
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "decomposer/io/fileops.h"

extern "C" {
int dec_access(const char* path, int mode);
int dec_chmod(const char* path, int mode);
void dec_clearerr(DecFile stream);
int dec_fclose(DecFile stream);
int dec_feof(DecFile stream);
int dec_ferror(DecFile stream);
int dec_fflush(DecFile stream);
int dec_fgetc(DecFile stream);
char* dec_fgets(char* buffer, int size, DecFile stream);
DecFile dec_fopen(const char* path, const char* mode);
int dec_fputc(int ch, DecFile stream);
int dec_fputs(const char* text, DecFile stream);
size_t dec_fread(void* buffer, size_t size, size_t count, DecFile stream);
int dec_fseek64(DecFile stream, int64_t offset, int whence);
int dec_fseek(DecFile stream, int32_t offset, int whence);
int64_t dec_ftell64(DecFile stream);
long dec_ftell(DecFile stream);
int dec_ftruncate(DecFile stream, uint32_t length);
size_t dec_fwrite(const void* buffer, size_t size, size_t count, DecFile stream);
int dec_remove(const char* path);
int dec_rename(const char* from, const char* to);
void dec_rewind(DecFile stream);
int dec_setvbuf(DecFile stream, char* buffer, int mode, size_t size);
int dec_stat(const char* path, struct stat* record);
int dec_stat64(const char* path, struct stat64* record);
// The size dec_stat64 gives the file at `path` (0, or -1 with errno as it
// sets it): a memory file the walk's own file system holds answers without
// a whole status being filled in (the core asks for every object's size).
int dec_file_size(const char* path, int64_t* size);
int dec_fstat(DecFile stream, struct stat* record);
int dec_fstat64(DecFile stream, struct stat64* record);
int dec_ungetc(int ch, DecFile stream);
int dec_utime(const char* path, const struct utimbuf* times);
int dec_fprintf(DecFile stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
}

// Copies `size` bytes from `offset` of `in` to the position of `out` inside
// the kernel (copy_file_range) when nothing can see or change the calls:
// no IO filter is installed, the current IO object is the decomposer file
// system's own and both streams are files on disk. The bytes copied (maybe
// fewer); -1 when the copy does not apply or copied nothing: the caller
// then reads and writes through the calls above, as a filter must see.
int64_t dec_copy_range(DecFile in, int64_t offset, DecFile out, uint64_t size);

// Whether dec_view_range can take `size` bytes of `in` under the same
// rule as dec_copy_range: a file on disk, and more bytes than a memory
// file may hold in memory.
bool dec_can_view_range(DecFile in, uint64_t size);
// Under the same rule, makes the new, empty memory file that `out` writes
// stand for `size` bytes from `offset` of `in`, read where they lie until
// something changes them or needs a file of their own (then they are
// copied to a temporary file). 0, or -1 when it does not apply: the
// caller then copies as usual.
int dec_view_range(DecFile in, int64_t offset, uint64_t size, DecFile out);

// Bytes a reader lends to a memory file (dec_lend_bytes), until it takes
// them back (dec_end_loan) before it changes or frees them.
class CDecFiles;
struct DecLoan {
  CDecFiles* files = nullptr;
  const uint8_t* data = nullptr;
  char name[64];
  bool Active() const { return files != nullptr; }
};
// When no IO filter is installed and the current IO object is the
// decomposer file system's own, makes a new memory file `path` (no file of
// that name exists) stand for the `size` bytes at `data` without a copy:
// they are read where they lie until the lender takes them back, and a
// stream opened to write the file copies them first. The byte after them
// must stay the lender's to write for the loan's time (a read in place
// puts a zero there). 0, the loan noted in *loan; -1 when it does not
// apply (the caller then writes as usual; nothing was counted); -2 when
// the walk's budget refuses the bytes (as the write would).
int dec_lend_bytes(const char* path, const uint8_t* data, uint32_t size, DecLoan* loan);
// The loan's file, when it still reads the bytes (an open stream kept it
// past its removal, or its name was kept), copies them into storage of
// its own; the loan is over.
void dec_end_loan(DecLoan* loan);
// Under the same rule, the bytes that a memory file lent bytes reads, where
// they lie (valid while the stream is open), and their count; false for
// any other stream.
bool dec_lent_bytes(DecFile in, const uint8_t** data, uint32_t* size);

// Under the same rule, dec_fread(buffer, 1, size, in) without the copy
// where the read reaches the end of a memory file held in memory: the
// bytes read, *data pointing at them in the file's own buffer, followed
// by a zero byte (as a reader's buffer one byte longer would hold once
// the reader put it there). The stream moves and marks its end as the
// read would. The bytes stay as they are until the file is next written,
// truncated, moved to disk, removed or closed by its last stream. Where
// this does not apply (the file goes on past `size` bytes, lies on disk,
// or a filter watches the calls) nothing is read, *data is null and 0 is
// answered: the caller then reads as usual.
size_t dec_fread_in_place(DecFile in, size_t size, const uint8_t** data);
// CDecFiles::BytesInPlace of the current IO's files, unless a filter
// watches the streams (a filter sees every read).
size_t dec_bytes_in_place(DecFile in, uint64_t offset, size_t size, const uint8_t** data);

// Under the same rule, a descriptor of its own (close-on-exec) for the
// plain file on disk that `in` reads and cannot write: a reader that
// reads it at offsets then costs no seek of the stream. -1 when it does
// not apply (a memory file, a stream that may write, a watched call).
int dec_dup_read_only_fd(DecFile in);

// As dec_dup_read_only_fd, and also for a memory file that has moved to
// disk (spilled) while no open stream of it may write, so that all it holds
// is in its file: a reader of a finished temporary file (a decoded folder)
// reads it at offsets through one descriptor. The caller sees to it that
// nothing writes the file while it reads through the descriptor.
int dec_dup_settled_fd(DecFile in);

// Storage a reader fills before it writes the bytes to a new memory file,
// which that file can then take as its own storage in place of a copy of
// them (dec_fwrite_fill). The memory is this object's until a file takes
// it (the object is then empty; the file frees or reallocates it as its
// own) and is freed with the object otherwise: no pointer into a file's
// storage is ever handed out, so none can outlive the file or a
// reallocation of its storage.
class DecFillBuffer {
 public:
  DecFillBuffer() = default;
  DecFillBuffer(const DecFillBuffer&) = delete;
  DecFillBuffer& operator=(const DecFillBuffer&) = delete;

  // At least `size` bytes (kept when it already holds as many), starting
  // on a cache line: a read of the kernel into them then runs as fast as
  // into the reader's own aligned buffer. False, and empty, when memory
  // runs out or no memory file could take the bytes as they stand (an IO
  // filter watches the calls, or the current IO object is not the
  // decomposer file system): the reader then uses its own buffer.
  bool Reserve(size_t size);
  uint8_t* Data() const { return bytes_.get(); }
  size_t Capacity() const { return capacity_; }

 private:
  friend size_t dec_fwrite_fill(DecFillBuffer& buffer, size_t size, DecFile out);
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t capacity_ = 0;
};

// dec_fwrite(buffer.Data(), 1, size, out) with the same answer, errno,
// walk budget taken and file afterwards (contents, size, position, the
// memory counted against the file system's budget). Where `out` writes a
// new memory file held in memory that nothing has written yet, nothing
// watches the calls and the write would stay in memory, the file takes
// the buffer itself as its storage (the buffer is then empty) instead of
// copying the bytes; elsewhere it is the plain write and the buffer stays.
// `size` at most the buffer's capacity (else 0 and EINVAL).
size_t dec_fwrite_fill(DecFillBuffer& buffer, size_t size, DecFile out);
