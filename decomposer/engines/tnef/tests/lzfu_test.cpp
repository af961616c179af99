// Compressed RTF: the stream the compressor writes for the known examples,
// round trips of text, random and repetitive data, and the refusals of
// streams that are too short, of another kind, or claim more than their
// tokens can yield.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decomposer/engines/tnef/lzfu.h"

namespace {

std::vector<uint8_t> PackT(const std::string& s) {
  std::vector<uint8_t> out(LZMSCompressor::Capacity(s.size()));
  const size_t n = LZMSCompressor().Compress(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out.data(),
                                             out.size());
  out.resize(n);
  return out;
}

std::vector<uint8_t> StreamT(uint32_t compSize, uint32_t rawSize, const std::vector<uint8_t>& tokens,
                             uint32_t type = 0x75465A4C) {
  std::vector<uint8_t> s;
  for (uint32_t v : {compSize, rawSize, type, 0u})
    for (int i = 0; i < 4; ++i) s.push_back(uint8_t(v >> (8 * i)));
  s.insert(s.end(), tokens.begin(), tokens.end());
  return s;
}

TEST(Lzfu, TheKnownExamplesCompressAsTheFormatSays) {
  const std::vector<uint8_t> s = PackT("{\\rtf1\\ansi");
  ASSERT_EQ(s.size(), 19u);
  EXPECT_EQ(s[0], 15);  // COMPSIZE
  EXPECT_EQ(s[4], 12);  // RAWSIZE = n + 1
  EXPECT_EQ(s[16], 0x01);
  EXPECT_EQ(s[17], 0x00);
  EXPECT_EQ(s[18], 0x09);
  auto back = LZMSCompressor().Decompress(s.data(), s.size(), 0);
  ASSERT_TRUE(back.hasData);
  EXPECT_EQ(std::string(back.data.begin(), back.data.end()), std::string("{\\rtf1\\ansi") + '\0');

  const std::vector<uint8_t> two = PackT("ab");
  ASSERT_EQ(two.size(), 19u);
  EXPECT_EQ(two[16], 0x00);
  EXPECT_EQ(two[17], 'a');
  EXPECT_EQ(two[18], 'b');
}

TEST(Lzfu, DataOfEveryKindRoundTrips) {
  std::mt19937 rng(7);
  std::string random(70000, 0), text, runs(50000, 'x');
  for (char& c : random) c = char(rng());
  for (int i = 0; i < 3000; ++i) text += "{\\par line " + std::to_string(i % 97) + "}\r\n";
  for (size_t i = 0; i < runs.size(); i += 4099) runs[i] = 'y';
  for (const std::string& source : {std::string(), std::string("a"), std::string("abc"), random, text, runs}) {
    const std::vector<uint8_t> s = PackT(source);
    ASSERT_GE(s.size(), 17u) << source.size();
    auto back = LZMSCompressor().Decompress(s.data(), s.size(), 0);
    ASSERT_TRUE(back.hasData);
    ASSERT_EQ(back.data.size(), source.size() + 1);
    EXPECT_TRUE(std::string(back.data.begin(), back.data.end() - 1) == source) << source.size();
  }
  // Incompressible data still fits the room the compressor asks for.
  EXPECT_LE(PackT(random).size(), LZMSCompressor::Capacity(random.size()));
  // A destination short of that room is refused, not cut.
  std::vector<uint8_t> small(LZMSCompressor::Capacity(8) - 1);
  EXPECT_EQ(LZMSCompressor().Compress(reinterpret_cast<const uint8_t*>("12345678"), 8, small.data(), small.size()),
            0u);
}

TEST(Lzfu, DecodingFollowsTheSizesAndTheDictionary) {
  LZMSCompressor lz;
  struct Row {
    std::vector<uint8_t> stream;
    bool hasData, tooLarge;
    uint32_t length;
    std::string text;
  } rows[] = {
      // Too short for its header, or not compressed: no data.
      {StreamT(11, 5, {}), false, false, 0, ""},
      {StreamT(12, 5, {}, 0x414C454D), false, false, 5, ""},
      // No tokens: RAWSIZE zero bytes.
      {StreamT(12, 3, {}), true, false, 3, std::string(3, '\0')},
      // A reference at offset 0 of the initial dictionary, length 6.
      {StreamT(15, 6, {0x01, 0x00, 0x04}), true, false, 6, "{\\rtf1"},
      // A reference to the write position repeats what it writes: 'a'
      // then 5 copies from 207 (the 'a').
      {StreamT(16, 6, {0x02, 'a', 0x0C, 0xF3}), true, false, 6, "aaaaaa"},
      // A reference cut after one byte stops; the rest is zero fill.
      {StreamT(15, 4, {0x02, 'z', 0x00}), true, false, 4, std::string("z\0\0\0", 4)},
      // RAWSIZE beyond what the tokens can yield.
      {StreamT(12, 0xFFFFFFFF, {}), false, true, 0xFFFFFFFF, ""},
      {StreamT(13, 105, {0}), false, true, 105, ""},
  };
  for (const Row& row : rows) {
    auto out = lz.Decompress(row.stream.data(), row.stream.size(), 0);
    EXPECT_EQ(out.hasData, row.hasData) << row.text;
    EXPECT_EQ(out.tooLarge, row.tooLarge) << row.length;
    EXPECT_EQ(out.length, row.length);
    if (row.hasData) {
      EXPECT_EQ(std::string(out.data.begin(), out.data.end()), row.text);
    }
  }
  // The size limit refuses a claim above it.
  auto limited = lz.Decompress(rows[3].stream.data(), rows[3].stream.size(), 5);
  EXPECT_TRUE(limited.tooLarge);
  // COMPSIZE beyond the bytes available.
  auto cut = StreamT(20, 3, {0});
  EXPECT_EQ(lz.Decompress(cut.data(), cut.size(), 0).length, 0u);
}

}  // namespace
