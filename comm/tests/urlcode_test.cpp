/*
 * Checks the URL escaping and the gzip helpers on data held in memory. The escaping tests compare
 * fixed pairs and then send all byte values through both directions. The gzip test packs one text,
 * unpacks it again and reuses the packed bytes for the failure cases, so its steps depend on their
 * order.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "comm/messages/urlcode.h"

namespace {

TEST(UrlCode, EncodeAndDecode) {
  EXPECT_EQ(cve::UrlEncode("a b/c~"), "a%20b%2fc~");
  EXPECT_EQ(cve::UrlEncode(""), "");
  EXPECT_EQ(cve::UrlEncode(std::string("\xff\x00-._", 5)), "%ff%00-._");
  // Incomplete or non-hex escapes stay as they are, and a plus sign is not a space. Decoding makes
  // a single pass: "%2541" gives "%41" and not "A".
  const std::pair<std::string, std::string> decodes[] = {
      {"100%", "100%"}, {"%G1", "%G1"}, {"%4", "%4"},      {"%41%42", "AB"}, {"a+b", "a+b"},
      {"%2541", "%41"}, {"%%41", "%A"}, {"x%4a%4Ay", "xJJy"}, {"%0a", "\n"}, {"", ""},
  };
  for (const auto& [in, out] : decodes) EXPECT_EQ(cve::UrlDecode(in), out) << in;
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(cve::UrlDecode(cve::UrlEncode(all)), all);
}

TEST(Gzip, RoundTripAndFailures) {
  std::string text(5000, 'k');
  text += "some tail";
  std::vector<unsigned char> packed(8192), plain(text.size());
  // The length is the buffer's capacity on the way in and the bytes used on the way out, so it is
  // set again before a buffer is reused.
  unsigned long packedLength = packed.size();
  ASSERT_EQ(util::gzcompress(packed.data(), &packedLength, reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()),
            Z_OK);
  // These two bytes open a gzip member; a zlib stream starts differently.
  EXPECT_EQ(packed[0], 0x1f);
  EXPECT_EQ(packed[1], 0x8b);
  unsigned long plainLength = plain.size();
  ASSERT_EQ(util::gzuncompress(plain.data(), &plainLength, packed.data(), packedLength), Z_OK);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(plainLength)), text);

  // One byte too small: buffer error, length unchanged.
  unsigned long small = text.size() - 1;
  EXPECT_EQ(util::gzuncompress(plain.data(), &small, packed.data(), packedLength), Z_BUF_ERROR);
  EXPECT_EQ(small, text.size() - 1);
  // Cut short: data error.
  plainLength = plain.size();
  EXPECT_EQ(util::gzuncompress(plain.data(), &plainLength, packed.data(), packedLength / 2), Z_DATA_ERROR);
  // A zlib (not gzip) stream is refused.
  std::vector<unsigned char> zlibbed(8192);
  uLongf zlibLength = zlibbed.size();
  compress(zlibbed.data(), &zlibLength, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  plainLength = plain.size();
  EXPECT_EQ(util::gzuncompress(plain.data(), &plainLength, zlibbed.data(), zlibLength), Z_DATA_ERROR);
  // Empty input: a 20-byte member. Too small an output: buffer error.
  packedLength = packed.size();
  EXPECT_EQ(util::gzcompress(packed.data(), &packedLength, nullptr, 0), Z_OK);
  // 10 bytes of header, 2 of empty deflate data and 8 of trailer.
  EXPECT_EQ(packedLength, 20u);
  unsigned long tiny = 4;
  EXPECT_EQ(util::gzcompress2(packed.data(), &tiny, reinterpret_cast<const unsigned char*>(text.data()), text.size(), 9),
            Z_BUF_ERROR);
  EXPECT_EQ(tiny, 4u);
}

}  // namespace
