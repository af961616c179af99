// The stand-alone LZH reader on archives built here byte by byte: opening,
// headers of every level with their extended records, and every refusal,
// none of which leaves an output file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/lzh/lzhreader.h"
#include "testkit/scratchdir.h"

namespace {

std::string ReadFileT(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before the reader opens it.
void WriteFileT(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// lstat, so that a symbolic link counts as existing even when its target does not.
bool ExistsT(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Little-endian, the low byte first: Le(0x1234, 2) gives 0x34, 0x12. At most 4 bytes, since a
// wider shift of a 32-bit value is undefined.
std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
  return s;
}

uint16_t CrcT(const std::string& data) { return LzhCrc16(0, data.data(), data.size()); }

// One extended header without its size, which is stored ahead of it, in the field that ends the
// previous part.
struct Record {
  uint8_t type;
  std::string data;
};

// A level-0 header (with the member's CRC-16) and the packed bytes.
std::string Level0T(const std::string& method, const std::string& packed, uint32_t size, const std::string& name,
                    uint16_t crc) {
  // Two placeholders for the size and checksum bytes, which can be filled in only once the rest is
  // known.
  std::string h = "..";
  h += method + Le(uint32_t(packed.size()), 4) + Le(size, 4) + Le(0, 4) + char(0x20) + char(0) + char(name.size());
  h += name + Le(crc, 2);
  // The size byte leaves out itself and the checksum. For the name "a.txt" that is 20 fixed bytes,
  // 5 of name and 2 of CRC: 27. One byte holds it, so names here can have at most 233 bytes.
  h[0] = char(h.size() - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum = uint8_t(sum + uint8_t(h[i]));
  h[1] = char(sum);
  return h + packed;
}

// Records as they are stored: each size field, then type and data, ending
// on a size of 0.
std::string Records(const std::vector<Record>& records) {
  // The 3 added to the data length are the 2 bytes of a size field and the type byte. One record
  // of type 1 with data "n" becomes 04 00, 01, 'n', 00 00.
  std::string out = records.empty() ? "" : Le(uint32_t(records[0].data.size() + 3), 2);
  for (size_t i = 0; i < records.size(); ++i) {
    out += char(records[i].type) + records[i].data;
    out += i + 1 < records.size() ? Le(uint32_t(records[i + 1].data.size() + 3), 2) : Le(0, 2);
  }
  return records.empty() ? Le(0, 2) : out;
}

std::string Level1T(const std::string& method, const std::string& packed, uint32_t size, const std::string& name,
                    uint16_t crc, const std::vector<Record>& records) {
  const std::string chain = Records(records);
  // The first size field belongs to the base header and is covered by its checksum; everything
  // after it follows the base header.
  const std::string first = chain.substr(0, 2), rest = chain.substr(2);
  std::string h = "..";
  // At level 1 the packed size field also counts the extended headers behind the base header, so
  // their bytes are added to those of the data.
  h += method + Le(uint32_t(packed.size() + rest.size()), 4) + Le(size, 4) + Le(0, 4) + char(0x20) + char(1) +
       char(name.size());
  h += name + Le(crc, 2) + "U" + first;
  h[0] = char(h.size() - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum = uint8_t(sum + uint8_t(h[i]));
  h[1] = char(sum);
  return h + rest + packed;
}

// Level 2 has no name in its fixed part and no checksum byte: the first two bytes are the size of
// the whole header, records included. The fixed part takes 24 bytes, so one record with data "n"
// makes a header of 30.
std::string Level2T(const std::string& method, const std::string& packed, uint32_t size, uint16_t crc,
                    const std::vector<Record>& records) {
  std::string h = "..";
  h += method + Le(uint32_t(packed.size()), 4) + Le(size, 4) + Le(0, 4) + char(0x20) + char(2) + Le(crc, 2) + "U";
  h += Records(records);
  const std::string total = Le(uint32_t(h.size()), 2);
  h[0] = total[0];
  h[1] = total[1];
  return h + packed;
}

// Sets the level-0/1 checksum again after an edit.
void ResumT(std::string& h) {
  uint8_t sum = 0;
  // Only the bytes the size byte covers are summed, since `h` may also hold extended headers and
  // packed data.
  for (size_t i = 2; i < size_t(uint8_t(h[0])) + 2; ++i) sum = uint8_t(sum + uint8_t(h[i]));
  h[1] = char(sum);
}

std::string Stored(const std::string& name, const std::string& data) {
  return Level0T("-lh0-", data, uint32_t(data.size()), name, CrcT(data));
}

// An "-lh5-" block whose code-length code has a length of 17.
std::string Lh5Length17() {
  // The fields are a block size of 1, a count of 1 code length, then the length itself. A 3-bit
  // value of 7 goes on in unary, one more for each 1 bit up to a 0: 7 + 10 = 17, where 16 is the
  // longest the format allows.
  std::string bits = "0000000000000001" "00001" "111" "1111111111" "0";
  // The 35 bits are padded to 64, which makes 8 whole bytes.
  bits += std::string(64 - bits.size(), '0');
  std::string out;
  for (size_t i = 0; i < bits.size(); i += 8) out += char(std::stoi(bits.substr(i, 8), nullptr, 2));
  return out;
}

class LzhReaderTest : public ::testing::Test {
 protected:
  // Opens `bytes` as an archive named `name` and extracts one member after
  // the other: their codes.
  std::vector<int32_t> Walk(const std::string& bytes, const std::string& name = "a.lzh", uint64_t limit = 0,
                            std::vector<std::string>* names = nullptr, std::vector<std::string>* datas = nullptr) {
    WriteFileT(dir / name, bytes);
    LzhStream stream;
    stream.path = dir / name;
    LzhReader reader;
    reader.stream = &stream;
    reader.outputLimit = limit;
    std::vector<int32_t> codes;
    const int32_t opened = LzhOpen(&reader);
    // A failed open yields its code alone, so {-2} or {-5} means that no member was tried.
    if (opened != 0) return {opened};
    // The bound ends the walk even if the reader never reported the end of the archive.
    for (int i = 0; i < 20; ++i) {
      const std::string out = dir / ("out" + std::to_string(i));
      // An earlier Walk in the same test may have left this output, which would break the check
      // below that a file exists exactly when the code is 0.
      unlink(out.c_str());
      const char* member = nullptr;
      const int32_t r = LzhExtractNext(out.c_str(), &member, &reader);
      codes.push_back(r);
      EXPECT_EQ(ExistsT(out), r == 0) << "member " << i;
      // Copied into a string at once, because the pointer is valid only until the next call.
      if (r == 0 && names) names->push_back(member);
      if (r == 0 && datas) datas->push_back(ReadFileT(out));
      // A -1 does not stop the walk: the members after a failed one must still come out.
      if (r == -99 || r == -4) break;
    }
    LzhClose(&reader);
    return codes;
  }
  testkit::ScratchDir dir;
};

TEST_F(LzhReaderTest, OpenTellsArchivesFromOtherFiles) {
  const std::string archive = Stored("a.txt", "abc");
  EXPECT_EQ(Walk(archive, "data.zip"), std::vector<int32_t>{-2});
  // The prefix moves "-l" from bytes 2 and 3 to bytes 4 and 5.
  EXPECT_EQ(Walk("PK" + archive, "data.lzh"), std::vector<int32_t>{-2});
  EXPECT_EQ(Walk(archive, "noextension"), std::vector<int32_t>{-2});
  // The name is accepted, but the file is shorter than the 4 bytes that opening reads, hence -5
  // and not -2.
  EXPECT_EQ(Walk("ab", "short.lzh"), std::vector<int32_t>{-5});
  // Also shows that the extension matches in upper case and that a zero byte where a header would
  // start ends the archive.
  EXPECT_EQ(Walk(archive + '\0', "DATA.LZH"), (std::vector<int32_t>{0, -99}));
  LzhStream missing;
  missing.path = dir / "missing.lzh";
  LzhReader reader;
  reader.stream = &missing;
  EXPECT_EQ(LzhOpen(&reader), -5);
}

TEST_F(LzhReaderTest, HeadersOfEveryLevel) {
  const std::string text(5000, 'q');
  std::string longName(300, 'n');
  // Level 1 with its name in a record, the attribute record and one of
  // another type; level 2 of 300 bytes whose records are skipped; a member
  // without a name is passed over.
  const std::string archive =
      Stored("", "nameless") + Level1T("-lh0-", text, 5000, "base", CrcT(text), {{0x01, "from-record"}, {0x40, "\x21\x00"}, {0x41, std::string(20, 'x')}}) +
      Level2T("-lh0-", "two", 3, CrcT("two"),
              {{0x01, "level2"}, {0x02, "dir\xff"}, {0x50, "\x00\x00"}, {0x51, std::string(250, 'g')}, {0x54, "\x01\x02\x03\x04"}}) +
      Level1T("-lh0-", "long", 4, "x", CrcT("long"), {{0x01, longName}}) + std::string(1, '\0');
  std::vector<std::string> names, datas;
  // Four members give three zeros: the one without a name uses up no call. A wrong skip over any
  // header or data would show in the members after it.
  EXPECT_EQ(Walk(archive, "a.lzh", 0, &names, &datas), (std::vector<int32_t>{0, 0, 0, -99}));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "from-record");
  EXPECT_EQ(datas[0], text);
  EXPECT_EQ(names[1], "level2");
  EXPECT_EQ(datas[1], "two");
  // The 300-byte name is cut to the 255 bytes the header's name field can hold.
  EXPECT_EQ(names[2], std::string(255, 'n'));
  EXPECT_EQ(datas[2], "long");
}

// Two kinds of refusal: a damaged header gives -99 and ends the walk, even with a good member
// behind it, while a member that cannot be unpacked gives -1 and the next one is still extracted.
TEST_F(LzhReaderTest, RefusalsLeaveNoOutput) {
  const std::string good = Stored("good.txt", "good data");
  std::string badSum = good;
  badSum[1] = char(badSum[1] + 1);
  std::string flipped = good;
  // The second byte from the end lies in the stored data, so the header stays valid and only the
  // CRC-16 can tell.
  flipped[flipped.size() - 2] ^= 0x01;
  std::string past = Level0T("-lh0-", "abc", 3, "p", CrcT("abc"));
  // Offset 7 is the low byte of the packed size: 2 bytes of size and checksum, then 5 of method.
  past[7] = char(200);  // packed size 200 in a file of a few bytes
  // Without a matching checksum the header would be refused for that instead of for the size under
  // test.
  ResumT(past);
  std::string extSize1 = Level1T("-lh0-", "abc", 3, "x", CrcT("abc"), {{0x01, "n"}});
  const size_t at = size_t(uint8_t(extSize1[0]));  // the first size field sits at offset h
  // A size counts its own 2 bytes and the type, so nothing below 3 can describe a record.
  extSize1[at] = 1;
  extSize1[at + 1] = 0;
  ResumT(extSize1);
  // A level-2 record whose size runs past the header.
  std::string chainPast = Level2T("-lh0-", "abc", 3, CrcT("abc"), {{0x01, "n"}}) + good;
  // Offset 24 is the low byte of the first record's size; 200 bytes from there lie far beyond the
  // 30 the header gives as its total.
  chainPast[24] = char(200);
  // Ten times the limit of 100 in its row; the 9-byte member after it stays below the limit and is
  // extracted.
  const std::string k1000(1000, 'k');
  struct Row {
    const char* what;
    std::string bytes;
    std::vector<int32_t> codes;
    uint64_t limit;
  } rows[] = {
      {"first size byte 0", std::string(1, '\0') + good.substr(1), {-99}, 0},
      {"checksum off by one", badSum, {-99}, 0},
      {"packed size past the end", past, {-99}, 0},
      {"extended header of size 1", extSize1, {-99}, 0},
      {"level-2 records past the header", chainPast, {-99}, 0},
      {"lh7, then a stored member", Level0T("-lh7-", "xxxxxxxx", 8, "seven", 0) + good, {-1, 0, -99}, 0},
      {"lh6 and lhd", Level0T("-lh6-", "xx", 2, "six", 0) + Level0T("-lhd-", "", 0, "dir", 0) + good, {-1, -1, 0, -99}, 0},
      {"a 17-bit code", Level0T("-lh5-", Lh5Length17(), 100, "h", 0) + good, {-1, 0, -99}, 0},
      {"a flipped data byte", flipped, {-1, -99}, 0},
      {"above the output limit", Stored("big", k1000) + good, {-1, 0, -99}, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Walk(row.bytes, "a.lzh", row.limit), row.codes);
  }
}

TEST_F(LzhReaderTest, OutputIsReplacedWholeAndNeverThroughALink) {
  const std::string archive = Stored("m", "short");
  WriteFileT(dir / "a.lzh", archive);
  // Longer than the 5-byte member, so that anything left of the old contents would show in the
  // comparison below.
  WriteFileT(dir / "out", std::string(100, 'o'));
  WriteFileT(dir / "target", "keep");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  for (const std::string& out : {dir / "out", dir / "link"}) {
    LzhStream stream;
    stream.path = dir / "a.lzh";
    LzhReader reader;
    reader.stream = &stream;
    ASSERT_EQ(LzhOpen(&reader), 0);
    const char* name = nullptr;
    // The plain file is replaced; the link makes the member fail, and its target must keep its
    // contents.
    EXPECT_EQ(LzhExtractNext(out.c_str(), &name, &reader), out == dir / "out" ? 0 : -1);
  }
  EXPECT_EQ(ReadFileT(dir / "out"), "short");
  struct stat st {};
  ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileT(dir / "target"), "keep");
}

}  // namespace
