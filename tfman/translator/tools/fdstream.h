// An output stream buffer over a descriptor that remembers the first write
// error (a full disk included), so the stream reports failure.
#pragma once

#include <streambuf>
#include <vector>

class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd);
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;
  bool Failed() const { return failed_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Drain();

  int fd_;
  bool failed_ = false;
  std::vector<char> buffer_;
};
