// The model is proven against 7-Zip's own PPMd encoder: 7z archives made at
// test time with `7zz -m0=PPMd` (headers uncompressed, so the packed stream
// sits right after the 32-byte start header) are decoded through the 7z
// range decoder and compared with the input.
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
#include "decomposer/codecs/ppmd7/ppmd7.h"
#include "decomposer/codecs/ppmd7/rangedecoder7z.h"
#include "decomposer/codecs/ppmd7/tests/ppmdsamples.h"

namespace {

using DecPpmd7::Model;
using DecPpmd7::RangeDecoder7z;

using ppmdtest::ReadAll;
using ppmdtest::SampleInput;

class Ppmd7Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v 7zz >/dev/null 2>&1") != 0) GTEST_SKIP() << "7zz (7zip) is not installed";
    char tmpl[] = "/tmp/ppmd7testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  // The packed PPMd stream of `input` made with the given order and memory.
  std::vector<uint8_t> Pack(const std::vector<uint8_t>& input, uint32_t order, const std::string& mem) {
    std::ofstream(dir_ + "/in.bin", std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                           std::streamsize(input.size()));
    std::string cmd = "cd '" + dir_ + "' && rm -f a.7z && 7zz a -t7z -mhc=off -mhe=off -m0=PPMd:o=" +
                      std::to_string(order) + ":mem=" + mem + " a.7z in.bin >/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::vector<uint8_t> archive = ReadAll(dir_ + "/a.7z");
    EXPECT_GE(archive.size(), 32u);
    if (archive.size() < 32) return {};
    uint64_t next = 0;
    for (int i = 7; i >= 0; --i) next = next << 8 | archive[12 + i];
    EXPECT_LE(32 + next, archive.size());
    return std::vector<uint8_t>(archive.begin() + 32, archive.begin() + 32 + long(next));
  }
  // Packs `input` with 7zz at the order and memory (e.g. "16m", `mb`
  // MiB) and expects the model to give it back whole, ending cleanly.
  void ExpectRoundTrip(const std::vector<uint8_t>& input, uint32_t order, uint32_t mb);
  std::string dir_;
};

std::vector<uint8_t> DecodeT(const std::vector<uint8_t>& packed, uint32_t order, uint32_t mem, size_t n,
                             bool* clean, size_t glueScratch = Model::kGlueScratchEntries) {
  Model model;
  model.SetGlueScratchLimit(glueScratch);
  EXPECT_TRUE(model.Allocate(mem));
  model.Init(order);
  RangeDecoder7z rc(packed.data(), packed.size());
  EXPECT_TRUE(rc.Init());
  std::vector<uint8_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int c = model.DecodeSymbol(rc);
    if (c < 0) break;
    out.push_back(uint8_t(c));
  }
  *clean = rc.FinishedCleanly();
  return out;
}

void Ppmd7Fixture::ExpectRoundTrip(const std::vector<uint8_t>& input, uint32_t order, uint32_t mb) {
  std::vector<uint8_t> packed = Pack(input, order, std::to_string(mb) + "m");
  // Glue through its scratch arrays, through the list walk alone, and
  // switching to the walk part of the way (a scratch too small for the
  // pool's free blocks): the same bytes every time.
  for (size_t scratch : {Model::kGlueScratchEntries, size_t(0), size_t(5000)}) {
    SCOPED_TRACE("glue scratch " + std::to_string(scratch));
    bool clean = false;
    std::vector<uint8_t> out = DecodeT(packed, order, mb << 20, input.size(), &clean, scratch);
    ASSERT_EQ(out.size(), input.size());
    EXPECT_TRUE(out == input);
    EXPECT_TRUE(clean);
  }
}

TEST_F(Ppmd7Fixture, DecodesSevenZipStreamsOfEveryOrder) {
  const std::vector<uint8_t> input = SampleInput(300000, 1);
  for (uint32_t order : {2u, 3u, 6u, 16u, 32u}) {
    SCOPED_TRACE("order " + std::to_string(order));
    ExpectRoundTrip(input, order, 16);
  }
}

TEST_F(Ppmd7Fixture, SmallPoolRestartsAndGluesLikeTheEncoder) {
  // 3 MB through 1 MB and 2 MB pools: the pool fills, blocks are glued and
  // the model restarts, all exactly as the encoder did.
  const std::vector<uint8_t> input = SampleInput(3000000, 7);
  for (uint32_t order : {4u, 16u, 32u}) {
    for (uint32_t mb : {1u, 2u}) {
      SCOPED_TRACE("order " + std::to_string(order) + " mem " + std::to_string(mb));
      ExpectRoundTrip(input, order, mb);
    }
  }
}

TEST_F(Ppmd7Fixture, GluedBlocksGoBackInTheEncodersOrder) {
  // Noise, then numbers, through a 16 MB order-6 pool: the free blocks are
  // glued many times before the model restarts, and a block handed out in
  // another order than the encoder's makes the memory run out elsewhere.
  std::mt19937 rng(11);
  std::vector<uint8_t> input;
  for (int i = 0; i < 300000; ++i) input.push_back(uint8_t(rng()));
  for (int n = 1; n <= 200000; ++n) {
    const std::string line = std::to_string(n) + "\n";
    input.insert(input.end(), line.begin(), line.end());
  }
  ExpectRoundTrip(input, 6, 16);
}

TEST_F(Ppmd7Fixture, EscapeHeavyStreamsAtTheOrdersSevenZipWritesLowestAndHighest) {
  // Bytes of every value in turn with text: most symbols escape into
  // contexts of up to 256 symbols, many of them masked, so the symbol is
  // found among the masked frequencies at every position of the stats; the
  // 1 MB pool makes the model restart on the way.
  std::mt19937 rng(23);
  std::vector<uint8_t> input;
  const std::vector<uint8_t> text = SampleInput(200000, 9);
  for (size_t block = 0; block < 10; ++block) {
    for (int i = 0; i < 60000; ++i) input.push_back(uint8_t(rng() >> (block % 3 == 0 ? 24 : 26)));
    input.insert(input.end(), text.begin() + long(block * 20000), text.begin() + long(block * 20000 + 20000));
  }
  for (uint32_t order : {2u, 32u}) {  // 7zz writes no order above 32
    SCOPED_TRACE("order " + std::to_string(order));
    ExpectRoundTrip(input, order, 1);
  }
}

TEST_F(Ppmd7Fixture, DamagedStreamsEndWithinTheirBytes) {
  const std::vector<uint8_t> input = SampleInput(50000, 3);
  std::vector<uint8_t> packed = Pack(input, 8, "4m");
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> bad = packed;
    for (int k = 0; k < 4; ++k) bad[1 + rng() % (bad.size() - 1)] ^= uint8_t(1 + rng() % 255);
    if (round % 5 == 0) bad.resize(bad.size() / 2);
    Model model;
    ASSERT_TRUE(model.Allocate(1u << 20));
    model.Init(8);
    RangeDecoder7z rc(bad.data(), bad.size());
    rc.Init();
    for (size_t i = 0; i < input.size() && !rc.Overrun(); ++i) {
      if (model.DecodeSymbol(rc) < 0) break;
    }
    EXPECT_LE(rc.Consumed(), bad.size());
  }
}

TEST(Ppmd7Budget, PoolsDrawOnTheProcessBudget) {
  DecPpmd7::SetModelBudget(3u << 20);
  {
    Model a, b;
    EXPECT_TRUE(a.Allocate(2u << 20));
    EXPECT_FALSE(b.Allocate(2u << 20)) << "the second pool is over the budget";
    EXPECT_FALSE(b.Allocated());
    EXPECT_TRUE(b.Allocate(512u << 10));
    a.Free();
    EXPECT_TRUE(b.Allocate(2u << 20)) << "freed memory returns to the budget";
  }
  EXPECT_EQ(DecPpmd7::ModelBudgetInUse(), 0u);
  DecPpmd7::SetModelBudget(0);
  EXPECT_EQ(DecPpmd7::ModelBudget(), DecPpmd7::kDefaultModelBudget);
  Model tiny;
  EXPECT_FALSE(tiny.Allocate(100)) << "below the smallest pool";
}

}  // namespace
