// The compound-file writer and the embedded-object discovery over files of
// tests/mkole.py: rewritten files read back (by this library and by gsf)
// with every stream equal and the layouts of the format's corner cases;
// objects found, filed by their CompObj user type, and refused when an
// entry is shared or a CompObj length disagrees.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/engines/ole2/cfb/cfbembedded.h"
#include "decomposer/engines/ole2/cfb/cfbwriter.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

using namespace KorCfb;

namespace {

const std::string kTestsR = KOR_OLE2_TESTS;

std::vector<uint8_t> MakeR(const testkit::ScratchDir& dir, const std::string& kind) {
  std::string out = dir / (kind + ".ole");
  auto r = testkit::Run({"/usr/bin/python3", kTestsR + "/mkole.py", kind, out}, "", std::chrono::seconds(300));
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct OpenedR {
  SSMemHost host;
  std::unique_ptr<CSSStorage> st;
  explicit OpenedR(std::vector<uint8_t> bytes) : host(std::move(bytes)) {
    EXPECT_EQ(CSSStorage::Open(&st, &host, 0), 0);
    if (st) {
      EXPECT_EQ(st->LoadDirectory(), kDirEnd);
    }
  }
  // Every stream by its path of names joined with '/'.
  std::map<std::string, std::vector<uint8_t>> Streams() {
    std::map<std::string, std::vector<uint8_t>> out;
    Walk(EntryChild(st->Entry(0)->raw), "", &out, 0);
    return out;
  }
  void Walk(uint32_t id, const std::string& prefix, std::map<std::string, std::vector<uint8_t>>* out, int depth) {
    if (id == kNoId || depth > 64) return;
    const CSSDirectoryEntry* e = st->Entry(id);
    ASSERT_NE(e, nullptr);
    std::string name;
    for (uint16_t u : EntryName(e->raw)) name.push_back(u < 32 ? '_' : static_cast<char>(u));
    if (EntryTypeOf(e->raw) == kTypeStream) {
      std::unique_ptr<CSSStream> s;
      CSSStream::Create(st.get(), &s, 1);
      s->Bind(id, e->raw);
      std::vector<uint8_t> v(s->GetSize());
      uint32_t n = 0;
      EXPECT_EQ(s->ReadAt(0, v.data(), s->GetSize(), &n), 0) << name;
      (*out)[prefix + name] = v;
    } else if (EntryTypeOf(e->raw) == kTypeStorage) {
      Walk(EntryChild(e->raw), prefix + name + "/", out, depth + 1);
    }
    Walk(EntryLeft(e->raw), prefix, out, depth + 1);
    Walk(EntryRight(e->raw), prefix, out, depth + 1);
  }
};

// The whole directory written again as a rebuild with no change.
std::vector<uint8_t> RewriteR(OpenedR& source, uint32_t* rc) {
  EmbeddedOLEObject object;
  for (uint32_t i = 0; i < source.st->EntryCount(); ++i) object.Add(source.st->Entry(i));
  object.sourceStorage = source.st.get();
  SSMemHost out;
  *rc = object.WriteRebuilt(&out);
  return out.Bytes();
}

bool GsfReadsR(const testkit::ScratchDir& dir, const std::vector<uint8_t>& bytes, std::string* listing) {
  std::string path = dir / "written.ole";
  testkit::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  auto r = testkit::Run({"gsf", "list", path});
  *listing = r.out + r.err;
  return r.status == 0 && r.err.find("CRITICAL") == std::string::npos;
}

bool HaveGsfR() { return testkit::Run({"sh", "-c", "command -v gsf"}).status == 0; }

TEST(CfbWriter, RewrittenFilesKeepEveryStream) {
  testkit::ScratchDir dir;
  struct Case {
    const char* kind;
    uint32_t fatSectors;   // 0: not checked
    uint32_t difatSectors;
  } cases[] = {
      {"v3", 0, 0}, {"v4", 0, 0}, {"write", 0, 0}, {"many", 0, 0},
      {"empties", 1, 0},  // header, directory and one FAT sector
      {"fill128", 2, 0},  // 128 sectors in use: 129 FAT entries need a second sector
      {"bigfat", 112, 1},  // past the header's 109 FAT sectors
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    OpenedR source(MakeR(dir, c.kind));
    uint32_t rc = 1;
    std::vector<uint8_t> bytes = RewriteR(source, &rc);
    ASSERT_EQ(rc, 0u);
    OpenedR written(bytes);
    ASSERT_TRUE(written.st);
    EXPECT_EQ(written.st->MajorVersion(), 3);
    EXPECT_EQ(written.Streams(), source.Streams());
    const uint8_t* h = written.st->Header();
    if (c.fatSectors) {
      EXPECT_EQ(LoadU32(h + 44), c.fatSectors);
      EXPECT_EQ(LoadU32(h + 72), c.difatSectors);
    }
    if (std::string(c.kind) == "empties") {
      EXPECT_EQ(LoadU32(h + 60), 0xFFFFFFFFu);        // no mini FAT
      EXPECT_EQ(EntrySize(written.st->Entry(0)->raw), 0u);  // no mini stream
      EXPECT_EQ(bytes.size(), 512u * 3);
    }
    std::string listing;
    if (HaveGsfR() && std::string(c.kind) != "many") {
      EXPECT_TRUE(GsfReadsR(dir, bytes, &listing)) << listing;
    }
  }
}

TEST(CfbWriter, StandaloneObjectHasTheStorageAsRoot) {
  testkit::ScratchDir dir;
  OpenedR source(MakeR(dir, "mbd"));
  EmbeddedList whole, streams;
  ASSERT_EQ(FindEmbeddedObjects(source.st.get(), &whole, &streams), 0u);
  ASSERT_EQ(whole.size(), 1u);
  whole[0]->sourceStorage = source.st.get();
  SSMemHost out;
  ASSERT_EQ(whole[0]->WriteStandalone(&out), 0u);
  OpenedR written(out.Bytes());
  ASSERT_TRUE(written.st);
  const uint8_t* root = written.st->Entry(0)->raw;
  EXPECT_TRUE(EntryNameIs(root, u"Root Entry"));
  EXPECT_EQ(EntryTypeOf(root), kTypeRoot);
  // The class of the embedded storage's record.
  EXPECT_EQ(0, std::memcmp(root + 80, whole[0]->sourceEntries[0]->raw + 80, 16));
  auto all = source.Streams();
  auto mine = written.Streams();
  ASSERT_EQ(mine.size(), 3u);
  for (const auto& [name, bytes] : mine) EXPECT_EQ(bytes, all["MBD0001A2B3/" + name]) << name;
}

TEST(CfbWriter, DamagedLinksEndTheWrite) {
  testkit::ScratchDir dir;
  OpenedR source(MakeR(dir, "tiny"));
  // A link back to an entry already written, and a link to no entry.
  for (uint32_t bad : {1u, 77u}) {
    EmbeddedOLEObject object;
    std::vector<CSSDirectoryEntry> copies;
    for (uint32_t i = 0; i < source.st->EntryCount(); ++i) copies.push_back(*source.st->Entry(i));
    for (auto& e : copies)
      if (EntryTypeOf(e.raw) == kTypeStream && EntryRight(e.raw) == kNoId) StoreU32(e.raw + 72, bad);
    for (auto& e : copies) object.Add(&e);
    object.sourceStorage = source.st.get();
    SSMemHost out;
    EXPECT_EQ(object.WriteRebuilt(&out), kWriteBadEntry) << bad;
  }
}

TEST(CfbEmbedded, ObjectsAreFiledByTheirUserType) {
  testkit::ScratchDir dir;
  struct Case {
    const char* kind;
    uint32_t result;
    std::vector<std::pair<uint32_t, uint32_t>> whole;    // origin, documentKind
    std::vector<std::pair<uint32_t, uint32_t>> streams;
  } cases[] = {
      // A workbook kept whole, a spreadsheet package, an OLE1 package; the
      // slide is dropped.
      {"objpool", 0, {{3, 1}}, {{3, 10}, {3, 0}}},
      {"mbd", 0, {{1, 1}}, {}},
      {"olebare", 0, {}, {{2, 0}}},
      {"native", 0, {}, {}},  // no CompObj: dropped
      {"objshared", 0x80040223, {{3, 1}}, {{3, 10}}},
      {"mbd-badlen", 0x80040223, {}, {}},
      {"v3", 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    OpenedR source(MakeR(dir, c.kind));
    EmbeddedList whole, streams;
    EXPECT_EQ(FindEmbeddedObjects(source.st.get(), &whole, &streams), c.result);
    auto summary = [](const EmbeddedList& list) {
      std::vector<std::pair<uint32_t, uint32_t>> v;
      for (const auto& o : list) v.emplace_back(o->origin, o->documentKind);
      return v;
    };
    EXPECT_EQ(summary(whole), c.whole);
    EXPECT_EQ(summary(streams), c.streams);
    // Entries of filed objects carry the mark, the others do not.
    uint32_t marked = 0, filed = 0;
    for (uint32_t i = 0; i < source.st->EntryCount(); ++i) marked += source.st->Entry(i)->mark == kMarkEmbedded;
    for (const EmbeddedList* list : {&whole, &streams})
      for (const auto& o : *list) filed += static_cast<uint32_t>(o->sourceEntries.size());
    EXPECT_EQ(marked, filed);
  }
}

TEST(CfbWriter, Checksums) {
  const uint8_t text[] = "The quick brown fox";
  // No final inversion: inverted, it is the usual CRC-32.
  EXPECT_EQ(~Crc32(9, reinterpret_cast<const uint8_t*>("123456789")), 0xCBF43926u);
  const uint8_t upper[] = "THE QUICK BROWN FOX";
  const uint8_t lower[] = "the quick brown fox";
  EXPECT_EQ(Crc32NoCase(19, upper), Crc32(19, lower));
  EXPECT_EQ(Crc32Update(9, text + 10, Crc32Update(10, text, 0xFFFFFFFFu)), Crc32(19, text));
  EXPECT_EQ(Adler32Update(1, reinterpret_cast<const uint8_t*>("Wikipedia"), 9), 0x11E60398u);
}

// The length word of a record header rewritten in place.
TEST(CfbWriter, PatchRecordLength) {
  testkit::ScratchDir dir;
  OpenedR p(MakeR(dir, "ppt3"));
  std::unique_ptr<CSSStream> doc;
  ASSERT_EQ(CSSStream::Create(p.st.get(), &doc, CSSStream::kWithRunMap), 0);
  for (uint32_t i = 0; i < p.st->EntryCount(); ++i)
    if (EntryNameIs(p.st->Entry(i)->raw, u"PowerPoint Document")) doc->Bind(i, p.st->Entry(i)->raw);
  uint8_t before[8], after[8];
  uint32_t got = 0;
  ASSERT_EQ(doc->ReadAt(0, before, 8, &got), 0);
  ASSERT_TRUE(PatchRecordLength(doc.get(), 0, 0x12345));
  OpenedR again(p.host.Bytes());
  auto streams = again.Streams();
  const std::vector<uint8_t>& bytes = streams["PowerPoint Document"];
  ASSERT_GE(bytes.size(), 8u);
  std::copy(bytes.begin(), bytes.begin() + 8, after);
  EXPECT_EQ(LoadU32(after), LoadU32(before));
  EXPECT_EQ(LoadU32(after + 4), 0x12345u);
  // Past the stream's end nothing is written.
  EXPECT_FALSE(PatchRecordLength(doc.get(), doc->GetSize() - 4, 1));
}

}  // namespace
