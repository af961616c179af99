// Percent-encoding of values in request URLs and registration data, and
// gzip framing of buffers (zlib, window bits 31).
#pragma once

#include <string>

namespace cve {
std::string UrlEncode(const std::string& text);
// Every '%' followed by two hex digits becomes one byte, in one pass; a
// decoded byte is never decoded again; '+' stays.
std::string UrlDecode(const std::string& text);
}  // namespace cve

namespace util {
int gzcompress(unsigned char* out, unsigned long* outLength, const unsigned char* in, unsigned long inLength);
int gzcompress2(unsigned char* out, unsigned long* outLength, const unsigned char* in, unsigned long inLength,
                int level);
int gzuncompress(unsigned char* out, unsigned long* outLength, const unsigned char* in, unsigned long inLength);
}  // namespace util
