// Reads at offsets of a read-only file on disk with pread into buffers of
// its own, so that an engine that jumps about its container (a seek before
// every read) costs the C library stream neither seeks nor refills: a read
// that lies in a buffer costs no system call, one that does not costs one.
// A few buffers, the least recently used refilled, so that reads that take
// turns between places of the file (a table, the data it describes) keep
// each place buffered. Only where dec_dup_read_only_fd applies; elsewhere
// the caller keeps the stream's own calls, as an IO filter must see them.
#pragma once

#include <cstdint>
#include <memory>

#include "base/platform/uniquefd.h"
#include "decomposer/io/fileops.h"

class IDecIO;

class DecPositionalReader {
 public:
  static constexpr uint32_t kBuffers = 4;
  static constexpr uint32_t kBufferSize = 64 * 1024;

  DecPositionalReader() = default;
  DecPositionalReader(const DecPositionalReader&) = delete;
  DecPositionalReader& operator=(const DecPositionalReader&) = delete;

  // Takes a descriptor of the file behind `in` when the rule allows it;
  // false (nothing taken) otherwise.
  bool Attach(DecFile in);
  // Attached, and still nothing that must see the calls: no IO filter and
  // the IO object current at Attach still the thread's current one.
  bool Usable() const;
  // Up to `count` bytes from `offset`; the count read, short only at the
  // file's end or on an error.
  uint32_t Read(uint64_t offset, void* out, uint32_t count);
  // Forgets the buffered bytes: the file may have changed under them.
  void Forget();

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;  // made when first needed
    uint64_t start = 0;
    uint32_t length = 0;
    uint32_t used = 0;  // when it last served a read
  };
  // pread until `count` bytes, the file's end or an error.
  uint32_t ReadFully(uint64_t offset, uint8_t* out, uint32_t count) const;
  // The buffer refilled from `offset`: the least recently used one.
  Buffer* Refill(uint64_t offset);

  kor::UniqueFd fd_;
  IDecIO* io_ = nullptr;
  Buffer buffers_[kBuffers];
  uint32_t clock_ = 0;
};
