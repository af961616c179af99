// In-place changes on copies of generated files, read back by this library
// and by olefile: growing (within a sector, by sectors, past the FAT and
// past the header DIFAT), truncating, removing entries, and writing bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/engines/ole2/cfb/pptrecords.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

using namespace KorCfb;

namespace {

const std::string kTestsW = KOR_OLE2_TESTS;

// Runs the generator script for one kind of file and returns what it wrote. A non-zero exit is
// recorded as a failure but does not stop the test, so the caller may go on with an empty vector.
std::vector<uint8_t> MakeW(const testkit::ScratchDir& dir, const std::string& kind) {
  std::string out = dir / (kind + ".ole");
  auto r = testkit::Run({"/usr/bin/python3", kTestsW + "/mkole.py", kind, out}, "", std::chrono::seconds(300));
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The byte at i depends on the seed and i alone, so a shorter pattern is a prefix of a longer one.
// i * 7 repeats after 256 bytes; i >> 8 breaks that, so misplaced sectors show up. With seed 21,
// byte 0 is 651 mod 256 = 139 and byte 256 is 2444 mod 256 = 140.
std::vector<uint8_t> PatternW(uint32_t seed, uint32_t size) {
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return v;
}

// The storage is opened on a pointer to host, so host is declared first: it is built before st and
// destroyed after it. LoadDirectory reports success as kDirEnd, not 0.
struct OpenedW {
  SSMemHost host;
  std::unique_ptr<CSSStorage> st;
  explicit OpenedW(std::vector<uint8_t> bytes) : host(std::move(bytes)) {
    EXPECT_EQ(CSSStorage::Open(&st, &host, 0), 0);
    EXPECT_EQ(st->LoadDirectory(), kDirEnd);
  }
  // Scans the entries by index instead of following the tree links, so the storage an entry lies
  // in plays no part. The lowest index wins if a name occurs twice, and kNoId means no match.
  uint32_t Find(const char16_t* name) {
    for (uint32_t i = 0; i < st->EntryCount(); ++i)
      if (EntryNameIs(st->Entry(i)->raw, name)) return i;
    return kNoId;
  }
  std::vector<uint8_t> Read(const char16_t* name) {
    std::unique_ptr<CSSStream> s;
    CSSStream::Create(st.get(), &s, 1);
    EXPECT_EQ(s->BindByIndex(Find(name)), 0);
    std::vector<uint8_t> v(s->GetSize());
    uint32_t n = 0;
    EXPECT_EQ(s->ReadAt(0, v.data(), s->GetSize(), &n), 0);
    return v;
  }
};

// olefile opens the file strictly and prints "path size" per stream.
std::string OlefileListW(const testkit::ScratchDir& dir, const std::vector<uint8_t>& bytes) {
  // The same file name is overwritten on each call within a test's scratch directory.
  std::string path = dir / "check.ole";
  testkit::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  auto r = testkit::Run({"/usr/bin/python3", "-c",
                         "import sys, olefile\n"
                         "o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
                         "for e in sorted(o.listdir()):\n"
                         "    p = '/'.join(e); print(p, len(o.openstream(p).read()))\n",
                         path});
  // A defect olefile raises on ends the script with an exception, so it appears here as a non-zero
  // status with the traceback in r.err.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(CfbWrite, GrowAndTruncate) {
  testkit::ScratchDir dir;
  for (const char* kind : {"write", "write4"}) {
    SCOPED_TRACE(kind);
    OpenedW f(MakeW(dir, kind));
    const uint32_t ss = f.st->SectorSize();
    std::unique_ptr<CSSStream> s;
    ASSERT_EQ(CSSStream::Create(f.st.get(), &s, 1), 0);
    ASSERT_EQ(s->BindByIndex(f.Find(u"G5000")), 0);
    const size_t before = f.host.Bytes().size();
    // Within the last sector only the size changes (version 3).
    uint32_t within = ss == 512 ? 5100 : 5000 + 100;
    // In 512-byte sectors 5000 bytes take ten sectors, 5120 bytes in all, so 5100 still fits and
    // the file must keep its length.
    EXPECT_EQ(s->Grow(within), 0);
    if (ss == 512) {
      EXPECT_EQ(f.host.Bytes().size(), before);
    }
    // Beyond it sectors are appended, and past the FAT's room a FAT sector.
    const uint32_t grown = 5000 + 300 * ss;
    // With 512-byte sectors this is 158600 bytes, or 310 sectors instead of 10. The 300 new chain
    // entries are more than two FAT sectors of 128 entries hold.
    ASSERT_EQ(s->Grow(grown), 0);
    std::vector<uint8_t> tail(grown - 5000, 0x5A);
    // Writing starts at the old end, 5000, so it also covers the 100 bytes added by the first
    // Grow.
    ASSERT_EQ(s->WriteAt(5000, tail.data(), static_cast<uint32_t>(tail.size()), nullptr), 0);
    EXPECT_EQ(f.host.Bytes().size() % ss, 0u);
    // Mini streams do not grow; regular ones do not shrink below the cutoff.
    std::unique_ptr<CSSStream> m;
    CSSStream::Create(f.st.get(), &m, 0);
    ASSERT_EQ(m->BindByIndex(f.Find(u"Mini")), 0);
    // Mini holds 1000 bytes, and 2000 would still be below the 4096-byte cutoff, yet growing is
    // refused with 1. The later Truncate shows that the refusal leaves the stream usable.
    EXPECT_EQ(m->Grow(2000), 1);
    ASSERT_EQ(m->Truncate(600), 0);
    std::unique_ptr<CSSStream> t;
    CSSStream::Create(f.st.get(), &t, 0);
    ASSERT_EQ(t->BindByIndex(f.Find(u"T10000")), 0);
    // A stream of 3000 bytes would belong in the mini stream, so the call returns 1 instead of
    // moving the data there. 5000 stays above the cutoff of 4096 and is accepted.
    EXPECT_EQ(t->Truncate(3000), 1);
    ASSERT_EQ(t->Truncate(5000), 0);

    // Opening a copy of the bytes checks what reached the file, not what the first storage object
    // still holds in memory.
    OpenedW back(f.host.Bytes());
    std::vector<uint8_t> want = PatternW(21, 5000);
    want.resize(within, 0);
    want.resize(grown, 0x5A);
    std::vector<uint8_t> g = back.Read(u"G5000");
    ASSERT_EQ(g.size(), grown);
    EXPECT_EQ(0, std::memcmp(g.data(), PatternW(21, 5000).data(), 5000));
    EXPECT_EQ(std::vector<uint8_t>(g.begin() + within, g.end()), std::vector<uint8_t>(want.begin() + within, want.end()));
    // A truncated stream must equal the start of its old content, so the full pattern is built and
    // then cut. The seeds must match those the generator uses for these streams.
    std::vector<uint8_t> t5 = PatternW(22, 10000);
    t5.resize(5000);
    EXPECT_EQ(back.Read(u"T10000"), t5);
    std::vector<uint8_t> m6 = PatternW(23, 1000);
    m6.resize(600);
    EXPECT_EQ(back.Read(u"Mini"), m6);
    std::string listing = OlefileListW(dir, f.host.Bytes());
    EXPECT_NE(listing.find("G5000 " + std::to_string(grown)), std::string::npos) << listing;
    EXPECT_NE(listing.find("T10000 5000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Mini 600"), std::string::npos) << listing;
  }
}

TEST(CfbWrite, GrowPastTheHeaderDifat) {
  testkit::ScratchDir dir;
  OpenedW f(MakeW(dir, "fat109"));
  // Offset 72 of the header counts the DIFAT sectors. Zero means that the 109 slots in the header
  // still list every FAT sector.
  ASSERT_EQ(LoadU32(f.st->Header() + 72), 0u);
  std::unique_ptr<CSSStream> s;
  CSSStream::Create(f.st.get(), &s, 1);
  ASSERT_EQ(s->BindByIndex(f.Find(u"Huge")), 0);
  // 109 FAT sectors of 128 entries describe 13952 sectors. The stream's 13800 sectors and the 109
  // FAT sectors make 13909 and fit; 100 more make 14009, so a 110th FAT sector is needed, and its
  // number has to go into a new DIFAT sector.
  const uint32_t grown = 13800 * 512 + 100 * 512;
  ASSERT_EQ(s->Grow(grown), 0);
  EXPECT_EQ(LoadU32(f.st->Header() + 72), 1u);
  std::vector<uint8_t> tail(100 * 512, 0x77);
  ASSERT_EQ(s->WriteAt(13800 * 512, tail.data(), static_cast<uint32_t>(tail.size()), nullptr), 0);
  OpenedW back(f.host.Bytes());
  std::vector<uint8_t> h = back.Read(u"Huge");
  ASSERT_EQ(h.size(), grown);
  EXPECT_EQ(h.back(), 0x77);
  // Byte 1000 is the same in a pattern of any greater length, so 2000 bytes are enough to check
  // that the old data survived.
  EXPECT_EQ(h[1000], PatternW(24, 2000)[1000]);
  std::string listing = OlefileListW(dir, f.host.Bytes());
  EXPECT_NE(listing.find("Huge " + std::to_string(grown)), std::string::npos) << listing;
}

TEST(CfbWrite, RemoveEntryKeepsTheOthersFindable) {
  testkit::ScratchDir dir;
  OpenedW f(MakeW(dir, "write"));
  uint32_t sub = f.Find(u"Sub");
  // The tree of Sub is balanced: its root has two children.
  uint32_t rootOfSub = EntryChild(f.st->Entry(sub)->raw);
  // A node with two children is the hard case of removal: both subtrees must stay reachable, and
  // the child link of Sub must lead to another entry.
  ASSERT_NE(EntryLeft(f.st->Entry(rootOfSub)->raw), kNoId);
  ASSERT_NE(EntryRight(f.st->Entry(rootOfSub)->raw), kNoId);
  // The name is copied before the removal, since the record may not be relied on afterwards.
  // Narrowing to char is enough for these one-letter names.
  std::vector<uint16_t> wide = EntryName(f.st->Entry(rootOfSub)->raw);
  std::string removed(wide.begin(), wide.end());
  ASSERT_EQ(f.st->RemoveEntry(sub, rootOfSub), 0);
  uint32_t leaf = f.Find(u"A");
  ASSERT_EQ(f.st->RemoveEntry(sub, leaf), 0);
  // The entry is no longer in the tree of Sub, so a second removal reports 1.
  EXPECT_EQ(f.st->RemoveEntry(sub, leaf), 1);
  std::string listing = OlefileListW(dir, f.host.Bytes());
  for (const char* name : {"B", "C", "D", "E", "F", "G"}) {
    bool gone = name == removed;
    // The space after the name ends the match at the whole path. Exactly the removed name must be
    // absent; a lost subtree would make others absent too.
    EXPECT_EQ(listing.find(std::string("Sub/") + name + " ") == std::string::npos, gone) << name << "\n" << listing;
  }
  EXPECT_EQ(listing.find("Sub/A "), std::string::npos);
  EXPECT_NE(listing.find("G5000 5000"), std::string::npos);
}

}  // namespace

namespace {

// bytes holds the data as stored in the stream; nothing is unpacked when compressed is set.
struct PptObjectT {
  uint32_t offset, length;
  bool compressed;
  std::vector<uint8_t> bytes;
};

// The first call sets up the range and yields the first object, and later calls continue from that
// range. The limit of 16 ends the walk even if damaged records never set done.
std::vector<PptObjectT> PptObjectsT(CSSStream* doc) {
  std::vector<PptObjectT> out;
  PptRecordRange range;
  PptObjectT o{};
  if (!PptFindExternalObjects(doc, 0, &range, &o.offset, &o.length, &o.compressed)) return out;
  while (!range.done && out.size() < 16) {
    o.bytes.resize(o.length);
    uint32_t n = 0;
    doc->ReadAt(o.offset, o.bytes.data(), o.length, &n);
    out.push_back(o);
    if (!PptNextEmbeddedObject(doc, &range, &o.offset, &o.length, &o.compressed)) break;
  }
  return out;
}

// Bytes inserted into the document stream before the second object: the
// stored offsets are shifted first, then the bytes moved; the objects are
// found again at their new places with the same data.
TEST(CfbWrite, PptShiftOffsetsAroundAnInsertion) {
  testkit::ScratchDir dir;
  OpenedW f(MakeW(dir, "ppt3"));
  std::unique_ptr<CSSStream> doc;
  ASSERT_EQ(CSSStream::Create(f.st.get(), &doc, 3), 0);
  ASSERT_EQ(doc->BindByIndex(f.Find(u"PowerPoint Document")), 0);
  std::vector<PptObjectT> before = PptObjectsT(doc.get());
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(before[1].compressed);
  const uint32_t at = before[1].offset - 14, size = doc->GetSize();
  uint32_t edit = 0, newEdit = 0;
  ASSERT_EQ(PptShiftOffsets(doc.get(), &edit, at, 100, &newEdit), 1);
  // The current edit lies behind the insertion point, so its own offset moves by the 100 bytes as
  // well.
  EXPECT_EQ(newEdit, edit + 100);
  // The stream must grow before the move, because the moved tail ends at size + 100. Source and
  // target overlap when the tail is longer than 100 bytes, so MoveBytes has to cope with that.
  ASSERT_EQ(doc->Grow(size + 100), 0);
  ASSERT_EQ(doc->MoveBytes(at, at + 100, size - at), 0);
  // The gap still holds the old bytes from before the move until it is cleared.
  ASSERT_EQ(doc->ZeroFill(at, 100), 0);

  OpenedW back(f.host.Bytes());
  std::unique_ptr<CSSStream> moved;
  ASSERT_EQ(CSSStream::Create(back.st.get(), &moved, 3), 0);
  ASSERT_EQ(moved->BindByIndex(back.Find(u"PowerPoint Document")), 0);
  std::vector<PptObjectT> after = PptObjectsT(moved.get());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].offset, before[0].offset);
  // The first object lies before the insertion and stays put; the two behind it move by 100.
  for (size_t k = 1; k < 3; ++k) EXPECT_EQ(after[k].offset, before[k].offset + 100);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(after[k].bytes, before[k].bytes) << k;
  uint32_t current = 0;
  // Read from the reopened copy, this shows that the new edit offset was stored in the file and
  // not just returned.
  ASSERT_EQ(PptReadCurrentEditOffset(moved.get(), &current), 1);
  EXPECT_EQ(current, newEdit);
}

}  // namespace
