/*
 * Gathers stream output in a 64 KiB buffer and hands it to a descriptor that the caller opens and
 * closes. Partial and interrupted writes are continued; after an error, later drains discard the
 * buffer unwritten. Nothing drains on destruction, so the owner must call Finish().
 */
#include "tfman/translator/tools/fdstream.h"

#include <unistd.h>

#include <cerrno>

FdStreamBuf::FdStreamBuf(int fd) : fd_(fd), buffer_(64 * 1024) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

bool FdStreamBuf::Drain() {
  const char* p = pbase();
  while (p < pptr() && !failed_) {
    ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    p += n;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return !failed_;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdStreamBuf::sync() { return failed_ ? -1 : 0; }
