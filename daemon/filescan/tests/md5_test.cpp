/*
 * Checks the digest against known values, its independence from how the input is cut up, and the
 * bit count kept in the context.
 */
#include "daemon/filescan/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Digest(const std::string& data, std::initializer_list<size_t> pieces = {}) {
  MD5Context c;
  MD5Init(&c);
  size_t at = 0;
  // The pieces may not add up to more than data.size(); the rest goes in below.
  for (size_t n : pieces) {
    MD5Update(&c, data.data() + at, n);
    at += n;
  }
  MD5Update(&c, data.data() + at, data.size() - at);
  uint8_t d[16];
  MD5Final(d, &c);
  EXPECT_EQ(c.evp, nullptr);
  EXPECT_EQ(c.bitsLow, 0u);
  std::string hex;
  for (uint8_t b : d) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

TEST(Md5, RfcVectorsAndPieces) {
  EXPECT_EQ(Digest(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Digest("abc"), "900150983cd24fb0d6963f7d28e17f72");
  std::string hundred(100, 'q');
  // 1 + 63 bytes complete one 64-byte block across two calls; 36 stay for the final step.
  EXPECT_EQ(Digest(hundred), Digest(hundred, {1, 63, 36}));
}

TEST(Md5, BitLengthIsKept) {
  MD5Context c;
  MD5Init(&c);
  MD5Update(&c, "abcdefgh", 8);
  EXPECT_EQ(c.bitsLow, 64u);
  EXPECT_EQ(c.bitsHigh, 0u);
}

}  // namespace
