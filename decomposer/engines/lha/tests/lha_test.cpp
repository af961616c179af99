// The LHA library against the public corpus, archives written by jlha,
// liblhasa reading what our encoders write, crafted headers and hostile
// members.
#include <boost/crc.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "decomposer/engines/lha/lhacodec.h"
#include "decomposer/engines/lha/lhaengine.h"
#include "decomposer/engines/lha/tests/lhatestkit.h"
#include "decomposer/io/deccalls.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

using namespace KorLHA;
using namespace lhatest;

namespace {

// Tells which members the corpus test expects to decode: "-lh0-" to "-lh7-" and the stored
// "-lz4-". The range check needs the constants from kLh0 to kLh7 to stay in order without other
// methods between them. FindMethod gives a negative index for an unknown name, which the corpus
// test sorts out before it calls this.
bool Decodable(const char* method) {
  int m = FindMethod(method);
  return (m >= kLh0 && m <= kLh7) || m == kLz4;
}

// A level-0 header with its checksum and the data behind it.
std::string Level0(const std::string& method, uint32_t packed, uint32_t size, const std::string& name,
                   const std::string& data, int extra = 2) {
  // Fixed part of the header: size byte, checksum, method at 2, packed size at 7, original size at
  // 11, level at 20, name length at 21. The sizes are written as given and not compared with data,
  // so tests can declare anything. The data CRC stays zero whatever the data, and no end marker is
  // added.
  std::string h(22, '\0');
  memcpy(&h[2], method.data(), 5);
  for (int i = 0; i < 4; ++i) {
    // Both sizes are stored low byte first.
    h[7 + i] = char(packed >> (8 * i));
    h[11 + i] = char(size >> (8 * i));
  }
  h[20] = 0;
  h[21] = char(name.size());
  h += name;
  h += std::string(size_t(extra), '\0');  // the data CRC when extra is 2
  // The size byte leaves out itself and the checksum. With the name "abc" and extra 2 the header
  // has 22 + 3 + 2 = 27 bytes, and 25 is stored.
  h[0] = char(h.size() - 2);
  uint8_t sum = 0;
  // The sum covers everything behind the first two bytes, so it has to come after every other
  // field is set.
  for (size_t i = 2; i < h.size(); ++i) sum = uint8_t(sum + uint8_t(h[i]));
  h[1] = char(sum);
  return h + data;
}

// One member written by our writer: its whole archive (with end marker).
std::string WriteArchive(const std::string& dir, const std::string& content, const char* method, uint8_t level,
                         const std::string& name = "member.bin") {
  // Packs content through WriteMember from one file to another and returns the bytes. The file
  // names are fixed, so each call overwrites the result of the one before; callers keep the
  // returned string. They also hold an IoScope around the call.
  Write(dir + "/source", content);
  const std::string out = dir + "/written.lzh";
  CLHAArchive archive;
  CLHAHeader h;
  // Clearing the header also ends the method string, of which only the five visible characters are
  // copied in.
  memset(&h, 0, sizeof h);
  memcpy(h.method, method, 5);
  h.level = level;
  snprintf(h.name, sizeof h.name, "%s", name.c_str());
  h.uncompressedSize = uint32_t(content.size());
  DecFile src = dec_fopen((dir + "/source").c_str(), "rb");
  DecFile dst = dec_fopen(out.c_str(), "wb");
  EXPECT_TRUE(src && dst);
  // The method in the header is a request: content that does not shrink is written as "-lh0-".
  EXPECT_EQ(archive.WriteMember(src, dst, &h), E_LHA_OK);
  // WriteMember writes a single member and no end marker, so the zero byte is added here. Tests
  // that join archives cut it off again.
  dec_fputc(0, dst);
  dec_fclose(src);
  // The output has to be closed before Read opens it, or bytes still buffered could be missing.
  dec_fclose(dst);
  return Read(out);
}

// The CRC-16 runs eight bytes a step: it must equal Boost's byte-wise
// CRC-16/ARC for every length, alignment and running value.
TEST(LhaLibraryTest, Crc16EqualsBoostsArcChecksum) {
  std::string bytes(300, '\0');
  // A fixed seed gives the same bytes on every run, so a failing length and offset can be
  // reproduced.
  uint32_t seed = 12345;
  for (char& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = char(seed >> 16);
  }
  // 0xBB3D is the published check value of CRC-16/ARC for these nine digits. It ties both
  // implementations to the standard and not just to each other.
  EXPECT_EQ(Crc16(0, "123456789", 9), 0xBB3D);
  for (uint16_t start : {uint16_t(0), uint16_t(0x1234), uint16_t(0xFFFF)}) {
    for (size_t offset = 0; offset < 8; ++offset) {
      // Steps of 7 share no factor with 8, so the lengths pass through every remainder that an
      // eight-byte loop can leave over.
      for (size_t length = 0; length + offset <= bytes.size(); length += 7) {
        // Boost takes its starting value with the bits in the opposite order from Crc16's running
        // value. 0x1234 becomes 0x2C48, while 0 and 0xFFFF read the same both ways, so 0x1234 is
        // the start value that exercises the reversal.
        uint16_t reflected = 0;
        for (int i = 0; i < 16; ++i)
          if (start & (1u << i)) reflected = uint16_t(reflected | (1u << (15 - i)));
        boost::crc_optimal<16, 0x8005, 0, 0, true, true> oracle(reflected);
        oracle.process_bytes(bytes.data() + offset, length);
        ASSERT_EQ(Crc16(start, bytes.data() + offset, length), oracle.checksum()) << start << " " << offset << " " << length;
      }
    }
  }
}

// Runs every archive below the corpus root through Members. The path tells how the archive should
// end, and the method of each member tells whether it should decode.
TEST(LhaLibraryTest, CorpusMembersDecodeToTheirCrc) {
  const std::string root = Corpus() + "/lha";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "corpus not found at " << root << " (set KOR_CORPUS)";
  IoScope io;
  testkit::ScratchDir dir;
  int checked = 0;
  std::map<std::string, int> methods;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string path = entry.path().string();
    std::string ext = entry.path().extension().string();
    // Lower-cases the extension so that names such as X.LZH are taken too.
    for (char& c : ext) c = char(tolower(c));
    if (!entry.is_regular_file() || (ext != ".lzh" && ext != ".lha" && ext != ".lzs")) continue;
    const bool truncated = path.find("truncated") != std::string::npos;
    // LHARK writes its own format under the "-lh7-" name.
    const bool lhark = path.find("lhark") != std::string::npos;
    // A member of more than 4 GiB (its sizes in a 64-bit extended header).
    if (path.find("h2_huge") != std::string::npos) continue;
    // Level-2 headers without the header CRC record fail their CRC check.
    const bool noHeaderCrc = path.find("lharc_atari_313a/h2_") != std::string::npos ||
                             path.find("lha_osk_201/h2_") != std::string::npos;
    _E_LHA_ERROR end = E_LHA_OK;
    auto members = Members(path, dir.path(), &end);
    SCOPED_TRACE(path);
    // Level-3 headers are refused at the header, so there are no members to look at.
    if (path.find("/h3_") != std::string::npos || path.find("header3") != std::string::npos) {
      EXPECT_EQ(end, E_LHA_UNKNOWN_LEVEL);
      continue;
    }
    if (path.find("oversize_header") != std::string::npos) {
      EXPECT_NE(end, E_LHA_OK);
    } else if (noHeaderCrc) {
      EXPECT_EQ(end, E_LHA_BAD_DATA);
    } else if (!truncated && path.find("withjunk") == std::string::npos && path.find("badterm") == std::string::npos) {
      // Ordinary archives must be read right to their end marker. For names with "truncated",
      // "withjunk" or "badterm" the way the walk ends is left open.
      EXPECT_EQ(end, E_LHA_END_OF_ARCHIVE);
    }
    for (const Member& m : members) {
      SCOPED_TRACE(m.header.name);
      // Two refusals are kept apart: a name missing from the method table is unknown, while a
      // listed method that Decodable rejects is unsupported.
      if (FindMethod(m.header.method) < 0) {
        EXPECT_EQ(m.result, E_LHA_UNKNOWN_METHOD) << m.header.method;
        continue;
      }
      if (!Decodable(m.header.method)) {
        EXPECT_EQ(m.result, E_LHA_UNSUPPORTED_METHOD) << m.header.method;
        continue;
      }
      // Stands below the method checks, so truncated and LHARK archives still have their refusals
      // tested and are spared just the comparison of content.
      if (truncated || lhark) continue;
      EXPECT_EQ(m.result, E_LHA_OK) << m.header.method;
      EXPECT_EQ(m.data.size(), m.header.uncompressedSize);
      // A header may come without a data CRC; the size check above is then all there is to
      // compare.
      if (m.header.crcPresent) {
        EXPECT_EQ(Crc(m.data), m.header.dataCrc) << m.header.method;
      }
      ++checked;
      ++methods[m.header.method];
    }
  }
  // Without this floor a corpus with nearly everything missing or skipped would pass.
  EXPECT_GT(checked, 100);
  // Indexing the map creates a zero for a method that was not seen, so the check fails with that
  // method's name.
  for (const char* m : {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-", "-lz4-"}) EXPECT_GT(methods[m], 0) << m;
}

// The LArc methods, which the engine refuses, decode for the stand-alone
// reader to their listed CRC-16s; "-lh2-" and "-lh3-" of one file agree.
TEST(LhaLibraryTest, LArcMembersAndLh2DecodeToTheirCrc) {
  const std::string root = Corpus() + "/lha/lhasa";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "corpus not found at " << root << " (set KOR_CORPUS)";
  IoScope io;
  testkit::ScratchDir dir;
  std::map<std::string, int> methods;
  for (const char* file : {"larc333/lz5.lzs", "larc333/lz4.lzs", "larc333/long.lzs", "generated/lzs/lzs.lzs",
                           "generated/lzs/long.lzs"}) {
    SCOPED_TRACE(file);
    CLHAArchive archive;
    ASSERT_EQ(archive.Open((root + "/" + file).c_str(), 0), E_LHA_OK);
    CLHAHeader h;
    while (archive.ReadHeader(&h) == E_LHA_OK) {
      const int method = FindMethod(h.method);
      // Decoding uses a handle of its own, so the archive's reading position is left alone and
      // SkipMember can go on from the header.
      DecFile in = dec_fopen((root + "/" + file).c_str(), "rb");
      DecFile out = dec_fopen((dir / "larc").c_str(), "wb");
      ASSERT_TRUE(in && out);
      // The packed data begins right behind the header. Widening before the addition keeps the sum
      // from wrapping at 32 bits.
      ASSERT_EQ(dec_fseek64(in, int64_t(h.headerStart) + h.headerSize, SEEK_SET), 0);
      CErrorList errors;
      CLHADecoder decoder(&errors);
      DecodeStops stops;
      // The return value is the CRC of the output, while failures go to the error list, so both
      // have to be checked.
      const uint16_t crc = decoder.DecodeLArc(in, out, h.uncompressedSize, h.packedSize, method, &stops);
      dec_fclose(in);
      dec_fclose(out);
      EXPECT_EQ(errors.Last(), E_LHA_OK) << h.method;
      EXPECT_EQ(crc, h.dataCrc) << h.name << " " << h.method;
      EXPECT_EQ(Read(dir / "larc").size(), h.uncompressedSize);
      ++methods[h.method];
      ASSERT_EQ(archive.SkipMember(&h), E_LHA_OK);
    }
  }
  for (const char* m : {"-lzs-", "-lz5-", "-lz4-"}) EXPECT_GT(methods[m], 0) << m;
  // The engine's decoder refuses them.
  CErrorList errors;
  CLHADecoder decoder(&errors);
  DecodeStops stops;
  // Both files are null, so the refusal has to come before the decoder touches either of them.
  decoder.Decode(nullptr, nullptr, 10, 10, kLz5, RatioSettings{}, &stops);
  EXPECT_EQ(errors.Last(), E_LHA_UNSUPPORTED_METHOD);

  _E_LHA_ERROR end = E_LHA_OK;
  auto lh2 = Members(root + "/unlha32/lh2.lzh", dir.path(), &end);
  auto lh3 = Members(root + "/unlha32/lh3.lzh", dir.path(), &end);
  ASSERT_EQ(lh2.size(), 1u);
  ASSERT_EQ(lh3.size(), 1u);
  EXPECT_EQ(lh2[0].result, E_LHA_OK);
  EXPECT_EQ(Crc(lh2[0].data), lh2[0].header.dataCrc);
  // The "-lh2-" data has just been checked against its CRC, so equality vouches for the "-lh3-"
  // data as well.
  EXPECT_TRUE(lh2[0].data == lh3[0].data);
}

// Packs the same inputs with each method option at header levels 0 to 2 and compares every member
// with its source.
TEST(LhaLibraryTest, JlhaArchivesOfEveryLevelAndMethod) {
  if (access("/usr/bin/jlha", X_OK) != 0) GTEST_SKIP() << "jlha (jlha-utils) is not installed";
  IoScope io;
  testkit::ScratchDir dir;
  // The names on the jlha command line below must match this table in content and order, because
  // members are compared by index. A new input has to be added in both places.
  auto inputs = InputTable();

  for (const auto& [name, data] : inputs) {
    Write(dir / name, data);

  }
  for (const char* option : {"z", "o5", "o6", "o7"}) {
    for (int level = 0; level <= 2; ++level) {
      // Option "o5" at level 1 gives the file o51.lzh and the jlha command a1o5.
      std::string archive = dir / (std::string(option) + std::to_string(level) + ".lzh");
      // jlha stores the names as given: run it in the directory.
      auto r = testkit::Run({"sh", "-c", "cd \"$0\" && jlha \"$1\" \"$2\" empty one text random zeros", dir.path(),
                        "a" + std::to_string(level) + option, archive},
                       "", std::chrono::seconds(120));
      ASSERT_EQ(r.status, 0) << r.err;
      _E_LHA_ERROR end;
      auto members = Members(archive, dir.path(), &end);
      SCOPED_TRACE(archive);
      EXPECT_EQ(end, E_LHA_END_OF_ARCHIVE);
      ASSERT_EQ(members.size(), inputs.size());
      for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(members[i].header.level, level);
        EXPECT_EQ(members[i].result, E_LHA_OK) << members[i].header.name;
        EXPECT_TRUE(members[i].data == inputs[i].second) << members[i].header.name;
      }
      if (option[0] == 'o') {
        // Index 2 is the text input, which does get smaller. Members that do not shrink may be
        // stored under another method, so they tell nothing about the option.
        EXPECT_EQ(std::string(members[2].header.method), std::string("-lh") + option[1] + "-");
      }
    }
  }
}

// Writes every input with each encoder at levels 0 to 2, then reads the result with our own
// decoder and with lhasa. An error shared by our encoder and decoder would show up in the second
// reading.
TEST(LhaLibraryTest, LiblhasaReadsWhatOurEncodersWrite) {
  IoScope io;
  testkit::ScratchDir dir;
  for (const char* method : {"-lh1-", "-lh5-", "-lh6-", "-lh7-"}) {
    for (const auto& [name, data] : InputTable()) {
      for (uint8_t level : {0, 1, 2}) {
        SCOPED_TRACE(std::string(method) + " " + name + " level " + std::to_string(level));
        std::string archive = WriteArchive(dir.path(), data, method, level, name);
        Write(dir / "our.lzh", archive);
        // An empty member keeps the requested method. Content under 20 bytes and the random input
        // do not get smaller and are stored as "-lh0-".
        std::string want = data.empty() ? method : data.size() < 20 || name == "random" ? "-lh0-" : method;
        // The method name sits at bytes 2 to 6 in all three header levels.
        EXPECT_EQ(archive.substr(2, 5), want);
        // Our decoder, then liblhasa's.
        _E_LHA_ERROR end;
        auto members = Members(dir / "our.lzh", dir.path(), &end);
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].result, E_LHA_OK);
        EXPECT_TRUE(members[0].data == data);
        EXPECT_EQ(members[0].header.dataCrc, Crc(data));
        // Emptied each time, so an earlier level's file of the same name cannot stand in for a
        // failed extraction.
        std::filesystem::remove_all(dir / "x");
        std::filesystem::create_directory(dir / "x");
        auto r = testkit::Run({"sh", "-c", "cd \"$0\" && lhasa -xq ../our.lzh", dir / "x"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Read(dir / "x" + "/" + name) == data);
        if (level > 0) {
          r = testkit::Run({"lhasa", "-t", dir / "our.lzh"});
          EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
      }
    }
  }
}

TEST(LhaLibraryTest, EncoderEdgeCases) {
  IoScope io;
  testkit::ScratchDir dir;
  // Equal bytes: one literal, then matches of the longest length.
  std::string same(10000, 'q');
  std::string archive = WriteArchive(dir.path(), same, "-lh5-", 2);
  // With the longest "-lh5-" match of 256 bytes, 10,000 equal bytes take one literal and 40
  // matches (39 * 256 + 15 = 9,999), so header and data together stay under 200 bytes.
  EXPECT_LT(archive.size(), 200u);
  // "-lh1-" with a long, varied input: adaptive codes of every depth and
  // the counts' halving at 0x8000.
  std::string text = Text(300000) + Random(20000, 5) + Text(100000);
  archive = WriteArchive(dir.path(), text, "-lh1-", 1);
  // Had the writer fallen back to storing, the comparison below would say nothing about the
  // adaptive coder.
  EXPECT_EQ(archive.substr(2, 5), "-lh1-");
  Write(dir / "lh1.lzh", archive);
  _E_LHA_ERROR end;
  auto members = Members(dir / "lh1.lzh", dir.path(), &end);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_TRUE(members[0].data == text);
}

TEST(LhaLibraryTest, HeaderCases) {
  IoScope io;
  testkit::ScratchDir dir;
  // One crafted file and the result its first ReadHeader call must give.
  struct Case {
    const char* what;
    std::string bytes;
    _E_LHA_ERROR first;
  };
  std::string ok = Level0("-lh0-", 3, 3, "abc", "xyz");
  std::string badSum = ok;
  badSum[1] = char(badSum[1] + 1);
  std::string level2 = WriteArchive(dir.path(), "hello", "-lh0-", 2);
  std::string level2NoCrc = level2;
  // Level 2 has no one-byte checksum, so a single changed bit has to be caught by the header's
  // CRC.
  level2NoCrc[27] = char(level2NoCrc[27] ^ 1);
  std::string level1 = WriteArchive(dir.path(), "hello", "-lh0-", 1);
  std::string level1Short = level1;
  level1Short[0] = char(3 + 22);  // H - N = 22: no room for the extended header size
  uint8_t sum = 0;
  // Summed again over the shortened length. With the old checksum the header would be refused for
  // that reason, with the same code, and the length check would go untested.
  for (size_t i = 2; i < size_t(uint8_t(level1Short[0])) + 2; ++i) sum = uint8_t(sum + uint8_t(level1Short[i]));
  level1Short[1] = char(sum);
  // With the name "abc", 0, 1 or 2 bytes follow it: none means no data CRC, two hold it, and one
  // fits neither form. A declared size of 0x80000000 is refused here, while 0x7FFFFFFF gets past
  // the header in the test of hostile members. The level-3 case has filler up to the level byte at
  // offset 20, so the level must be judged before any checksum.
  std::vector<Case> cases{
      {"level 0 without data CRC", Level0("-lh0-", 3, 3, "abc", "xyz", 0), E_LHA_OK},
      {"level 0 with an odd byte", Level0("-lh0-", 3, 3, "abc", "xyz", 1), E_LHA_UNKNOWN_HEADER},
      {"level 0", ok, E_LHA_OK},
      {"checksum off by one", badSum, E_LHA_BAD_DATA},
      {"packed size past the file", Level0("-lh0-", 3000, 3, "abc", "xyz"), E_LHA_BAD_DATA},
      {"size of 2 GiB", Level0("-lh0-", 3, 0x80000000u, "abc", "xyz"), E_LHA_BAD_DATA},
      {"level 2", level2, E_LHA_OK},
      {"level 2 header CRC wrong", level2NoCrc, E_LHA_BAD_DATA},
      {"level 1", level1, E_LHA_OK},
      {"level 1 too short", level1Short, E_LHA_BAD_DATA},
      {"only the end byte", std::string(1, '\0'), E_LHA_END_OF_ARCHIVE},
      {"level 3", std::string(20, 'x') + '\3' + std::string(40, '\0'), E_LHA_UNKNOWN_LEVEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(dir / "case.lzh", c.bytes);
    CLHAArchive archive;
    // Opening succeeds for every case, even for a file holding just the end byte; errors in the
    // content appear with the first header.
    ASSERT_EQ(archive.Open((dir / "case.lzh").c_str(), 0), E_LHA_OK);
    CLHAHeader h;
    EXPECT_EQ(archive.ReadHeader(&h), c.first);
  }

  // A level-2 directory record ending in 0xFF ahead of the name.
  std::string nested = WriteArchive(dir.path(), "data", "-lh0-", 2, "dir\xFFsub\xFF" "file.txt");
  // The literal above is split behind the second 0xFF because a hex escape takes in every hex
  // digit that follows, and the "f" of "file" is one.
  Write(dir / "nested.lzh", nested);
  _E_LHA_ERROR end;
  auto members = Members(dir / "nested.lzh", dir.path(), &end);
  ASSERT_EQ(members.size(), 1u);
  // ConvertDelimiters changes its argument in place, so it works on a copy. The header itself
  // keeps the 0xFF separators.
  char name[1024];
  snprintf(name, sizeof name, "%s", members[0].header.name);
  CLHAArchive::ConvertDelimiters(name);
  EXPECT_STREQ(name, "dir/sub/file.txt");
  EXPECT_EQ(members[0].data, "data");
  auto r = testkit::Run({"lhasa", "-t", dir / "nested.lzh"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // A start offset that cannot be reached fails the open.
  CLHAArchive archive;
  Write(dir / "short.lzh", ok);
  EXPECT_NE(archive.Open((dir / "short.lzh").c_str(), 0x7FFFFFFF) , E_LHA_ARCHIVE_OPEN);

  // The error list keeps 100 entries, the newest last.
  CErrorList list;
  for (int i = 0; i < 150; ++i) list.Add(i % 2 ? E_LHA_READ : E_LHA_SEEK);
  EXPECT_EQ(list.Count(), 100u);
  // The list is already full at this point, and the newest error still has to be the one Last
  // returns.
  list.Add(E_LHA_RATIO);
  EXPECT_EQ(list.Last(), E_LHA_RATIO);
}

// Members that declare more than they hold, noise, and the process-wide limits. Each must end in
// its own error while the walk still returns the member.
TEST(LhaLibraryTest, HostileMembersStopEarly) {
  IoScope io;
  testkit::ScratchDir dir;
  std::string text = Text(1000);
  std::string lh5 = WriteArchive(dir.path(), text, "-lh5-", 0);
  ASSERT_EQ(lh5.substr(2, 5), "-lh5-");
  // Reads the two low bytes of the packed size, enough for a member made from 1,000 bytes. The
  // casts to uint8_t keep bytes above 0x7F from being sign-extended.
  const uint32_t packed = uint32_t(uint8_t(lh5[7])) | uint32_t(uint8_t(lh5[8])) << 8;
  // The archive ends with packed data and one end marker, so the data starts packed + 1 bytes
  // before the end.
  const std::string data = lh5.substr(lh5.size() - 1 - packed, packed);

  // A few packed bytes that declare 2 GiB - 1: the decoder stops once it
  // needs bits beyond the data.
  Write(dir / "huge.lzh", Level0("-lh5-", packed, 0x7FFFFFFF, "huge", data));
  auto start = std::chrono::steady_clock::now();
  _E_LHA_ERROR end;
  auto members = Members(dir / "huge.lzh", dir.path(), &end);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].result, E_LHA_READ);
  // What had been decoded before the data ran out may remain, but far less than the declared size.
  EXPECT_LT(members[0].data.size(), 100000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Random packed bytes: a bad table or the end of the data, never a hang.
  Write(dir / "noise.lzh", Level0("-lh7-", 4000, 0x7FFFFFFF, "noise", Random(4000, 99)));
  members = Members(dir / "noise.lzh", dir.path(), &end);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_NE(members[0].result, E_LHA_OK);

  // Size limit: compressed and stored members alike.
  ProcessLimits().sizeLimit.store(100);
  // The first archive loses its end marker so that the stored member can follow it. Each declares
  // 1,000 bytes against the limit of 100.
  Write(dir / "limit.lzh", lh5.substr(0, lh5.size() - 1) + Level0("-lh0-", 1000, 1000, "stored", text));
  members = Members(dir / "limit.lzh", dir.path(), &end);
  // The limit holds for the whole process. It is lifted before the next ASSERT, which would return
  // on failure and leave it set for later tests.
  ProcessLimits().sizeLimit.store(0);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].result, E_LHA_SIZE_LIMIT);
  EXPECT_EQ(members[1].result, E_LHA_SIZE_LIMIT);

  // Abort flag.
  ProcessLimits().abort.store(1);
  // The size limit is off again, so the same two members now fail because of the flag alone.
  members = Members(dir / "limit.lzh", dir.path(), &end);
  ProcessLimits().abort.store(0);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].result, E_LHA_ABORTED);
  EXPECT_EQ(members[1].result, E_LHA_ABORTED);

  // Ratio: 1000 bytes from `packed` bytes, limit 2, threshold 0.
  Write(dir / "ratio.lzh", lh5);
  CLHAArchive archive;
  ASSERT_EQ(archive.Open((dir / "ratio.lzh").c_str(), 0), E_LHA_OK);
  // With a limit of 2, the 1,000 bytes go over it as long as they were packed into fewer than 500.
  archive.SetRatio(RatioSettings{2, 0});
  CLHAHeader h;
  ASSERT_EQ(archive.ReadHeader(&h), E_LHA_OK);
  EXPECT_EQ(archive.ExtractMember(&h, (dir / "out").c_str()), E_LHA_RATIO);

  // An output that cannot be opened is a failure, not an empty member.
  ASSERT_EQ(archive.Rewind(), E_LHA_OK);
  ASSERT_EQ(archive.ReadHeader(&h), E_LHA_OK);
  EXPECT_NE(archive.ExtractMember(&h, (dir / "no/such/dir").c_str()), E_LHA_OK);
  // The error code alone could come from bad data; this flag tells the caller that the output was
  // at fault.
  EXPECT_TRUE(archive.OutputFailed());
}

}  // namespace

namespace {

// Checks the engine's entry points without an archive. The settings land in ProcessLimits, which
// other tests in this process share, so each is put back to 0 afterwards.
TEST(LhaEngineUnitTest, SizeLimitAndTypes) {
  CLHAEngine engine;
  struct {
    int64_t given;
    // Zero, negative and larger values all become 2,000,000,000. The value 3,000,000,000 would fit
    // in 32 bits, so this is a chosen cap and no overflow. Smaller values such as 1 are kept.
    uint32_t kept;
  } cases[] = {{0, 2000000000}, {-1, 2000000000}, {3000000000, 2000000000}, {2000000000, 2000000000}, {1, 1}};
  for (const auto& c : cases) {
    engine.SetMaxExtractSize(c.given);
    EXPECT_EQ(ProcessLimits().sizeLimit.load(), c.kept) << c.given;
  }
  ProcessLimits().sizeLimit.store(0);
  uint32_t list[kDecMaxEngineTypes] = {};
  // Starts at a wrong value to show that GetTypes sets the count itself and does not add to it.
  uint32_t count = 9;
  EXPECT_EQ(engine.GetTypes(list, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], 12u);
  // A null list is not an error: the call returns 0 and reports no types.
  EXPECT_EQ(engine.GetTypes(nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
  // The abort flag stays raised until the host lowers it.
  engine.AbortProcess(1);
  EXPECT_EQ(ProcessLimits().abort.load(), 1);
  engine.AbortProcess(0);
  EXPECT_EQ(ProcessLimits().abort.load(), 0);
}

}  // namespace

namespace {

// Replaces the second of two members in an archive that starts at offset 1000 of its file, so
// positions counted from the archive start and from the file start would give different results.
TEST(LhaLibraryTest, RebuildOfAnEmbeddedArchiveKeepsWhatPrecedesIt) {
  IoScope io;
  testkit::ScratchDir dir;
  std::string first = WriteArchive(dir.path(), Text(3000), "-lh5-", 2, "one.txt");
  std::string second = WriteArchive(dir.path(), Text(2000), "-lh7-", 1, "two.txt");
  std::string stub = Random(1000, 11);
  // Two members behind a 1000-byte stub, the end marker of the second kept.
  std::string archive = stub + first.substr(0, first.size() - 1) + second;
  Write(dir / "embedded.lzh", archive);
  Write(dir / "new.txt", Text(500) + "new");
  CLHAArchive reader;
  ASSERT_EQ(reader.Open((dir / "embedded.lzh").c_str(), 1000), E_LHA_OK);
  CLHAHeader h;
  ASSERT_EQ(reader.ReadHeader(&h), E_LHA_OK);
  ASSERT_EQ(reader.SkipMember(&h), E_LHA_OK);
  // h now describes the second member, and CopyAndReplace takes from it which member to replace.
  ASSERT_EQ(reader.ReadHeader(&h), E_LHA_OK);
  ASSERT_EQ(reader.ExtractMember(&h, (dir / "old").c_str()), E_LHA_OK);
  ASSERT_EQ(reader.CopyAndReplace(&h, (dir / "rebuilt.lzh").c_str(), (dir / "new.txt").c_str(), 0), E_LHA_OK);
  // Closed before the rebuilt file is read back and compared.
  ASSERT_EQ(reader.Close(), E_LHA_OK);
  std::string rebuilt = Read(dir / "rebuilt.lzh");
  // The compared part is the 1,000-byte stub plus the first member, whose length is first.size() -
  // 1 without its end marker.
  EXPECT_EQ(rebuilt.substr(0, 1000 + first.size() - 1), archive.substr(0, 1000 + first.size() - 1));
  EXPECT_EQ(rebuilt.back(), '\0');
  // The new member: "-lh5-" (from "-lh7-") at level 1.
  _E_LHA_ERROR end;
  // The stub is still in front, so reading has to start at offset 1000 again.
  auto members = Members(dir / "rebuilt.lzh", dir.path(), &end, 1000);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(std::string(members[1].header.method), "-lh5-");
  EXPECT_EQ(members[1].header.level, 1);
  EXPECT_TRUE(members[1].data == Text(500) + "new");
  EXPECT_EQ(end, E_LHA_END_OF_ARCHIVE);
}

}  // namespace
