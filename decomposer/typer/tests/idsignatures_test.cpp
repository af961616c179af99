// The identification's signature tests: the quick signature table, the
// content-type tests of a head with their near misses, extensions, and the
// COFF skip.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "decomposer/io/tests/iofixture.h"
#include "decomposer/typer/builtin/quicksigtable.h"
#include "decomposer/typer/idsignatures.h"

using namespace decomposer;

namespace {

// Feeds hand-made heads to MatchQuickSignatures and SniffType and compares the answers with fixed
// type numbers. Two faster paths are also held against slower references: the quick match against
// WalkTable, which reads the same table through TableSignatures and ClassTakes, and SniffType with
// SniffHints against SniffType without them. Heads are std::string values built with explicit
// lengths, so that zero bytes survive, and Sniff turns them into the pointer and length that
// SniffType takes. CoffTest puts its files in place through IoFixture and checks both the start
// that comes back and the stream position.
std::string B(const char* bytes, size_t n) { return std::string(bytes, n); }
std::string Pad(std::string s, size_t n, char fill = '\0') {
  if (s.size() < n) s.resize(n, fill);
  return s;
}
// A size too small for the bytes at offset is raised to fit them. At(520, four bytes, 600) gives
// 600 bytes with the mark at 520 to 523.
std::string At(size_t offset, const std::string& bytes, size_t size, char fill = '\0') {
  std::string s(std::max(size, offset + bytes.size()), fill);
  s.replace(offset, bytes.size(), bytes);
  return s;
}
// Lowest byte first, so 300 is stored as 2C 01 00 00. The four bytes must already exist, because
// the string is not grown here.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

// A size of 0 stands for the head's own length, as if the data ended with the head.
uint32_t Sniff(const std::string& head, uint32_t start = 0, int kind = SNIFF_NORMAL, bool strict = false,
               SniffNotes* notes = nullptr, bool sfx = false, uint32_t size = 0) {
  return SniffType(reinterpret_cast<const uint8_t*>(head.data()), uint32_t(head.size()), start,
                   size ? size : uint32_t(head.size()), sfx, kind, strict, notes);
}

// Two ARJ headers in a row. The first gives its size as 32 at offset 2; with 4 bytes before that
// part, then 4 of checksum and 2 of extended size, the next mark falls at 42. An extended size of
// 1000, stored as E8 03 at 40, leads beyond these 120 bytes.
std::string Arj(uint16_t extended = 0) {
  std::string h(120, '\0');
  h[0] = char(0x60), h[1] = char(0xEA), h[2] = 32, h[7] = 2, h[10] = 2;
  h[40] = char(extended), h[41] = char(extended >> 8);
  h[42] = char(0x60), h[43] = char(0xEA), h[44] = 40;
  return h;
}

std::string V7Tar(bool goodSum) {
  std::string h(1024, '\0');
  h.replace(0, 8, "file.txt");
  h.replace(100, 7, "0000644");
  h.replace(124, 11, "00000000012");
  // A tar checksum is taken with its own field filled with blanks, so they must be in place before
  // the sum.
  h.replace(148, 8, "        ");
  uint32_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += uint8_t(h[i]);
  char field[16];
  // Six octal digits and a zero byte replace seven of the eight blanks. The sum is 1951, written
  // as 003637; the bad variant writes 003640.
  snprintf(field, sizeof field, "%06o", goodSum ? sum : sum + 1);
  h.replace(148, 7, std::string(field, 6) + '\0');
  return h;
}

std::string MacBinaryHead() {
  std::string h(128, '\0');
  h[1] = 5;
  h.replace(2, 5, "hello");
  h[86] = 16;  // data fork length 16 (big-endian at 83)
  h[101] = 1;  // not all zero: only the CRC can vouch for it
  // CRC-16 with polynomial 0x1021, start value 0 and the top bit first. It must run after the
  // fields above are set, and its result goes high byte first into 124 and 125, outside the 124
  // bytes it covers.
  uint16_t crc = 0;
  for (int i = 0; i < 124; ++i) {
    crc ^= uint16_t(uint8_t(h[i]) << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
  }
  h[124] = char(crc >> 8), h[125] = char(crc);
  return h;
}

}  // namespace

TEST(QuickSignatureTest, TableAndMatches) {
  // The two header words that TableSignatures relies on: the number of signatures, and the index
  // where the byte classes begin.
  EXPECT_EQ(DecTyper::kQuickSignatureTable[0], 18);
  EXPECT_EQ(DecTyper::kQuickSignatureTable[1], 526);
  struct Case {
    const char* what;
    std::string head;
    int result;
    std::vector<int32_t> list;
  } cases[] = {
      {"JPEG", Pad(B("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), 40), QUICK_DEFINITE, {15}},
      {"GIF", Pad(B("GIF89a\x10\0\x10\0\x80\0\0", 13), 40), QUICK_DEFINITE, {12}},
      {"GIF with bit 3 set", Pad(B("GIF89a\x10\0\x10\0\x88\0\0", 13), 40), QUICK_NONE, {}},
      {"BMP", Pad("BM\x36\x10", 40), QUICK_DEFINITE, {8}},
      {"WAVE", Pad(B("RIFF\0\0\0\0WAVEfmt ", 16), 40), QUICK_DEFINITE, {28}},
      {"AVI", Pad(B("RIFF\0\0\0\0AVI LIST", 16), 40), QUICK_DEFINITE, {6}},
      {"ZIP", B("PK\3\4", 4), QUICK_DEFINITE, {29}},
      {"text", std::string(80, 'a'), QUICK_CANDIDATES, {31}},
      {"RTF text", "{\\rtf1\\ansi " + std::string(70, 'x'), QUICK_CANDIDATES, {31, 22}},
      {"63 text bytes", std::string(63, 'a'), QUICK_NONE, {}},
      {"TIFF", B("MM\0*", 4), QUICK_CANDIDATES, {25}},
      {"nothing", B("\x01\x02\x03", 3), QUICK_NONE, {}},
  };
  for (const Case& c : cases) {
    // The 7s show which slots were written: a 0 found behind the entries must come from the call.
    int32_t list[5] = {7, 7, 7, 7, 7};
    int r = MatchQuickSignatures(reinterpret_cast<const uint8_t*>(c.head.data()), uint32_t(c.head.size()), list, 5);
    EXPECT_EQ(r, c.result) << c.what;
    for (size_t i = 0; i < c.list.size(); ++i) EXPECT_EQ(list[i], c.list[i]) << c.what;
    // Candidates end with a 0, and no match leaves a 0 in the first slot. After a definite answer
    // only the first slot is checked.
    if (r != QUICK_DEFINITE) {
      EXPECT_EQ(list[c.list.size()], 0) << c.what;
    }
  }
  // With room for one entry the list is full after RTF and has no closing 0. Six bytes are too few
  // for the text signature, which otherwise comes first.
  int32_t one[1];
  EXPECT_EQ(MatchQuickSignatures(reinterpret_cast<const uint8_t*>("{\\rtf1"), 6, one, 1), QUICK_CANDIDATES);
  EXPECT_EQ(one[0], 22);
  EXPECT_EQ(MatchQuickSignatures(nullptr, 6, one, 1), QUICK_NONE);
}

namespace {

// The quick signatures walked straight over the table, one signature and
// one byte class after the other: what the indexed walk must answer.
bool ClassTakes(uint32_t index, uint8_t byte) {
  const int32_t* t = DecTyper::kQuickSignatureTable;
  const uint32_t size = DecTyper::kQuickSignatureTableSize;
  if (index >= size) return false;
  // Kind 1 is a map of 256 bits, eight to a word, in the 32 words behind the kind. The byte 'a'
  // (0x61) is bit 1 of word 12. The bound covers the last word, so a cut map takes nothing.
  if (t[index] == 1) return index + 32 < size && (t[index + 1 + (byte >> 3)] & 0xFF) >> (byte & 7) & 1;
  if (t[index] == 2) return index + 1 < size && uint8_t(t[index + 1]) == byte;
  // Kind 3 takes any byte; a kind other than these three takes none.
  return t[index] == 3;
}

struct TableSignature {
  int32_t classId;
  bool definite;
  std::vector<uint32_t> classes;  // table index of each position's class
};

// Each record is a class id, a count n and n pairs of words, so three positions fill 2 + 6 = 8
// words. The second word of a pair locates the byte class of that position.
std::vector<TableSignature> TableSignatures() {
  const int32_t* t = DecTyper::kQuickSignatureTable;
  const uint32_t size = DecTyper::kQuickSignatureTableSize;
  std::vector<TableSignature> out;
  uint32_t at = 2;
  for (uint32_t s = 0; s < uint32_t(t[0]) && at + 1 < size; ++s) {
    const uint32_t n = uint32_t(t[at + 1]), pairs = at + 2;
    const int32_t classId = t[at];
    // Moves on before the check below, so that a skipped record still leaves the index at its
    // successor.
    at = pairs + 2 * n;
    if (n == 0 || at > size) continue;
    // Only the last pair decides: a 2 in its first word makes the whole signature definite.
    TableSignature signature{classId, t[pairs + 2 * (n - 1)] == 2, {}};
    // Class offsets count from the second header word, so offset 0 is table index 526.
    for (uint32_t k = 0; k < n; ++k) signature.classes.push_back(uint32_t(t[1]) + uint32_t(t[pairs + 2 * k + 1]));
    out.push_back(signature);
  }
  return out;
}

int WalkTable(const std::vector<TableSignature>& signatures, const uint8_t* head, uint32_t length, int32_t* list,
              uint32_t room) {
  // Written before room is looked at, so the list needs at least one slot.
  list[0] = 0;
  uint32_t collected = 0;
  for (const TableSignature& signature : signatures) {
    // Keeps the loop below from reading head past length.
    if (signature.classes.size() > length) continue;
    uint32_t k = 0;
    while (k < signature.classes.size() && ClassTakes(signature.classes[k], head[k])) ++k;
    if (k < signature.classes.size()) continue;
    // Tested before room, so a definite match wins even when the list is full. It overwrites the
    // first slot and leaves later candidates where they are.
    if (signature.definite) {
      list[0] = signature.classId;
      return QUICK_DEFINITE;
    }
    // A further candidate with no room left ends the walk, and a definite signature behind it is
    // no longer seen. With room 1 this happens at the second candidate.
    if (room == 0) break;
    list[collected++] = signature.classId;
    // The closing 0 is written only while a slot is left for it.
    if (--room > 0) list[collected] = 0;
  }
  return collected ? QUICK_CANDIDATES : QUICK_NONE;
}

}  // namespace

// Heads that match each signature (cut at every length around its end, or
// spoilt at one position), text, and random bytes, with every room: the same answer and list as the
// plain walk over the table.
TEST(QuickSignatureTest, SameAnswersAsTheTableWalk) {
  const std::vector<TableSignature> signatures = TableSignatures();
  ASSERT_FALSE(signatures.empty());
  // A fixed seed gives the same heads in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so only the upper 16 are used.
    return seed >> 16;
  };
  std::vector<std::string> heads;
  for (const TableSignature& signature : signatures) {
    for (int variant = 0; variant < 4; ++variant) {
      std::string head;
      // For each position, the bytes its class does not take; the spoilt heads below draw from
      // them.
      std::vector<std::vector<uint8_t>> refused;
      for (uint32_t index : signature.classes) {
        std::vector<uint8_t> taken;
        refused.emplace_back();
        for (uint32_t b = 0; b < 256; ++b)
          (ClassTakes(index, uint8_t(b)) ? taken : refused.back()).push_back(uint8_t(b));
        // A class that takes no byte gets a random one, which also avoids a remainder by zero.
        head += taken.empty() ? char(next()) : char(taken[next() % taken.size()]);
      }
      // The tail is digits in odd variants, which keeps text going, and random bytes in even ones.
      for (int i = 0; i < 80; ++i) head += variant % 2 ? char('0' + next() % 10) : char(next());
      // A cut of n - 1 is one byte short of the signature and n ends right with it. For a
      // signature of one position n - 1 is 0, and that cut is dropped.
      const size_t n = signature.classes.size();
      for (size_t cut : {n - 1, n, n + 1, size_t(15), size_t(16), size_t(17), size_t(63), size_t(64), head.size()})
        if (cut > 0 && cut <= head.size()) heads.push_back(head.substr(0, cut));
      // The same head spoilt at each position in turn.
      for (size_t k = 0; k < n; ++k) {
        // A class that takes all 256 bytes cannot be spoilt.
        if (refused[k].empty()) continue;
        // Another signature may still match a spoilt head, so the expected answer comes from
        // WalkTable and is not assumed to be QUICK_NONE.
        std::string spoilt = head;
        spoilt[k] = char(refused[k][next() % refused[k].size()]);
        heads.push_back(spoilt);
      }
    }
  }
  for (int i = 0; i < 300; ++i) {
    std::string head;
    const size_t length = 1 + next() % 100;
    // Odd rounds give binary data, even ones digits with a newline for about one byte in five.
    // Lengths run from 1 to 100.
    for (size_t k = 0; k < length; ++k) head += i % 2 ? char(next()) : (next() % 5 ? char('0' + next() % 10) : '\n');
    heads.push_back(head);
  }
  for (const std::string& head : heads) {
    const auto* h = reinterpret_cast<const uint8_t*>(head.data());
    // Starts at 1 because WalkTable writes the first slot whatever the room.
    for (uint32_t room = 1; room <= 5; ++room) {
      // Both lists start with the same 7s, so a slot that only one side writes shows up as a
      // difference.
      int32_t got[5] = {7, 7, 7, 7, 7}, want[5] = {7, 7, 7, 7, 7};
      const int r = MatchQuickSignatures(h, uint32_t(head.size()), got, room);
      ASSERT_EQ(r, WalkTable(signatures, h, uint32_t(head.size()), want, room)) << head.size() << " " << room;
      for (uint32_t k = 0; k < room; ++k) ASSERT_EQ(got[k], want[k]) << head.size() << " " << room << " " << k;
    }
  }
}

TEST(SniffTypeTest, HeadsAndNearMisses) {
  std::string png = B("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  std::string pngBehind = At(241, png, 300);
  // The first word holds 300, the same number that Sniff passes as the size. The row expects 41
  // here and 51 for the bare PNG.
  Put32(pngBehind, 0, 300);
  struct Case {
    const char* what;
    // The length is part of the case: MSCF gives 4 with 45 bytes and 0 with 44.
    std::string head;
    // Some tests depend on this as well as on the bytes. The mark with a wrong second byte is
    // refused at 0 but taken as RAR at 100, and ARJ behind a stub is found up to 25600, or beyond
    // that with SNIFF_DEEP.
    uint32_t start;
    int kind;
    uint32_t want;
  } cases[] = {
      {"RAR 4", B("Rar!\x1A\x07\0xx", 9), 0, SNIFF_NORMAL, 19},
      {"RAR 5", B("Rar!\x1A\x07\x01\0", 8), 0, SNIFF_NORMAL, 19},
      {"RAR 1.4", B("RE~^xxxx", 8), 0, SNIFF_NORMAL, 19},
      {"RAR mark, other second byte", B("Rbr!\x1A\x07\0x", 8), 0, SNIFF_NORMAL, 0},
      {"RAR mark, other second byte, embedded", B("Rbr!\x1A\x07\0x", 8), 100, SNIFF_NORMAL, 19},
      {"cabinet", Pad("MSCF", 45), 0, SNIFF_NORMAL, 4},
      {"cabinet too short", Pad("MSCF", 44), 0, SNIFF_NORMAL, 0},
      {"InstallShield", B("ISc(\0\0", 6), 0, SNIFF_NORMAL, 44},
      {"ZIP", B("PK\3\4", 4), 0, SNIFF_NORMAL, 24},
      {"ZIP end record", B("PK\5\6", 4), 0, SNIFF_NORMAL, 24},
      {"spanned ZIP", B("PK\7\10PK\3\4", 8), 0, SNIFF_NORMAL, 24},
      {"embedded ZIP", At(100, B("PK\3\4", 4), 200), 5000, SNIFF_NORMAL, 24},
      {"embedded ZIP past the window", At(520, B("PK\3\4", 4), 600), 5000, SNIFF_NORMAL, 0},
      {"bzip2", B("BZh91AY&SYxx", 12), 0, SNIFF_NORMAL, 47},
      {"LHA", Pad(B("\x20\x00-lh5-", 7), 24), 0, SNIFF_NORMAL, 12},
      {"LHA level 4", At(20, "\x04", 24, 0) .replace(0, 7, B("\x20\x00-lh5-", 7)), 0, SNIFF_NORMAL, 0},
      {"ARJ", Arj(), 0, SNIFF_NORMAL, 3},
      {"ARJ extended chain leaving the head", Arj(1000), 0, SNIFF_NORMAL, 0},
      {"ARJ behind a stub", At(300, Arj(), 500, 'x'), 25600, SNIFF_NORMAL, 3},
      {"ARJ behind a stub past 25600", At(300, Arj(), 500, 'x'), 25601, SNIFF_NORMAL, 0},
      {"ARJ behind a stub, deep", At(300, Arj(), 500, 'x'), 25601, SNIFF_DEEP, 3},
      {"ACE", At(7, "**ACE**", 40), 0, SNIFF_NORMAL, 30},
      {"ACE of host 12", At(16, "\x0C", 40, 0).replace(7, 7, "**ACE**"), 0, SNIFF_NORMAL, 0},
      {"SZDD", B("SZDD\x88\xF0\x27\x33\x41\0\0\0\0\0", 14), 0, SNIFF_NORMAL, 14},
      {"OLE2 cut", B("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), 0, SNIFF_NORMAL, 0},
      {"OLE2", B("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0", 9), 0, SNIFF_NORMAL, 18},
      {"OLE1", B("\x01\x05\0\0\x02\0\0\0\0", 9), 0, SNIFF_NORMAL, 17},
      {"PNG behind 241 bytes", pngBehind, 0, SNIFF_NORMAL, 41},
      {"gzip cut", B("\x1F\x8B\x08", 3), 0, SNIFF_NORMAL, 0},
      {"gzip", B("\x1F\x8B\x08\0\0", 5), 0, SNIFF_NORMAL, 7},
      {"pack", B("\x1F\x1E\0\0\0", 5), 0, SNIFF_NORMAL, 0},
      {"compress -b16", B("\x1F\x9D\x90\0\0", 5), 0, SNIFF_NORMAL, 7},
      {"compress -b8", B("\x1F\x9D\x88\0\0", 5), 0, SNIFF_NORMAL, 0},
      {"stored head 1", B("\x1F\x9D\xAC\x44\x39\x02\x06\x6C\xA0\x40\x06\x0C\x18\x33\x60\xD8", 16), 0, SNIFF_NORMAL, 0},
      {"stored head 2", B("\x1F\x8B\x03\x00\x44\x00\x64\x00\x00\x00\x00\x00\x00\x00\x08\x00", 16), 0, SNIFF_NORMAL, 0},
      {"stored head 3", B("\x1F\xA0\x49\x2D\x2B\xB6\x4F\x47\xBC\x02\x94\x61\xF4\xF0\x6E\x4E", 16), 0, SNIFF_NORMAL, 0},
      {"ustar", At(257, B("ustar\0", 6), 600), 0, SNIFF_NORMAL, 21},
      {"GNU tar", At(257, B("ustar  \0", 8), 600), 0, SNIFF_NORMAL, 21},
      {"v7 tar", V7Tar(true), 0, SNIFF_NORMAL, 21},
      {"v7 tar, bad checksum", V7Tar(false), 0, SNIFF_NORMAL, 0},
      {"RTF", "{\\RtF1 x", 0, SNIFF_NORMAL, 20},
      {"TNEF", B("\x78\x9F\x3E\x22\0", 5), 0, SNIFF_NORMAL, 22},
      {"AppleSingle", B("\0\x05\x16\0\0\x02\0\0\0", 9), 0, SNIFF_NORMAL, 36},
      {"MacBinary by CRC", MacBinaryHead(), 0, SNIFF_NORMAL, 35},
      {"MacBinary III", At(102, "mBIN", 128), 0, SNIFF_NORMAL, 35},
      {"MMS", B("\x8C\x84\x98x\0", 5), 0, SNIFF_NORMAL, 50},
      {"MMS notification", B("\x8C\x80\x8D\x92", 4), 0, SNIFF_NORMAL, 50},
      {"PNG", png, 0, SNIFF_NORMAL, 51},
      {"PNG in typer mode", png, 0, SNIFF_TYPER_MODE, 0},
      {"BinHex, deep", "(This file must be converted with BinHex 4.0)\r\n", 0, SNIFF_DEEP, 33},
      {"BinHex by macutils, deep", "(This file must be converted; you knew that already.)\n\n:", 0, SNIFF_DEEP, 33},
      {"BinHex banner cut short", "(This file must be convert\n:" + std::string(40, 'a'), 0, SNIFF_DEEP, 0},
      {"PDF", "%PDF-1.4\n", 0, SNIFF_TYPER_MODE, 31},
      {"PDF behind text", std::string(100, ' ') + "%PDF-1.4", 0, SNIFF_NORMAL, 31},
      {"PDF past 1,024 bytes", std::string(1020, ' ') + "%PDF-1.4", 0, SNIFF_NORMAL, 0},
      {"package kind 1", "SMFFxxxx", 0, SNIFF_NORMAL, 52},
      {"package kind 1, DSFT", "DSFTxxxx", 0, SNIFF_NORMAL, 52},
      {"nothing", "just some text here", 0, SNIFF_NORMAL, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Sniff(c.head, c.start, c.kind), c.want) << c.what;
  // Here the sfx argument is set, and the bare MZ mark gives 43.
  EXPECT_EQ(Sniff("MZxxxx", 0, SNIFF_NORMAL, false, nullptr, true), 43u);

  SniffNotes notes;
  std::string sevenZip = std::string(100, 'x') + B("7z\xBC\xAF\x27\x1C\0\4", 8);
  EXPECT_EQ(Sniff(sevenZip, 0, SNIFF_NORMAL, false, &notes), 48u);
  EXPECT_TRUE(notes.sevenZipFound);
  // The marker counts from the start of the head passed in, here behind 100 filler bytes.
  EXPECT_EQ(notes.sevenZipMarker, 100u);
  EXPECT_EQ(Sniff(sevenZip, 0, SNIFF_NORMAL, true, &notes), 0u);  // strict: only at 0
  EXPECT_EQ(Sniff(std::string(100, ' ') + "%PDF-1.4", 0, SNIFF_NORMAL, true), 0u);

  // The second package form has the same type, 52, as the SMFF and DSFT heads; only packageKind in
  // the notes tells the two apart.
  std::string kind2(100, '\0');
  kind2.replace(0, 8, B("\x09\0\0\0\x01\0\0\0", 8));
  kind2[52] = 0x14;
  kind2[80] = 0x11;
  SniffNotes package;
  EXPECT_EQ(Sniff(kind2, 0, SNIFF_NORMAL, false, &package), 52u);
  EXPECT_EQ(package.packageKind, 2u);
  // An ARJ head cut to 12 bytes or fewer must give 0 at each length, the empty head included.
  for (size_t n = 0; n <= 12; ++n) EXPECT_EQ(Sniff(Arj().substr(0, n)), 0u);
}

// Every position of buffers holding PDF, 7z and ACE signatures near each
// other and near the end: the hinted tests answer as the searching ones, in
// every kind, strict or not, with and without an embedded archive start.
TEST(SniffTypeTest, HintsAnswerAsTheSearches) {
  // The mark stands at 7, and offset 16 holds 3, where the table above has 12 refused.
  std::string ace(31, 'x');
  ace[4] = 0;
  ace.replace(7, 7, "**ACE**");
  ace[16] = 3;
  const std::string sevenZip = B("\x37\x7A\xBC\xAF\x27\x1C", 6);
  std::vector<std::string> buffers;
  // Gap 0 puts the signatures side by side, while 700 and 1100 lie on either side of the PDF
  // search's 1,024 bytes.
  for (size_t gap : {0u, 3u, 700u, 1100u}) {
    std::string b = "%PDF-" + std::string(gap, ' ') + sevenZip + std::string(gap, 'y') + ace + "%PDF";
    buffers.push_back(b);
    buffers.push_back(std::string(gap, 'z') + ace + sevenZip.substr(0, 5));
    // ZIP words near the window's edge, and an ARJ pair of headers.
    std::string arj(90, '\0');
    // A first header of 34 bytes puts the second mark at 34 + 10 = 44, by the same sum as in Arj.
    arj[0] = '\x60', arj[1] = '\xEA', arj[2] = 34, arj[10] = 2;
    arj[44] = '\x60', arj[45] = '\xEA', arj[46] = 34;
    buffers.push_back(std::string(gap, 'q') + "PK\3\4" + std::string(600, 'r') + "PK\x09\x0A" +
                      std::string(gap, 'r') + arj + std::string(40, 's'));
  }
  // Text full of the searches' candidate bytes ('%' and 7z's third byte,
  // 0xBC, as UTF-8 holds it) that are no signature, a 7z signature before
  // a PDF one, and signatures across the PDF search's 1,024 bytes and cut
  // short at the end.
  std::string text;
  for (int i = 0; i < 60; ++i) text += "x = '%s' % y  # \xC2\xBC %PDF ";
  buffers.push_back(text + sevenZip.substr(0, 4));
  buffers.push_back(text.substr(0, 200) + sevenZip + text.substr(0, 600) + "%PDF-" + text.substr(0, 400));
  // This mark covers 1021 to 1025. As the head start moves on below, its distance shrinks by one
  // each time, so the limit is crossed step by step.
  buffers.push_back(std::string(1021, 'a') + "%PDF-" + std::string(40, 'b') + "%PDF-");
  buffers.push_back(std::string(1017, '%') + "%PDF-1.4" + sevenZip.substr(0, 5));
  std::set<uint32_t> seen;
  for (const std::string& b : buffers) {
    const auto* data = reinterpret_cast<const uint8_t*>(b.data());
    // Built once for the whole buffer and then used for each position in it, so the hints have to
    // serve heads that start in the middle.
    const SniffHints hints(data, uint32_t(b.size()));
    for (int kind : {SNIFF_TYPER_MODE, SNIFF_DEEP, SNIFF_NORMAL}) {
      for (bool strict : {false, true}) {
        for (uint32_t start : {0u, 4096u}) {
          for (uint32_t i = 0; i < b.size(); ++i) {
            // Fresh notes for each position, so a marker from an earlier one cannot hide a
            // difference.
            SniffNotes plain, hinted;
            const uint32_t length = uint32_t(b.size()) - i;
            uint32_t a = SniffType(data + i, length, start, 0, false, kind, strict, &plain);
            uint32_t h = SniffType(data + i, length, start, 0, false, kind, strict, &hinted, &hints);
            ASSERT_EQ(a, h) << "position " << i << " kind " << kind << " strict " << strict << " start " << start;
            ASSERT_EQ(plain.sevenZipMarker, hinted.sevenZipMarker) << i;
            ASSERT_EQ(plain.sevenZipFound, hinted.sevenZipFound) << i;
            seen.insert(h);
          }
        }
      }
    }
  }
  // Guards against an empty comparison: if no signature were found, both sides would agree on 0
  // throughout. ARJ, ZIP, ACE, PDF and 7z must each turn up.
  EXPECT_EQ(seen, (std::set<uint32_t>{0, 3, 24, 30, 31, 48}));
}

// Only the last extension counts, so x.tar.gz gives 7 and not tar's 21. Case is ignored, a dot in
// a directory name does not count, and name type 44 takes the type away from .cab.
TEST(ExtensionTest, TypesAndExclusions) {
  struct Case {
    const char* name;
    int32_t nameType;
    uint32_t type;
  } cases[] = {{"a.ZIP", 2, 24}, {"x.tar.gz", 2, 7},  {"dir.zip/file", 2, 0}, {"dir.zip\\file", 2, 0},
               {"a.cab", 2, 4},  {"a.cab", 44, 0},    {"a.OLE1", 2, 17},      {"a.tnef", 2, 22},
               {"noext", 2, 0},  {"a.7z", 2, 48},     {"a.docx", 2, 0},       {".amg", 2, 1}};
  for (const Case& c : cases) EXPECT_EQ(TypeFromExtension(c.name, c.nameType), c.type) << c.name;
  EXPECT_TRUE(HasExcludedExtension("/data/x.JPG"));
  EXPECT_TRUE(HasExcludedExtension("a/b.nt"));
  EXPECT_FALSE(HasExcludedExtension("mem://x.jpg"));
  // A name that is nothing but an extension is not excluded, although TypeFromExtension accepts
  // .amg.
  EXPECT_FALSE(HasExcludedExtension(".jpg"));
  EXPECT_FALSE(HasExcludedExtension("/data/x.txt"));
  EXPECT_FALSE(HasExcludedExtension("/data/xjpg"));
}

class CoffTest : public IoFixture {};

TEST_F(CoffTest, SkipsAnImageInFrontOfTheArchive) {
  // 64 bytes in front make the image start away from 0, so offsets taken from the file start would
  // fail.
  std::string file(64, 'x');
  std::string coff(20, '\0');
  // The 20-byte COFF header, low bytes first: machine 0x014C, two sections, and an optional header
  // of 8 bytes given at offset 16.
  coff[0] = 0x4C, coff[1] = 0x01, coff[2] = 2, coff[16] = 8;
  coff += std::string(8, '\0');  // optional header
  // Two section headers of 40 bytes, each with its raw data size at offset 16, so at 16 and 56
  // here.
  std::string sections(80, '\0');
  sections[16] = 0x00, sections[17] = 0x01;  // 0x100 bytes
  sections[56] = 0x00, sections[57] = 0x02;  // the last one is not counted
  Put("mem://coff", file + coff + sections + std::string(0x400, 'z'));
  DecFile f = dec_fopen("mem://coff", "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(dec_fseek64(f, 64, SEEK_SET), 0);
  uint32_t start = 64;
  EXPECT_EQ(SkipCoffImage(f, &start), 0);
  // 64 + 20 + 8 + 80 + 256 = 428; counting the last section too would give 940.
  EXPECT_EQ(start, 64u + 20 + 8 + 80 + 0x100);
  EXPECT_EQ(dec_ftell64(f), int64_t(start));
  // No COFF machine: nothing moves.
  ASSERT_EQ(dec_fseek64(f, 0, SEEK_SET), 0);
  start = 0;
  // The result is 0 here as well as after a skip, so only start and the stream position tell
  // whether an image was passed.
  EXPECT_EQ(SkipCoffImage(f, &start), 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(dec_ftell64(f), 0);
  dec_fclose(f);
  // Sections cut short: nothing moves.
  Put("mem://cut", file + coff + sections.substr(0, 50));
  f = dec_fopen("mem://cut", "rb");
  ASSERT_EQ(dec_fseek64(f, 64, SEEK_SET), 0);
  start = 64;
  // The 50 bytes hold the first section header and 10 bytes of the second. The stream must be back
  // at 64 although the headers before the cut were there to read.
  EXPECT_EQ(SkipCoffImage(f, &start), 0);
  EXPECT_EQ(start, 64u);
  EXPECT_EQ(dec_ftell64(f), 64);
  dec_fclose(f);
}
