#include "decomposer/io/decpread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"

DecPositionalReader::~DecPositionalReader() {
  if (fd_ >= 0) close(fd_);
}

bool DecPositionalReader::Attach(DecFile in) {
  if (fd_ >= 0) return true;
  buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  if (!buffer_) return false;
  io_ = CDecIOAccessManager::GetInstance()->GetCurrentIO();
  fd_ = dec_dup_read_only_fd(in);
  if (fd_ < 0) {
    buffer_.reset();
    io_ = nullptr;
    return false;
  }
  length_ = 0;
  return true;
}

bool DecPositionalReader::Usable() const {
  if (fd_ < 0) return false;
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  return manager->GetFilterCount() == 0 && manager->GetCurrentIO() == io_;
}

uint32_t DecPositionalReader::ReadFully(uint64_t offset, uint8_t* out, uint32_t count) const {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = pread64(fd_, out + done, count - done, static_cast<off64_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

uint32_t DecPositionalReader::Read(uint64_t offset, void* out, uint32_t count) {
  if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX) - count) return 0;
  auto* to = static_cast<uint8_t*>(out);
  uint32_t done = 0;
  // What the buffer holds from the offset on.
  if (offset >= start_ && offset - start_ < length_) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, start_ + length_ - offset));
    std::memcpy(to, buffer_.get() + (offset - start_), n);
    done = n;
    if (done == count) return done;
  }
  // Most of a buffer's worth goes straight to the caller; less refills the
  // buffer from where the request goes on, which a walk through the file
  // reads next.
  const uint64_t at = offset + done;
  const uint32_t rest = count - done;
  if (rest >= kBufferSize / 2) return done + ReadFully(at, to + done, rest);
  length_ = 0;
  const uint32_t got = ReadFully(at, buffer_.get(), kBufferSize);
  start_ = at;
  length_ = got;
  const uint32_t n = std::min(rest, got);
  std::memcpy(to + done, buffer_.get(), n);
  return done + n;
}
