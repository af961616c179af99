// The compound-file library never touches a file by itself: every byte of
// input and output goes through the host operations its user supplies. Two
// hosts come with it: a descriptor (tools, tests) and a memory buffer (fuzzing,
// tests).
#pragma once

#include <cstdint>
#include <vector>

namespace KorCfb {

// Seek: whence 0 from the start, 1 from the current position, 2 from the end.
// Every operation returns 0 on success; Read and Write fail unless exactly
// count bytes moved; a Write of 0 bytes succeeds without writing.
class SSHost {
 public:
  virtual ~SSHost() = default;
  virtual int Seek(int64_t offset, int whence, uint64_t* newPosition) = 0;
  virtual int Read(void* buffer, uint32_t count, uint32_t* got) = 0;
  virtual int Write(const void* buffer, uint32_t count, uint32_t* put) = 0;
  // A read at an offset, with the results of Read; the file position after
  // it is not promised. By default a seek and a read; a host that can read
  // at offsets without moving anything does that instead.
  virtual int ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* got);
};

// Over an open descriptor, which stays the caller's.
class SSFdHost : public SSHost {
 public:
  explicit SSFdHost(int fd) : fd_(fd) {}
  int Seek(int64_t offset, int whence, uint64_t* newPosition) override;
  int Read(void* buffer, uint32_t count, uint32_t* got) override;
  int Write(const void* buffer, uint32_t count, uint32_t* put) override;

 private:
  int fd_;
};

// Over a byte vector that the host owns; writes past the end extend it.
class SSMemHost : public SSHost {
 public:
  SSMemHost() = default;
  explicit SSMemHost(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int Seek(int64_t offset, int whence, uint64_t* newPosition) override;
  int Read(void* buffer, uint32_t count, uint32_t* got) override;
  int Write(const void* buffer, uint32_t count, uint32_t* put) override;
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

}  // namespace KorCfb
