// The bsdiff decoder against bsdiff's own deltas and bspatch, its header
// words, and the deltas it refuses.
#include <gtest/gtest.h>

#include "patch/delta/bsdiff/bspatch.h"
#include "patch/delta/deltacodes.h"
#include "patch/delta/tests/bsdiffwriter.h"
#include "patch/delta/tests/memio.h"
#include "testkit/scratchdir.h"

namespace {

// The message is kept beside the code because several refusals share one code and differ only in
// their text.
struct Result {
  int32_t code;
  std::string target;
  std::string message;
};

// The engine's sequence in memory: header first, then the blocks.
Result Apply(const std::string& source, const std::string& delta) {
  Result r{0, "", ""};
  // BsApply is given the bytes after the header, so a delta shorter than the header must stop
  // here.
  if (delta.size() < KorDelta::kBsHeaderSize) return {KorDelta::kE_READ_INPUT_STREAM, "", "short"};
  KorDelta::BsHeader h;
  const auto* bytes = reinterpret_cast<const uint8_t*>(delta.data());
  r.code = KorDelta::BsParseHeader(bytes, delta.size(), h, r.message);
  if (r.code != 0) return r;
  std::vector<uint8_t> target;
  r.code = KorDelta::BsApply(h, bytes + KorDelta::kBsHeaderSize, reinterpret_cast<const uint8_t*>(source.data()),
                             source.size(), target, r.message);
  // Copied whatever the code is; the target means something only when the code is 0.
  r.target.assign(target.begin(), target.end());
  return r;
}

// Both programs are needed, one to write deltas and one to check results. `command -v` is a shell
// builtin, hence the sh.
bool HaveBsdiff() { return testkit::Run({"sh", "-c", "command -v bsdiff && command -v bspatch"}).status == 0; }

// Builds an eight-byte header number: the low 32 bits little-endian, bytes 4 to 6 zero, and a last
// byte whose top bit is the sign. Word(5, 0x80) gives 05 00 00 00 00 00 00 80, which reads as -5.
std::string Word(uint32_t low, uint8_t last) {
  std::string w(8, '\0');
  for (int i = 0; i < 4; ++i) w[i] = static_cast<char>(low >> (8 * i));
  w[7] = static_cast<char>(last);
  return w;
}

// The low four bytes are taken as a signed 32-bit value and negated when the sign bit is set. So
// 0xFFFFFFFF is -1 and becomes 1 with the sign, while 0x80000000 is INT32_MIN either way, as its
// negation does not fit.
TEST(Bspatch, HeaderWords) {
  struct Case {
    uint32_t low;
    uint8_t last;
    int32_t value;
  } const cases[] = {
      {5, 0x00, 5},
      {5, 0x80, -5},
      {0x80000000u, 0x00, INT32_MIN},
      {0x80000000u, 0x80, INT32_MIN},
      {0xFFFFFFFFu, 0x80, 1},
      {0xFFFFFFFFu, 0x00, -1},
      {7, 0x7F, 7},  // bytes 4 to 6 and the low bits of byte 7 do not count
  };
  for (const auto& c : cases) {
    std::string w = Word(c.low, c.last);
    // A nonzero byte 4 in each case shows that it has no effect on the value.
    w[4] = 0x55;
    EXPECT_EQ(KorDelta::BsReadNumber(reinterpret_cast<const uint8_t*>(w.data())), c.value) << c.low;
  }
}

TEST(Bspatch, AppliesWhatBsdiffWrites) {
  if (!HaveBsdiff()) GTEST_SKIP() << "bsdiff is not installed";
  struct Case {
    const char* name;
    std::string source, target;
  } const cases[] = {
      {"mutated", deltatest::Random(200000, 1), deltatest::Mutate(deltatest::Random(200000, 1), 2)},
      {"text", deltatest::Words(300000, 3), deltatest::Mutate(deltatest::Words(300000, 3), 4, 500)},
      {"one-byte source", "x", deltatest::Words(5000, 5)},
      {"one-byte target", deltatest::Words(5000, 6), "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScratchDir dir;
    testkit::WriteFile(dir / "old", c.source);
    testkit::WriteFile(dir / "new", c.target);
    auto r = testkit::Run({"bsdiff", dir / "old", dir / "new", dir / "patch"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto ours = Apply(c.source, testkit::ReadFile(dir / "patch"));
    ASSERT_EQ(ours.code, 0) << ours.message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print strings of up to hundreds of
    // thousands of bytes.
    EXPECT_TRUE(ours.target == c.target);
    // bspatch has to rebuild the same file from the same patch, which checks the decoder against
    // the reference tool as well as against the input.
    r = testkit::Run({"bspatch", dir / "old", dir / "out", dir / "patch"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testkit::ReadFile(dir / "out") == ours.target);
  }
}

// A triple adds x diff bytes to the source, copies y extra bytes, then moves the source position
// by z. In the first case ABCD plus four ones is BCDE, followed by xy. With {2, 0, 7} the position
// goes from 2 to 9: J is still in the source, the next two places are past its end, so the diff
// bytes a and b stand alone, and the extra byte makes ABJab!.
TEST(Bspatch, HandBuiltTriples) {
  const std::string source = "ABCDEFGHIJ";
  struct Case {
    const char* name;
    std::vector<bstest::Triple> triples;
    std::string diff, extra, expected;
  };
  // Zero diff bytes leave source bytes unchanged. After {1, 0, -5} the position is 1 - 5 = -4,
  // where there is no source, so the three zeros come out as they are.
  const std::string zeros(4, '\0');
  const Case cases[] = {
      {"diff adds the source", {{4, 2, 0}}, std::string("\x01\x01\x01\x01", 4), "xy", "BCDExy"},
      {"z moves back", {{2, 0, -2}, {2, 0, 0}}, zeros, "", "ABAB"},
      {"z moves before the start", {{1, 0, -5}, {3, 0, 0}}, zeros, "", std::string("A") + std::string(3, '\0')},
      {"past the end keeps the diff byte", {{2, 0, 7}, {3, 1, 0}}, std::string("\0\0\0ab", 5), "!", "ABJab!"},
      {"extra only", {{0, 3, 0}}, "", "xyz", "xyz"},
      {"newSize 0 reads no triple", {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Apply(source, bstest::Write(c.triples, c.diff, c.extra));
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.target, c.expected);
    // Where the tool is installed, bspatch confirms the hand-written expectations too.
    if (HaveBsdiff()) {
      testkit::ScratchDir dir;
      testkit::WriteFile(dir / "old", source);
      testkit::WriteFile(dir / "patch", bstest::Write(c.triples, c.diff, c.extra));
      auto p = testkit::Run({"bspatch", dir / "old", dir / "out", dir / "patch"});
      ASSERT_EQ(p.status, 0) << p.err;
      EXPECT_EQ(testkit::ReadFile(dir / "out"), c.expected);
    }
  }
}

TEST(Bspatch, RefusesHostileDeltas) {
  const std::string source = deltatest::Random(4000, 11);
  const std::string good = bstest::Write({{100, 50, 10}, {30, 20, 0}}, deltatest::Random(130, 2),
                                         deltatest::Random(70, 3));
  // The unedited delta must pass first, or the refusals of its edited copies would prove nothing.
  ASSERT_EQ(Apply(source, good).code, 0);
  std::string newSizeMax = good;
  // The header holds the magic at 0, the control length at 8, the diff length at 16 and the new
  // size at 24; the blocks start at 32. 0x7FFFFFFF is positive but above the 1 GiB of
  // kMaxTargetSize.
  newSizeMax.replace(24, 8, Word(0x7FFFFFFF, 0));
  std::string negCtrl = good;
  negCtrl.replace(8, 8, Word(0x80000000u, 0));
  std::string negDiff = good;
  negDiff.replace(16, 8, Word(5, 0x80));
  // Block lengths from the header, for cutting inside a block.
  int32_t ctrl = KorDelta::BsReadNumber(reinterpret_cast<const uint8_t*>(good.data() + 8));
  int32_t diff = KorDelta::BsReadNumber(reinterpret_cast<const uint8_t*>(good.data() + 16));
  // The header has no length for the extra block: it is what remains after the 32 header bytes and
  // the other two blocks.
  size_t extra = good.size() - 32 - ctrl - diff;
  std::string cutExtra = good.substr(0, good.size() - extra / 2);
  // The header still declares the full diff length, so the remainder left for the extra block
  // comes out negative. The cut in the extra block keeps both lengths valid and is noticed only
  // while decompressing.
  std::string cutDiff = good.substr(0, 32 + ctrl + diff / 2);
  // A control block of empty triples must end, not spin.
  std::vector<bstest::Triple> empties(5000, {0, 0, 1});
  // Where a size of 10 is passed to Write, it replaces the sum of the triples. {20, 0, 0} then
  // overruns it at once, {5, 20, 0} overruns it with the extra bytes, {5, 0, 0} leaves 5 bytes
  // with no triple to fill them, and the empty triples never get nearer to it.
  const struct {
    const char* name;
    std::string delta;
    int32_t code;
    const char* message;
  } cases[] = {
      {"not bsdiff", "BSDIFF41" + good.substr(8), KorDelta::kE_BSDIFF, "Not a BSDiff"},
      {"newSize 0x7FFFFFFF", newSizeMax, KorDelta::kE_INVALIDARG, "over the size limit"},
      {"negative control length", negCtrl, KorDelta::kE_INVALIDARG, "Bad header length"},
      {"negative diff length", negDiff, KorDelta::kE_INVALIDARG, "Bad header length"},
      {"cut in the extra block", cutExtra, KorDelta::kE_FAIL, "extra stream"},
      {"cut in the diff block", cutDiff, KorDelta::kE_INVALIDARG, "negative extra"},
      {"negative byte count", bstest::Write({{-1, 0, 0}}, "", "", 10), KorDelta::kE_INVALIDARG, "negative byte counts"},
      {"new file overrun", bstest::Write({{20, 0, 0}}, std::string(20, 'a'), "", 10), KorDelta::kE_BSDIFF,
       "new file overrun"},
      {"extra overrun", bstest::Write({{5, 20, 0}}, std::string(5, 'a'), std::string(20, 'b'), 10),
       KorDelta::kE_BSDIFF, "new file overrun"},
      {"control runs dry", bstest::Write({{5, 0, 0}}, std::string(5, 'a'), "", 10), KorDelta::kE_FAIL,
       "control stream"},
      {"empty triples", bstest::Write(empties, "", "", 10), KorDelta::kE_INVALIDARG, "does not advance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Apply(source, c.delta);
    EXPECT_EQ(r.code, c.code) << r.message;
    // kE_INVALIDARG and other codes come up in several cases, so the text shows which check
    // refused the delta.
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  }
}

TEST(Bspatch, DryBlockFailsInsteadOfWaiting) {
  // A diff block cut inside its bzip2 stream, the header lengths adjusted to
  // match: the decompressor gets no more input and produces nothing more.
  std::string diffBytes = deltatest::Random(50000, 4);
  std::string whole = bstest::Write({{50000, 0, 0}}, diffBytes, "");
  int32_t ctrl = KorDelta::BsReadNumber(reinterpret_cast<const uint8_t*>(whole.data() + 8));
  int32_t diff = KorDelta::BsReadNumber(reinterpret_cast<const uint8_t*>(whole.data() + 16));
  // Keeps the header, the control block and the first half of the diff block, then joins the
  // untouched extra block on behind it.
  std::string cut = whole.substr(0, 32 + ctrl + diff / 2) + whole.substr(32 + ctrl + diff);
  // With the halved length in the header the length checks pass, and the cut is met inside the
  // decompressor.
  cut.replace(16, 8, Word(static_cast<uint32_t>(diff / 2), 0));
  auto r = Apply(std::string(50000, '\0'), cut);
  EXPECT_EQ(r.code, KorDelta::kE_FAIL);
  EXPECT_NE(r.message.find("diff stream"), std::string::npos) << r.message;
}

}  // namespace
