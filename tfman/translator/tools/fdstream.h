// An output stream buffer over a descriptor that remembers the first write
// error (a full disk included), so the stream reports failure. A flush of
// the stream keeps the bytes in the buffer (the settings text flushes every
// line, and nobody reads the temporary file before it is renamed): they go
// out when the buffer fills and at Finish().
#pragma once

#include <streambuf>
#include <vector>

class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd);
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;
  bool Failed() const { return failed_; }
  // Writes what is buffered; false on a write error now or before.
  bool Finish() { return Drain(); }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Drain();

  int fd_;
  bool failed_ = false;
  std::vector<char> buffer_;
};
