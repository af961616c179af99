// Key-value and index-value collections: typed values, strings, buffers,
// objects, copies and clones.
#include "src/foundry/tests/foundrytest.h"

using foundrytest::F;
using foundrytest::As;
using namespace cx::Foundation;
using VC = cx::IValueCollection;

namespace {
cx::CKorPtr<cx::IKeyValueCollection> NewKvc() {
  return F().Make<cx::IKeyValueCollection>(OBJID_KVC, cx::IID_KeyValueCollection);
}
cx::CKorPtr<cx::IIndexValueCollection> NewIvc() {
  return F().Make<cx::IIndexValueCollection>(OBJID_IVC, cx::IID_IndexValueCollection);
}
}  // namespace

TEST(ValueCollection, TypedValuesAndSizes) {
  auto c = NewKvc();
  // The argument's C++ type fixes the stored type: 5 is an int, so reading it into an unsigned is
  // refused and u keeps its 77.
  ASSERT_TRUE(c->SetValue(1u, 5));
  unsigned u = 77;
  size_t mark = F().Mark();
  EXPECT_FALSE(c->GetValue(1u, u));
  EXPECT_EQ(u, 77u);
  EXPECT_NE(F().LogSince(mark).find("Incorrect type."), std::string::npos);
  EXPECT_EQ(c->GetValueType(1), VC::eInt32Value);
  EXPECT_EQ(c->GetValueSize(1), 4u);

  ASSERT_TRUE(c->SetValue(2u, "abc"));
  // Sizes include the terminator: three letters plus one make 4.
  EXPECT_EQ(c->GetValueSize(2), 4u);
  char buf[8] = {};
  unsigned needed = 0;
  // Three bytes cannot hold the string, but needed still reports 4, so a caller can retry with
  // enough room.
  EXPECT_FALSE(c->GetValue(2u, buf, 3, needed));
  EXPECT_EQ(needed, 4u);
  EXPECT_TRUE(c->GetValue(2u, buf, 4, needed));
  EXPECT_STREQ(buf, "abc");
  mark = F().Mark();
  // A null buffer with size 0 is an error, not a way to ask for the size: needed drops to 0.
  EXPECT_FALSE(c->GetValue(2u, static_cast<char*>(nullptr), 0, needed));
  EXPECT_EQ(needed, 0u);
  EXPECT_NE(F().LogSince(mark).find("szAString == NULL"), std::string::npos);
  // A null string is stored as an empty one, whose size of 1 is the terminator. AddValue on the
  // index collection refuses the same input.
  ASSERT_TRUE(c->SetValue(3u, static_cast<const char*>(nullptr)));
  EXPECT_EQ(c->GetValueSize(3), 1u);
  EXPECT_EQ(c->GetValueType(3), VC::eStringValue);

  ASSERT_TRUE(c->SetValue(4u, L"abc"));
  // Wide sizes are in bytes. With the 4-byte wchar_t of Linux, (3 + 1) * 4 is 16; 12 bytes would
  // leave out the terminator.
  EXPECT_EQ(c->GetValueSize(4), 16u);
  wchar_t wbuf[4] = {};
  EXPECT_FALSE(c->GetValue(4u, wbuf, 12));
  EXPECT_TRUE(c->GetValue(4u, wbuf, 16));
  EXPECT_EQ(std::wstring(wbuf), L"abc");

  mark = F().Mark();
  EXPECT_FALSE(c->SetValue(5u, static_cast<const void*>(nullptr), 5u));
  EXPECT_FALSE(c->SetValue(5u, static_cast<const void*>(buf), 0u));
  EXPECT_NE(F().LogSince(mark).find("pMemory == NULL && nSize > 0\n"), std::string::npos);
  mark = F().Mark();
  // Null with size 0 is also refused, but without a log line, and no entry appears under key 5.
  EXPECT_FALSE(c->SetValue(5u, static_cast<const void*>(nullptr), 0u));
  EXPECT_EQ(F().LogSince(mark), "");
  EXPECT_FALSE(c->HasValue(5));

  ASSERT_TRUE(c->SetValue(1u, "over"));
  EXPECT_EQ(c->GetValueType(1), VC::eStringValue);
  EXPECT_FALSE(c->GetReservedFlag());
  EXPECT_FALSE(c->SetReservedFlag(true));
  _VARIANT v{};
  EXPECT_FALSE(c->SetValue(6u, v));
  EXPECT_FALSE(c->GetValue(6u, v));

  _SYSTEMTIME t = {2026, 12, 1, 14, 15, 16, 17, 18};
  ASSERT_TRUE(c->SetValue(7u, t));
  _SYSTEMTIME back{};
  ASSERT_TRUE(c->GetValue(7u, back));
  EXPECT_EQ(back.wMilliseconds, 18);
  EXPECT_EQ(c->GetValueSize(7), 16u);
}

TEST(KeyValueCollection, KeysInOrderAndRemoval) {
  auto c = NewKvc();
  c->SetValue(5u, 1);
  c->SetValue(1u, 2);
  c->SetValue(3u, 3);
  c->SetValue(0u, 4);
  // Keys sort as unsigned numbers, so 0xFFFFFFFF comes last; compared as signed it would be -1 and
  // come first.
  c->SetValue(0xFFFFFFFFu, 5);
  unsigned key = 9;
  std::vector<unsigned> keys;
  for (unsigned i = 0; i < c->GetCount(); ++i) {
    ASSERT_TRUE(c->GetKeyAtIndex(i, key));
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<unsigned>{0, 1, 3, 5, 0xFFFFFFFFu}));
  size_t mark = F().Mark();
  // Five keys end at index 4. The failed call resets key to 0 from the 0xFFFFFFFF the loop left
  // there.
  EXPECT_FALSE(c->GetKeyAtIndex(5, key));
  EXPECT_EQ(key, 0u);
  EXPECT_NE(F().LogSince(mark).find("nIndex >= m_ValueMap.size()\n"), std::string::npos);
  auto ser = As<cx::ISerialize>(c.get(), cx::IID_Serialize);
  // The flag is cleared first, so what follows shows that removing a missing key does not set it
  // and a real removal does.
  ser->SetDirty(false);
  EXPECT_FALSE(c->RemoveValue(42));
  EXPECT_FALSE(ser->IsDirty());
  EXPECT_TRUE(c->RemoveValue(3));
  EXPECT_TRUE(ser->IsDirty());
  cx::CKorPtr<cx::IKorBase> none;
  EXPECT_EQ(c->QueryInterface(cx::IID_IndexValueCollection, none.out()), KORCX_E_NOINTERFACE);
  EXPECT_EQ(none.get(), nullptr);
}

TEST(IndexValueCollection, PositionsAndAppends) {
  auto c = NewIvc();
  c->AddValue(1);
  c->AddValue("x");
  c->AddValue(2.5);
  EXPECT_EQ(c->GetValueType(0), VC::eInt32Value);
  EXPECT_EQ(c->GetValueType(1), VC::eStringValue);
  EXPECT_EQ(c->GetValueType(2), VC::eDoubleValue);
  size_t mark = F().Mark();
  // Position 3 equals the count, and SetValue replaces existing positions without appending.
  EXPECT_FALSE(c->SetValue(3u, 7));
  EXPECT_NE(F().LogSince(mark).find("Runtime error caught nKeyIndex >= m_values.size()"), std::string::npos);
  EXPECT_EQ(c->GetCount(), 3u);
  EXPECT_TRUE(c->SetValue(1u, "y"));
  mark = F().Mark();
  EXPECT_FALSE(c->RemoveValue(5));
  EXPECT_NE(F().LogSince(mark).find("nKeyIndex >= m_ValueDeque.size()"), std::string::npos);
  // Removal closes the gap: the string moves from 1 to 0 and the double from 2 to 1.
  EXPECT_TRUE(c->RemoveValue(0));
  EXPECT_EQ(c->GetValueType(0), VC::eStringValue);
  EXPECT_EQ(c->GetValueType(1), VC::eDoubleValue);

  mark = F().Mark();
  EXPECT_FALSE(c->AddValue(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(c->AddValue(static_cast<const void*>(nullptr), 0u));
  EXPECT_FALSE(c->AddValue(_VARIANT{}));
  std::string log = F().LogSince(mark);
  EXPECT_NE(log.find("Invalid input.  szStringA == NULL "), std::string::npos);
  EXPECT_NE(log.find("Failed to allocated 0 bytes"), std::string::npos);
  EXPECT_NE(log.find("VARIANT type is windows specific"), std::string::npos);
  EXPECT_EQ(c->GetCount(), 2u);

  // An object whose copy fails leaves no entry behind.
  c->SetCloneObjects(true);
  // CMemoryStreamImpl lists no IClone among its bases, which makes it the object that cannot be
  // cloned in these tests.
  auto stream = F().Make<cx::IKorBase>(OBJID_MEMORYSTREAM, cx::IID_KorBase);
  EXPECT_FALSE(c->AddValue(static_cast<const cx::IKorBase*>(stream.get())));
  EXPECT_FALSE(c->AddValue(static_cast<const cx::IKorBase*>(nullptr)));
  EXPECT_EQ(c->GetCount(), 2u);
}

TEST(ValueCollection, ObjectsSharedOrCloned) {
  auto c = NewKvc();
  auto s = F().Make<cx::IString>(OBJID_STRING, cx::IID_String);
  s->SetStringA("v");
  ASSERT_TRUE(c->SetValue(1u, static_cast<const cx::IKorBase*>(s.get())));
  cx::IKorBase* got = nullptr;
  // Since a later GetValue releases what got holds, got must be null or own a reference before
  // each call.
  ASSERT_TRUE(c->GetValue(1u, got));
  EXPECT_EQ(got, static_cast<cx::IKorBase*>(s.get())) << "shared while the flag is clear";
  // A missing key releases what the out parameter held.
  EXPECT_FALSE(c->GetValue(2u, got));
  EXPECT_EQ(got, nullptr);

  c->SetCloneObjects(true);
  // The string was stored while shared, so the new pointer shows that the clone is made on
  // reading.
  ASSERT_TRUE(c->GetValue(1u, got));
  EXPECT_NE(got, static_cast<cx::IKorBase*>(s.get()));
  got->Release();
  // Cleared so that the next GetValue does not release the same reference again.
  got = nullptr;

  auto stream = F().Make<cx::IKorBase>(OBJID_MEMORYSTREAM, cx::IID_KorBase);
  size_t mark = F().Mark();
  // A null object makes an entry that has a type but no value to read, hence the failing GetValue
  // below.
  EXPECT_TRUE(c->SetValue(3u, static_cast<const cx::IKorBase*>(nullptr)));
  // The refused stream leaves key 1 alone: the clone made further down still finds v there.
  EXPECT_FALSE(c->SetValue(1u, static_cast<const cx::IKorBase*>(stream.get())));
  EXPECT_NE(F().LogSince(mark).find("pClone == NULL"), std::string::npos);
  EXPECT_FALSE(c->GetValue(3u, got));
  EXPECT_EQ(c->GetValueType(3), VC::eInterfaceValue);

  // Clone: objects become distinct clones; those that cannot be cloned null.
  c->SetCloneObjects(false);
  ASSERT_TRUE(c->SetValue(4u, static_cast<const cx::IKorBase*>(stream.get())));
  cx::IKorBase* cloned = nullptr;
  ASSERT_TRUE(As<cx::IClone>(c.get(), cx::IID_Clone)->Clone(cloned));
  cx::CKorPtr<cx::IKorBase> holdClone;
  // Takes over the reference that Clone returned, so the copy is released when the test ends.
  holdClone.Attach(cloned);
  auto copy = As<cx::IKeyValueCollection>(cloned, cx::IID_KeyValueCollection);
  ASSERT_TRUE(copy->GetValue(1u, got));
  EXPECT_NE(got, static_cast<cx::IKorBase*>(s.get()));
  EXPECT_STREQ(As<cx::IString>(got, cx::IID_String)->GetStringA(), "v");
  got->Release();
  got = nullptr;
  EXPECT_FALSE(copy->GetValue(4u, got)) << "the stream could not be cloned";
  EXPECT_EQ(copy->GetValueType(4), VC::eInterfaceValue);
}

TEST(ValueCollection, CopyRules) {
  auto source = NewKvc();
  source->SetValue(2u, 7);
  source->SetValue(9u, "nine");
  auto target = NewKvc();
  target->SetValue(100u, 1);
  // Copy replaces and does not merge: key 100 goes, and the count is 2, not 3.
  ASSERT_TRUE(As<cx::IClone>(target.get(), cx::IID_Clone)->Copy(source.get()));
  EXPECT_EQ(target->GetCount(), 2u);
  EXPECT_FALSE(target->HasValue(100));
  char text[8] = {};
  EXPECT_TRUE(target->GetValue(9u, text, 8));
  EXPECT_STREQ(text, "nine");
  EXPECT_TRUE(As<cx::IClone>(target.get(), cx::IID_Clone)->Copy(target.get()));
  EXPECT_EQ(target->GetCount(), 2u);

  auto ivc = NewIvc();
  size_t mark = F().Mark();
  // The wrong kind of source is turned away before the target is emptied, so its two entries stay.
  EXPECT_FALSE(As<cx::IClone>(target.get(), cx::IID_Clone)->Copy(ivc.get()));
  EXPECT_NE(F().LogSince(mark).find("Invalid input.  No support for KVC interface"), std::string::npos);
  EXPECT_EQ(target->GetCount(), 2u);
  EXPECT_FALSE(As<cx::IClone>(ivc.get(), cx::IID_Clone)->Copy(target.get()));

  // A source object that cannot be cloned into a cloning target: empty after.
  auto stream = F().Make<cx::IKorBase>(OBJID_MEMORYSTREAM, cx::IID_KorBase);
  // The source now has keys 2, 5 and 9. Failing at 5 leaves the target with neither its old
  // entries nor a partial copy.
  source->SetValue(5u, static_cast<const cx::IKorBase*>(stream.get()));
  target->SetCloneObjects(true);
  mark = F().Mark();
  EXPECT_FALSE(As<cx::IClone>(target.get(), cx::IID_Clone)->Copy(source.get()));
  EXPECT_NE(F().LogSince(mark).find("copyValue failed at key 5."), std::string::npos);
  EXPECT_EQ(target->GetCount(), 0u);

  ivc->AddValue(1);
  ivc->AddValue(L"w");
  const uint8_t bytes[] = {1, 2};
  ivc->AddValue(static_cast<const void*>(bytes), 2u);
  auto ivc2 = NewIvc();
  ASSERT_TRUE(As<cx::IClone>(ivc2.get(), cx::IID_Clone)->Copy(ivc.get()));
  EXPECT_EQ(ivc2->GetCount(), 3u);
  uint8_t out[2] = {};
  EXPECT_TRUE(ivc2->GetValue(2u, static_cast<void*>(out), 2u));
  EXPECT_EQ(out[1], 2);
  wchar_t w[2] = {};
  EXPECT_TRUE(ivc2->GetValue(1u, w, 8u));
  EXPECT_EQ(w[0], L'w');
}
