#include "definitions/signing/filereader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "definitions/signing/sigresult.h"

namespace openssl_cpp {

int FileReader::Open(const char* path) {
  if (path == nullptr || *path == '\0') return kSigBadArgument;
  Close();
  // Guard, signature and set files lie in directories other accounts may
  // write: the name is opened once, never through a link and without
  // waiting on a FIFO or a device, and the size is that of the file opened.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kSigNotFound;
    if (errno == EACCES) return kSigAccessDenied;
    return kSigOtherFailure;
  }
  struct stat st;
  int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return kSigOtherFailure;
  }
  file_ = fdopen(fd, "rb");
  if (file_ == nullptr) {
    close(fd);
    return kSigNoMemory;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  endReached_ = false;
  return kSigOk;
}

size_t FileReader::Read(void* buffer, size_t length) {
  lastError_ = 0;
  if (buffer == nullptr || length == 0) {
    lastError_ = kSigBadArgument;
    return 0;
  }
  if (file_ == nullptr) {
    lastError_ = kSigNotReady;
    return 0;
  }
  size_t n = fread(buffer, 1, length, file_);
  if (n != 0) return n;
  if (feof(file_)) endReached_ = true;
  Close();
  return 0;
}

int FileReader::ReadAll(std::unique_ptr<unsigned char[]>* buffer, size_t* length) {
  if (file_ == nullptr) return kSigNotReady;
  if (size_ > kMaxWholeFile) {
    Close();
    return kSigFileTooLarge;
  }
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[size_ > 0 ? size_ : 1]);
  if (!data) {
    Close();
    return kSigNoMemory;
  }
  // Read up to the size recorded at open: one short read is not the file.
  size_t have = 0;
  while (have < size_) {
    size_t n = fread(data.get() + have, 1, size_ - have, file_);
    if (n == 0) break;
    have += n;
  }
  bool complete = have == size_ && size_ > 0;
  Close();
  if (!complete) return kSigShortRead;
  *buffer = std::move(data);
  *length = have;
  return kSigOk;
}

void FileReader::Close() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

}  // namespace openssl_cpp
