// The PowerPoint macro records on a presentation of tests/mkole.py: the VBA
// project's storage found through the Document's List, a shape's "run a
// macro" action found by its ancestry, read, and blanked in place on a copy
// (read back by this library and by gsf), and filtered object walks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/engines/ole2/cfb/pptrecords.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

using namespace KorCfb;

namespace {

const std::string kTestsM = KOR_OLE2_TESTS;

// Each member works on the one declared before it, so destruction in reverse order releases the
// stream, then the storage, then the bytes. The read buffer is attached after the stream is bound.
struct PresentationM {
  SSMemHost host;
  std::unique_ptr<CSSStorage> st;
  std::unique_ptr<CSSStream> doc;
  PresentationM(const testkit::ScratchDir& dir, const std::string& kind) {
    std::string out = dir / (kind + ".ole");
    auto r = testkit::Run({"/usr/bin/python3", kTestsM + "/mkole.py", kind, out}, "", std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(out, std::ios::binary);
    host.Bytes().assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(CSSStorage::Open(&st, &host, 0), 0);
    EXPECT_EQ(st->LoadDirectory(), kDirEnd);
    CSSStream::Create(st.get(), &doc, CSSStream::kWithRunMap);
    for (uint32_t i = 0; i < st->EntryCount(); ++i)
      if (EntryNameIs(st->Entry(i)->raw, u"PowerPoint Document")) doc->Bind(i, st->Entry(i)->raw);
    doc->AttachReadBuffer();
  }
  std::vector<uint8_t> Bytes() {
    std::vector<uint8_t> v(doc->GetSize());
    uint32_t got = 0;
    EXPECT_EQ(doc->ReadAt(0, v.data(), doc->GetSize(), &got), 0);
    return v;
  }
};

// The last two values are the record types to match, the ancestor before the record inside it;
// they come back as levels[0] and levels[1]. Callers pass the number of values, 6.
const uint16_t kSlideActionM[] = {1, 0, 1, 2, 0x03EE, 0x0FF2};

TEST(PptMacros, VbaStorageFoundThroughTheDocumentList) {
  testkit::ScratchDir dir;
  PresentationM p(dir, "pptmacro");
  uint32_t offset = 0, length = 0;
  bool compressed = false;
  ASSERT_EQ(PptFindVbaStorage(p.doc.get(), 0, &offset, &length, &compressed), 1);
  EXPECT_TRUE(compressed);
  EXPECT_GT(length, 10u);
  uint32_t edit = 0, list = 0, listLength = 0, objList = 0, objListLength = 0;
  // This is the same search in two steps: first the lists are located, then the storage within the
  // list. Both ways must give the same offset and length.
  ASSERT_EQ(PptFindDocumentLists(p.doc.get(), &edit, &list, &listLength, &objList, &objListLength), 1);
  uint32_t offset2 = 0, length2 = 0;
  ASSERT_EQ(PptLocateVbaStorage(p.doc.get(), &edit, list, listLength, &offset2, &length2, &compressed), 1);
  EXPECT_EQ(offset2, offset);
  EXPECT_EQ(length2, length);

  PresentationM plain(dir, "ppt3");
  // A presentation without a VBA project gives 0, which is an answer and not a failure of the test
  // file.
  EXPECT_EQ(PptFindVbaStorage(plain.doc.get(), 0, &offset, &length, &compressed), 0);
}

TEST(PptMacros, MacroActionReadAndBlankedInPlace) {
  testkit::ScratchDir dir;
  PresentationM p(dir, "pptmacro");
  const std::vector<uint8_t> before = p.Bytes();
  PptRecordPath path;
  path.Init(p.doc.get(), 0, p.doc->GetSize());
  // Next returns 1 both for a match and for a search that ran to the end without one, so found has
  // to be checked as well.
  ASSERT_EQ(path.Next(kSlideActionM, 6), 1);
  ASSERT_TRUE(path.found);
  EXPECT_EQ(path.levels[0].type, 0x03EE);
  EXPECT_EQ(path.levels[1].type, 0x0FF2);
  PptMacroAction action;
  ASSERT_EQ(PptReadMacroAction(path, &action), 1);
  ASSERT_TRUE(action.valid);
  EXPECT_STREQ(action.name, "Macro1");
  EXPECT_EQ(action.offset, path.levels[1].offset);
  ASSERT_NE(action.textOffset, kNoId);
  // A record is an 8-byte header followed by length bytes, so this places the text record directly
  // behind the action record.
  EXPECT_EQ(action.textOffset, action.offset + 8 + action.length);
  // Only one action in the file.
  PptRecordPath more = path;
  // The search goes on from the copied position, which leaves path at the first match.
  EXPECT_EQ(more.Next(kSlideActionM, 6), 1);
  EXPECT_FALSE(more.found);

  ASSERT_EQ(PptBlankMacroAction(p.doc.get(), action), 1);
  // Read through the same buffered stream, so stale buffer content would show up here as unblanked
  // bytes.
  std::vector<uint8_t> after = p.Bytes();
  ASSERT_EQ(after.size(), before.size());
  // Blanking clears both records except for their length words, so a walk by lengths still steps
  // over them to the next record. For an action at 100 with length 16, bytes 100 to 103 and 108 to
  // 123 must be 0, while 104 to 107 still hold 16. Bytes outside both records must not change.
  for (size_t i = 0; i < after.size(); ++i) {
    bool inAction = i >= action.offset && i < action.offset + 8 + action.length;
    bool inText = i >= action.textOffset && i < action.textOffset + 8 + action.textLength;
    if (i == action.offset + 4 || i == action.textOffset + 4) {
      EXPECT_EQ(LoadU32(&after[i]), inAction ? action.length : action.textLength);
      // With the loop's own increment this passes the four bytes of the length word.
      i += 3;
    } else if (inAction || inText) {
      EXPECT_EQ(after[i], 0) << i;
    } else {
      EXPECT_EQ(after[i], before[i]) << i;
    }
  }
  // Read again, the shape runs no macro.
  path.Init(p.doc.get(), 0, p.doc->GetSize());
  // Init starts again from the beginning, as the earlier search already stood at the match.
  ASSERT_EQ(path.Next(kSlideActionM, 6), 1);
  EXPECT_FALSE(path.found);
  // gsf reads the changed file's stream as this library does.
  if (testkit::Run({"sh", "-c", "command -v gsf"}).status == 0) {
    std::string file = dir / "blanked.ole";
    testkit::WriteFile(file, std::string(p.host.Bytes().begin(), p.host.Bytes().end()));
    auto r = testkit::Run({"gsf", "cat", file, "PowerPoint Document"});
    EXPECT_EQ(r.out, std::string(after.begin(), after.end()));
  }
}

// The filter's result decides whether an object is taken: 0 passes over it, 1 accepts it.
// AcceptAllM also counts its calls through the context pointer.
int AcceptNoneM(void*, uint32_t) { return 0; }
int AcceptAllM(void* context, uint32_t) {
  ++*static_cast<int*>(context);
  return 1;
}

TEST(PptMacros, FilteredObjectWalk) {
  testkit::ScratchDir dir;
  PresentationM p(dir, "ppt3");
  uint32_t edit = 0, list = 0, listLength = 0, objList = 0, objListLength = 0;
  ASSERT_EQ(PptFindDocumentLists(p.doc.get(), &edit, &list, &listLength, &objList, &objListLength), 1);
  uint32_t offset = 0, length = 0;
  bool compressed = false;
  PptRecordRange range;
  ASSERT_EQ(PptInitRecordRange(p.doc.get(), objList, objListLength, &range), 1);
  // With every object refused, the call runs to the end of the range and still returns 1;
  // range.done is what tells that nothing was found.
  EXPECT_EQ(PptNextFilteredEmbeddedObject(p.doc.get(), &edit, &range, AcceptNoneM, nullptr, &offset, &length,
                                          &compressed), 1);
  EXPECT_TRUE(range.done);
  int seen = 0;
  // The range was used up by the walk above and must be set up again.
  ASSERT_EQ(PptInitRecordRange(p.doc.get(), objList, objListLength, &range), 1);
  // The bound is one more than the three objects expected, so a walk that never sets done still
  // ends.
  for (int k = 0; k < 4 && !range.done; ++k) {
    ASSERT_EQ(PptNextFilteredEmbeddedObject(p.doc.get(), &edit, &range, AcceptAllM, &seen, &offset, &length,
                                            &compressed), 1);
  }
  EXPECT_EQ(seen, 3);
  uint16_t types[3] = {0x07D0, 0x0409, 0x1234};
  uint32_t offsets[3], lengths[3];
  // One pass looks for three types, starting behind the first record's 8-byte header. A type that
  // does not occur gets the offset kNoId, and the call still returns 1.
  ASSERT_EQ(PptFindRecords(p.doc.get(), 8, p.doc->GetSize(), 3, types, offsets, lengths), 1);
  EXPECT_EQ(offsets[0], list);
  EXPECT_EQ(offsets[1], objList);
  EXPECT_EQ(offsets[2], kNoId);
}

}  // namespace
