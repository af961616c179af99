// Variant I is proven against 7-Zip's own ZIP PPMd encoder: ZIP archives
// made at test time with `7zz a -tzip -mm=PPMd` hold the parameter word and
// the range-coded stream as their one member's data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decomposer/codecs/ppmd7/modelbudget.h"
#include "decomposer/codecs/ppmd7/ppmd8.h"
#include "decomposer/codecs/ppmd7/tests/ppmdsamples.h"

namespace {

using DecPpmd7::ModelI;

using ppmdtest::ReadAll;
using ppmdtest::SampleInput;

// Hands out the stream in small pieces, as a storage buffer would.
class PiecesI : public DecPpmd7::ByteSource {
 public:
  PiecesI(const std::vector<uint8_t>& data, size_t piece) : data_(data), piece_(piece) {}
  bool NextPiece(const uint8_t** p, size_t* n) override {
    *n = std::min(piece_, data_.size() - pos_);
    *p = data_.data() + pos_;
    pos_ += *n;
    return *n != 0;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t piece_;
  size_t pos_ = 0;
};

struct PackedI {
  uint16_t word = 0;
  std::vector<uint8_t> stream;  // after the word
};

class Ppmd8Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v 7zz >/dev/null 2>&1") != 0) GTEST_SKIP() << "7zz (7zip) is not installed";
    char tmpl[] = "/tmp/ppmd8testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  // The one member of `7zz a -tzip -mm=PPMd<options>`.
  PackedI Pack(const std::vector<uint8_t>& input, const std::string& options) {
    std::ofstream(dir_ + "/in.bin", std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                           std::streamsize(input.size()));
    std::string cmd = "cd '" + dir_ + "' && rm -f a.zip && 7zz a -tzip -mm=PPMd " + options + " a.zip in.bin >/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::vector<uint8_t> zip = ReadAll(dir_ + "/a.zip");
    PackedI out;
    if (zip.size() < 30) return out;
    auto le16 = [&](size_t o) { return uint32_t(zip[o]) | uint32_t(zip[o + 1]) << 8; };
    auto le32 = [&](size_t o) { return le16(o) | le16(o + 2) << 16; };
    EXPECT_EQ(le16(8), 98u) << "method 98";
    const size_t start = 30 + le16(26) + le16(28);
    const size_t packed = le32(18);
    EXPECT_LE(start + packed, zip.size());
    EXPECT_GE(packed, 2u);
    out.word = uint16_t(le16(start));
    out.stream.assign(zip.begin() + long(start) + 2, zip.begin() + long(start + packed));
    return out;
  }
  std::string dir_;
};

// Decodes as the ZIP decoder does: the parameter word, then symbols until
// the end mark or the input's end.
std::vector<uint8_t> DecodeI(const PackedI& p, int* last, size_t piece = 4096) {
  ModelI model;
  const uint32_t order = (p.word & 0x0F) + 1, mem = (((p.word >> 4) & 0xFF) + 1) << 20;
  EXPECT_TRUE(model.Allocate(mem));
  std::vector<uint8_t> out;
  *last = ModelI::kEndMark;
  if (order < 2) return out;
  model.Init(order, p.word >> 12);
  PiecesI src(p.stream, piece);
  model.StartDecoder(&src);
  for (;;) {
    int c = model.DecodeSymbol();
    if (c < 0 || model.Overrun()) {
      *last = model.Overrun() ? 1000 : c;
      break;
    }
    out.push_back(uint8_t(c));
  }
  return out;
}

TEST_F(Ppmd8Fixture, DecodesSevenZipMembersOfEveryOrderAndSize) {
  const std::vector<uint8_t> input = SampleInput(400000, 1);
  struct Case {
    const char* options;
    uint16_t order;
  } cases[] = {{"-mo=2", 2}, {"-mo=6", 6}, {"-mo=16", 16}, {"-mmem=1m", 0}, {"-mmem=16m", 0}, {"-mmem=64m", 0},
               {"-mx=9", 0}, {"-mx=1", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options);
    PackedI p = Pack(input, k.options);
    if (k.order) {
      EXPECT_EQ((p.word & 0x0F) + 1u, k.order);
    }
    int last = 0;
    std::vector<uint8_t> out = DecodeI(p, &last, 1 + input.size() % 777);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_TRUE(out == input);
    EXPECT_EQ(last, ModelI::kEndMark) << "ends at the end mark with every byte read";
  }
}

TEST_F(Ppmd8Fixture, FullModelRestartsOrCutsOffLikeTheEncoder) {
  // 6 MB through 1 MB of model memory: the memory fills again and again,
  // blocks are glued, and the model restarts (-mx=5) or cuts off its
  // oldest contexts (-mx=9), exactly as the encoder did.
  const std::vector<uint8_t> input = SampleInput(6000000, 7);
  for (const char* options : {"-mx=5 -mmem=1m -mo=8", "-mx=9 -mmem=1m -mo=16", "-mx=9 -mmem=2m -mo=4"}) {
    SCOPED_TRACE(options);
    PackedI p = Pack(input, options);
    int last = 0;
    std::vector<uint8_t> out = DecodeI(p, &last);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_TRUE(out == input);
    EXPECT_EQ(last, ModelI::kEndMark);
  }
}

TEST_F(Ppmd8Fixture, DamagedAndTruncatedStreamsEndWithinTheirBytes) {
  const std::vector<uint8_t> input = SampleInput(60000, 3);
  PackedI packed = Pack(input, "-mo=8 -mmem=1m");
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    PackedI bad = packed;
    for (int k = 0; k < 4; ++k) bad.stream[rng() % bad.stream.size()] ^= uint8_t(1 + rng() % 255);
    if (round % 3 == 0) bad.stream.resize(bad.stream.size() / 2);
    int last = 0;
    std::vector<uint8_t> out = DecodeI(bad, &last);
    EXPECT_NE(last, 0);
    EXPECT_LT(out.size(), 64u * input.size()) << "a damaged member stops";
  }
  // Cut short: the decoder stops where its bytes end.
  PackedI cut = packed;
  cut.stream.resize(cut.stream.size() / 3);
  int last = 0;
  std::vector<uint8_t> out = DecodeI(cut, &last);
  EXPECT_EQ(last, 1000) << "stops on running out of input";
  EXPECT_LT(out.size(), input.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
}

TEST(Ppmd8Budget, ModelsShareTheBudgetWithVariantH) {
  DecPpmd7::SetModelBudget(3u << 20);
  {
    ModelI a, b;
    EXPECT_TRUE(a.Allocate(2u << 20));
    EXPECT_FALSE(b.Allocate(2u << 20)) << "the second model is over the budget";
    EXPECT_FALSE(b.Allocated());
    a.Free();
    EXPECT_TRUE(b.Allocate(2u << 20));
  }
  EXPECT_EQ(DecPpmd7::ModelBudgetInUse(), 0u);
  DecPpmd7::SetModelBudget(0);
}

}  // namespace
