// The binary patch interpreter on hand-built KORPATCH files: instruction
// forms, delta sub-operations, flags, bounds and results.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "patch/mendkit/korpatch.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

// Tests the patch interpreter by building patches as bytes, applying them in a scratch directory
// and comparing the target file, return values and detailed result. Patch lays out header, target
// name and instruction stream, with numbers stored low byte first, and H spells out raw
// instruction bytes. Apply writes patch and source to disk, opens the patch, sets the sink,
// applies it and reads the result before releasing the object. The last two tests drive the
// interpreter directly, because they need files or a temporary directory that Apply does not
// offer.
void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

// The checksum function takes a path, not a buffer, so the data goes through a scratch file first.
// Using the interpreter's own function keeps the header's value in step with what it computes for
// the source.
uint32_t Crc(const std::string& data) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "f", data);
  uint32_t crc = 0;
  EXPECT_EQ(ComputeFileNameCRC((dir / "f").c_str(), &crc), 0);
  return crc;
}

// The defaults describe a patch that opens: version 2, no flags, a plain target name. Each test
// changes only the fields it is about.
struct Patch {
  std::string name = "target.dat";
  std::string stream;
  std::string source;  // for the CRC and length
  uint32_t flags = 0;
  uint32_t version = 2;
  // A negative value means the real size of the stream. A test sets it to make the header disagree
  // with the bytes that follow.
  int64_t streamLength = -1;
  uint32_t fileTimeUnix = 1000000000;

  std::string Bytes() const {
    // The fixed header is 62 bytes, and bytes not set below stay zero. The name starts right after
    // it and the stream right after the name, with no terminator between them.
    std::string h(62, '\0');
    std::memcpy(h.data(), "KORPATCH", 8);
    Put32(h, 8, version);
    Put32(h, 20, source.empty() ? 0 : Crc(source));
    Put32(h, 24, static_cast<uint32_t>(source.size()));
    uint64_t t = LunixToWindowsDate(fileTimeUnix);
    // The 64-bit file time is split in two, low half at 28 and high half at 32.
    Put32(h, 28, static_cast<uint32_t>(t));
    Put32(h, 32, static_cast<uint32_t>(t >> 32));
    Put32(h, 36, streamLength >= 0 ? static_cast<uint32_t>(streamLength) : static_cast<uint32_t>(stream.size()));
    Put32(h, 40, flags);
    // The name's length has a single byte, so a name must not exceed 255 characters.
    h[44] = static_cast<char>(name.size());
    return h + name + stream;
  }
};

struct Outcome {
  int open, apply;
  eMDRESULT result;
  std::string target;
  bool exists;
  int mismatch;
};

class Recorder : public CKORPatchNotify {
 public:
  // Records the call before deciding on the abort, so the percentage that triggers it is in the
  // list too. With abortAt at its default of -1 the run is never stopped.
  void Sink(unsigned int percent, int* abort) override {
    calls.push_back(percent);
    if (abortAt >= 0 && static_cast<int>(percent) >= abortAt) *abort = 1;
  }
  std::vector<unsigned> calls;
  int abortAt = -1;
};

// Passing existing puts an old target in place first, which lets a test show that a failed patch
// leaves it unchanged. The source file is written even for patches that declare they need none.
Outcome Apply(const Patch& p, const std::string& source, Recorder* sink = nullptr, const char* existing = nullptr) {
  testkit::ScratchDir dir;
  testkit::MakeDirs(dir / "src");
  testkit::MakeDirs(dir / "out");
  testkit::WriteFile(dir / "src/target.dat", source);
  if (existing) testkit::WriteFile(dir / "out/target.dat", existing);
  testkit::WriteFile(dir / "p.kp", p.Bytes());
  CKORDoduzEduly* k = CKORDoduzEdulyFactory::CreateInstance();
  Outcome o{};
  o.open = k->OpenPatch((dir / "p.kp").c_str());
  if (sink) k->SetNotify(sink);
  // A patch that did not open is not applied; apply is then set to -1 here, so that value says
  // nothing about the interpreter.
  o.apply = o.open == 0 ? k->ApplyPatch((dir / "out").c_str(), (dir / "src").c_str(), &o.mismatch) : -1;
  k->GetPatchResult(&o.result);
  k->Release();
  o.exists = testkit::FileExists(dir / "out/target.dat");
  if (o.exists) o.target = testkit::ReadFile(dir / "out/target.dat");
  // No temporary file is left behind.
  auto r = testkit::Run({"sh", "-c", "ls -A " + dir / "out" + " | grep -c korpatch || true"});
  // grep -c prints 0 but exits with 1 when nothing matches; the "|| true" in the command turns
  // that into success.
  EXPECT_EQ(r.out, "0\n");
  return o;
}

// Takes ints so that bytes above 0x7F can be listed without narrowing errors, and keeps zero
// bytes, which would end a C string.
std::string H(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(KorPatch, InstructionsAndDeltaKinds) {
  // The cases address this data by fixed offsets, so bytes inserted in the middle shift every
  // later record. Offset 46 is the second kind 4 unit, all ones, which the wrap-around cases use.
  const std::string src = "0123456789ABCDEFGHIJ" + H({0x03, 0x61, 0x62, 0x63, 0xFF, 0x00}) +  // 20: kind 7 record
                          H({0x2B, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x41}) +           // 26: kind 9 record
                          H({0x36, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x41}) +           // 34: not a record
                          H({0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});           // 42: kind 4 units
  // Offsets starting with 0x80 here are absolute, while a small single byte counts from the start
  // of the previous copy: after a copy at 1, the byte 5 means 6 and yields "67". Kind 2 adds one
  // operand to each 16-bit field: "01" plus 1 gives "11", and "67" plus 0x100 gives "68". For kind
  // 4 the flag 0x80 leaves an all-ones unit alone; without it, adding 1 wraps to zero. Operands
  // are high byte first, the patched fields low byte first.
  struct Case {
    const char* name;
    std::string stream, expected;
  } const cases[] = {
      {"short literal", H({0x43}) + "abc", "abc"},
      {"empty short literal", H({0x40, 0x41}) + "x", "x"},
      {"long literal", H({0xC0, 0x00, 0x00, 0x02}) + "xy", "xy"},
      {"short copy absolute", H({0x03, 0x80, 0x00, 0x00, 0x05}), "567"},
      {"relative to the previous copy start", H({0x80, 0x0F, 0x80, 0x00, 0x00, 0x01, 0x02, 0x05}),
       std::string("123456789ABCDEF") + "67"},
      {"long copy with delta, kind 4 with flag", H({0xA0, 0x08, 0x80, 0x00, 0x00, 42, 0x84, 0x00, 0x00, 0x00, 0x10}),
       H({0x11, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"kind 4 without flag wraps", H({0xA0, 0x04, 0x80, 0x00, 0x00, 46, 0x04, 0x00, 0x00, 0x00, 0x01}),
       H({0x00, 0x00, 0x00, 0x00})},
      {"kind 7 record", H({0xA0, 0x06, 0x80, 0x00, 0x00, 20, 0x07, 0x00, 0x01}),
       H({0x03, 0x61, 0x62, 0x63, 0x00, 0x01})},
      {"kind 7 cut to the field's low byte", H({0xA0, 0x05, 0x80, 0x00, 0x00, 20, 0x07, 0x00, 0x01}),
       H({0x03, 0x61, 0x62, 0x63, 0x00})},
      {"kind 9 record", H({0xA0, 0x08, 0x80, 0x00, 0x00, 26, 0x09, 0x00, 0x00, 0x00, 0x10}),
       H({0x2B, 0x00, 0x02, 0x11, 0x00, 0x00, 0x00, 0x41})},
      {"kind 9 other bytes", H({0xA0, 0x08, 0x80, 0x00, 0x00, 34, 0x09, 0x00, 0x00, 0x00, 0x10}),
       H({0x36, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x41})},
      {"kind 3 adds modulo 2^24", H({0xA0, 0x03, 0x80, 0x00, 0x00, 46, 0x03, 0x00, 0x00, 0x02}), H({0x01, 0x00, 0x00})},
      {"kind 2 fields", H({0xA0, 0x08, 0x80, 0x00, 0x00, 0, 0x02, 0, 1, 0, 2, 0, 3, 1, 0}), "11437568"},
      {"kind 0 writes nothing", H({0xA0, 0x04, 0x80, 0x00, 0x00, 0, 0x00}) + H({0x41}) + "z", "z"},
      {"kind 1 writes nothing", H({0xA0, 0x04, 0x80, 0x00, 0x00, 0, 0x01}), ""},
      {"kind 10 writes nothing", H({0xA0, 0x04, 0x80, 0x00, 0x00, 0, 0x0A}), ""},
      {"kind 127 writes nothing", H({0xA0, 0x04, 0x80, 0x00, 0x00, 0, 0x7F}), ""},
  };
  // In the kind 7 record the leading 3 skips "abc", and 0x00FF plus 1 becomes 00 01. Cut to five
  // bytes, only the 00 is written and the carry is lost.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch p;
    p.source = src;
    p.stream = c.stream;
    auto o = Apply(p, src);
    ASSERT_EQ(o.open, 0);
    ASSERT_EQ(o.apply, 0) << o.result;
    EXPECT_EQ(o.target, c.expected);
  }
}

TEST(KorPatch, EdgeBytesOfTheExample) {
  // A0 04 05 84 00 00 00 10: a long copy with delta of 4 bytes at the
  // previous copy offset + 5, kind 4 with the flag, v = 16.
  std::string src(16, '\0');
  // No copy has run yet, so the previous offset is 0 and the relative 5 lands on this byte. 1 plus
  // 16 gives 0x11.
  src[5] = 0x01;
  Patch p;
  p.source = src;
  p.stream = H({0xA0, 0x04, 0x05, 0x84, 0x00, 0x00, 0x00, 0x10});
  auto o = Apply(p, src);
  ASSERT_EQ(o.apply, 0);
  EXPECT_EQ(o.target, H({0x11, 0x00, 0x00, 0x00}));
}

TEST(KorPatch, FlagsAndSource) {
  {
    SCOPED_TRACE("no source, literals only");
    Patch p;
    p.flags = 2;
    p.stream = H({0x43, 0x61, 0x62, 0x63});
    auto o = Apply(p, "ignored");
    ASSERT_EQ(o.apply, 0);
    EXPECT_EQ(o.target, "abc");
  }
  {
    SCOPED_TRACE("no source with a copy");
    Patch p;
    p.flags = 2;
    // Copies one byte from offset 0, which the source does have, so the refusal comes from the
    // flag and not from a bounds check.
    p.stream = H({0x01, 0x00});
    auto o = Apply(p, "x", nullptr, "old");
    EXPECT_EQ(o.apply, -1);
    EXPECT_EQ(o.result, 55);
    EXPECT_EQ(o.target, "old");
  }
  {
    SCOPED_TRACE("delete the target");
    Patch p;
    p.flags = 1;
    p.stream = H({0x41}) + "x";
    Recorder sink;
    auto o = Apply(p, "", &sink, "old");
    EXPECT_EQ(o.apply, 0);
    EXPECT_FALSE(o.exists);
    // Deleting the target skips the instruction stream, so the literal in it is not written and no
    // progress is reported.
    EXPECT_TRUE(sink.calls.empty());
  }
  {
    SCOPED_TRACE("source CRC differs");
    Patch p;
    p.source = "the source";
    p.stream = H({0x41}) + "x";
    // The two texts have the same length and differ in one letter, so only the checksum can tell
    // them apart.
    auto o = Apply(p, "the sourcE", nullptr, "old");
    EXPECT_EQ(o.apply, -1);
    EXPECT_EQ(o.result, 50);
    EXPECT_EQ(o.mismatch, 1);
    EXPECT_EQ(o.target, "old");
  }
  {
    SCOPED_TRACE("empty stream: empty target with the header's time, one call with 100");
    Patch p;
    p.source = "s";
    Recorder sink;
    auto o = Apply(p, "s", &sink);
    ASSERT_EQ(o.apply, 0);
    EXPECT_TRUE(o.exists);
    EXPECT_EQ(o.target, "");
    EXPECT_EQ(sink.calls, std::vector<unsigned>{100});
  }
}

TEST(KorPatch, ProgressAndAbort) {
  Patch p;
  p.flags = 2;
  // Each round adds one short literal of the largest size, 63 bytes after its opcode, giving 6300
  // bytes of output, enough for several progress calls.
  for (int i = 0; i < 100; ++i) p.stream += H({0x7F}) + std::string(63, 'a' + i % 26);
  Recorder sink;
  auto o = Apply(p, "", &sink);
  ASSERT_EQ(o.apply, 0);
  ASSERT_GE(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls.back(), 100u);
  Recorder aborting;
  aborting.abortAt = 30;
  o = Apply(p, "", &aborting, "old");
  EXPECT_EQ(o.apply, -1);
  EXPECT_EQ(o.result, 40);
  // An abort partway through must not touch the existing target.
  EXPECT_EQ(o.target, "old");
}

TEST(KorPatch, RefusesHostilePatches) {
  const std::string src = "0123456789";
  struct Case {
    const char* name;
    Patch patch;
    int open;
    eMDRESULT result;
  };
  Patch literalPast;
  literalPast.source = src;
  literalPast.stream = H({0x45}) + "ab";  // five bytes promised, two there
  Patch longLiteralPast;
  longLiteralPast.source = src;
  longLiteralPast.stream = H({0xFF, 0xFF, 0xFF, 0xFF}) + "ab";
  Patch streamPast;
  streamPast.source = src;
  streamPast.stream = H({0x41}) + "a";
  // The header promises 1000 bytes where the stream has two.
  streamPast.streamLength = 1000;
  Patch copyPast;
  copyPast.source = src;
  copyPast.stream = H({0x05, 0x88});  // offset 8, five bytes: past the ten of the source
  Patch copyFar;
  copyFar.source = src;
  copyFar.stream = H({0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  Patch operandCut;
  operandCut.source = src;
  // The flagged kind 4 needs a four-byte operand and gets one byte. This is reported as a delta
  // failure, unlike the other truncated streams.
  operandCut.stream = H({0xA0, 0x04, 0x00, 0x84, 0x00});
  Patch traversal;
  traversal.name = "../evil";
  Patch slash;
  slash.name = "a/b";
  Patch signature;
  signature.stream = "";
  Patch version3;
  version3.version = 3;
  // Bad names and an unknown version are refused on opening, the rest only while applying. Version
  // 3 leaves the detailed result at MD_OK, so the return value has to be checked as well.
  const Case cases[] = {
      {"literal past its data", literalPast, 0, MD_WRITE_FAILED},
      {"long literal past its data", longLiteralPast, 0, MD_WRITE_FAILED},
      {"stream length past the file", streamPast, 0, MD_WRITE_FAILED},
      {"copy past the source", copyPast, 0, MD_WRITE_FAILED},
      {"copy far past the source", copyFar, 0, MD_WRITE_FAILED},
      {"delta operands cut", operandCut, 0, MD_COPY_DELTA_FAILED},
      {"target name ../evil", traversal, -1, MD_SCRIPT_ERROR},
      {"target name a/b", slash, -1, MD_SCRIPT_ERROR},
      {"version 3", version3, -1, MD_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Apply(c.patch, src, nullptr, "old");
    EXPECT_EQ(o.open, c.open);
    if (c.open == 0) {
      EXPECT_EQ(o.apply, -1);
    }
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.target, "old");
  }
}

TEST(KorPatch, ShortAndForeignFiles) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "short", "KORPATCH");
  // At 80 bytes this is longer than the fixed header, so it fails on its content, while "short"
  // has the right signature but ends after it.
  testkit::WriteFile(dir / "foreign", std::string(80, 'x'));
  symlink((dir / "foreign").c_str(), (dir / "link").c_str());
  for (const char* name : {"short", "foreign", "link", "missing"}) {
    CKORDoduzEduly* k = CKORDoduzEdulyFactory::CreateInstance();
    EXPECT_EQ(k->OpenPatch((dir / name).c_str()), -1) << name;
    int mismatch;
    // Applying after a failed open has to fail as well, not work on a half-read header.
    EXPECT_EQ(k->ApplyPatch(dir.path().c_str(), dir.path().c_str(), &mismatch), -1);
    k->Release();
  }
}

}  // namespace

namespace {

TEST(KorPatch, TemporaryDirectoryElsewhere) {
  // Built in the temporary directory, copied beside the target and renamed
  // over it: neither directory keeps a temporary file.
  testkit::ScratchDir dir;
  for (const char* d : {"src", "out", "tmp"}) testkit::MakeDirs(dir / d);
  testkit::WriteFile(dir / "out/target.dat", "old");
  Patch p;
  p.flags = 2;
  p.stream = H({0x43, 0x6E, 0x65, 0x77});
  testkit::WriteFile(dir / "p.kp", p.Bytes());
  CKORDoduzEduly* k = CKORDoduzEdulyFactory::CreateInstance();
  ASSERT_EQ(k->OpenPatch((dir / "p.kp").c_str()), 0);
  // Success is 1 here, whereas OpenPatch and ApplyPatch return 0.
  EXPECT_EQ(k->SetTempDirectory((dir / "tmp").c_str()), 1);
  int mismatch = 0;
  EXPECT_EQ(k->ApplyPatch((dir / "out").c_str(), (dir / "src").c_str(), &mismatch), 0);
  k->Release();
  EXPECT_EQ(testkit::ReadFile(dir / "out/target.dat"), "new");
  struct stat st;
  ASSERT_EQ(stat((dir / "out/target.dat").c_str(), &st), 0);
  // The target carries the time from the patch header, Patch's default fileTimeUnix after its
  // round trip through the Windows format, and not the time of the copy.
  EXPECT_EQ(st.st_mtime, 1000000000);
  auto r = testkit::Run({"sh", "-c", "ls -A " + dir / "out" + " " + dir / "tmp"});
  // Given two directories, ls prints a heading for each with a blank line between; -A would also
  // show hidden leftovers.
  EXPECT_EQ(r.out, dir / "out" + ":\ntarget.dat\n\n" + dir / "tmp" + ":\n");
}

}  // namespace
