// Embedded archive detection over executables written here field by
// field: DOS images, PE files (appended data, "_winzip_" sections, debug
// data, the stub mark, the resource path), NE module descriptions, LE and
// LX page tables, and cut or hostile forms of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decomposer/io/tests/iofixture.h"
#include "decomposer/typer/embedded.h"

using namespace decomposer;

namespace {

// Grows the file with zero bytes when the field would end past it, so builders can fill fields in
// any order. The low byte goes first and bits above 16 are dropped.
void Set16(std::string& f, size_t at, uint32_t v) {
  if (f.size() < at + 2) f.resize(at + 2, '\0');
  f[at] = char(v);
  f[at + 1] = char(v >> 8);
}
void Set32(std::string& f, size_t at, uint32_t v) {
  Set16(f, at, v & 0xFFFF);
  Set16(f, at + 2, v >> 16);
}
void SetBytes(std::string& f, size_t at, const std::string& bytes) {
  if (f.size() < at + bytes.size()) f.resize(at + bytes.size(), '\0');
  f.replace(at, bytes.size(), bytes);
}
// Only ever lengthens: a fixture already longer than `size` keeps its length, so cutting one short
// takes substr.
void Grow(std::string& f, size_t size) {
  if (f.size() < size) f.resize(size, '\0');
}

constexpr uint32_t kNew = 0x80;  // where the new header starts

// `pages` counts 512-byte pages including the last, and `lastPage` is the bytes used in that one,
// 0 meaning a full page. Dos(100, 3, 0) describes 2 * 512 + 100 = 1124 bytes. The (0x90, 1) of the
// other builders describes 0x90 bytes, the start the tests expect when the new header leads
// nowhere.
std::string Dos(uint32_t lastPage, uint32_t pages, uint32_t newHeader) {
  std::string f(64, '\0');
  SetBytes(f, 0, "MZ");
  Set16(f, 2, lastPage);
  Set16(f, 4, pages);
  Set32(f, 60, newHeader);
  return f;
}

struct Section {
  std::string name;
  uint32_t virtualAddress, rawSize, raw;
};

// `sectionCount` overrides the count in the header, so a file can claim sections its table does
// not hold. The default 0xFFFFFFFF cannot be a real 16-bit count and selects the true one.
std::string Pe(const std::vector<Section>& sections, uint32_t alignment, uint32_t headers, uint32_t debugAddress = 0,
               uint32_t debugSize = 0, uint32_t sectionCount = 0xFFFFFFFF) {
  std::string f = Dos(0x90, 1, kNew);
  // The explicit length keeps the two zero bytes of the signature, which a plain literal would
  // lose.
  SetBytes(f, kNew, std::string("PE\0\0", 4));
  Set16(f, kNew + 4, 0x14C);
  Set16(f, kNew + 6, sectionCount == 0xFFFFFFFF ? uint32_t(sections.size()) : sectionCount);
  Set16(f, kNew + 20, 224);
  Set16(f, kNew + 22, 0x0102);
  const size_t opt = kNew + 24;
  Set16(f, opt, 0x10B);
  Set32(f, opt + 32, 0x1000);
  Set32(f, opt + 36, alignment);
  Set32(f, opt + 60, headers);
  Set32(f, opt + 92, 16);
  // Debug is data directory 6: the directories start 96 bytes into the optional header at 8 bytes
  // each, 96 + 6 * 8 = 144.
  Set32(f, opt + 144, debugAddress);
  Set32(f, opt + 148, debugSize);
  // The section table follows the 4-byte signature, the 20-byte COFF header and the 224-byte
  // optional header.
  size_t at = kNew + 248;
  for (const Section& s : sections) {
    // The field holds 8 bytes and needs no terminator; "_winzip_" fills it exactly.
    SetBytes(f, at, s.name.substr(0, 8));
    Set32(f, at + 8, s.rawSize);
    Set32(f, at + 12, s.virtualAddress);
    Set32(f, at + 16, s.rawSize);
    Set32(f, at + 20, s.raw);
    at += 40;
  }
  Grow(f, at);
  return f;
}

// A resource tree at `r` whose RCDATA / named / 1033 path leads to data
// at virtual address `a`; `rootEntries` ID entries at the root.
void Resources(std::string& f, uint32_t r, uint32_t a, uint32_t rootEntries = 1, uint32_t name = 0x800001A8) {
  // A directory counts its ID entries at offset 14 and its named entries at 12, with the entries
  // from 16 on. Only the last root entry has type 10 (RCDATA), so a search must step over the
  // others to find it.
  Set16(f, r + 14, rootEntries);
  for (uint32_t i = 0; i < rootEntries; ++i) {
    bool last = i + 1 == rootEntries;
    Set32(f, r + 16 + 8 * i, last ? 10 : 3);
    Set32(f, r + 20 + 8 * i, 0x80000000u | 0x200);
  }
  Set16(f, r + 0x200 + 12, 1);
  // The high bit marks the name as a string offset instead of an ID. No string is written there.
  Set32(f, r + 0x200 + 16, name);
  Set32(f, r + 0x200 + 20, 0x80000000u | 0x220);
  Set16(f, r + 0x220 + 14, 1);
  Set32(f, r + 0x220 + 16, 1033);
  // Without the high bit this points to a data entry, not a further directory; the entry's first
  // word is the data's virtual address.
  Set32(f, r + 0x220 + 20, 0x240);
  Set32(f, r + 0x240, a);
}

std::string Ne(const std::string& description) {
  std::string f = Dos(0x90, 1, kNew);
  SetBytes(f, kNew, "NE");
  // The non-resident name table's offset counts from the start of the file, not from the NE
  // header. Its first entry is the module description, a length byte followed by the text.
  Set32(f, kNew + 44, 0x100);
  f.resize(0x100, '\0');
  f.push_back(char(description.size()));
  f += description;
  f += std::string(8, '\0');
  return f;
}

// `last` is the byte count of the final page, 0 for a full one: Le(3, 4096, 100, 0x400, ...) ends
// at 0x400 + 2 * 4096 + 100.
std::string Le(uint32_t pages, uint32_t pageSize, uint32_t last, uint32_t data, size_t size) {
  std::string f = Dos(0x90, 1, kNew);
  SetBytes(f, kNew, "LE");
  Set32(f, kNew + 20, pages);
  Set32(f, kNew + 40, pageSize);
  Set32(f, kNew + 44, last);
  Set32(f, kNew + 128, data);
  Grow(f, size);
  return f;
}

// Page offsets are stored shifted right by `shift`. In the "LX" case page 2 lies at 0x1000 + (2 <<
// 12) and its 100 bytes end at 12388; names (10) and debug data (5) make 12403. `objects` is 64
// bits wide so that -1 can mean the true count while 0xFFFFFFFF stays usable as a false one.
std::string Lx(const std::vector<uint32_t>& objectPages, const std::vector<std::pair<uint32_t, uint16_t>>& pages,
               uint32_t shift, uint32_t data, uint32_t names, uint32_t debug, size_t size,
               int64_t objects = -1) {
  std::string f = Dos(0x90, 1, kNew);
  SetBytes(f, kNew, "LX");
  Set32(f, kNew + 20, uint32_t(pages.size()));
  Set32(f, kNew + 44, shift);
  Set32(f, kNew + 68, objects < 0 ? uint32_t(objectPages.size()) : uint32_t(objects));
  Set32(f, kNew + 128, data);
  Set32(f, kNew + 140, names);
  Set32(f, kNew + 156, debug);
  size_t at = kNew + 196;
  // Object records are 24 bytes with their page count at 16; the page table follows directly, so
  // `at` runs on into it.
  for (uint32_t n : objectPages) {
    Set32(f, at + 16, n);
    at += 24;
  }
  for (auto [offset, bytes] : pages) {
    Set32(f, at, offset);
    Set16(f, at + 4, bytes);
    at += 8;
  }
  Grow(f, size);
  return f;
}

struct Answer {
  int32_t rc;
  uint32_t start;
  uint8_t sfx;
};

class EmbeddedTest : public IoFixture {
 protected:
  Answer Find(const std::string& bytes) {
    Put("mem://exe", bytes);
    DecFile f = dec_fopen("mem://exe", "rb");
    EXPECT_NE(f, nullptr);
    // Starting values that no case expects, so an output left unwritten shows up, also when the
    // search fails.
    Answer a{0, 0xDEAD, 9};
    a.rc = FindEmbeddedArchive(f, &a.start, &a.sfx, 0);
    dec_fclose(f);
    dec_remove("mem://exe");
    return a;
  }
};

std::string Sized(std::string f, size_t size) {
  Grow(f, size);
  return f;
}

}  // namespace

TEST_F(EmbeddedTest, Executables) {
  std::string withDebug = Pe({{".text", 0x1000, 0x200, 0x400}, {".rdata", 0x2000, 0x200, 0x600}}, 0x200, 0x400,
                             0x2000, 28);
  // The debug directory at 0x2000 maps to file offset 0x600. Its entry holds the data size at 16
  // and the file offset at 24: 0x1200 + 0x34 = 0x1234, expected to round up to 0x1400.
  Set32(withDebug, 0x600 + 16, 0x34);
  Set32(withDebug, 0x600 + 24, 0x1200);  // the debug data ends at 0x1234
  std::string debugOnBoundary = withDebug;
  // 0x13CC + 0x34 = 0x1400 is already aligned, and the expected start is still one whole unit
  // further, 0x1600.
  Set32(debugOnBoundary, 0x600 + 24, 0x13CC);  // ends at 0x1400

  std::string stub = Pe({{".text", 0x1000, 0x200, 0x400}}, 0x200, 0x400);
  // The only section ends at 0x600, so the mark is placed relative to that end. The word at 2260
  // is the distance from the mark to the expected start; with version 2 the start stays at 0x600.
  SetBytes(stub, 0x600 + 2254, "MPV2");
  Set16(stub, 0x600 + 2258, 3);
  Set16(stub, 0x600 + 2260, 0x20);
  std::string oldStub = stub;
  Set16(oldStub, 0x600 + 2258, 2);

  std::string rsrc = Pe({{".text", 0x1000, 0x200, 0x400}, {".rsrc", 0x3000, 0x400, 0x600}}, 0x200, 0x400);
  // 0x3100 lies 0x100 into .rsrc, whose raw data begins at 0x600, hence the expected 0x700.
  Resources(rsrc, 0x600, 0x3100);
  std::string rsrcOther = Pe({{".text", 0x1000, 0x200, 0x400}, {".rsrc", 0x3000, 0x400, 0x600}}, 0x200, 0x400);
  Resources(rsrcOther, 0x600, 0x3080, 1, 0x800006A0);
  std::string rsrc31 = Pe({{".text", 0x1000, 0x200, 0x400}, {".rsrc", 0x3000, 0x400, 0x600}}, 0x200, 0x400);
  // 31 and 32 root entries pin the limit: with 32 the resource is not followed and the start is
  // the end of .rsrc, 0x600 + 0x400.
  Resources(rsrc31, 0x600, 0x3100, 31);
  std::string rsrc32 = Pe({{".text", 0x1000, 0x200, 0x400}, {".rsrc", 0x3000, 0x400, 0x600}}, 0x200, 0x400);
  Resources(rsrc32, 0x600, 0x3100, 32);

  std::string dosMark = Sized(Dos(100, 3, 0), 2000);
  dosMark[29] = 1;

  struct Case {
    const char* what;
    std::string bytes;
    Answer want;
  } cases[] = {
      {"not MZ", Sized("ZM", 4000), {kEmbeddedNotFound, 0, 0}},
      {"empty", "", {kEmbeddedNotFound, 0, 0}},
      {"DOS image", Sized(Dos(100, 3, 0), 2000), {0, 1124, 0}},
      {"DOS image, whole pages", Sized(Dos(0, 3, 0), 2000), {0, 1536, 0}},
      {"DOS image with the odd mark", dosMark, {0, 1125, 0}},
      {"DOS image past the end", Sized(Dos(100, 3, 0), 1000), {kEmbeddedNotFound, 0, 0}},
      {"_winzip_ section",
       Sized(Pe({{".text", 0x1000, 0x200, 0x400}, {"_winzip_", 0x2000, 0x100, 0x600}, {".x", 0, 0x100, 0x800}}, 0x200,
                0x400),
             0x1000),
       {0, 0x600, 1}},
      {"appended archive: largest section end",
       Sized(Pe({{".text", 0x1000, 0x200, 0x400}, {".data", 0x2000, 0x400, 0x600}, {".bss", 0x3000, 0x1000, 0x1000},
                 {".odd", 0x4000, 0x10, 0x601}},
                0x200, 0x400),
             0xA64),
       {0, 0xA00, 0}},
      {"debug data ends at 0x1234", Sized(withDebug, 0x2000), {0, 0x1400, 0}},
      {"debug data ends at 0x1400", Sized(debugOnBoundary, 0x2000), {0, 0x1600, 0}},
      {"debug data at the end of the file", Sized(withDebug, 0x1234), {0, 0x800, 0}},
      {"stub mark", Sized(stub, 0x2000), {0, 0x600 + 2254 + 0x20, 0}},
      {"stub mark of another version", Sized(oldStub, 0x2000), {0, 0x600, 0}},
      {"resource RCDATA/0x800001A8/1033", Sized(rsrc, 0x2000), {0, 0x700, 0}},
      {"resource 0x800006A0", Sized(rsrcOther, 0x2000), {0, 0x680, 0}},
      {"resource root of 31 entries", Sized(rsrc31, 0x2000), {0, 0x700, 0}},
      {"resource root of 32 entries", Sized(rsrc32, 0x2000), {0, 0xA00, 0}},
      {"NE WinZip", Ne("WinZip Self-Extractor"), {0, 0, 1}},
      {"NE PKSFX", Ne(std::string("PKSFX\xAE for Windows v2.04g", 25)), {0, 0, 1}},
      {"NE other", Ne("Some program"), {0, 0, 0}},
      {"NE short description", Ne("WinZ"), {0, 0, 0}},
      {"LE", Le(3, 4096, 100, 0x400, 10000), {0, 0x400 + 2 * 4096 + 100, 0}},
      {"LE whole pages", Le(3, 4096, 0, 0x400, 14000), {0, 0x400 + 3 * 4096, 0}},
      {"LE past the end", Le(3, 4096, 0, 0x400, 10000), {kEmbeddedNotFound, 0, 0}},
      {"LX", Lx({1, 2}, {{0, 4096}, {1, 4096}, {2, 100}}, 12, 0x1000, 10, 5, 13000), {0, 12403, 0}},
      {"LX without pages", Lx({}, {}, 12, 0x1000, 10, 5, 1000), {0, 15, 0}},
      {"LX object pages disagree", Sized(Lx({1, 1}, {{0, 4096}, {1, 4096}, {2, 100}}, 12, 0x1000, 10, 5, 13000), 13000),
       {0, 0x90, 0}},
      {"LX with 0xFFFFFFFF objects in 4 KiB", Lx({1}, {{0, 10}}, 12, 0, 0, 0, 4096, 0xFFFFFFFF), {0, 0x90, 0}},
      {"65,535 sections in 4 KiB", Sized(Pe({}, 0x200, 0x400, 0, 0, 65535), 4096), {0, 0x90, 0}},
      {"unknown new header", Sized(Dos(0x90, 1, kNew) + std::string(0x40, '\0') + "ZZ", 600), {0, 0x90, 0}},
      {"new header past the end", Sized(Dos(0x90, 1, 0x7FFFFFF0), 600), {0, 0x90, 0}},
  };
  for (const Case& c : cases) {
    Answer a = Find(c.bytes);
    EXPECT_EQ(a.rc, c.want.rc) << c.what;
    EXPECT_EQ(a.start, c.want.start) << c.what;
    EXPECT_EQ(a.sfx, c.want.sfx) << c.what;
  }
}

TEST_F(EmbeddedTest, AllSectionsOfAHugeTable) {
  // 65535 is the most the 16-bit count can hold. All but the last section end at 0x410, so the
  // expected 0x600 appears only if the very last header is read.
  std::vector<Section> sections(65535, Section{".s", 0x1000, 0x10, 0x400});
  sections.back() = Section{".last", 0x2000, 0x200, 0x400};
  std::string pe = Pe(sections, 0x200, 0x400);
  Answer a = Find(Sized(pe, pe.size() + 100));
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.start, 0x600u);
}

TEST_F(EmbeddedTest, CutExecutablesNeverAnswerPastTheirEnd) {
  std::string rsrc = Pe({{".text", 0x1000, 0x200, 0x400}, {".rsrc", 0x3000, 0x400, 0x600}}, 0x200, 0x400);
  Resources(rsrc, 0x600, 0x3100);
  std::string debug = Pe({{".rdata", 0x2000, 0x200, 0x600}}, 0x200, 0x400, 0x2000, 56);
  // Fills the second of two 28-byte entries; its data offset 0x1200 lies beyond the 0x700-byte
  // file.
  Set32(debug, 0x600 + 28 + 24, 0x1200);
  const std::string fixtures[] = {
      Sized(rsrc, 0x900),
      Sized(debug, 0x700),
      Ne("WinZip Self-Extractor"),
      Le(3, 4096, 100, 0x400, 0x200),
      Lx({1, 2}, {{0, 4096}, {1, 4096}, {2, 100}}, 12, 0x1000, 10, 5, 0x200),
  };
  for (const std::string& whole : fixtures) {
    // Cuts at every byte through the headers, then in steps of 29 to keep the number of runs low.
    for (size_t cut = 0; cut <= whole.size(); cut += (cut < 0x140 ? 1 : 29)) {
      Answer a = Find(whole.substr(0, cut));
      EXPECT_TRUE(a.rc == 0 || a.rc == kEmbeddedNotFound);
      EXPECT_LE(a.start, cut) << "cut at " << cut;
      if (a.rc != 0) {
        EXPECT_EQ(a.start, 0u);
      }
    }
  }
}
