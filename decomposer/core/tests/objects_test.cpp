// Decomposer objects and their attributes: the property and candidate
// tables, the bounds of the setters, names, the delete scope and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decomposer/core/decattr.h"
#include "decomposer/core/decobj.h"

using namespace decomposer;

namespace {

// kInvalid is expected for null, over-long or out-of-range arguments, and also for a candidate
// table that is full or empty. kGeneric is expected for a full property table or a name that is
// not found. Success is compared with plain 0.
const DECRESULT kInvalid = DecErr(DECERR_INVALID_PARAMS);
const DECRESULT kGeneric = DecErr(DECERR_GENERIC);

// Walks one object through a full table, then uses fresh objects for look-alike names and for the
// limits on names and values, so that no step depends on slots used by an earlier one.
TEST(DecObjTest, PropertyTable) {
  CDecObj o;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(o.SetProperty(("p" + std::to_string(i)).c_str(), i), 0);
  // The table holds 50 names, p0 to p49, so the 51st is refused.
  EXPECT_EQ(o.SetProperty("p50", 1), kGeneric);
  EXPECT_EQ(o.SetProperty("p7", 70), 0);  // an existing name is rewritten
  EXPECT_EQ(o.RemoveProperty("p3"), 0);
  // Removing a name that is not there succeeds, so the result of a removal does not tell whether
  // the property existed.
  EXPECT_EQ(o.RemoveProperty("absent"), 0);
  // The slot freed by p3 lets in the p50 that was refused above.
  EXPECT_EQ(o.SetProperty("p50", 1), 0);
  // Starts at 9 so that the zero expected after the failed read can only come from GetProperty
  // clearing its output.
  uint32_t v = 9;
  EXPECT_EQ(o.GetProperty("p3", &v), kGeneric);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(o.GetProperty("p7", &v), 0);
  EXPECT_EQ(v, 70u);
  EXPECT_EQ(o.GetProperty("p7", nullptr), kInvalid);

  // Names alike in their first eight characters, and names that are the
  // start of others, stay apart; a removed name is found no more, and a
  // new name after the removal is kept with its text.
  CDecObj alike;
  const char* const kAlike[] = {"ABCDEFGH1", "ABCDEFGH2", "ABCDEFGH", "ABCDEFG", "A", "ABCDEFGH12"};
  // Each name gets its index plus 10, so "ABCDEFGH1" holds 10 and "ABCDEFGH" holds 12. A lookup
  // that stopped at the wrong entry would show up as a wrong value even though it returned
  // success.
  for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(alike.SetProperty(kAlike[i], i + 10), 0) << kAlike[i];
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(alike.GetProperty(kAlike[i], &v), 0) << kAlike[i];
    EXPECT_EQ(v, i + 10) << kAlike[i];
  }
  EXPECT_EQ(alike.GetProperty("ABCDEFGH3", &v), kGeneric);
  // An empty name counts as not found, not as a bad argument, and must not match as the start of
  // every stored name.
  EXPECT_EQ(alike.GetProperty("", &v), kGeneric);
  EXPECT_EQ(alike.RemoveProperty("ABCDEFGH"), 0);
  EXPECT_EQ(alike.GetProperty("ABCDEFGH", &v), kGeneric);
  EXPECT_EQ(alike.GetProperty("ABCDEFGH1", &v), 0);
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(alike.SetStringProperty("ABCDEFGH9", "text"), 0);
  const char* kept = nullptr;
  EXPECT_EQ(alike.GetStringProperty("ABCDEFGH9", &kept), 0);
  EXPECT_STREQ(kept, "text");

  CDecObj names;
  // 63 characters is the longest name accepted; one more is refused outright rather than cut
  // short.
  std::string n63(63, 'k'), n64(64, 'k');
  EXPECT_EQ(names.SetProperty(n63.c_str(), 1), 0);
  EXPECT_EQ(names.SetProperty(n64.c_str(), 1), kInvalid);
  EXPECT_EQ(names.GetProperty(n63.c_str(), &v), 0);
  EXPECT_EQ(names.SetProperty(nullptr, 1), kInvalid);

  // The strict read ignores the high word's top bit only.
  EXPECT_EQ(names.SetProperty64("wide", 5, 0x80000000u), 0);
  EXPECT_EQ(names.GetPropertyStrict("wide", &v), 0);
  EXPECT_EQ(v, 5u);
  // The arguments are the low word, then the high word. A high word of 1 does not fit a 32-bit
  // result, so the strict read fails, while the 64-bit read returns 1 * 2^32 + 5 = 0x100000005.
  EXPECT_EQ(names.SetProperty64("wide", 5, 1), 0);
  EXPECT_EQ(names.GetPropertyStrict("wide", &v), kGeneric);
  uint64_t wide = 0;
  EXPECT_EQ(names.GetProperty64("wide", &wide), 0);
  EXPECT_EQ(wide, 0x100000005ull);

  char text[] = "first";
  EXPECT_EQ(names.SetStringProperty("s", text), 0);
  // The caller's buffer is overwritten after the set; reading "first" back shows that the property
  // keeps its own copy of the text.
  strcpy(text, "other");
  const char* got = nullptr;
  EXPECT_EQ(names.GetStringProperty("s", &got), 0);
  EXPECT_STREQ(got, "first");
  EXPECT_EQ(names.GetStringProperty("none", &got), kGeneric);
  // A failed string read nulls the pointer, so the earlier "first" is not left in it.
  EXPECT_EQ(got, nullptr);
}

// The decomposer's own keys are passed as literals and as copies of their
// text: either way they name one property, through setting, reading,
// removal and a slot taken over by another name.
TEST(DecObjTest, KnownKeysByLiteralAndByCopy) {
  CDecObj o;
  // This array has the same text as the literal but another address, so a lookup that compared
  // addresses alone would miss.
  char copy[64];
  strcpy(copy, DECPROP_CONTENT_TYPE);
  uint32_t v = 0;
  // The key is looked up while absent, before it is set through the copy. If that miss were
  // remembered for the literal, the read after the set would wrongly fail.
  EXPECT_EQ(o.GetProperty(DECPROP_CONTENT_TYPE, &v), kGeneric);
  ASSERT_EQ(o.SetProperty(copy, 7), 0);
  EXPECT_EQ(o.GetProperty(DECPROP_CONTENT_TYPE, &v), 0);
  EXPECT_EQ(v, 7u);
  ASSERT_EQ(o.SetProperty(DECPROP_CONTENT_TYPE, 8), 0);
  EXPECT_EQ(o.GetProperty(copy, &v), 0);
  EXPECT_EQ(v, 8u);
  ASSERT_EQ(o.RemoveProperty(copy), 0);
  EXPECT_EQ(o.GetProperty(DECPROP_CONTENT_TYPE, &v), kGeneric);
  // The freed slot goes to another name: the key is still absent.
  ASSERT_EQ(o.SetProperty("other", 1), 0);
  // A lookup that went back to the literal's earlier slot without checking the name now in it
  // would return the 1 stored for "other".
  EXPECT_EQ(o.GetProperty(DECPROP_CONTENT_TYPE, &v), kGeneric);
  // The same check the other way round: set and removed by literal, then set again by copy and
  // read by literal.
  ASSERT_EQ(o.SetProperty(DECPROP_RETRY_IDENTIFY, 2), 0);
  ASSERT_EQ(o.RemoveProperty(DECPROP_RETRY_IDENTIFY), 0);
  strcpy(copy, DECPROP_RETRY_IDENTIFY);
  EXPECT_EQ(o.GetProperty(copy, &v), kGeneric);
  ASSERT_EQ(o.SetProperty(copy, 3), 0);
  EXPECT_EQ(o.GetProperty(DECPROP_RETRY_IDENTIFY, &v), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(o.GetProperty("other", &v), 0);
  EXPECT_EQ(v, 1u);
}

TEST(DecObjTest, CandidatesAndSetterBounds) {
  CDecObj o;
  uint32_t type = 0, offset = 0;
  EXPECT_EQ(o.GetFirstCandidateType(&type, &offset), kInvalid);
  EXPECT_EQ(o.AddCandidateType(24, 0), 0);
  EXPECT_EQ(o.AddCandidateType(48, 100), 0);
  EXPECT_EQ(o.AddCandidateType(7, 5), 0);
  // Three candidates fill the table; the fourth is refused and the count stays at 3.
  EXPECT_EQ(o.AddCandidateType(3, 0), kInvalid);
  EXPECT_EQ(o.GetCandidateTypeCount(), 3u);
  // The index counts from zero, so 1 gives the second candidate added, 48 at offset 100.
  EXPECT_EQ(o.GetCandidateType(&type, &offset, 1), 0);
  EXPECT_EQ(type, 48u);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(o.GetCandidateType(&type, &offset, 9), 0);  // past the count: the first
  EXPECT_EQ(type, 24u);
  EXPECT_EQ(o.ClearCandidateTypes(), 0);
  EXPECT_EQ(o.GetCandidateTypeCount(), 0u);
  // The type refused while the table was full is accepted once it has been cleared.
  EXPECT_EQ(o.AddCandidateType(3, 0), 0);

  // The first row holds the highest value accepted in each field, hour 24 included. Each later row
  // puts one field one past its limit.
  struct {
    uint32_t h, m, s, ms;
    DECRESULT r;
  } times[] = {{24, 59, 59, 999, 0}, {25, 0, 0, 0, kInvalid}, {0, 60, 0, 0, kInvalid}, {0, 0, 60, 0, kInvalid},
               {0, 0, 0, 1000, kInvalid}};
  for (const auto& t : times) EXPECT_EQ(o.SetTime(t.h, t.m, t.s, t.ms), t.r) << t.h << ":" << t.m;
  uint32_t h = 0;
  o.GetTime(&h, nullptr, nullptr, nullptr);
  // The rejected rows with hour 25 or 0 left the stored 24 alone, so a time is checked as a whole
  // before any of it is written.
  EXPECT_EQ(h, 24u);
  // Year 0 is accepted. Months run from 1 to 12 and days from 1 to 31, and each bad row breaks
  // just one of these bounds.
  struct {
    uint32_t y, m, d;
    DECRESULT r;
  } dates[] = {{0, 12, 31, 0}, {2000, 13, 1, kInvalid}, {2000, 0, 1, kInvalid}, {2000, 1, 0, kInvalid},
               {2000, 1, 32, kInvalid}};
  for (const auto& d : dates) EXPECT_EQ(o.SetDate(d.y, d.m, d.d), d.r) << d.y << "-" << d.m << "-" << d.d;
  EXPECT_EQ(o.SetNameCharset(272), 0);
  EXPECT_EQ(o.SetNameCharset(273), kInvalid);
  uint64_t size = 0;
  // A size never set is reported by its own error, which keeps it apart from a real size of 0.
  EXPECT_EQ(o.GetUncompressedSize(&size), DecErr(DECERR_SIZE_UNKNOWN));
  // Low word first: 1 + 2 * 2^32 = 0x200000001.
  o.SetUncompressedSize(1, 2);
  EXPECT_EQ(o.GetUncompressedSize(&size), 0);
  EXPECT_EQ(size, 0x200000001ull);

  // The kind is not the level itself: 1 gives 2, 2 gives 3 and 3 gives 1. Level 9 must read back
  // as 0 in both, not as the 3 left by the row before.
  struct {
    uint32_t level, kind, back;
  } protection[] = {{1, 2, 1}, {2, 3, 2}, {3, 1, 3}, {9, 0, 0}};
  for (const auto& p : protection) {
    o.SetProtection(p.level);
    uint32_t kind = 0, back = 0;
    o.GetProtectionKind(&kind);
    o.GetProtection(&back);
    EXPECT_EQ(kind, p.kind);
    EXPECT_EQ(back, p.back);
  }
}

TEST(DecObjTest, NamesDataFileAndPathnameAttribute) {
  CDecObj o;
  char buffer[16] = "junk";
  // The size goes in as the buffer's capacity and comes out as the bytes needed, terminator
  // included.
  uint32_t size = sizeof buffer;
  EXPECT_EQ(o.GetName(buffer, &size, nullptr), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_STREQ(buffer, "");
  size = sizeof buffer;
  EXPECT_EQ(o.GetDataFile(buffer, &size), 0);
  // An unset data file reports 1, where an unset name reports 0; callers cannot use one test for
  // both.
  EXPECT_EQ(size, 1u);
  o.SetName("a-long-member-name");
  size = 4;
  strcpy(buffer, "junk");
  o.GetName(buffer, &size, nullptr);
  // 18 characters and the terminator. The size needed comes back even though nothing was copied,
  // so a caller can retry with a larger buffer.
  EXPECT_EQ(size, 19u);
  EXPECT_STREQ(buffer, "");  // too small: emptied
  // Names kept in the object itself and longer ones, each replacing the
  // other, read back whole.
  for (size_t n : {63, 64, 300, 1, 64, 0}) {
    // The letter follows from the length, for example 63 % 26 = 11 gives 'l' and 300 % 26 = 14
    // gives 'o', so text left over from the name before would be noticed.
    const std::string name(n, char('a' + n % 26));
    ASSERT_EQ(o.SetName(name.c_str()), 0);
    char whole[400];
    uint32_t wholeSize = sizeof whole;
    EXPECT_EQ(o.GetName(whole, &wholeSize, nullptr), 0);
    EXPECT_EQ(wholeSize, n ? n + 1 : 0u);
    EXPECT_EQ(std::string(whole), name);
    EXPECT_NE(std::string(o.Dump(1)).find("m_pszName:\t" + (n ? name : "(null)") + "\t"), std::string::npos) << n;
  }

  // A second name emptied reads as one never set: no size, an emptied
  // buffer, "(null)" in the dump.
  const std::string unset = o.Dump(1);
  for (const char* second : {"second", ""}) {
    SCOPED_TRACE(second);
    EXPECT_EQ(o.SetName2(second), 0);
    size = sizeof buffer;
    strcpy(buffer, "junk");
    EXPECT_EQ(o.GetName2(buffer, &size, nullptr), 0);
    EXPECT_EQ(size, *second ? strlen(second) + 1 : 0u);
    EXPECT_STREQ(buffer, second);
  }
  // The loop ends on the empty name, so the whole dump must equal the one taken before any second
  // name was set.
  EXPECT_EQ(o.Dump(1), unset);
  EXPECT_NE(unset.find("m_pszName2:\t(null)\t"), std::string::npos);

  EXPECT_EQ(o.SetDataFile(std::string(4095, 'x').c_str()), kInvalid);
  EXPECT_EQ(o.SetDataFile("/tmp/one"), 0);
  EXPECT_EQ(o.SetDataFile("/tmp/two"), 0);
  char path[32] = "junk";
  size = 8;  // one short: emptied, the size needed given
  EXPECT_EQ(o.GetDataFile(path, &size), 0);
  EXPECT_EQ(size, 9u);
  EXPECT_STREQ(path, "");
  size = sizeof path;
  EXPECT_EQ(o.GetDataFile(path, &size), 0);
  EXPECT_EQ(size, 9u);
  EXPECT_STREQ(path, "/tmp/two");
  // Setting the data file twice still leaves one collection with a single pathname attribute,
  // which shows the latest path.
  ASSERT_EQ(o.GetAttributeCollectionCount(), 1u);
  EXPECT_EQ(o.GetAttributeState(), 2u);
  IDecAttributeCollection* c = o.GetAttributeCollection(0);
  const CDecAttributeKey* pathname = DecFindAttributeKey("pathname");
  ASSERT_EQ(c->CountByKey(pathname), 1u);
  uint32_t length = 0;
  const char* value = c->FindByKey(pathname, 0)->GetValue(&length);
  // The attribute's length leaves out the terminator, unlike the 9 that GetDataFile reports for
  // the same path.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::string(value), "/tmp/two");  // borrows the object's buffer
  EXPECT_EQ(c->FindByKey(pathname, 1), nullptr);

  CDecObj parent;
  CDecObj child(&parent);
  // The name is set on the child but read through the parent, so here both reach the same text.
  EXPECT_EQ(child.SetRenameName("new", 1), 0);
  char* rename = nullptr;
  parent.GetRenameNamePointer(&rename);
  EXPECT_STREQ(rename, "new");
  EXPECT_EQ(child.SetRenameName(std::string(4095, 'r').c_str(), 1), kInvalid);
  EXPECT_EQ(child.SetMIMEContentType(std::string(64, 'm').c_str(), 0), kInvalid);
  EXPECT_EQ(child.SetMIMEContentType("text/plain", 1), 0);
  child.SetRenameName(nullptr, 1);
  // The pointer fetched once from the parent sees the text emptied by the child's later call; it
  // points at live storage, not at a snapshot.
  EXPECT_STREQ(rename, "");
}

// The pathname collection is made when first wanted, as it was when the
// data file was first set: the first path's length, the state at once, and
// ahead of a collection added later.
TEST(DecObjTest, PathnameCollectionAsAtTheFirstDataFile) {
  const CDecAttributeKey* pathname = DecFindAttributeKey("pathname");
  CDecObj o;
  EXPECT_EQ(o.GetAttributeState(), 0u);
  ASSERT_EQ(o.SetDataFile("mem://0000000a"), 0);
  EXPECT_EQ(o.GetAttributeState(), 2u);
  o.SetAttributeStateInitialized();
  ASSERT_EQ(o.SetDataFile("/tmp/a-longer-name"), 0);
  auto* added = new CGenericAttributeCollection();
  o.AddAttributeCollection(added);
  EXPECT_EQ(o.GetAttributeState(), 2u);
  ASSERT_EQ(o.GetAttributeCollectionCount(), 2u);
  EXPECT_EQ(o.GetAttributeCollection(1), added);
  uint32_t length = 0;
  const char* value = o.GetAttributeCollection(0)->FindByKey(pathname, 0)->GetValue(&length);
  EXPECT_EQ(length, 14u);
  EXPECT_EQ(std::string(value, length), "/tmp/a-longer-");

  CDecObj seen;
  ASSERT_EQ(seen.SetDataFile("/tmp/x"), 0);
  // The dump is taken before anything asks for the collections, so it must itself account for the
  // one that is still to be made.
  EXPECT_NE(std::string(seen.Dump(2)).find("m_AttributeCollection.size:\t15\t"), std::string::npos);
  EXPECT_EQ(seen.GetAttributeCollectionCount(), 1u);
  CDecObj never;
  EXPECT_EQ(never.GetAttributeCollectionCount(), 0u);
  EXPECT_EQ(never.GetAttributeCollection(0), nullptr);
}

TEST(DecObjTest, DeleteScope) {
  // Parents are declared before their children, so the children are destroyed first and never
  // outlive the object they point to.
  CDecObj top;
  top.SetCanDelete(1);
  CDecObj middle(&top);
  middle.SetCanDelete(0);
  CDecObj leaf(&middle);
  leaf.SetCanDelete(1);
  CDecObj deeper(&leaf);
  deeper.SetCanDelete(1);
  uint8_t found = 9;
  uint32_t depth = 9;
  // The walk goes up from deeper past leaf to middle, which refuses. The scope is then the parent
  // of middle, which is top at depth 0.
  EXPECT_EQ(deeper.GetDeleteScope(&found, &depth), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(depth, 0u);  // the middle one's parent is the top
  EXPECT_EQ(top.GetDeleteScope(&found, &depth), 0);
  // An object without a parent finds no scope, even though its own flag allows deletion.
  EXPECT_EQ(found, 0);
  EXPECT_EQ(depth, 0u);
  middle.SetCanDelete(1);
  EXPECT_EQ(deeper.GetDeleteScope(&found, &depth), 0);  // none refuses: the object itself
  EXPECT_EQ(found, 1);
  EXPECT_EQ(depth, 2u);
  EXPECT_EQ(deeper.GetDeleteScope(nullptr, &depth), kInvalid);
  uint32_t d = 0;
  deeper.GetDepth(&d);
  // GetDepth gives 3 for the same object whose scope depth was 2 above, so the two numbers must
  // not be compared as equals.
  EXPECT_EQ(d, 3u);
}

TEST(DecObjTest, DumpKeepsPointersAndSixtyFourBitSizesWhole) {
  CDecObj o;
  o.SetName("n");
  // The value needs more than 32 bits; a dump that narrowed it would lose the leading digits.
  o.SetEngineInterface(uintptr_t(0x123456789abcull));
  // The low word is 0 and the high word 256, so the size is 256 * 2^32 = 1099511627776. Printing
  // only the low half would give 0.
  o.SetUncompressedSize(0, 256);
  std::string dump = o.Dump(3);
  EXPECT_NE(dump.find("m_pEngineInterface:\t0x123456789abc\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("m_dwlUncompressedSize:\t1099511627776\t"), std::string::npos) << dump;
  // No date was set, so 1980 is the year an object starts with.
  EXPECT_NE(dump.find("m_dwYear:\t1980\t"), std::string::npos);
  EXPECT_NE(dump.find("m_bCanDelete:\tFalse\t"), std::string::npos);
  EXPECT_NE(dump.find("m_szRenameName:\t(null)\t"), std::string::npos);
  EXPECT_EQ(std::string(o.Dump(1)).find("m_bCanDelete"), std::string::npos);
  EXPECT_STREQ(o.Dump(0), "");
}

TEST(DecObjTest, FileObjectEntries) {
  IDecContainerObjectEx* o = nullptr;
  EXPECT_EQ(DecNewFileObject(nullptr, 130, "/x", &o), kInvalid);
  ASSERT_EQ(DecNewFileObject("name", 150, "/x", &o), 0);
  uint8_t can = 0;
  o->GetCanReplace(&can);
  EXPECT_EQ(can, 1);
  uint32_t charset = 0;
  // The name and size pointers may be null when only the charset is wanted; it is the 150 passed
  // at creation.
  o->GetName(nullptr, nullptr, &charset);
  EXPECT_EQ(charset, 150u);
  EXPECT_EQ(DecDeleteFileObject(o), 0);
  EXPECT_EQ(DecDeleteFileObject(nullptr), 0);
}

TEST(DecAttributeTest, KeysMatchByIdOrByFoldedName) {
  uint32_t count = 0;
  const CDecAttributeKey* table = DecAttributeKeyTable(&count);
  ASSERT_EQ(count, 58u);
  EXPECT_EQ(DecFindAttributeKey("to")->GetId(), 58);
  EXPECT_EQ(DecFindAttributeKey("parentattributecollectionid")->GetId(), 3);
  const CDecAttributeKey* name = DecFindAttributeKey("name");
  // The three names differ in text yet compare equal, so table keys match by a shared id and not
  // by spelling.
  EXPECT_TRUE(name->Equals(*DecFindAttributeKey("pathname")));
  EXPECT_TRUE(name->Equals(*DecFindAttributeKey("accept-language")));
  EXPECT_FALSE(name->Equals(*DecFindAttributeKey("to")));
  EXPECT_FALSE(name->EqualsPtr(nullptr));
  EXPECT_EQ(&table[0], name);

  CDecAttributeKey upper(0, "Content-Type", 12, kDecAttrCopy);
  CDecAttributeKey lower(0, "content-type", 12, 1);
  EXPECT_TRUE(upper.Equals(lower));
  // Both ids are 0, and the keys still differ by one letter of the name. An id of 0 therefore
  // never matches by itself; the names decide, without regard to case.
  EXPECT_FALSE(upper.Equals(CDecAttributeKey(0, "content-typ", 11, 1)));
  EXPECT_EQ(upper.IsBorrowed(), 0u);

  char text[] = "value";
  CDecTextGeneric copied(&lower, text, 5, kDecAttrCopy);
  // Borrowed text is read from the caller's array each time, so the array must outlive the
  // attribute. The change to 'V' below shows in this one and not in the copy.
  CDecTextGeneric borrowed(&lower, text, 5, 1);
  text[0] = 'V';
  auto value = [](IDecAttribute* a) {
    uint32_t length = 0;
    const char* text = a->GetValue(&length);
    return std::string(text, length);
  };
  EXPECT_EQ(value(&copied), "value");
  EXPECT_EQ(value(&borrowed), "Value");

  CGenericAttributeCollection collection;
  collection.Add(new CDecTextGeneric(DecFindAttributeKey("name"), "a", 1, kDecAttrCopy));
  collection.Add(new CDecTextGeneric(DecFindAttributeKey("subject"), "s", 1, kDecAttrCopy));
  collection.Add(new CDecTextGeneric(DecFindAttributeKey("pathname"), "b", 1, kDecAttrCopy));
  collection.Add(nullptr);
  // No attribute was added under this key, but "name" and "pathname" both equal it, so two are
  // counted.
  EXPECT_EQ(collection.CountByKey(DecFindAttributeKey("accept-language")), 2u);
  // The index counts matches, not positions: match 1 is the third attribute added, because
  // "subject" is skipped. GetKeyAt below goes by position instead.
  EXPECT_EQ(value(collection.FindByKey(name, 1)), "b");
  EXPECT_EQ(collection.FindByKey(name, 2), nullptr);
  EXPECT_EQ(collection.GetKeyAt(1), DecFindAttributeKey("subject"));
  // Adding null leaves no key at position 3 and does not disturb the counts above.
  EXPECT_EQ(collection.GetKeyAt(3), nullptr);
}

}  // namespace
