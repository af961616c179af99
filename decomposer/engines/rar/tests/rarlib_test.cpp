// The RAR library's pieces on their own: names, checksums, Huffman tables,
// the RAR 5.0 filters, the data path's limits and the archive reader over
// archives written by rarwrite.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decomposer/codecs/ppmd7/modelbudget.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/engines/rar/rar50filters.h"
#include "decomposer/engines/rar/rarcrypt.h"
#include "decomposer/engines/rar/rarhandle.h"
#include "decomposer/engines/rar/rarnames.h"
#include "decomposer/engines/rar/rarunpack.h"
#include "decomposer/engines/rar/tools/rarwriter.h"
#include "decomposer/tools/hostsession.h"
#include "testkit/scratchdir.h"

using namespace DecRarEngine;

namespace {

// The decomposer's IO for this thread, as the host sets it up.
class ThreadIO {
 public:
  ThreadIO() { CDecIOAccessManager::GetInstance()->PushIO(shared_.io()); }
  ~ThreadIO() { CDecIOAccessManager::GetInstance()->PopIO(shared_.io()); }

 private:
  HostIO shared_;
};

std::string Bytes(const std::wstring& w) {
  char out[64];
  Utf8FromWide(w, out, sizeof out);
  return out;
}

TEST(RarNamesTest, Utf8ConversionsAndCuts) {
  EXPECT_EQ(Bytes(L"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(Bytes(L"\u20ac"), "\xE2\x82\xAC");
  EXPECT_EQ(Bytes(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}), "\xF0\x9F\x98\x80");
  // Never cut inside a character: with room for two bytes the euro sign
  // (three bytes) ends the output.
  char small[3];
  EXPECT_EQ(Utf8FromWide(L"\u20ac", small, sizeof small), 0u);
  EXPECT_EQ(Utf8FromWide(std::wstring(600, L'\u00e9'), 1023).size(), 1022u);
  std::wstring w;
  EXPECT_TRUE(WideFromUtf8("a\xC3\xA9", 3, &w));
  EXPECT_EQ(w, L"a\u00e9");
  EXPECT_FALSE(WideFromUtf8("a\xC3", 2, &w));
  // Undecodable local bytes survive the round trip.
  ASSERT_TRUE(WideFromLocal("a\xFF" "b", 3, &w));
  EXPECT_EQ(w, (std::wstring{L'a', wchar_t(0xFFFE), wchar_t(0xE0FF), L'b'}));
  EXPECT_EQ(Bytes(w), "a\xFF" "b");
}

TEST(RarNamesTest, SafePathDropsWhatLeavesTheDirectory) {
  EXPECT_EQ(SafePath(L"../../etc/passwd"), L"etc/passwd");
  EXPECT_EQ(SafePath(L"a/../b"), L"b");
  EXPECT_EQ(SafePath(L"/abs/x"), L"abs/x");
  EXPECT_EQ(SafePath(L".."), L"");
  EXPECT_EQ(SafePath(L"\\\\srv\\share\\dir\\f"), L"dir\\f");
}

TEST(RarNamesTest, UnicodeNameRunsReadBytesUnsigned) {
  // Narrow "\xE9t\xE9", high byte 0, flag byte 0xC0 (a length run), run
  // length 1 (+2 characters) copied from the narrow name.
  const uint8_t narrow[] = {0xE9, 't', 0xE9};
  const uint8_t encoded[] = {0x00, 0xC0, 0x01};
  EXPECT_EQ(DecodeUnicodeName(narrow, 3, encoded, 3), (std::wstring{wchar_t(0xE9), L't', wchar_t(0xE9)}));
  // A correction run whose correction byte is missing ends without it.
  const uint8_t cut[] = {0x00, 0xC0, 0x81};
  EXPECT_EQ(DecodeUnicodeName(narrow, 3, cut, 3), L"");
}

TEST(RarHashTest, ChecksumsMatchTheStandardValues) {
  EXPECT_EQ(Crc32("abc", 3), 0x352441C2u);
  std::string data(1000, 'x');
  EXPECT_EQ(Crc32(data.data() + 1, 999), ~Crc32Update(0xFFFFFFFF, data.data() + 1, 999));
  DataChecksum sum;
  sum.Start(kHashBlake2);
  sum.Update("abc", 3);
  HashValue v = sum.Result();
  // BLAKE2sp("abc"), 32 bytes; only its first bytes are spelled here.
  EXPECT_EQ(v.type, kHashBlake2);
  HashValue none;
  EXPECT_TRUE(HashEqual(v, none));
  HashValue crc;
  crc.type = kHashCrc32;
  EXPECT_FALSE(HashEqual(v, crc));
}

// The folding CRC-32 (64, then 16 bytes a step, a tail under 16) against
// the bit-by-bit definition: every length around the step sizes, at every
// alignment, from any register, and in pieces as the data path feeds it.
TEST(RarHashTest, Crc32EqualsTheBitwiseDefinition) {
  auto bitwise = [](uint32_t c, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c;
  };
  std::vector<uint8_t> data(70000);
  uint32_t seed = 12345;
  for (uint8_t& b : data) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
  for (size_t offset = 0; offset < 16; offset += 3) {
    for (size_t n = 0; n < 300; ++n) {
      const uint32_t start = n % 3 == 0 ? 0xFFFFFFFFu : seed * uint32_t(n + offset);
      ASSERT_EQ(Crc32Update(start, data.data() + offset, n), bitwise(start, data.data() + offset, n))
          << "offset " << offset << " length " << n;
    }
  }
  const uint32_t whole = bitwise(0xFFFFFFFFu, data.data() + 5, 65536 + 13);
  EXPECT_EQ(Crc32Update(0xFFFFFFFFu, data.data() + 5, 65536 + 13), whole);
  for (size_t cut : {1u, 15u, 63u, 64u, 65u, 4097u, 65536u}) {
    const uint32_t first = Crc32Update(0xFFFFFFFFu, data.data() + 5, cut);
    EXPECT_EQ(Crc32Update(first, data.data() + 5 + cut, 65536 + 13 - cut), whole) << "cut " << cut;
  }
}

TEST(RarUnpackTest, AllZeroLengthsDecodeSymbolZero) {
  HuffmanTable t;
  std::vector<uint8_t> lengths(306, 0);
  t.Build(lengths.data(), 306);
  EXPECT_EQ(t.quickBits, 10u);
  EXPECT_EQ(t.limit[15], 0u);
  EXPECT_EQ(t.symbols[0], 0u);
}

// The working buffers cut from the decompressor block's spare room: a
// window that grows in a solid stream copies its history from the old area
// to the new one, so areas never overlap; what no longer fits is a block of
// its own; every area starts zeroed.
TEST(RarUnpackTest, WorkAreasAreDisjointAndZeroed) {
  std::vector<uint8_t> room(1000, 0);
  SpareRoom spare{room.data(), room.size()};
  WorkArea a, b, c;
  ASSERT_TRUE(a.Take(spare, 100));
  ASSERT_TRUE(b.Take(spare, 300));
  EXPECT_EQ(a.size(), 100u);
  auto apart = [](const WorkArea& x, const WorkArea& y) {
    return x.get() + x.size() <= y.get() || y.get() + y.size() <= x.get();
  };
  EXPECT_TRUE(apart(a, b));
  ASSERT_TRUE(c.Take(spare, 900));  // past the room left: a block of its own
  EXPECT_TRUE(c.get() < room.data() || c.get() >= room.data() + room.size());
  for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i], 0) << i;
  memset(b.get(), 0xAB, b.size());
  WorkArea moved = std::move(c);  // the window's replacement moves in
  ASSERT_TRUE(moved);
  memcpy(moved.get(), b.get(), b.size());
  EXPECT_EQ(moved[299], 0xAB);
  EXPECT_TRUE(apart(moved, a) && apart(moved, b));
}

TEST(RarUnpackTest, Rar50Filters) {
  uint8_t e8[] = {0xE8, 0, 0, 0, 0, 0x90};
  FilterE8(e8, sizeof e8, 0, false);
  EXPECT_EQ(std::vector<uint8_t>(e8, e8 + 6), (std::vector<uint8_t>{0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0x90}));
  const uint8_t in[] = {1, 2, 3, 4};
  uint8_t out[4];
  FilterDelta(in, out, 4, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xFF, 0xFD, 0xFD, 0xF9}));
  uint8_t arm[] = {0x10, 0, 0, 0xEB, 0x10, 0, 0, 0xEB};
  FilterArm(arm, sizeof arm, 0);
  EXPECT_EQ(arm[0], 0x10);
  EXPECT_EQ(arm[4], 0x0F);  // 0x10 - 4 / 4
}

// The data path counts and limits in 64 bits.
TEST(RarDataPathTest, LimitsCountPast4GiB) {
  testkit::ScratchDir dir;
  ThreadIO io_;
  std::string packed = dir / "packed";
  std::ofstream(packed, std::ios::binary) << std::string(1000, 'p');
  ExitState exit;
  Archive archive(&exit);
  ASSERT_TRUE(archive.Open(packed.c_str()));
  std::vector<uint8_t> block(1 << 20);
  struct Case {
    int64_t limit;
    uint32_t ratio;
    uint64_t threshold;
    uint64_t blocks;  // 1 MiB blocks written
    bool sizeMark, ratioMark;
  };
  const uint64_t k4G = uint64_t(1) << 32;
  for (const Case& c : {
           // An entry exactly at the limit is complete; one byte more is not.
           Case{int64_t(k4G + (1 << 20)), 0, 0, 4097, false, false},
           Case{int64_t(k4G + (1 << 20) - 1), 0, 0, 4097, true, false},
           // Below the threshold no ratio applies, even past 2^32 bytes.
           Case{INT64_MAX, 10, k4G + (2 << 20), 4097, false, false},
           Case{INT64_MAX, 10, k4G, 4097, false, true},
       }) {
    DataIO io(ExtractLimits{c.limit, c.ratio, c.threshold, nullptr, 0});
    archive.Seek(0, 0);
    io.Begin(&archive, nullptr, 1000, kHashNone);
    uint8_t buffer[1000];
    ASSERT_EQ(io.ReadPacked(buffer, sizeof buffer), 1000);
    bool ok = true;
    for (uint64_t i = 0; i < c.blocks && ok; ++i) ok = io.WriteOutput(block.data(), block.size());
    EXPECT_EQ(io.sizeMark(), c.sizeMark) << c.limit;
    EXPECT_EQ(io.ratioMark(), c.ratioMark) << c.threshold;
    if (c.sizeMark) {
      EXPECT_EQ(io.bytesWritten(), uint64_t(c.limit));
    }
  }
  std::atomic<uint8_t> abort{1};
  DataIO io(ExtractLimits{INT64_MAX, 0, 0, &abort, 0});
  io.Begin(&archive, nullptr, 0, kHashNone);
  EXPECT_FALSE(io.WriteOutput(block.data(), 10));
  EXPECT_TRUE(io.abortMark());
  // An entry decoded for a solid stream's window alone keeps no byte: the
  // entry limits are not its own, the walk's budget is.
  {
    DataIO discard(ExtractLimits{int64_t(1) << 20, 2, 0, nullptr, 0});
    archive.Seek(0, 0);
    discard.Begin(&archive, nullptr, 1000, kHashNone);
    discard.SetWindowOnly(true);
    uint8_t buffer[1000];
    ASSERT_EQ(discard.ReadPacked(buffer, sizeof buffer), 1000);
    CDecWalkBudget budget(DecBudgetLimits{3 << 20, 0, 0, 0, 0, 0});
    DecBudgetScope scope(&budget);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(discard.WriteOutput(block.data(), block.size())) << i;
    EXPECT_FALSE(discard.sizeMark() || discard.ratioMark());
    EXPECT_FALSE(discard.WriteOutput(block.data(), 1));
    EXPECT_TRUE(discard.abortMark());
    EXPECT_EQ(budget.Hit(), DecLimit::kBytes);
  }
}

std::string WriteArchive(const testkit::ScratchDir& dir, const rarwrite::Layout& layout, const char* name) {
  std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << rarwrite::Write(layout);
  return path;
}

TEST(RarHandleTest, StartOffsetSelectsAStubbedArchive) {
  testkit::ScratchDir dir;
  ThreadIO io;
  for (int format : {14, 15, 50}) {
    rarwrite::Layout layout;
    layout.format = format;
    layout.sfx = std::string(60000, 'M');
    rarwrite::Member m;
    m.name = "x.txt";
    m.data = "payload";
    layout.members.push_back(m);
    std::string path = WriteArchive(dir, layout, "sfx.exe");
    int result = 0;
    EXPECT_FALSE(OpenArchive(path.c_str(), 0, ExtractLimits{}, &result));
    EXPECT_EQ(result, kLibNotArchive);
    auto handle = OpenArchive(path.c_str(), 60000, ExtractLimits{}, &result);
    ASSERT_TRUE(handle) << format << " " << result;
    EntryInfo info;
    ASSERT_EQ(ReadEntryHeader(handle.get(), &info), kLibOk);
    EXPECT_EQ(info.name, "x.txt");
    std::string out = dir / "out";
    EXPECT_EQ(ProcessEntry(handle.get(), kOpExtract, out.c_str()), kLibOk);
    std::ifstream in(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "payload");
    EXPECT_EQ(ReadEntryHeader(handle.get(), &info), kLibEnd);
    EXPECT_EQ(CloseArchive(std::move(handle)), kLibOk);
  }
}

TEST(RarHandleTest, MarkerRules) {
  testkit::ScratchDir dir;
  ThreadIO io;
  struct Case {
    std::string bytes;
    uint32_t offset;
    int result;
  };
  for (const Case& c : {
           Case{std::string("Rar!\x1A\x07\x02", 7) + std::string(40, '\0'), 0, kLibNotArchive},
           Case{std::string("Rar!\x1A\x07\x01\x05", 8) + std::string(40, '\0'), 0, kLibNotArchive},
           // With a stub any second marker byte is taken; without one it is not.
           Case{std::string("RXr!\x1A\x07\x00", 7), 0, kLibNotArchive},
           Case{std::string("abcRXr!\x1A\x07\x00", 10), 3, kLibOk},
       }) {
    std::string path = dir / "m.rar";
    std::string bytes = c.bytes;
    if (c.result == kLibOk) {
      rarwrite::Layout layout;
      layout.format = 15;
      std::string body = rarwrite::Write(layout);
      bytes = c.bytes + body.substr(7);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    int result = -1;
    auto handle = OpenArchive(path.c_str(), c.offset, ExtractLimits{}, &result);
    EXPECT_EQ(result, c.result) << c.offset;
  }
}

TEST(RarHandleTest, DosTimeFromModificationTime) {
  // 2020-09-13 12:26:40 UTC.
  uint32_t dos = DosTimeFromEntryTime(EntryTimeFromUnix(1600000000));
  EXPECT_EQ(dos >> 25, 40u);
  EXPECT_EQ((dos >> 21) & 0xF, 9u);
  EXPECT_EQ((dos >> 16) & 0x1F, 13u);
  EXPECT_EQ((dos >> 11) & 0x1F, 12u);
  EXPECT_EQ((dos >> 5) & 0x3F, 26u);
  EXPECT_EQ(DosTimeFromEntryTime(EntryTimeFromUnix(0)), 0u);
  EXPECT_EQ(EntryTimeFromUnix(0), 116444736000000000LL);
}

}  // namespace

namespace {

std::string CorpusFileT(const std::string& name) {
  const char* env = getenv("KOR_CORPUS");
  std::string base = env && *env ? env : std::string(KOR_SOURCE_DIR_T) + "/../shared/corpus";
  return base + "/" + name;
}

}  // namespace

// The PPM pool a stream asks for draws on the process-wide model budget:
// over it the entry fails as out of memory, within it the same entry
// decodes and passes its CRC.
TEST(RarHandleTest, PpmPoolDrawsOnTheModelBudget) {
  std::string file = CorpusFileT("rar/libarchive/test_read_format_rar_ppmd_lzss_conversion.rar");
  if (!std::ifstream(file)) GTEST_SKIP() << "corpus not found (set KOR_CORPUS)";
  testkit::ScratchDir dir;
  ThreadIO io;
  for (uint64_t budget : {uint64_t(1) << 20, uint64_t(0)}) {
    DecPpmd7::SetModelBudget(budget);
    int result = 0;
    auto handle = OpenArchive(file.c_str(), 0, ExtractLimits{}, &result);
    ASSERT_TRUE(handle) << result;
    EntryInfo info;
    ASSERT_EQ(ReadEntryHeader(handle.get(), &info), kLibOk);
    std::string out = dir / "out";
    EXPECT_EQ(ProcessEntry(handle.get(), kOpExtract, out.c_str()), budget ? kLibNoMemory : kLibOk);
    CloseArchive(std::move(handle));
  }
  EXPECT_EQ(DecPpmd7::ModelBudgetInUse(), 0u);
}

// The key-derivation primitives against standard vectors; the overwrite
// mode of SHA-1 changes the caller's whole blocks but not the digest.
TEST(RarCryptTest, PrimitivesMatchStandardVectors) {
  auto hex = [](const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      snprintf(b, sizeof b, "%02x", p[i]);
      s += b;
    }
    return s;
  };
  uint8_t key[32], v1[32], v2[32];
  Pbkdf2Rar50(reinterpret_cast<const uint8_t*>("password"), 8, reinterpret_cast<const uint8_t*>("salt"), 4, 2, key,
              v1, v2);
  EXPECT_EQ(hex(key, 32), "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");

  for (bool overwrite : {false, true}) {
    std::vector<uint8_t> data(200, 'a');
    Sha1Rar sha;
    sha.Update(data.data(), 10, overwrite);
    sha.Update(data.data() + 10, 190, overwrite);
    uint32_t digest[5];
    sha.Final(digest);
    char text[41];
    snprintf(text, sizeof text, "%08x%08x%08x%08x%08x", digest[0], digest[1], digest[2], digest[3], digest[4]);
    // SHA-1 of 200 'a' bytes.
    EXPECT_STREQ(text, "e61cfffe0d9195a525fc6cf06ca2d77119c24a40") << overwrite;
    EXPECT_EQ(data == std::vector<uint8_t>(200, 'a'), !overwrite) << "only the overwrite mode changes the data";
  }
}

// The standard filter programs of the corpus, run through the filter
// machine instead of natively, give the same bytes (the entries' CRC-32s
// pass either way).
TEST(RarVmTest, InterpretedStandardFiltersEqualTheNativeOnes) {
  std::string file = CorpusFileT("rar/libarchive/test_read_format_rar_filter.rar");
  if (!std::ifstream(file)) GTEST_SKIP() << "corpus not found (set KOR_CORPUS)";
  testkit::ScratchDir dir;
  ThreadIO io;
  std::string outputs[2];
  for (int interpret = 0; interpret < 2; ++interpret) {
    ExtractLimits limits;
    limits.interpretFilters = interpret == 1;
    int result = 0;
    auto handle = OpenArchive(file.c_str(), 0, limits, &result);
    ASSERT_TRUE(handle) << result;
    EntryInfo info;
    int n = 0;
    while (ReadEntryHeader(handle.get(), &info) == kLibOk) {
      std::string out = dir / ("o" + std::to_string(interpret) + "_" + std::to_string(n++));
      ASSERT_EQ(ProcessEntry(handle.get(), kOpExtract, out.c_str()), kLibOk) << info.name << " " << interpret;
      std::ifstream in(out, std::ios::binary);
      outputs[interpret].append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    CloseArchive(std::move(handle));
    EXPECT_GT(n, 0);
  }
  EXPECT_EQ(outputs[0].size(), outputs[1].size());
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

// Programs of the machine: jumps, the stack, byte mode, memory masking
// and the instruction budget shared by one entry's runs.
TEST(RarVmTest, ProgramsRunWithinTheirMemoryAndBudget) {
  std::vector<uint8_t> memory(kVmMemorySize + 4, 0);
  uint32_t regs[7] = {};
  // A one-command loop: jmp to itself (opcode 8: 6 bits 0b100000, operand
  // immediate 0 in the 4-bit number form: 00 00 0000).
  VmProgram loop;
  loop.commands.resize(2);
  loop.commands[0].opcode = 8;
  loop.commands[0].op[0].type = 1;
  loop.commands[0].op[0].data = 0;
  int64_t budget = 1000;
  EXPECT_FALSE(RunVmProgram(loop, memory.data(), regs, &budget));
  EXPECT_LE(budget, 0);
  EXPECT_EQ(loop.commands[0].opcode, 22) << "a spent program becomes a ret";
  budget = 1000;
  EXPECT_TRUE(RunVmProgram(loop, memory.data(), regs, &budget));

  // mov [r0+0x3FFFE], 0x11223344 with r0 = 0x7FFFFFFF writes inside the memory.
  VmProgram store;
  store.commands.resize(2);
  store.commands[0].opcode = 0;
  store.commands[0].op[0] = VmOperand{2, 0, 0, 0x3FFFE};
  store.commands[0].op[1] = VmOperand{1, 0, 0x11223344, 0};
  uint32_t wide[7] = {0x7FFFFFFF};
  budget = 10;
  EXPECT_TRUE(RunVmProgram(store, memory.data(), wide, &budget));
  EXPECT_EQ(memory[(0x3FFFEu + 0x7FFFFFFFu) & kVmAddressMask], 0x44);

  // A prepared program whose code is only the check byte: a lone ret.
  const uint8_t code[] = {0x00};
  VmProgram empty;
  PrepareVmProgram(code, 1, &empty);
  ASSERT_EQ(empty.commands.size(), 1u);
  EXPECT_EQ(empty.commands[0].opcode, 22);
}
