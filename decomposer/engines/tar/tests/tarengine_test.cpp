// The TAR engine's header fields and a rebuild that cannot be written: a
// replacement of 64 GiB does not fit the size field, so the container
// keeps action 0 and no replacement file is left.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/engines/tar/tarcheck.h"
#include "decomposer/engines/tar/tarengine.h"
#include "decomposer/engines/tar/tarfile.h"
#include "decomposer/io/iofilter.h"
#include "decomposer/io/tests/iofixture.h"
#include "testkit/process.h"

using namespace decomposer;

namespace {

TEST(TarFields, OctalAndBase256) {
  struct Row {
    std::string field;
    bool valid;
    uint64_t value;
  } rows[] = {{"  00644\0", true, 0644}, {"\t 17 \0", true, 017}, {"0000644 ", true, 0644},
              {"", true, 0},               {"12x4", false, 0xFFFFFFFF}, {"\xa0" "7", true, 7},
              // Digits are taken four at a time: a group broken by a bad
              // digit, an end or a blank, and a field of digits only.
              {"01234567", true, 01234567}, {"12345678", false, 0xFFFFFFFF}, {"1238", false, 0xFFFFFFFF},
              {"123 4567", true, 0123},     {"7654321", true, 07654321}};
  for (const Row& r : rows) {
    std::string f = r.field;
    f.resize(8, '\0');
    const TarNumber n = TarReadNumber(reinterpret_cast<const uint8_t*>(f.data()), 8, false);
    EXPECT_EQ(n.valid, r.valid) << r.field;
    EXPECT_EQ(n.value, r.value) << r.field;
  }
  const uint8_t wide[] = "777777777777";
  EXPECT_EQ(TarReadNumber(wide, 12, false).value, 0777777777777ull);
  uint8_t b256[12] = {0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(TarReadNumber(b256, 12, true).value, uint64_t(1) << 24);
  uint8_t negative[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_TRUE(TarReadNumber(negative, 12, true).negative);
  uint8_t zeros[512] = {};
  EXPECT_FALSE(TarIsHeader(zeros)) << "an all-zero block sums to 256";
}

// The digits are read four at a time: every split of a run of digits by
// a blank, a terminator, a stray byte or a bad digit, at every place of
// both field widths, reads as a byte-by-byte reading does.
TEST(TarFields, NumbersReadAsByteByByte) {
  auto reference = [](const uint8_t* f, size_t width) {
    auto blank = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0; };
    size_t i = 0;
    while (i < width && blank(f[i])) ++i;
    uint64_t v = 0;
    for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) v = v * 8 + (f[i] - '0');
    if (i < width && f[i] != 0 && !blank(f[i])) return std::pair<bool, uint64_t>(false, 0xFFFFFFFFu);
    return std::pair<bool, uint64_t>(true, v);
  };
  const uint8_t alphabet[] = {'0', '1', '3', '7', '7', '5', '8', ' ', 0, 'x', '\t', 0xA0, '/'};
  uint32_t seed = 12345;
  for (size_t width : {size_t(8), size_t(12)}) {
    for (int round = 0; round < 20000; ++round) {
      uint8_t f[12];
      // Mostly digits, with one to three other bytes placed at random.
      for (size_t k = 0; k < width; ++k) f[k] = uint8_t('0' + (k * 5 + round) % 8);
      for (int k = 0, n = 1 + round % 3; k < n; ++k) {
        seed = seed * 1103515245u + 12345u;
        f[(seed >> 8) % width] = alphabet[(seed >> 20) % sizeof alphabet];
      }
      const TarNumber n = TarReadNumber(f, width, false);
      const auto want = reference(f, width);
      ASSERT_EQ(n.valid, want.first) << std::string(reinterpret_cast<const char*>(f), width);
      ASSERT_EQ(n.value, want.second) << std::string(reinterpret_cast<const char*>(f), width);
    }
  }
}

// The chksum and size fields in the forms tar writes are read in line:
// those forms and their near misses (a stray byte, a digit 8, a field one
// digit short or long, other terminators, base 256) give what the number
// reader gives, and the header test takes the same blocks.
TEST(TarFields, UsualFieldsReadAsTheNumberReaderReadsThem) {
  const uint8_t alphabet[] = {'0', '1', '3', '7', '7', '5', '0', '8', ' ', 0, 'x', '\t', 0xA0, 0x80, 0xFF};
  uint32_t seed = 4242;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 40000; ++round) {
    uint8_t block[512] = {};
    for (int i = 0; i < 100; ++i) block[i] = uint8_t('a' + next() % 26);
    // Digits, then a terminator after 5-12 of them, then one or two
    // other bytes placed at random in some rounds.
    const size_t sizeDigits = 9 + next() % 4, sumDigits = 5 + next() % 3;
    for (size_t k = 0; k < 12; ++k) block[124 + k] = k < sizeDigits ? uint8_t('0' + next() % 8) : 0;
    if (sizeDigits < 12) block[124 + sizeDigits] = alphabet[8 + next() % 5];
    for (int k = 0, n = round % 3; k < n; ++k) block[124 + next() % 12] = alphabet[next() % sizeof alphabet];
    const TarNumber size = TarHeaderSize(block), sizeWant = TarReadNumber(block + 124, 12, true);
    ASSERT_EQ(size.valid, sizeWant.valid) << round;
    ASSERT_EQ(size.negative, sizeWant.negative) << round;
    ASSERT_EQ(size.value, sizeWant.value) << round;

    uint32_t sum = 8 * uint32_t(' ');
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0 : block[i];
    char digits[16];
    snprintf(digits, sizeof digits, "%0*o", int(sumDigits), sum);
    memcpy(block + 148, digits, strlen(digits) < 8 ? strlen(digits) : 8);
    if (sumDigits < 8) block[148 + sumDigits] = alphabet[8 + next() % 5];
    for (int k = 0, n = round % 4 == 3 ? 1 : 0; k < n; ++k) block[148 + next() % 8] = alphabet[next() % sizeof alphabet];
    const TarNumber stored = TarReadNumber(block + 148, 8, false);
    uint32_t blockSum = 0;
    int32_t signedSum = 0;
    for (int i = 0; i < 512; ++i) {
      const bool field = i >= 148 && i < 156;
      blockSum += field ? uint32_t(' ') : block[i];
      signedSum += field ? int32_t(' ') : int8_t(block[i]);
    }
    const bool want = stored.valid && stored.value > 256 &&
                      (stored.value == blockSum || (signedSum > 256 && stored.value == uint64_t(signedSum)));
    ASSERT_EQ(TarIsHeader(block), want) << round;
  }
}

// Member times are split by arithmetic: the same fields as the C
// library's gmtime_r over the whole range a header's time takes, both
// ends, the epoch, leap days and century years included.
TEST(TarFields, TimeSplitMatchesGmtime) {
  std::vector<int64_t> whens = {INT32_MIN, INT32_MAX, 0, -1, 1, 86399, 86400, -86400, -86401,
                                951782400,  // 2000-02-29
                                951868800,  // 2000-03-01
                                -631152000,  // 1950-01-01
                                1709164800, 1709251199};
  for (int64_t w = INT32_MIN; w <= INT32_MAX; w += 7919 * 13 + 17) whens.push_back(w);
  for (int64_t w : whens) {
    const time_t when = time_t(w);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&when, &tm), nullptr);
    const TarTime t = TarSplitTime(int32_t(w));
    ASSERT_EQ(t.year, uint32_t(tm.tm_year + 1900)) << w;
    ASSERT_EQ(t.month, uint32_t(tm.tm_mon + 1)) << w;
    ASSERT_EQ(t.day, uint32_t(tm.tm_mday)) << w;
    ASSERT_EQ(t.hour, uint32_t(tm.tm_hour)) << w;
    ASSERT_EQ(t.minute, uint32_t(tm.tm_min)) << w;
    ASSERT_EQ(t.second, uint32_t(tm.tm_sec)) << w;
  }
}

// The checksum is every byte of the block, high bytes included, with its
// own field counted as blanks: a block carrying its sum is a header, one
// off by one in any place is not.
TEST(TarFields, ChecksumCoversEveryByte) {
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    uint8_t block[512];
    for (uint8_t& b : block) {
      seed = seed * 1103515245u + 12345u;
      b = uint8_t(seed >> 16);
    }
    uint32_t sum = 8 * uint32_t(' ');
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0 : block[i];
    snprintf(reinterpret_cast<char*>(block + 148), 8, "%06o", sum);
    block[155] = ' ';
    // The written field changed the sum's input only inside the field.
    EXPECT_TRUE(TarIsHeader(block)) << round;
    const int at = int(seed % 512);
    if (at >= 148 && at < 156) continue;
    block[at] = uint8_t(block[at] + 1);
    EXPECT_FALSE(TarIsHeader(block)) << round << " byte " << at;
  }
}

// Old tars summed the chksum over signed bytes: a block with bytes past
// 0x7F is a header under either sum, not under a third one.
TEST(TarFields, ASignedChecksumIsAHeader) {
  uint8_t block[512] = {};
  memcpy(block, "caf\xe9\xff", 5);
  memcpy(block + 100, "0000644", 7);
  memcpy(block + 124, "00000000000", 11);
  int32_t signedSum = 8 * ' ';
  uint32_t unsignedSum = 8 * ' ';
  for (int i = 0; i < 512; ++i) {
    if (i >= 148 && i < 156) continue;
    signedSum += int8_t(block[i]);
    unsignedSum += block[i];
  }
  for (uint32_t sum : {uint32_t(signedSum), unsignedSum, unsignedSum + 1}) {
    snprintf(reinterpret_cast<char*>(block + 148), 8, "%06o", sum);
    EXPECT_EQ(TarIsHeader(block), sum != unsignedSum + 1) << sum;
  }
}

TEST(TarFields, NamesComparedAsTarComparesThem) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {{"d/eicar.com", "/d/eicar.com", true}, {"d//eicar.com", "d/eicar.com", true},
              {"./d/./x", "d/./x", true},           {".//./d///x", "/d/x", true},
              {"d/x", "d/y", false},                 {"d/x/", "d/x", false},
              {"../x", "x", false}};
  for (const Row& r : rows) EXPECT_EQ(TarSameName(r.a, r.b), r.same) << r.a << " " << r.b;
}

// The rebuild check: the engine's places must be the second reading's,
// and the copy must hold every entry not acted on, by place, byte for
// byte, and nothing else.
class TarCheck : public IoFixture {};

// The engine's own placing of `file`'s entries, as the rebuild hands it to
// the check; `shift` moves the end of the entry at 1024 (a reading that
// places it apart).
std::function<bool(TarEnginePlace*, bool*)> EnginePlaces(DecFile file, int64_t shift = 0) {
  auto tar = std::make_shared<CTARFile>(file, 0);
  auto started = std::make_shared<bool>(false);
  return [tar, started, shift](TarEnginePlace* p, bool* failed) {
    bool valid = false;
    const DECRESULT rc = *started ? tar->ReadNextHeader(&valid) : tar->ReadFirstHeader(&valid);
    *started = true;
    *failed = rc < 0;
    if (rc != CTARFile::kMember) return false;
    *p = TarEnginePlace{tar->GroupStart(), tar->HeaderPosition(), tar->NextPosition(), valid};
    if (p->start == 1024) p->end += shift;
    return true;
  };
}

TEST_F(TarCheck, EntriesPlacedApartOrLostAreRefused) {
  const auto& dir = scratch;
  ASSERT_EQ(testkit::Run({"bash", "-c",
                          "cd '" + dir.path() + "' && printf a > a && head -c 700 /dev/urandom > b && printf c > c && "
                          "tar --format=gnu -cf t.tar a b c && tar --format=gnu -cf ac.tar a c && cp t.tar same.tar"})
                .status,
            0);
  DecFile in = dec_fopen((dir / "t.tar").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // The engine's own reading, or one that places "b" a block short.
  auto places = [in](int64_t shift) { return EnginePlaces(in, shift); };
  const std::vector<TarActedEntry> none, bLeftOut = {{1024, false}}, bReplaced = {{1024, true}};
  EXPECT_EQ(TarCheckRebuild(in, (dir / "same.tar").c_str(), none, places(0)), "");
  EXPECT_NE(TarCheckRebuild(in, (dir / "same.tar").c_str(), none, places(-512)), "");
  EXPECT_EQ(TarCheckRebuild(in, (dir / "ac.tar").c_str(), bLeftOut, places(0)), "");
  // "b" lost though not acted on; "b" replaced but no entry written for
  // it; an entry more than the original had.
  EXPECT_NE(TarCheckRebuild(in, (dir / "ac.tar").c_str(), none, places(0)), "");
  EXPECT_NE(TarCheckRebuild(in, (dir / "ac.tar").c_str(), bReplaced, places(0)), "");
  const std::vector<TarActedEntry> cLeftOut = {{2560, false}};
  EXPECT_NE(TarCheckRebuild(in, (dir / "same.tar").c_str(), cLeftOut, places(0)), "");
  dec_fclose(in);
}

// Python reads the header after a pax global header as part of it: a copy
// that leaves a global header last (its one member removed) is one it
// cannot read, so it is refused; one that keeps a member after it stands.
TEST_F(TarCheck, AGlobalHeaderIsNeverLeftLast) {
  const auto& dir = scratch;
  ASSERT_EQ(testkit::Run({"python3", "-c",
                          "import io, tarfile, sys\n"
                          "def make(path, names):\n"
                          "  with tarfile.open(path, 'w', format=tarfile.PAX_FORMAT, pax_headers={'comment': 'x'}) as t:\n"
                          "    for n in names:\n"
                          "      i = tarfile.TarInfo(n); i.size = 3; t.addfile(i, io.BytesIO(b'abc'))\n"
                          "d = sys.argv[1]\n"
                          "make(d + '/gb.tar', ['b']); make(d + '/g.tar', []); make(d + '/gab.tar', ['a', 'b'])\n"
                          "make(d + '/ga.tar', ['a'])\n",
                          dir.path()})
                .status,
            0);
  DecFile gb = dec_fopen((dir / "gb.tar").c_str(), "rb");
  DecFile gab = dec_fopen((dir / "gab.tar").c_str(), "rb");
  ASSERT_NE(gb, nullptr);
  ASSERT_NE(gab, nullptr);
  // The global header and its records take the first two blocks.
  EXPECT_EQ(TarCheckRebuild(gb, (dir / "g.tar").c_str(), {{1024, false}}, EnginePlaces(gb)),
            "the rebuilt archive would end with a global header");
  EXPECT_EQ(TarCheckRebuild(gab, (dir / "ga.tar").c_str(), {{2048, false}}, EnginePlaces(gab)), "");
  dec_fclose(gb);
  dec_fclose(gab);
}

// Each member's time and mode are its own, also where the one before had
// the same fields (their answers are kept) or other ones.
class TarMembers : public IoFixture {};

TEST_F(TarMembers, TimesAndModesFollowEachHeader) {
  struct Member {
    const char* name;
    const char* when;  // seconds since 1970
    const char* mode;
    uint32_t year, month, day, hour, minute, second;
  } members[] = {{"a", "1000000000", "644", 2001, 9, 9, 1, 46, 40},   {"b", "1000000000", "644", 2001, 9, 9, 1, 46, 40},
                 {"c", "1234567890", "755", 2009, 2, 13, 23, 31, 30}, {"d", "1000000000", "600", 2001, 9, 9, 1, 46, 40},
                 {"e", "1000000001", "600", 2001, 9, 9, 1, 46, 41}};
  std::string script = "cd '" + scratch.path() + "'";
  std::string names;
  for (const Member& m : members) {
    script += std::string(" && echo x > ") + m.name + " && chmod " + m.mode + " " + m.name + " && touch -d @" + m.when +
              " " + m.name;
    names += std::string(" ") + m.name;
  }
  script += " && tar --format=ustar -cf a.tar" + names;
  ASSERT_EQ(testkit::Run({"bash", "-c", script}).status, 0);
  DecFile in = dec_fopen((scratch / "a.tar").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  {
    CTARFile tar(in, 0);
    bool valid = false;
    ASSERT_EQ(tar.ReadFirstHeader(&valid), CTARFile::kMember);
    for (const Member& m : members) {
      SCOPED_TRACE(m.name);
      ASSERT_TRUE(valid);
      EXPECT_EQ(tar.MemberName(), m.name);
      uint32_t t[6] = {};
      tar.MemberTime(&t[0], &t[1], &t[2], &t[3], &t[4], &t[5]);
      EXPECT_EQ(std::vector<uint32_t>(t, t + 6),
                (std::vector<uint32_t>{m.year, m.month, m.day, m.hour, m.minute, m.second}));
      EXPECT_EQ(tar.MemberMode(), uint32_t(std::stoul(m.mode, nullptr, 8)));
      const DECRESULT next = tar.ReadNextHeader(&valid);
      ASSERT_EQ(next, &m == &members[4] ? CTARFile::kEnd : CTARFile::kMember);
    }
    tar.Close();
  }
  EXPECT_EQ(dec_fclose(in), 0);
}

// A name past the header's 100 bytes is shown whole: from the ustar
// prefix, a GNU long name entry or a pax path; the long link name of a
// link likewise. The extension entries are no members of their own.
TEST_F(TarMembers, LongNamesAreShownWhole) {
  const std::string dirName(60, 'd'), base(70, 'f'), link(120, 'k');
  const std::string path = dirName + "/" + base;
  std::string script = "cd '" + scratch.path() + "' && mkdir " + dirName + " && echo x > " + path + " && ln -s " +
                       path + " " + link;
  for (const char* format : {"ustar", "gnu", "pax"}) {
    script += std::string(" && tar --format=") + format + " -cf " + format + ".tar " + path;
    if (std::string(format) != "ustar") script += " " + link;
  }
  ASSERT_EQ(testkit::Run({"bash", "-c", script}).status, 0);
  for (const char* format : {"ustar", "gnu", "pax"}) {
    SCOPED_TRACE(format);
    DecFile in = dec_fopen((scratch / (std::string(format) + ".tar")).c_str(), "rb");
    ASSERT_NE(in, nullptr);
    {
      CTARFile tar(in, 0);
      bool valid = false;
      ASSERT_EQ(tar.ReadFirstHeader(&valid), CTARFile::kMember);
      ASSERT_TRUE(valid);
      EXPECT_EQ(tar.MemberName(), path);
      if (std::string(format) != "ustar") {
        ASSERT_EQ(tar.ReadNextHeader(&valid), CTARFile::kMember);
        ASSERT_TRUE(valid);
        EXPECT_EQ(tar.MemberName(), link);
        EXPECT_EQ(tar.TypeFlag(), '2');
        EXPECT_EQ(tar.LinkName(), path);
      }
      EXPECT_EQ(tar.ReadNextHeader(&valid), CTARFile::kEnd);
      tar.Close();
    }
    EXPECT_EQ(dec_fclose(in), 0);
  }
}

class RefusingSinkT : public CDecEventSink {
 public:
  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override {
    uint32_t depth = 0;
    object->GetDepth(&depth);
    *action = 0;
    name[0] = 0;
    *process = 1;
    if (depth == 1) {
      *action = 2;
      snprintf(name, kDecNameSize, "%s", replacement.c_str());
    }
    return 0;
  }
  std::string replacement;
};

class TarRebuild : public IoFixture {};

TEST_F(TarRebuild, AReplacementTooLargeForTheHeaderLeavesNoReplacement) {
  const std::string archive = scratch / "a.tar";
  const std::string huge = scratch / "huge";
  ASSERT_EQ(testkit::Run({"bash", "-c", "cd '" + scratch.path() + "' && echo hi > m && tar -cf a.tar m && truncate -s 64G huge"}).status, 0);
  CDecomposer* decomposer = nullptr;
  ASSERT_EQ(DecNewDecomposer(&decomposer), 0);
  CTAREngine engine;
  decomposer->AddEngine(&engine);
  engine.SetTempDir(tempDir.c_str());
  CDecObj object;
  object.SetName("a.tar");
  object.SetDataFile(archive.c_str());
  object.SetCanReplace(1);
  object.SetCanModify(1);
  RefusingSinkT sink;
  sink.replacement = huge;
  uint16_t action = 9;
  char name[kDecNameSize] = {};
  uint8_t handled = 0, resume = 0;
  EXPECT_EQ(engine.Decompose(decomposer, &object, &sink, &action, name, &handled, &resume),
            DecErr(DECERR_CONTAINER_UPDATE));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(action, 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(testkit::Run({"bash", "-c", "ls -A '" + tempDir + "'"}).out, "");
  decomposer->RemoveEngines();
  DecDeleteDecomposer(decomposer);
}

// A member past the per-file limit becomes a view of the archive: no
// spill, the same bytes, the abort test still before it. Under an IO
// filter it is copied (and spills) as before.
class PassingFilterT : public CIOFilter {};

class TarViews : public IoFixture {};

TEST_F(TarViews, ALargeMemberIsReadInTheArchiveUnlessAFilterWatches) {
  const std::string archive = scratch / "a.tar";
  ASSERT_EQ(testkit::Run({"bash", "-c", "cd '" + scratch.path() + "' && head -c 1500000 /dev/urandom > m && tar -cf a.tar m"}).status, 0);
  const std::string member = ReadDisk(scratch / "m");
  for (const bool filtered : {false, true}) {
    PassingFilterT* filter = nullptr;
    if (filtered) DecAddIOFilter(filter = new PassingFilterT());
    DecFile in = dec_fopen(archive.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    {
      CTARFile tar(in, 0);
      bool valid = false;
      ASSERT_EQ(tar.ReadFirstHeader(&valid), CTARFile::kMember);
      EXPECT_EQ(tar.CanViewMember(), !filtered);
      std::atomic<uint8_t> abort{1};
      EXPECT_EQ(tar.ExtractMember("mem://cancelled", abort, 0), DecErr(DECERR_USER_CANCEL)) << filtered;
      EXPECT_EQ(tar.ExtractMember("mem://big", abort, 1499999), DecErr(DECERR_CHILD_SIZE_LIMIT)) << filtered;
      abort = 0;
      const uint32_t spills = base->SpillCount();
      ASSERT_EQ(tar.ExtractMember("mem://big", abort, 0), 0) << filtered;
      EXPECT_EQ(base->SpillCount() - spills, filtered ? 1u : 0u);
      tar.Close();
    }
    ASSERT_EQ(dec_fclose(in), 0);
    EXPECT_EQ(Get("mem://big"), member) << filtered;
    EXPECT_EQ(dec_remove("mem://big"), 0);
    dec_remove("mem://cancelled");
    if (filter) DecRemoveIOFilter(filter);
  }
  EXPECT_EQ(testkit::Run({"bash", "-c", "ls -A '" + tempDir + "'"}).out, "");
}

}  // namespace
