/*
 * Implements the hosts' seeking, reading and writing over a file descriptor and over a byte
 * vector. Both hosts keep a current position that transfers advance, and both report a short
 * transfer as a failure while still giving the number of bytes moved. The default ReadAt is built
 * from Seek and Read, so it moves that position.
 */
#include "decomposer/engines/ole2/cfb/cfbhost.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace KorCfb {

int SSHost::ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* got) {
  if (got) *got = 0;
  // Seek takes a signed offset, and a larger value would turn negative in the cast.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 1;
  if (Seek(static_cast<int64_t>(offset), 0, nullptr) != 0) return 1;
  return Read(buffer, count, got);
}

int SSFdHost::Seek(int64_t offset, int whence, uint64_t* newPosition) {
  if (whence < 0 || whence > 2) return 1;
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t at = lseek(fd_, static_cast<off_t>(offset), kWhence[whence]);
  if (at < 0) return 1;
  if (newPosition) *newPosition = static_cast<uint64_t>(at);
  return 0;
}

int SSFdHost::Read(void* buffer, uint32_t count, uint32_t* got) {
  uint32_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = read(fd_, out + done, count - done);
    // A signal that interrupts the call before data moves is no error, so the call is repeated.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file; it ends the loop with done short of count.
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (got) *got = done;
  return done == count ? 0 : 1;
}

int SSFdHost::Write(const void* buffer, uint32_t count, uint32_t* put) {
  uint32_t done = 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = write(fd_, in + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (put) *put = done;
  return done == count ? 0 : 1;
}

int SSMemHost::Seek(int64_t offset, int whence, uint64_t* newPosition) {
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(position_); break;
    case 2: base = static_cast<int64_t>(bytes_.size()); break;
    default: return 1;
  }
  // Tested before adding, because signed overflow is undefined. From position 10 an offset of -11
  // is refused and -10 gives 0. Positions past the end are allowed.
  if ((offset < 0 && base < -offset) || (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset)) return 1;
  position_ = static_cast<uint64_t>(base + offset);
  if (newPosition) *newPosition = position_;
  return 0;
}

int SSMemHost::Read(void* buffer, uint32_t count, uint32_t* got) {
  uint64_t available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  uint32_t n = available < count ? static_cast<uint32_t>(available) : count;
  if (n) std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  if (got) *got = n;
  return n == count ? 0 : 1;
}

int SSMemHost::Write(const void* buffer, uint32_t count, uint32_t* put) {
  if (put) *put = 0;
  if (count == 0) return 0;
  // A memory file is bounded like the files it stands in for.
  if (position_ > (uint64_t{1} << 32) || position_ + count > (uint64_t{1} << 32)) return 1;
  try {
    // After a seek past the end, resize fills the gap with zeros.
    if (bytes_.size() < position_ + count) bytes_.resize(position_ + count);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  if (put) *put = count;
  return 0;
}

}  // namespace KorCfb
