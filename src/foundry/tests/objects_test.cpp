// String, UTF-8 string and memory objects.
#include <clocale>

#include "src/foundry/tests/foundrytest.h"

using foundrytest::F;
using namespace cx::Foundation;

// Exercises the string, UTF-8 string and memory objects through their interfaces: what each setter
// stores, which lengths and types are reported, and what happens on null, empty or malformed
// input. Copies go through IClone, obtained by QueryInterface on the object that is to be
// overwritten or duplicated. Refused operations are followed by a look at the object, the log or
// the live-object count, to show that nothing else changed.
TEST(StringObject, FormsAndCopies) {
  // The locale is process-wide and is not restored here, so tests that run later in the same
  // process see it too.
  setlocale(LC_ALL, "C.UTF-8");
  auto s = F().Make<cx::IString>(OBJID_STRING, cx::IID_String);
  EXPECT_EQ(s->GetType(), 0);
  EXPECT_STREQ(s->GetStringA(), "");
  EXPECT_TRUE(s->SetStringW(L"abc"));
  EXPECT_EQ(s->GetType(), 2);
  EXPECT_EQ(s->GetLength(), 3u);
  const char* first = s->GetStringA();
  EXPECT_STREQ(first, "abc");
  EXPECT_EQ(s->GetStringA(), first) << "the cached form is not converted again";
  EXPECT_TRUE(s->SetStringA("h\xC3\xA9"));
  EXPECT_EQ(s->GetLength(), 3u) << "bytes of the narrow form";
  EXPECT_EQ(std::wstring(s->GetStringW()), L"h\u00E9");
  EXPECT_TRUE(s->SetStringA(nullptr));
  EXPECT_EQ(s->GetType(), 0);

  s->SetStringA("keep");
  cx::CKorPtr<cx::IClone> clone;
  ASSERT_EQ(s->QueryInterface(cx::IID_Clone, clone.out()), KORCX_S_OK);
  EXPECT_TRUE(clone->Copy(s.get())) << "Copy from itself";
  EXPECT_STREQ(s->GetStringA(), "keep");
  auto memory = F().Make<cx::IMemory>(OBJID_MEMORY, cx::IID_Memory);
  EXPECT_FALSE(clone->Copy(memory.get()));
  EXPECT_STREQ(s->GetStringA(), "keep");
  cx::IKorBase* copy = nullptr;
  ASSERT_TRUE(clone->Clone(copy));
  cx::CKorPtr<cx::IKorBase> holdCopy;
  // Attach takes over the reference that came with Clone without adding one, which is why the
  // count below reaches 3 and not 4.
  holdCopy.Attach(copy);
  cx::CKorPtr<cx::ISerialize> copySer;
  ASSERT_EQ(copy->QueryInterface(cx::IID_Serialize, copySer.out()), KORCX_S_OK);
  EXPECT_FALSE(copySer->IsDirty());
  EXPECT_EQ(copy->AddRef(), 3);  // holdCopy, copySer, this one
  copy->Release();
}

TEST(Utf8StringObject, LengthsAndNuls) {
  auto u = F().Make<cx::IUTF8String>(OBJID_UTF8STRING, cx::IID_UTF8String);
  EXPECT_TRUE(u->SetString(nullptr, 0));
  size_t mark = F().Mark();
  EXPECT_FALSE(u->SetString(nullptr, 5));
  EXPECT_NE(F().LogSince(mark).find("Invalid input."), std::string::npos);
  EXPECT_TRUE(u->SetString("a\0b", 3));
  EXPECT_EQ(u->GetLength(), 3u);
  auto other = F().Make<cx::IUTF8String>(OBJID_UTF8STRING, cx::IID_UTF8String);
  cx::CKorPtr<cx::IClone> clone;
  ASSERT_EQ(other->QueryInterface(cx::IID_Clone, clone.out()), KORCX_S_OK);
  EXPECT_TRUE(clone->Copy(u.get()));
  EXPECT_EQ(other->GetLength(), 1u) << "the copy ends at the first NUL";
  EXPECT_TRUE(u->SetStringW(L"\u00E9\U0001F600"));
  EXPECT_EQ(u->GetLength(), 6u);
  EXPECT_EQ(u->GetLengthW(), 2u);
  // C3 opens a two-byte sequence but 41 is not a continuation byte, so setting the text works and
  // the later conversion fails.
  u->SetString("\xC3\x41");
  mark = F().Mark();
  EXPECT_EQ(u->GetStringW(), nullptr);
  EXPECT_EQ(u->GetLengthW(), 0u);
  EXPECT_NE(F().LogSince(mark).find("Failed UNICODE conversion"), std::string::npos);
}

TEST(MemoryObject, BlocksAndCopies) {
  auto m = F().Make<cx::IMemory>(OBJID_MEMORY, cx::IID_Memory);
  EXPECT_EQ(m->Alloc(0), nullptr);
  EXPECT_EQ(m->GetMemory(), nullptr);
  auto* p = static_cast<uint8_t*>(m->Alloc(4));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(i + 1);
  p = static_cast<uint8_t*>(m->ReAlloc(8));
  // ReAlloc keeps the 4 old bytes and the 4 added ones read as zero.
  EXPECT_EQ(std::vector<uint8_t>(p, p + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
  // SetMemory from the object's own block copies the right bytes.
  p = static_cast<uint8_t*>(m->SetMemory(p + 1, 3));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 3), (std::vector<uint8_t>{2, 3, 4}));
  // A zero size is refused and leaves the 3-byte block in place.
  EXPECT_EQ(m->SetMemory(p, 0), nullptr);
  EXPECT_EQ(m->GetSize(), 3u);

  auto empty = F().Make<cx::IMemory>(OBJID_MEMORY, cx::IID_Memory);
  cx::CKorPtr<cx::IClone> clone;
  ASSERT_EQ(m->QueryInterface(cx::IID_Clone, clone.out()), KORCX_S_OK);
  EXPECT_FALSE(clone->Copy(empty.get()));
  EXPECT_EQ(m->GetSize(), 3u);
  EXPECT_TRUE(clone->Copy(m.get())) << "Copy from itself";
  EXPECT_EQ(m->GetSize(), 3u);
  // Taken once both memory objects exist, so a difference after the failed Clone could come only
  // from a leftover copy.
  int32_t before = F().Count();
  cx::CKorPtr<cx::IClone> emptyClone;
  ASSERT_EQ(empty->QueryInterface(cx::IID_Clone, emptyClone.out()), KORCX_S_OK);
  cx::IKorBase* out = nullptr;
  EXPECT_FALSE(emptyClone->Clone(out));
  EXPECT_EQ(F().Count(), before) << "no object left behind";
}
