/*
 * Implements two byte streams with the same operations, one over a POSIX file descriptor and one
 * over a growing memory buffer. The file stream lets the kernel keep the offset and reports
 * positions relative to base_, which is 0 for an opened file and the starting offset for an
 * attached one. The memory stream keeps position_ itself and moves it after a complete transfer. A
 * negative fd_ means that no file is open, and the file operations check for it first.
 */
#include "src/foundry/streamimpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "src/cx_util/stringconvert.h"

namespace cx::Foundation {

namespace {
constexpr const char* kFileSource = "src/foundry/cxfilestreamimpl";
constexpr const char* kMemorySource = "src/foundry/cxmemorystreamimpl";
}  // namespace

// ---- file stream ----

CFileStreamImpl::~CFileStreamImpl() {
  // Tests for zero or above because 0 is a valid descriptor.
  if (fd_ >= 0) close(fd_);
}

IKorBase* CFileStreamImpl::CreateObject() {
  try {
    auto* object = new CFileStreamImpl();
    object->AddRef();
    return static_cast<IFileStream*>(object);
  } catch (const std::bad_alloc&) {
    CX_LOG(kFileSource, 2, "std::bad_alloc caught.");
    return nullptr;
  }
}

KORCXRESULT CFileStreamImpl::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  // Going through IFileStream first fixes which base address becomes the void pointer; an id that
  // does not match passes null to Give.
  const IFileStream* s = this;
  bool match = KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_Stream) ||
               KorCXIsEqualGUID(iid, IID_FileStream);
  return Give(match ? s : nullptr, out);
}

bool CFileStreamImpl::GetSize(uint64_t& size) const {
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool CFileStreamImpl::SetSize(uint64_t size) {
  if (fd_ < 0) return false;
  // Sizes are 64-bit here, not their low 32 bits.
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
  lseek(fd_, 0, SEEK_SET);
  return true;
}

bool CFileStreamImpl::GetPosition(uint64_t& position) const {
  if (fd_ < 0) return false;
  // Moving by 0 from the current place changes nothing and returns the offset.
  off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < 0) {
    CX_LOG(kFileSource, 2, "lseek error");
    return false;
  }
  // A descriptor attached at offset 100 and now at 130 reports position 30.
  position = static_cast<uint64_t>(at) - base_;
  return true;
}

bool CFileStreamImpl::SetPosition(uint64_t position) {
  if (fd_ < 0) return false;
  // Written as a subtraction so that the test itself cannot overflow. After it, base_ + position
  // fits in a signed 64-bit offset.
  if (position > static_cast<uint64_t>(INT64_MAX) - base_) return false;
  return lseek(fd_, static_cast<off_t>(base_ + position), SEEK_SET) >= 0;
}

// If write takes 4 of 10 bytes, the pointer moves by 4 and the loop goes on with 6. On failure,
// bytes already written stay in the file and the offset has moved past them.
bool CFileStreamImpl::Write(const void* data, uint32_t count) {
  if (fd_ < 0) return false;
  // Every byte must reach the file: short writes and interruptions are
  // continued, and success means the whole count moved.
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t left = count;
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      CX_LOG(kFileSource, 2, "Write failed with error %d ", errno);
      return false;
    }
    // Without this exit, a write that makes no progress would repeat forever.
    if (n == 0) return false;
    p += n;
    left -= static_cast<uint32_t>(n);
  }
  return true;
}

// After a failure the start of the caller's memory may already be filled and the offset advanced,
// so a caller who wants to try again must restore the position.
bool CFileStreamImpl::Read(void* data, uint32_t count) {
  if (fd_ < 0) return false;
  // A read that ends before the count (end of file) fails: callers would
  // otherwise go on with bytes that never arrived.
  uint8_t* p = static_cast<uint8_t*>(data);
  uint32_t left = count;
  while (left > 0) {
    ssize_t n = read(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      CX_LOG(kFileSource, 2, "Read failed with error %d ", errno);
      return false;
    }
    if (n == 0) return false;
    p += n;
    left -= static_cast<uint32_t>(n);
  }
  return true;
}

// Returns 0 or an errno value, unlike the bool methods around it.
int CFileStreamImpl::OpenFile(const char* path, int mode) {
  if (!path || !*path) {
    CX_LOG(kFileSource, 2, "Invalid file name");
    return EINVAL;
  }
  CloseFile();
  // O_CLOEXEC keeps the descriptor from leaking into programs started by exec. The mode 0666
  // matters when the flags create a file, and the process umask reduces it.
  int fd = open(path, mode | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  fd_ = fd;
  base_ = 0;
  return 0;
}

// The path is converted before the narrow overload runs, so a bad name or failed conversion leaves
// the currently open file alone.
int CFileStreamImpl::OpenFile(const wchar_t* path, int mode) {
  if (!path || !*path) {
    CX_LOG(kFileSource, 2, "Invalid file name");
    return EINVAL;
  }
  std::string utf8;
  int code = cx::Util::WideToUTF8(path, utf8);
  if (code != 0) {
    CX_LOG(kFileSource, 2, "Failed to convert to UTF8");
    return code;
  }
  return OpenFile(utf8.c_str(), mode);
}

// Closing a stream that is not open succeeds, so callers need not check first.
bool CFileStreamImpl::CloseFile() {
  if (fd_ < 0) return true;
  // EINTR counts as closed: Linux has released the descriptor by then, and a second close could
  // hit one that another thread has just been given.
  if (close(fd_) != 0 && errno != EINTR) {
    CX_LOG(kFileSource, 2, "Failed to close file. Error :%d", errno);
    return false;
  }
  fd_ = -1;
  base_ = 0;
  return true;
}

// The stream takes over the descriptor and closes it later unless Detach is called. The offset it
// has now becomes position 0.
bool CFileStreamImpl::Attach(int fd) {
  CloseFile();
  if (fd == -1) {
    CX_LOG(kFileSource, 2, "Invalid file descriptor");
    return false;
  }
  fd_ = fd;
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) {
    CX_LOG(kFileSource, 2, "SetPosition error: %d", errno);
    return false;
  }
  base_ = static_cast<uint64_t>(at);
  return true;
}

// Hands the descriptor to the caller, who must close it. Resetting fd_ stops the destructor from
// closing it too.
int CFileStreamImpl::Detach() {
  int fd = fd_;
  fd_ = -1;
  base_ = 0;
  return fd;
}

// ---- memory stream ----

IKorBase* CMemoryStreamImpl::CreateObject() {
  try {
    auto* object = new CMemoryStreamImpl();
    object->AddRef();
    return static_cast<IMemoryStream*>(object);
  } catch (const std::bad_alloc&) {
    CX_LOG(kMemorySource, 2, "std::bad_alloc caught.");
    return nullptr;
  }
}

KORCXRESULT CMemoryStreamImpl::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const IMemoryStream* s = this;
  bool match = KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_Stream) ||
               KorCXIsEqualGUID(iid, IID_MemoryStream);
  return Give(match ? s : nullptr, out);
}

bool CMemoryStreamImpl::GetSize(uint64_t& size) const {
  size = buffer_.GetSize();
  return true;
}

bool CMemoryStreamImpl::SetSize(uint64_t size) {
  if (!buffer_.Alloc(static_cast<uint32_t>(size))) return false;
  // The old position could lie beyond the new size, so it starts again at 0.
  position_ = 0;
  return true;
}

bool CMemoryStreamImpl::GetPosition(uint64_t& position) const {
  position = position_;
  return true;
}

bool CMemoryStreamImpl::SetPosition(uint64_t position) {
  if (position == position_) return true;
  // The end itself is allowed, as that is where appending starts: with 10 bytes, position 10 is
  // accepted and 11 is refused.
  if (position > buffer_.GetSize()) {
    CX_LOG(kMemorySource, 2, "Cannot set stream position beyond stream size.");
    return false;
  }
  position_ = static_cast<uint32_t>(position);
  return true;
}

bool CMemoryStreamImpl::Write(const void* data, uint32_t count) {
  if (count == 0) return true;
  if (!data) return false;
  // Added in 64 bits, because position 4294967290 plus 10 would wrap to 4 and pass as a small
  // write.
  uint64_t end = static_cast<uint64_t>(position_) + count;
  if (end > UINT32_MAX) return false;
  // A source inside the block may move when it grows: copy it aside first.
  std::vector<uint8_t> aside;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  const uint8_t* begin = buffer_.GetBuffer();
  if (begin && src >= begin && src < begin + buffer_.GetSize()) {
    try {
      aside.assign(src, src + count);
    } catch (const std::bad_alloc&) {
      return false;
    }
    src = aside.data();
  }
  // Grows the buffer just as far as needed. With 10 bytes and position 8, writing 5 extends it to
  // 13; at position 2 the same write overwrites in place and the size stays 10. If growing fails,
  // position_ has not moved.
  if (end > buffer_.GetSize() && !buffer_.ReAlloc(static_cast<uint32_t>(end))) return false;
  std::memcpy(buffer_.GetBuffer() + position_, src, count);
  position_ = static_cast<uint32_t>(end);
  return true;
}

// Delivers the whole count or nothing: with 10 bytes and position 7, asking for 4 fails and the
// position stays at 7. The file stream, by contrast, may have moved.
bool CMemoryStreamImpl::Read(void* data, uint32_t count) {
  uint64_t remain = position_ < buffer_.GetSize() ? buffer_.GetSize() - position_ : 0;
  if (count > remain) {
    CX_LOG(kMemorySource, 2, "Cannot read %d bytes - only %I64u bytes remain", static_cast<int>(count),
           static_cast<unsigned long long>(remain));
    return false;
  }
  if (count == 0) return true;
  if (!data) return false;
  std::memcpy(data, buffer_.GetBuffer() + position_, count);
  position_ += count;
  return true;
}

bool CMemoryStreamImpl::Reserve(uint32_t size) {
  if (size == 0 || !buffer_.ReAlloc(size)) {
    CX_LOG(kMemorySource, 2, "Failed to allocate %d bytes", static_cast<int>(size));
    return false;
  }
  // The next write begins at the start of the buffer, whatever the position was before.
  position_ = 0;
  return true;
}

}  // namespace cx::Foundation
