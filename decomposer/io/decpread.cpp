/*
 * Each pass of Read looks for a buffer covering the current position and copies from it; on a miss
 * it has Refill load a buffer or lets ReadFully fill the caller's memory directly. Attach has to
 * succeed first, since Read answers 0 without a descriptor. Read does not ask Usable, so that
 * check stays with the caller.
 */
#include "decomposer/io/decpread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"

bool DecPositionalReader::Attach(DecFile in) {
  // A second call keeps the first descriptor, whatever stream it is given.
  if (fd_.valid()) return true;
  io_ = CDecIOAccessManager::GetInstance()->GetCurrentIO();
  fd_ = kor::UniqueFd(dec_dup_read_only_fd(in));
  if (!fd_.valid()) {
    io_ = nullptr;
    return false;
  }
  Forget();
  return true;
}

bool DecPositionalReader::Usable() const {
  if (!fd_.valid()) return false;
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  return manager->GetFilterCount() == 0 && manager->GetCurrentIO() == io_;
}

void DecPositionalReader::Forget() {
  // A zero length keeps a buffer from matching a read, while its memory stays for the next refill.
  for (Buffer& b : buffers_) b.length = 0;
}

uint32_t DecPositionalReader::ReadFully(uint64_t offset, uint8_t* out, uint32_t count) const {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = pread64(fd_.get(), out + done, count - done, static_cast<off64_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

DecPositionalReader::Buffer* DecPositionalReader::Refill(uint64_t offset) {
  Buffer* victim = &buffers_[0];
  for (Buffer& b : buffers_) {
    if (b.used < victim->used) victim = &b;
  }
  // Cleared before the pread, so a failed refill cannot leave old bytes that still match.
  victim->length = 0;
  if (!victim->bytes) {
    try {
      victim->bytes = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  // One call: a short count is the file's end, which the next read finds
  // again should it ask past it.
  ssize_t n;
  do {
    n = pread64(fd_.get(), victim->bytes.get(), kBufferSize, static_cast<off64_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return nullptr;
  victim->start = offset;
  victim->length = static_cast<uint32_t>(n);
  return victim;
}

uint32_t DecPositionalReader::Read(uint64_t offset, void* out, uint32_t count) {
  // Comparing by subtraction avoids overflow in offset + count and keeps positions within off64_t.
  if (!fd_.valid() || offset > static_cast<uint64_t>(INT64_MAX) - count) return 0;
  auto* to = static_cast<uint8_t*>(out);
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    const uint32_t rest = count - done;
    Buffer* hit = nullptr;
    for (Buffer& b : buffers_) {
      if (b.length && at >= b.start && at - b.start < b.length) {
        hit = &b;
        break;
      }
    }
    if (!hit) {
      // Most of a buffer's worth goes straight to the caller; less refills
      // a buffer from where the request goes on, which a walk through the
      // file reads next.
      if (rest >= kBufferSize / 2) return done + ReadFully(at, to + done, rest);
      hit = Refill(at);
      if (!hit) break;
    }
    hit->used = ++clock_;
    // With a buffer of 500 bytes from 1000, a request for 300 at 1400 copies 100 here and goes
    // round again for 200 at 1500.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(rest, hit->start + hit->length - at));
    std::memcpy(to + done, hit->bytes.get() + (at - hit->start), n);
    done += n;
  }
  return done;
}
