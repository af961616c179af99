// The VCDIFF decoder against what xdelta3 writes and against hand-built
// deltas (which xdelta3 -d must decode alike), and the deltas it refuses.
#include <gtest/gtest.h>

#include "patch/delta/deltacodes.h"
#include "patch/delta/tests/memio.h"
#include "patch/delta/tests/vcdiffwriter.h"
#include "testkit/scratchdir.h"

namespace {

using deltatest::DecodeVcdiff;
using vcdtest::Inst;
using vcdtest::Op;
using vcdtest::Window;

constexpr int32_t kDecodeError = KorDelta::kE_XD3_DECODE;

// Asks the shell whether xdelta3 can be found, so that tests which need it can skip while the
// hand-built cases still check this decoder without it.
bool HaveXdelta() { return testkit::Run({"sh", "-c", "command -v xdelta3"}).status == 0; }

// xdelta3's own decoding of `delta` over `source`, or an error text.
std::string XdeltaDecode(testkit::ScratchDir& dir, const std::string& source, const std::string& delta,
                         bool* ok) {
  testkit::WriteFile(dir / "xs", source);
  testkit::WriteFile(dir / "xd", delta);
  auto r = testkit::Run({"xdelta3", "-d", "-f", "-s", dir / "xs", dir / "xd", dir / "xo"});
  *ok = r.status == 0;
  return *ok ? testkit::ReadFile(dir / "xo") : r.err;
}

// When withSource is false the source still shapes the target, but neither xdelta3 nor the decoder
// is given it.
struct EncodeCase {
  const char* name;
  std::vector<std::string> options;
  size_t sourceSize;
  bool withSource;
  bool words;
};

// Encodes a mutated copy of the source with xdelta3, then decodes the delta twice, here and with
// xdelta3 -d; both results must equal the target.
TEST(Vcdiff, DecodesWhatXdelta3Writes) {
  if (!HaveXdelta()) GTEST_SKIP() << "xdelta3 is not installed";
  const size_t MiB = 1 << 20;
  // The last three sizes sit around a multiple of the decoder's 1 MiB source blocks: the final
  // block is one byte short, exactly full, or followed by a block of 10 bytes.
  const EncodeCase cases[] = {
      {"default", {}, 300000, true, true},
      {"secondary none", {"-S", "none"}, 300000, true, true},
      {"secondary lzma", {"-S", "lzma"}, 900000, true, true},
      {"no checksum", {"-n"}, 200000, true, false},
      {"small windows", {"-W", "16384"}, 200000, true, true},
      {"small source window", {"-B", "524288"}, 2 * MiB, true, false},
      {"empty source", {}, 0, true, true},
      {"target only", {}, 250000, false, true},
      {"source 4 MiB - 1", {}, 4 * MiB - 1, true, false},
      {"source 4 MiB", {}, 4 * MiB, true, false},
      {"source 4 MiB + 10", {}, 4 * MiB + 10, true, false},
  };
  unsigned seed = 1;
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScratchDir dir;
    std::string source = c.words ? deltatest::Words(c.sourceSize, seed) : deltatest::Random(c.sourceSize, seed);
    // An empty source would leave nothing to mutate, so the target then comes from separate text
    // of 100000 bytes.
    std::string target = deltatest::Mutate(source.empty() ? deltatest::Words(100000, seed + 7) : source, seed + 3);
    ++seed;
    testkit::WriteFile(dir / "src", source);
    testkit::WriteFile(dir / "tgt", target);
    std::vector<std::string> argv = {"xdelta3", "-e", "-f"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (c.withSource) {
      argv.push_back("-s");
      argv.push_back(dir / "src");
    }
    argv.push_back(dir / "tgt");
    argv.push_back(dir / "delta");
    auto r = testkit::Run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string delta = testkit::ReadFile(dir / "delta");
    auto ours = DecodeVcdiff(c.withSource ? source : std::string(), delta);
    ASSERT_EQ(ours.code, 0) << ours.error;
    bool ok;
    std::string theirs = XdeltaDecode(dir, c.withSource ? source : std::string(), delta, &ok);
    ASSERT_TRUE(ok) << theirs;
    EXPECT_TRUE(ours.target == theirs);
    EXPECT_TRUE(ours.target == target);
  }
}

TEST(Vcdiff, LzmaSectionsAreDecoded) {
  if (!HaveXdelta()) GTEST_SKIP() << "xdelta3 is not installed";
  testkit::ScratchDir dir;
  // A target with much new, compressible text makes xdelta3 compress its
  // data section.
  std::string source = deltatest::Words(100000, 5);
  // 30000 bytes come from the source, 400000 are new text, and the last 50000 are source bytes
  // again, from offset 50000 on.
  std::string target = source.substr(0, 30000) + deltatest::Words(400000, 6) + source.substr(50000);
  testkit::WriteFile(dir / "src", source);
  testkit::WriteFile(dir / "tgt", target);
  ASSERT_EQ(testkit::Run({"xdelta3", "-e", "-f", "-S", "lzma", "-s", dir / "src", dir / "tgt", dir / "d"}).status, 0);
  auto hdrs = testkit::Run({"xdelta3", "printhdrs", dir / "d"});
  // Without this check the test could pass on a delta with plain sections and prove nothing about
  // LZMA.
  ASSERT_NE(hdrs.out.find("VCD_DATACOMP"), std::string::npos) << hdrs.out;
  auto ours = DecodeVcdiff(source, testkit::ReadFile(dir / "d"));
  ASSERT_EQ(ours.code, 0) << ours.error;
  EXPECT_TRUE(ours.target == target);
}

TEST(Vcdiff, HandBuiltDeltasDecodeLikeXdelta3) {
  const std::string source = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::string expected;
    bool xdelta3Reads = true;  // xdelta3 does not implement target segments
  };
  // The segment is the whole 36-byte source, so addresses 0 to 35 name the source and 36 upwards
  // the window's own output. Before the `here` copy 10 + 2 bytes are out, so here is 48 and
  // address 10 is written as 48 - 10 = 38.
  Window copies{1, 36, 0, {}};
  copies.insts = {{Op::Copy, "", 10, 0, 0},          // self: 0123456789
                  {Op::Add, "XY"},                   //
                  {Op::Copy, "", 5, 10, 1},          // here: abcde
                  {Op::Run, "z", 4},                 //
                  {Op::Copy, "", 3, 36, 0},          // from the window itself: 012
                  {Op::Copy, "", 6, 56, 0}};         // overlapping its own output
  copies.adler = true;
  Window near{1, 36, 0, {}};
  near.insts = {{Op::Copy, "", 4, 10, 0}, {Op::Copy, "", 4, 2, 2}};  // near[0] = 10, +2 -> 12
  // Mode 6 takes one raw byte and looks it up in the first 256 same slots. The first copy put 20
  // into slot 20, so byte 20 gives address 20 again, the text `klmn`.
  Window same{1, 36, 0, {}};
  same.insts = {{Op::Copy, "", 4, 20, 0}, {Op::Copy, "", 4, 20, 6}};  // same slot 20 % 768
  Window part{1, 10, 26, {}};  // a source segment inside the source
  part.insts = {{Op::Copy, "", 10, 0, 0}};
  Window first{0, 0, 0, {{Op::Add, "hello world"}}};
  // Needs `first` before it: a target segment may reach no further than what is already written,
  // and bytes 6 to 10 of `hello world` are `world`.
  Window fromTarget{2, 5, 6, {{Op::Copy, "", 5, 0, 0}, {Op::Add, "!"}}};  // VCD_TARGET: "world"
  Window empty{0, 0, 0, {}};
  std::vector<Case> cases = {
      {"copies, runs, here and overlap", {copies}, ""},
      {"near cache", {near}, "abcdcdef"},
      {"same cache", {same}, "klmnklmn"},
      {"source segment at an offset", {part}, "qrstuvwxyz"},
      {"target segment", {first, fromTarget}, "hello worldworld!", false},
      {"empty window", {empty}, ""},
  };
  // The overlapping copy repeats what the window wrote four bytes back.
  std::string built = "0123456789XYabcdezzzz012";
  // With 24 bytes written the copy starts at byte 20, so it yields z012 and then z0, the last two
  // being bytes it has just written itself.
  for (int i = 0; i < 6; ++i) built += built[20 + i];
  cases[0].expected = built;
  // The vector holds its own copy of `copies`, so the checksum text must be set there, before
  // Write runs.
  cases[0].windows[0].adlerOver = built;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string delta = vcdtest::Write(c.windows);
    auto ours = DecodeVcdiff(source, delta);
    ASSERT_EQ(ours.code, 0) << ours.error;
    EXPECT_EQ(ours.target, c.expected);
    if (HaveXdelta() && c.xdelta3Reads) {
      testkit::ScratchDir dir;
      bool ok;
      std::string theirs = XdeltaDecode(dir, source, delta, &ok);
      ASSERT_TRUE(ok) << theirs;
      EXPECT_EQ(theirs, c.expected);
    }
  }
}

TEST(Vcdiff, RefusesHostileDeltas) {
  const std::string source = deltatest::Random(5000, 9);
  Window good{1, 5000, 0, {{Op::Copy, "", 1000, 0, 0}, {Op::Add, "new bytes"}}};
  good.adler = true;
  good.adlerOver = source.substr(0, 1000) + "new bytes";
  std::string goodDelta = vcdtest::Write({good});
  // The base delta must decode, otherwise the refusals of its altered forms below would prove
  // nothing.
  ASSERT_EQ(DecodeVcdiff(source, goodDelta).code, 0);

  std::string flipped = goodDelta;
  // The delta ends in nine data bytes, five instruction bytes and one address byte, so the twelfth
  // byte from the end is the space in `new bytes`.
  flipped[flipped.size() - 12] ^= 0x01;  // a data byte: the checksum no longer matches
  Window pastSource = good;
  pastSource.segLength = 4000;
  // 1001 + 4000 is 5001, one byte past the 5000-byte source.
  pastSource.segPosition = 1001;
  Window huge{0, 0, 0, {}};
  huge.targetLengthOverride = int64_t{3} << 30;
  Window bigger{0, 0, 0, {}};
  bigger.targetLengthOverride = (1 << 24) + 1;
  // With nothing written yet, here is 100, and a copy must start below it.
  Window copyAhead{1, 100, 0, {{Op::Copy, "", 10, 100, 0}}};  // copies what is not written yet
  Window tooLong{0, 0, 0, {{Op::Add, "abc"}}};
  tooLong.targetLengthOverride = 2;
  Window tooShort{0, 0, 0, {{Op::Add, "abc"}}};
  tooShort.targetLengthOverride = 4;
  Window targetSegment{2, 10, 0, {{Op::Copy, "", 10, 0, 0}}};  // no target written yet

  struct Case {
    const char* name;
    std::string delta;
    int32_t code;
    const char* error;
  };
  // Errors are matched by a fragment, since the decoder may put the window's number in front. The
  // cut to nine bytes keeps the 5-byte header, the window indicator and the segment's length and
  // position (1 + 2 + 1), and stops before the window length.
  const Case cases[] = {
      {"flipped byte", flipped, kDecodeError, "checksum mismatch"},
      {"copy window past the source", vcdtest::Write({pastSource}), kDecodeError, "copy window past the source"},
      {"3 GiB window", vcdtest::Write({huge}), kDecodeError, "over the limit"},
      {"window one byte over 16 MiB", vcdtest::Write({bigger}), kDecodeError, "over the limit"},
      {"cut inside the window", goodDelta.substr(0, goodDelta.size() - 3), kDecodeError, "ends inside a window"},
      {"cut inside the window header", goodDelta.substr(0, 9), kDecodeError, "ends inside a window"},
      {"copy of bytes not yet written", vcdtest::Write({copyAhead}), kDecodeError, "copy past the target so far"},
      {"instructions past the window", vcdtest::Write({tooLong}), kDecodeError, "past the target window"},
      {"instructions short of the window", vcdtest::Write({tooShort}), kDecodeError, "do not fill"},
      {"target segment past the target", vcdtest::Write({targetSegment}), kDecodeError, "past the target so far"},
      {"not VCDIFF", "BSDIFF40xxxxxxxx", kDecodeError, "not a VCDIFF delta"},
      {"empty delta", "", kDecodeError, "too short"},
      {"version 1", std::string("\xD6\xC3\xC4\x01\x00", 5), kDecodeError, "version"},
      {"DJW secondary", vcdtest::Header(1) + "\x01", kDecodeError, "DJW"},
      {"FGK secondary", vcdtest::Header(1) + "\x10", kDecodeError, "FGK"},
      {"custom code table", vcdtest::Header(2) + "\x05", kDecodeError, "code table"},
      {"compressed section without a compressor", vcdtest::Header() + std::string("\x00\x05\x00\x01\x00\x00\x00", 7),
       kDecodeError, "without a compressor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeVcdiff(source, c.delta);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

TEST(Vcdiff, TotalOverTheTargetLimitIsRefused) {
  // 64 windows of 16 MiB reach the limit exactly; one more byte is refused.
  std::string delta = vcdtest::Header();
  // Sixteen bytes encode this 16 MiB window, so the whole delta for 1 GiB is 5 + 64 * 16 = 1029
  // bytes.
  Window run{0, 0, 0, {{Op::Run, "x", uint64_t{1} << 24}}};
  std::string one = vcdtest::EncodeWindow(run);
  for (int i = 0; i < 64; ++i) delta += one;
  Window last{0, 0, 0, {{Op::Add, "y"}}};
  {
    // `keep` is false, so the 1 GiB of output is counted and not held in memory.
    deltatest::MemIo io("", delta, false);
    KorDelta::VcdiffDecoder decoder(io);
    ASSERT_EQ(decoder.Run(), 0) << decoder.Error();
    EXPECT_EQ(io.written, uint64_t{1} << 30);
  }
  deltatest::MemIo io("", delta + vcdtest::EncodeWindow(last), false);
  KorDelta::VcdiffDecoder decoder(io);
  EXPECT_EQ(decoder.Run(), kDecodeError);
  EXPECT_NE(decoder.Error().find("size limit"), std::string::npos) << decoder.Error();
}

// The indexes follow the table's layout: 0 is RUN, 1 to 18 ADD, 19 to 162 nine groups of 16 COPY
// codes, 163 to 246 ADD with COPY, and 247 to 255 COPY with ADD. A slip in one group shifts the
// entries after it, which the checks at the group edges show.
TEST(Vcdiff, DefaultCodeTable) {
  const auto* t = KorDelta::VcdiffDecoder::DefaultCodeTable();
  // Spot checks across every group of the table.
  EXPECT_EQ(t[0].type1, 2);  // RUN 0
  EXPECT_EQ(t[1].type1, 1);
  EXPECT_EQ(t[1].size1, 0);
  EXPECT_EQ(t[18].size1, 17);
  EXPECT_EQ(t[19].type1, 3);
  EXPECT_EQ(t[19].size1, 0);
  EXPECT_EQ(t[20].size1, 4);
  EXPECT_EQ(t[162].mode1, 8);
  EXPECT_EQ(t[162].size1, 18);
  EXPECT_EQ(t[163].type2, 3);
  EXPECT_EQ(t[163].size2, 4);
  EXPECT_EQ(t[234].mode2, 5);
  EXPECT_EQ(t[235].mode2, 6);
  EXPECT_EQ(t[246].size1, 4);
  EXPECT_EQ(t[247].type1, 3);
  EXPECT_EQ(t[247].type2, 1);
  EXPECT_EQ(t[255].mode1, 8);
}

}  // namespace
