/*
 * Wraps one stream of the dec_ IO calls and deletes output that was left unfinished. Open and
 * Create close the previous stream first. Close clears stream_, so the destructor removes a
 * created file only if it is still open and deletion is allowed. Failures come back as return
 * values, but a read error is raised through exit_.
 */
#include "decomposer/engines/rar/rarfile.h"

#include <cerrno>
#include <cstdio>

#include "decomposer/io/deccalls.h"

namespace DecRarEngine {

File::~File() {
  if (!stream_) return;
  dec_fclose(stream_);
  stream_ = nullptr;
  // A created file that was never closed is unfinished output.
  if (newFile_ && allowDelete_) dec_remove(name_.c_str());
}

bool File::Open(const char* name, unsigned mode) {
  Close();
  newFile_ = false;
  notFound_ = false;
  // Cleared so that an ENOENT left by an earlier call is not taken for a missing file.
  errno = 0;
  stream_ = dec_fopen(name, (mode & 1) ? "r+b" : "rb");
  if (!stream_) {
    notFound_ = errno == ENOENT;
    return false;
  }
  name_ = name;
  lastWrite_ = false;
  return true;
}

bool File::Create(const char* name) {
  Close();
  stream_ = dec_fopen(name, "w+b");
  newFile_ = true;
  name_ = name;
  lastWrite_ = false;
  return stream_ != nullptr;
}

bool File::Close() {
  if (!stream_) return true;
  int r = dec_fclose(stream_);
  stream_ = nullptr;
  return r != -1;
}

size_t File::Read(void* buffer, size_t size) {
  if (!stream_ || size == 0) return 0;
  // A C stream needs a flush or a seek between a write and the next read, which is why Seek also
  // clears the flag.
  if (lastWrite_) {
    dec_fflush(stream_);
    lastWrite_ = false;
  }
  dec_clearerr(stream_);
  size_t got = dec_fread(buffer, 1, size, stream_);
  if (dec_ferror(stream_)) exit_->Raise(kExitFatal);
  return got;
}

bool File::Write(const void* buffer, size_t size) {
  if (size == 0) return true;
  if (!stream_) return false;
  size_t put = dec_fwrite(buffer, 1, size, stream_);
  if (put != size || dec_ferror(stream_)) return false;
  lastWrite_ = true;
  return true;
}

bool File::Seek(int64_t offset, int method) {
  if (!stream_) return true;
  lastWrite_ = false;
  return dec_fseek64(stream_, offset, method == 0 ? SEEK_SET : method == 1 ? SEEK_CUR : SEEK_END) == 0;
}

int64_t File::Tell() {
  if (!stream_) return -1;
  int64_t p = dec_ftell64(stream_);
  return p < 0 ? -1 : p;
}

int64_t File::Length() {
  int64_t here = Tell();
  // Tell has to come first: it answers -1 without a stream, where Seek answers true.
  if (here < 0 || !Seek(0, 2)) return -1;
  int64_t end = Tell();
  Seek(here, 0);
  return end;
}

}  // namespace DecRarEngine
