// Saved forms of strings, memory objects and value collections: the bytes
// Save writes, GetSerializedSize counts and Load reads back, and the inputs
// that are refused.
#include <functional>

#include "src/foundry/tests/foundrytest.h"
#include "testkit/scratchdir.h"

using foundrytest::F;
using foundrytest::Saved;
using foundrytest::As;
using foundrytest::StreamOf;
using namespace cx::Foundation;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the byte layout of saved objects in this process, through Save, GetSerializedSize and
// Load, and for the tables and the nested case also by running cxtool dump on the bytes written to
// a scratch file. Make creates the objects, Saved extracts their bytes, LoadInto feeds bytes back,
// and Cat joins pieces of expected data. Accepted forms must come out of a load and a second save
// unchanged; refused ones must leave their reason in the log. The remaining tests cover cycles,
// objects without serialization, empty entries and rounded doubles. The tests share one log, so
// each search starts from a mark taken before the call.
cx::CKorPtr<cx::IKorBase> Make(const _KORCXGUID& clsid) { return F().Make<cx::IKorBase>(clsid, cx::IID_KorBase); }


// Returns Load's own result, so the refusal tests can expect false. The bytes are first copied
// into a new memory stream positioned at 0.
bool LoadInto(cx::IKorBase* object, const Bytes& bytes) {
  auto stream = StreamOf(bytes);
  return As<cx::ISerialize>(object, cx::IID_Serialize)->Load(stream.get());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

// Each case is filled, saved, loaded into a second object, saved again and finally shown by
// cxtool. Saved also compares GetSerializedSize with the bytes written, so a new row checks the
// counting as well.
TEST(SavedForms, TableOfForms) {
  struct Case {
    const char* what;
    _KORCXGUID clsid;
    std::function<void(cx::IKorBase*)> fill;
    Bytes bytes;
    const char* kind;
    const char* shown;
  };
  // Forms open with a version byte of 1, and counts, lengths and integers are four bytes, low byte
  // first. The row kvc {7: int 1} reads as version 01, count 01 00 00 00, key 07 00 00 00, type
  // tag 06 and value 01 00 00 00. An ivc entry has no key and begins at its tag. A string object
  // has a type byte after the version, 0 for empty, 1 for narrow and 2 for wide, and the wide abc
  // is still stored as one byte per character.
  const Case cases[] = {
      {"empty string", OBJID_STRING, [](cx::IKorBase*) {}, {0x01, 0x00},
       "string", "string empty\n"},
      {"narrow abc", OBJID_STRING,
       [](cx::IKorBase* o) { As<cx::IString>(o, cx::IID_String)->SetStringA("abc"); },
       {0x01, 0x01, 0x03, 0, 0, 0, 0x61, 0x62, 0x63},
       "string", "string narrow \"abc\"\n"},
      {"narrow empty", OBJID_STRING, [](cx::IKorBase* o) { As<cx::IString>(o, cx::IID_String)->SetStringA(""); },
       {0x01, 0x01, 0, 0, 0, 0},
       "string", "string narrow \"\"\n"},
      {"wide abc", OBJID_STRING,
       [](cx::IKorBase* o) { As<cx::IString>(o, cx::IID_String)->SetStringW(L"abc"); },
       {0x01, 0x02, 0x03, 0, 0, 0, 0x61, 0x62, 0x63},
       "string", "string wide \"abc\"\n"},
      {"empty utf8", OBJID_UTF8STRING, [](cx::IKorBase*) {}, {0x01, 0, 0, 0, 0},
       "utf8", "utf8 \"\"\n"},
      {"utf8 with NUL", OBJID_UTF8STRING,
       [](cx::IKorBase* o) { As<cx::IUTF8String>(o, cx::IID_UTF8String)->SetString("a\0b", 3); },
       {0x01, 0x03, 0, 0, 0, 0x61, 0x00, 0x62},
       "utf8", "utf8 \"a\\x00b\"\n"},
      {"empty memory", OBJID_MEMORY, [](cx::IKorBase*) {}, {0x01, 0x01, 0, 0, 0, 0},
       "memory", "memory 0 bytes: \n"},
      {"memory AA BB CC", OBJID_MEMORY,
       [](cx::IKorBase* o) {
         const uint8_t b[] = {0xAA, 0xBB, 0xCC};
         As<cx::IMemory>(o, cx::IID_Memory)->SetMemory(b, 3);
       },
       {0x01, 0x01, 0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC},
       "memory", "memory 3 bytes: AA BB CC\n"},
      {"empty kvc", OBJID_KVC, [](cx::IKorBase*) {}, {0x01, 0, 0, 0, 0},
       "kvc", "kvc 0 entries\n"},
      {"empty ivc", OBJID_IVC, [](cx::IKorBase*) {}, {0x01, 0, 0, 0, 0},
       "ivc", "ivc 0 entries\n"},
      {"kvc {7: int 1}", OBJID_KVC,
       [](cx::IKorBase* o) { As<cx::IKeyValueCollection>(o, cx::IID_KeyValueCollection)->SetValue(7u, 1); },
       {0x01, 0x01, 0, 0, 0, 0x07, 0, 0, 0, 0x06, 0x01, 0, 0, 0},
       "kvc", "kvc 1 entry\n  [7] int32 1\n"},
      {"ivc [int 1]", OBJID_IVC,
       [](cx::IKorBase* o) { As<cx::IIndexValueCollection>(o, cx::IID_IndexValueCollection)->AddValue(1); },
       {0x01, 0x01, 0, 0, 0, 0x06, 0x01, 0, 0, 0},
       "ivc", "ivc 1 entry\n  [0] int32 1\n"},
      {"double 2.5", OBJID_IVC,
       [](cx::IKorBase* o) { As<cx::IIndexValueCollection>(o, cx::IID_IndexValueCollection)->AddValue(2.5); },
       {0x01, 0x01, 0, 0, 0, 0x0A, 0x03, 0, 0, 0, 0x32, 0x2E, 0x35},
       "ivc", "ivc 1 entry\n  [0] double 2.5\n"},
      {"double 1234567.0", OBJID_IVC,
       [](cx::IKorBase* o) { As<cx::IIndexValueCollection>(o, cx::IID_IndexValueCollection)->AddValue(1234567.0); },
       Cat({{0x01, 0x01, 0, 0, 0, 0x0A, 0x0B, 0, 0, 0}, Bytes{'1', '.', '2', '3', '4', '5', '7', 'e', '+', '0', '6'}}),
       "ivc", "ivc 1 entry\n  [0] double 1.23457e+06\n"},
      {"guid OBJID_STRING", OBJID_IVC,
       [](cx::IKorBase* o) {
         // The first three GUID fields are saved low byte first, so 21D1F776 appears as 76 F7 D1
         // 21, while the last eight bytes keep their order.
         As<cx::IIndexValueCollection>(o, cx::IID_IndexValueCollection)->AddValue(static_cast<const _GUID&>(OBJID_STRING));
       },
       {0x01, 0x01, 0, 0, 0, 0x0B, 0x76, 0xF7, 0xD1, 0x21, 0x40, 0xC2, 0x7E, 0x4F, 0x86, 0x58, 0x1B, 0x03, 0x62, 0xFD,
        0xB1, 0xB3},
       "ivc", "ivc 1 entry\n  [0] guid {21D1F776-C240-4F7E-8658-1B0362FDB1B3}\n"},
      {"string abc and buffer", OBJID_IVC,
       [](cx::IKorBase* o) {
         // After the count of 3 come tag 0D with length 3 and the text, tag 0F with the buffer's
         // own version byte, length 1 and 09, and tag 01 with the bool byte 01.
         auto c = As<cx::IIndexValueCollection>(o, cx::IID_IndexValueCollection);
         c->AddValue("abc");
         const uint8_t b[] = {9};
         c->AddValue(static_cast<const void*>(b), 1u);
         c->AddValue(true);
       },
       {0x01, 0x03, 0, 0, 0, 0x0D, 0x03, 0, 0, 0, 0x61, 0x62, 0x63, 0x0F, 0x01, 0x01, 0, 0, 0, 0x09, 0x01, 0x01},
       "ivc", "ivc 3 entries\n  [0] string \"abc\"\n  [1] buffer 1 bytes: 09\n  [2] bool true\n"},
  };
  testkit::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto object = Make(c.clsid);
    c.fill(object.get());
    Bytes saved = Saved(object.get());
    EXPECT_EQ(saved, c.bytes);
    // Load into a fresh object and save again: the same bytes.
    auto again = Make(c.clsid);
    ASSERT_TRUE(LoadInto(again.get(), saved));
    EXPECT_EQ(Saved(again.get()), c.bytes);
    // Loading fills the object but must not mark it as changed.
    EXPECT_FALSE(As<cx::ISerialize>(again.get(), cx::IID_Serialize)->IsDirty());

    testkit::WriteFile(dir / "form.bin", std::string(saved.begin(), saved.end()));
    // The kind is passed because the bytes do not name their class: an empty utf8, kvc and ivc are
    // all saved as 01 00 00 00 00.
    auto r = testkit::Run({testkit::ProgramPath("cxtool"), "--libdir", KOR_LIB_DIR, "dump", "--as", c.kind, dir / "form.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.shown);
  }
}

// Saves a kvc that holds an ivc under key 3 and a double under key 4, with a string inside the
// ivc, then walks the loaded copy down to the text. Equal bytes alone would not show that the
// inner objects are usable.
TEST(SavedForms, NestedCollectionsRoundTrip) {
  auto outer = F().Make<cx::IKeyValueCollection>(OBJID_KVC, cx::IID_KeyValueCollection);
  auto inner = F().Make<cx::IIndexValueCollection>(OBJID_IVC, cx::IID_IndexValueCollection);
  auto text = F().Make<cx::IString>(OBJID_STRING, cx::IID_String);
  text->SetStringA("abc");
  // The cast to IKorBase selects the overload that stores an object.
  ASSERT_TRUE(inner->AddValue(static_cast<const cx::IKorBase*>(text.get())));
  ASSERT_TRUE(outer->SetValue(3u, static_cast<const cx::IKorBase*>(inner.get())));
  ASSERT_TRUE(outer->SetValue(4u, 2.5));
  Bytes saved = Saved(outer.get());

  auto loaded = F().Make<cx::IKeyValueCollection>(OBJID_KVC, cx::IID_KeyValueCollection);
  ASSERT_TRUE(LoadInto(loaded.get(), saved));
  EXPECT_EQ(Saved(loaded.get()), saved);
  cx::IKorBase* nested = nullptr;
  ASSERT_TRUE(loaded->GetValue(3u, nested));
  cx::CKorPtr<cx::IKorBase> holdNested;
  // GetValue hands out a reference with the pointer; Attach takes it over, so it is released when
  // holdNested goes out of scope. The string below is held the same way.
  holdNested.Attach(nested);
  EXPECT_NE(nested, static_cast<cx::IKorBase*>(inner.get())) << "a new object was made";
  auto nestedIvc = As<cx::IIndexValueCollection>(nested, cx::IID_IndexValueCollection);
  cx::IKorBase* str = nullptr;
  ASSERT_TRUE(nestedIvc->GetValue(0u, str));
  cx::CKorPtr<cx::IKorBase> holdStr;
  holdStr.Attach(str);
  EXPECT_STREQ(As<cx::IString>(str, cx::IID_String)->GetStringA(), "abc");

  // cxtool shows it as a tree.
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "nested.bin", std::string(saved.begin(), saved.end()));
  // Run without --as, unlike the table test, and the output must still begin as a kvc.
  auto r = testkit::Run({testkit::ProgramPath("cxtool"), "--libdir", KOR_LIB_DIR, "dump", dir / "nested.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "kvc 2 entries\n"
            "  [3] object ivc 1 entry\n"
            "    [0] object string narrow \"abc\"\n"
            "  [4] double 2.5\n");
}

// Each malformed input must fail in Load with its own message, and cxtool must report the same
// message and exit with 1. Checking the text matters, since a load that fails for some other
// reason would otherwise pass.
TEST(SavedForms, RefusedForms) {
  struct Case {
    const char* what;
    const char* kind;
    _KORCXGUID clsid;
    Bytes bytes;
    const char* message;
  };
  // 1,000 index-value collections, each holding the next as its one object.
  Bytes deep = {0x01, 0, 0, 0, 0};
  // The start value is one empty ivc, and 999 passes wrap it to 1,000 levels. A level adds 27
  // bytes: 6 for version, count and tag, 16 for the class id, and 5 for the record's version and
  // length. The first pass turns 5 bytes into 32, and the last leaves 26,978.
  for (int i = 1; i < 1000; ++i) {
    Bytes level = {0x01, 0x01, 0, 0, 0, 0x11};
    level.insert(level.end(), reinterpret_cast<const uint8_t*>(&OBJID_IVC),
                 reinterpret_cast<const uint8_t*>(&OBJID_IVC) + 16);
    uint32_t n = static_cast<uint32_t>(deep.size());
    // The record's length is that of the inner form, low byte first. In the last pass it is
    // 26,951, or 0x6947, written as 47 69 00 00.
    level.insert(level.end(), {0x01, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    level.insert(level.end(), deep.begin(), deep.end());
    deep.swap(level);
  }
  // The inputs end at chosen places. For the ivc with count 0xFFFFFFFF, tag 06 is followed by
  // three of the four integer bytes, so the first entry already runs out. In the kvc with that
  // count the same four bytes are taken as the key, and the tag is missing. The overlong object
  // record announces 0x7FFFFFFF bytes and supplies none.
  const Case cases[] = {
      {"version 2", "kvc", OBJID_KVC, {0x02, 0, 0, 0, 0}, "Unknown object version"},
      {"tag 18", "kvc", OBJID_KVC, {0x01, 0x01, 0, 0, 0, 0x07, 0, 0, 0, 0x12}, "Unknown value collection type: 18."},
      {"repeated key", "kvc", OBJID_KVC,
       {0x01, 0x02, 0, 0, 0, 0x07, 0, 0, 0, 0x00, 0x07, 0, 0, 0, 0x00}, "Duplicate map key 7!  Why?"},
      {"entry cut short", "kvc", OBJID_KVC, {0x01, 0x01, 0, 0, 0, 0x07, 0, 0, 0, 0x06, 0x01}, "CArchiveException caught"},
      {"count 0xFFFFFFFF", "ivc", OBJID_IVC, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0x01, 0, 0}, "CArchiveException caught"},
      {"kvc count 0xFFFFFFFF", "kvc", OBJID_KVC, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0x01, 0, 0}, "CArchiveException caught"},
      {"string length 0xFFFFFFFF", "string", OBJID_STRING, {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x61}, "CArchiveException caught"},
      {"utf8 length 0xFFFFFFFF", "utf8", OBJID_UTF8STRING, {0x01, 0xFF, 0xFF, 0xFF, 0xFF}, "CArchiveException caught"},
      {"memory length 0xFFFFFFFF", "memory", OBJID_MEMORY, {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, "CArchiveException caught"},
      {"buffer version 2", "memory", OBJID_MEMORY, {0x01, 0x02, 0, 0, 0, 0}, "Unknown object version"},
      {"string type 3", "string", OBJID_STRING, {0x01, 0x03}, "Invalid string type"},
      {"unregistered class", "ivc", OBJID_IVC,
       Cat({{0x01, 0x01, 0, 0, 0, 0x11}, Bytes(16, 0x5A), {0x01, 0, 0, 0, 0}}), "Unknown object type."},
      {"object record too long", "ivc", OBJID_IVC,
       Cat({{0x01, 0x01, 0, 0, 0, 0x11},
            Bytes(reinterpret_cast<const uint8_t*>(&OBJID_STRING), reinterpret_cast<const uint8_t*>(&OBJID_STRING) + 16),
            {0x01, 0xFF, 0xFF, 0xFF, 0x7F}}),
       "CArchiveException caught"},
      {"1000 nesting levels", "ivc", OBJID_IVC, deep, "Object nesting too deep"},
  };
  testkit::ScratchDir dir;
  // Sends the library's errors to the console of the cxtool process, where they can be found in
  // r.out. The log of this process is configured from a different directory and is not affected.
  testkit::WriteFile(dir / "foundry.logging.conf", "logger.enabled=1\nlogger.level=error\nlogger.sink=console\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto object = Make(c.clsid);
    size_t mark = F().Mark();
    EXPECT_FALSE(LoadInto(object.get(), c.bytes));
    EXPECT_NE(F().LogSince(mark).find(c.message), std::string::npos) << F().LogSince(mark);

    testkit::WriteFile(dir / "input.bin", std::string(c.bytes.begin(), c.bytes.end()));
    // With 1 GiB of address space, a length taken from the input before it
    // is checked would end in an allocation failure, not the reason above.
    std::vector<std::string> argv = {testkit::ProgramPath("cxtool"), "--libdir", KOR_LIB_DIR, "dump", "--as", c.kind,
                                     dir / "input.bin"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Inserted in front, so that prlimit starts cxtool with the limit in force. Address and thread
    // sanitizers reserve far more address space than this, so those builds run the tool without
    // it.
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=1073741824", "--"});
#endif
    auto r = testkit::Run(argv, "", std::chrono::seconds(60), {"CX_LOGGING_CONFIG_PATH=" + dir.path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

// A collection may be stored in itself, so saving, counting and cloning have to stop at a nesting
// limit where plain recursion would exhaust the stack. Each of them must return false.
TEST(SavedForms, CollectionHoldingItselfFailsWithoutCrash) {
  auto kvc = F().Make<cx::IKeyValueCollection>(OBJID_KVC, cx::IID_KeyValueCollection);
  ASSERT_TRUE(kvc->SetValue(1u, static_cast<const cx::IKorBase*>(kvc.get())));
  auto stream = F().Make<cx::IMemoryStream>(OBJID_MEMORYSTREAM, cx::IID_MemoryStream);
  auto ser = As<cx::ISerialize>(kvc.get(), cx::IID_Serialize);
  size_t mark = F().Mark();
  EXPECT_FALSE(ser->Save(stream.get()));
  uint64_t size = 0;
  EXPECT_FALSE(ser->GetSerializedSize(&size));
  EXPECT_NE(F().LogSince(mark).find("Object nesting too deep"), std::string::npos);
  cx::IKorBase* clone = nullptr;
  EXPECT_FALSE(As<cx::IClone>(kvc.get(), cx::IID_Clone)->Clone(clone));
  // A failed Clone leaves the output pointer null, so there is nothing to release.
  EXPECT_EQ(clone, nullptr);

  // Through an index-value collection in between as well.
  auto ivc = F().Make<cx::IIndexValueCollection>(OBJID_IVC, cx::IID_IndexValueCollection);
  ASSERT_TRUE(ivc->AddValue(static_cast<const cx::IKorBase*>(kvc.get())));
  // With key 1 now holding ivc, the loop runs from ivc to kvc and back to ivc.
  ASSERT_TRUE(kvc->SetValue(1u, static_cast<const cx::IKorBase*>(ivc.get())));
  EXPECT_FALSE(As<cx::ISerialize>(ivc.get(), cx::IID_Serialize)->Save(stream.get()));
  EXPECT_FALSE(As<cx::IClone>(ivc.get(), cx::IID_Clone)->Clone(clone));
  // Break the cycles so both objects go.
  kvc->RemoveAllValues();
  ivc->RemoveAllValues();
}

TEST(SavedForms, ObjectsThatCannotBeSaved) {
  auto kvc = F().Make<cx::IKeyValueCollection>(OBJID_KVC, cx::IID_KeyValueCollection);
  auto fileStream = F().Make<cx::IKorBase>(OBJID_FILESTREAM, cx::IID_KorBase);
  // Storing a file stream succeeds; the refusal comes when the collection is asked for its
  // serialized size.
  ASSERT_TRUE(kvc->SetValue(1u, static_cast<const cx::IKorBase*>(fileStream.get())));
  size_t mark = F().Mark();
  uint64_t size = 0;
  EXPECT_FALSE(As<cx::ISerialize>(kvc.get(), cx::IID_Serialize)->GetSerializedSize(&size));
  EXPECT_NE(F().LogSince(mark).find("No serialization support for this object "), std::string::npos);
  EXPECT_TRUE(kvc->SetValue(2u, static_cast<const cx::IKorBase*>(nullptr))) << "a null entry on a new key";
  // The null entry still counts as an interface value, not as an unknown one.
  EXPECT_EQ(kvc->GetValueType(2), cx::IValueCollection::eInterfaceValue);
}

TEST(SavedForms, EmptyEntriesAndBoolBytes) {
  // Tags 0 and 16 load empty; the next entry follows at once. A bool byte of
  // 2 reads as false.
  auto ivc = F().Make<cx::IIndexValueCollection>(OBJID_IVC, cx::IID_IndexValueCollection);
  // After version 1 and count 3, the byte 00 is the first entry, 10 (tag 16) the second, and 01 02
  // the bool. If an empty tag consumed any data, the bool would be misread or the input would run
  // out.
  ASSERT_TRUE(LoadInto(ivc.get(), {0x01, 0x03, 0, 0, 0, 0x00, 0x10, 0x01, 0x02}));
  EXPECT_EQ(ivc->GetCount(), 3u);
  // An entry loaded from tag 0 is present although it has no value, so HasValue is true while
  // reading it as an int fails below.
  EXPECT_TRUE(ivc->HasValue(0));
  EXPECT_EQ(ivc->GetValueType(0), cx::IValueCollection::eUnknownValue);
  EXPECT_EQ(ivc->GetValueSize(1), 0u);
  // Starts as true, so the false seen afterwards must have been written by GetValue.
  bool b = true;
  EXPECT_TRUE(ivc->GetValue(2u, b));
  EXPECT_FALSE(b);
  int i = 0;
  EXPECT_FALSE(ivc->GetValue(0u, i));
}

// Doubles are saved as text with six significant digits, so a round trip can lose precision:
// 3.14159265 is stored as 3.14159, while 0.1 fits and comes back unchanged.
TEST(SavedForms, DoublesKeepSixDigits) {
  auto ivc = F().Make<cx::IIndexValueCollection>(OBJID_IVC, cx::IID_IndexValueCollection);
  ivc->AddValue(3.14159265);
  ivc->AddValue(0.1);
  auto back = F().Make<cx::IIndexValueCollection>(OBJID_IVC, cx::IID_IndexValueCollection);
  ASSERT_TRUE(LoadInto(back.get(), Saved(ivc.get())));
  double d = 0;
  ASSERT_TRUE(back->GetValue(0u, d));
  // Exact comparison works here because the stored text 3.14159 parses to the same double as the
  // literal.
  EXPECT_EQ(d, 3.14159);
  ASSERT_TRUE(back->GetValue(1u, d));
  EXPECT_EQ(d, 0.1);
}
