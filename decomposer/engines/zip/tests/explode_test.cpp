// The implode decoder on hand-built bit streams: matches reaching before
// the member's start give zeros, the announced size ends the member, and
// bad tree descriptions, over-subscribed lengths and cut streams fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decomposer/engines/zip/explode.h"
#include "decomposer/engines/zip/pkdecompressor.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

class BitWriterT {
 public:
  void Put(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // A code of a tree whose lengths are all `length`: the symbol's bits
  // inverted, most significant first.
  void Code(uint32_t symbol, uint32_t length) {
    for (uint32_t i = length; i-- > 0;) Bit(((~symbol) >> i) & 1);
  }
  void FixedTree(uint32_t codes, uint32_t length) {
    Put(codes / 16 - 1, 8);
    for (uint32_t i = 0; i < codes / 16; ++i) Put(0xF0 | (length - 1), 8);
  }
  std::string Bytes() const { return out_ + (n_ ? std::string(1, char(acc_)) : ""); }

 private:
  void Bit(uint32_t b) {
    acc_ |= b << n_;
    if (++n_ == 8) {
      out_ += char(acc_);
      acc_ = 0;
      n_ = 0;
    }
  }
  std::string out_;
  uint32_t acc_ = 0, n_ = 0;
};

class ExplodeTest : public IoFixture {
 protected:
  // Runs the decoder over `packed`: its code and the bytes written.
  int32_t Run(const std::string& packed, uint8_t flags, int32_t size, std::string* out) {
    std::string in = tempDir + "/in", outPath = tempDir + "/out";
    Put(in, packed);
    al::ALFile input(in.c_str(), 4096, 0), output(outPath.c_str(), 65536, 0);
    EXPECT_EQ(input.Open(), 0);
    EXPECT_EQ(output.Create(-1), 0);
    int32_t r = al::Explode(&input, &output, flags, uint32_t(packed.size()), size);
    output.Close();
    input.Close();
    *out = Get(outPath);
    return r;
  }
};

TEST_F(ExplodeTest, MatchBeforeTheStartGivesZerosAndTheSizeEndsTheMember) {
  for (uint8_t flags : {0, 2, 4, 6}) {
    SCOPED_TRACE(int(flags));
    bool literalTree = flags & 4, big = flags & 2;
    uint32_t low = big ? 7 : 6, minimum = literalTree ? 3 : 2;
    BitWriterT w;
    if (literalTree) w.FixedTree(256, 8);
    w.FixedTree(64, 6);
    w.FixedTree(64, 6);
    auto literal = [&](uint8_t c) {
      w.Put(1, 1);
      if (literalTree) {
        w.Code(c, 8);
      } else {
        w.Put(c, 8);
      }
    };
    auto match = [&](uint32_t distance, uint32_t length) {
      w.Put(0, 1);
      w.Put((distance - 1) & ((1u << low) - 1), low);
      w.Code((distance - 1) >> low, 6);
      uint32_t code = length - minimum;
      w.Code(code < 63 ? code : 63, 6);
      if (code >= 63) w.Put(code - 63, 8);
    };
    match(3, 4);          // before the start: zeros
    literal('A');
    literal('B');
    match(2, 300);        // a long run with the extra byte
    match(1, 100);        // cut at the announced size
    std::string out;
    ASSERT_EQ(Run(w.Bytes(), flags, 4 + 2 + 300 + 10, &out), 0);
    std::string want(4, '\0');
    want += "AB";
    for (int i = 0; i < 150; ++i) want += "AB";
    want += std::string(10, 'B');
    EXPECT_EQ(out, want);
  }
}

TEST_F(ExplodeTest, BadTreesAndCutStreamsFail) {
  std::string out;
  // Runs adding up to 63 and 65 length codes.
  for (uint32_t last : {0xE5u, 0xF5u}) {
    BitWriterT w;
    w.Put(last == 0xE5 ? 3 : 4, 8);
    for (int i = 0; i < 3; ++i) w.Put(0xF5, 8);
    w.Put(last, 8);  // 48 + 15 = 63, or 48 + 16 + 1 = 65 with the next
    if (last == 0xF5) w.Put(0x05, 8);
    EXPECT_EQ(Run(w.Bytes(), 0, 10, &out), al::kExplodeTreeSize);
  }
  // 64 codes of one bit each cannot all have a code.
  BitWriterT over;
  over.FixedTree(64, 1);
  over.FixedTree(64, 6);
  EXPECT_EQ(Run(over.Bytes(), 0, 10, &out), al::kExplodeBadLengths);
  // The trees, then a stream that ends long before its size.
  BitWriterT cut;
  cut.FixedTree(64, 6);
  cut.FixedTree(64, 6);
  cut.Put(1, 1);
  cut.Put('x', 8);
  EXPECT_LT(Run(cut.Bytes(), 0, 1000, &out), 0);
  EXPECT_EQ(out, "x");
  // Through the decompressor every failure is -1989.
  std::string in = tempDir + "/in2", outPath = tempDir + "/out2";
  Put(in, cut.Bytes());
  al::ALFile input(in.c_str(), 4096, 0), output(outPath.c_str(), 65536, 0);
  ASSERT_EQ(input.Open(), 0);
  ASSERT_EQ(output.Create(-1), 0);
  al::ALPkDecompressor prototype;
  auto decoder = prototype.Clone(106);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->Decompress(&input, &output, int64_t(cut.Bytes().size()), 1000), al::AL_READ_DECODE);
  EXPECT_EQ(prototype.Clone(102), nullptr) << "reduced members have no decoder";
}

}  // namespace
