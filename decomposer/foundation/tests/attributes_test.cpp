/*
 * Pins down how attribute keys, values and collections compare, convert and report failures. Most
 * failures are checked as full status text, so the status type, the code and the location id all
 * have to match; misuse in constructors and comparisons is expected to throw a Status instead. The
 * tests build up from keys through values to collections, whose removal relies on value equality.
 */
#include <gtest/gtest.h>

#include <string>

#include "decomposer/foundation/attributes.h"

using namespace foundation;

namespace {

// Gives "ok" for success, the joined entry text for a failure, and "?" if that text cannot be had,
// so one string comparison covers the whole outcome.
std::string OutcomeText(const Status& s) {
  const char* text = nullptr;
  return s.IsOK() ? "ok" : (s.GetText(text).IsOK() && text ? text : "?");
}

// Takes the value by copy; the text is turned into a std::string before that copy goes away, so no
// pointer into it escapes.
std::string ValueText(AttributeValue v) {
  const char* text = nullptr;
  Status s = v.GetValue(text);
  return s.IsOK() ? text : OutcomeText(s);
}

}  // namespace

TEST(AttributeKeyTest, EqualityAndOrder) {
  // The length 5 counts the terminating null of "path"; with length 4 the key holds the letters
  // alone and is a different key.
  AttributeKey path5("path", 5, ATTRIBUTE_COPIED), path4("path", 4, ATTRIBUTE_COPIED);
  AttributeKey other("path", 5, ATTRIBUTE_REFERENCED), upper("PATH", 5, ATTRIBUTE_COPIED);
  AttributeKey pa("pa", 3, ATTRIBUTE_COPIED), size("size", 5, ATTRIBUTE_COPIED), empty;
  EXPECT_TRUE(path5 == other);
  EXPECT_FALSE(path5 == path4);
  EXPECT_FALSE(path5 == upper);
  // An empty key is allowed on the right of ==, where it is merely unequal; on the left it throws,
  // as the last checks show.
  EXPECT_FALSE(path5 == empty);
  EXPECT_TRUE(path4 < path5);   // equal over the shorter length: shorter first
  EXPECT_FALSE(path5 < path4);
  EXPECT_TRUE(path5 < size);
  EXPECT_TRUE(pa < path5);      // 'a' 0 against 'a' 't'
  EXPECT_THROW((void)(empty == path5), Status);
  EXPECT_THROW((void)(empty < path5), Status);
  const char* name = nullptr;
  uint32_t length = 0;
  EXPECT_TRUE(path5.GetName(name, length).IsOK());
  EXPECT_STREQ(name, "path");
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(OutcomeText(empty.GetName(name, length)), "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_UNINITIALIZED,[F_ID4]");
  AttributeKey copy = path5;
  EXPECT_TRUE(copy == path5);
}

// Each row gives a value, its text, its number and the outcome of the number conversion. Text goes
// through a 32-bit range: "8589934593" is 2^33 + 1 and yields 0xFFFFFFFF, not the 1 that cutting
// off the high bits would give, and "-2" wraps to 0xFFFFFFFE. A 64-bit value with all bits set
// keeps its number but prints as "-1".
TEST(AttributeValueTest, TextsAndNumbers) {
  uint8_t u8 = 7;
  uint16_t u16 = 65535;
  uint32_t all32 = 0xFFFFFFFFu;
  uint64_t all64 = ~0ull;
  struct Case {
    AttributeValue value;
    std::string text;
    uint64_t number;
    std::string numberStatus;
  } cases[] = {
      {AttributeValue(u8, ATTRIBUTE_COPIED), "7", 7, "ok"},
      {AttributeValue(u16, ATTRIBUTE_COPIED), "65535", 65535, "ok"},
      {AttributeValue(all32, ATTRIBUTE_COPIED), "4294967295", 0xFFFFFFFFu, "ok"},
      {AttributeValue(all64, ATTRIBUTE_COPIED), "-1", ~0ull, "ok"},
      {AttributeValue("123", ATTRIBUTE_COPIED), "123", 123, "ok"},
      {AttributeValue("  +42", ATTRIBUTE_COPIED), "  +42", 42, "ok"},
      {AttributeValue("99 ", ATTRIBUTE_COPIED), "99 ", 99,
       "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INVALID_CONVERSION,[F_ID13]"},
      {AttributeValue("", ATTRIBUTE_COPIED), "", 0,
       "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_UNINITIALIZED,[F_ID13]"},
      {AttributeValue("8589934593", ATTRIBUTE_COPIED), "8589934593", 0xFFFFFFFFu, "ok"},  // past 32 bits
      {AttributeValue("-2", ATTRIBUTE_COPIED), "-2", 0xFFFFFFFEu, "ok"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(ValueText(c.value), c.text);
    uint64_t number = 0;
    Status s = c.value.GetValue(number);
    EXPECT_EQ(OutcomeText(s), c.numberStatus) << c.text;
    // "99 " fails on its trailing blank and still delivers 99, so its number is checked too; for
    // the empty text only the status counts.
    if (c.numberStatus == "ok" || c.text == "99 ") {
      EXPECT_EQ(number, c.number) << c.text;
    }
  }
  AttributeValue empty;
  const char* text = nullptr;
  EXPECT_EQ(OutcomeText(empty.GetValue(text)), "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_UNINITIALIZED,[F_ID20]");
  EXPECT_THROW(AttributeValue(static_cast<const char*>(nullptr), ATTRIBUTE_COPIED), Status);
  EXPECT_THROW(AttributeValue(static_cast<ReferenceCounted*>(nullptr), 0), Status);
}

TEST(AttributeValueTest, ReferencedNumbersAreReadAtEachRequest) {
  uint32_t live = 10;
  AttributeValue v(live, ATTRIBUTE_REFERENCED);
  const char* first = nullptr;
  const char* second = nullptr;
  ASSERT_TRUE(v.GetValue(first).IsOK());
  ASSERT_TRUE(v.GetValue(second).IsOK());
  // Equal pointers, not just equal text: an unchanged number is not formatted into a new buffer.
  EXPECT_EQ(first, second);  // formatted once
  EXPECT_STREQ(first, "10");
  // The value refers to `live` itself, so the next request must notice the change from 10 to 11
  // and format again.
  live = 11;
  ASSERT_TRUE(v.GetValue(second).IsOK());
  EXPECT_STREQ(second, "11");
  uint64_t* adopted = new uint64_t(5);
  // The number is handed over with ATTRIBUTE_ADOPTED, so the test does not delete it.
  AttributeValue owned(*adopted, ATTRIBUTE_ADOPTED);
  EXPECT_EQ(ValueText(owned), "5");
}

TEST(AttributeValueTest, EqualityAcrossTypesAndObjects) {
  uint8_t seven8 = 7;
  uint64_t seven64 = 7;
  AttributeValue a(seven8, ATTRIBUTE_COPIED), b(seven64, ATTRIBUTE_COPIED), c("7", ATTRIBUTE_COPIED);
  AttributeValue path("Path", ATTRIBUTE_COPIED), lower("path", ATTRIBUTE_COPIED), other("8", ATTRIBUTE_COPIED);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(b == c);
  // Value texts compare without regard to case, unlike key names, where "PATH" and "path" differ.
  EXPECT_TRUE(path == lower);
  EXPECT_FALSE(a == other);
  AttributeValue empty;
  EXPECT_THROW((void)(a == empty), Status);
  struct Shared : ReferenceCounted {};
  Shared* object = new Shared();
  // The creator's own reference. The value adds a second one and drops it at the end of the block,
  // so the count goes 1, 2, 1 and the final Release deletes the object.
  object->AddRef();
  {
    AttributeValue held(object, 0);
    EXPECT_EQ(object->GetReferenceCount(), 2);
    int32_t type = -1;
    EXPECT_TRUE(held.GetType(type).IsOK());
    EXPECT_EQ(type, ATTRIBUTE_TYPE_OBJECT);
    const char* text = nullptr;
    EXPECT_EQ(OutcomeText(held.GetValue(text)),
              "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INVALID_CONVERSION,[F_ID9]");
    EXPECT_THROW((void)(held == a), Status);
  }
  EXPECT_EQ(object->GetReferenceCount(), 1);
  object->Release();
}

TEST(AttributeCollectionTest, KeysValuesAndRemoval) {
  AttributeKey key("size", 5, ATTRIBUTE_COPIED), missing("none", 5, ATTRIBUTE_COPIED);
  uint64_t one = 1, two = 2;
  AttributeCollection c;
  // Set to something other than null, to show that the failing call resets it.
  const char* name = "x";
  EXPECT_EQ(OutcomeText(c.GetName(name)),
            "Name=AttributeStatus,Type=STATUS_ERROR,Code=ATTRIBUTE_STATUS_COLLECTION_NAME_NOT_FOUND,[F_ID24]");
  EXPECT_EQ(name, nullptr);
  AttributeValue v1(one, ATTRIBUTE_COPIED), v2(two, ATTRIBUTE_COPIED);
  // Two values under one key: the value count becomes 2 while the key count stays 1.
  EXPECT_TRUE(c.AddValue(key, v1).IsOK());
  EXPECT_TRUE(c.AddValue(key, v2).IsOK());
  uint32_t count = 9;
  EXPECT_TRUE(c.GetValueCount(key, count).IsOK());
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(c.GetKeyCount(count).IsOK());
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(OutcomeText(c.GetValueCount(missing, count)),
            "Name=AttributeStatus,Type=STATUS_ERROR,Code=ATTRIBUTE_STATUS_KEY_NOT_FOUND,[F_ID27]");
  // A missing key also sets the count to 0, replacing the 1 left by GetKeyCount.
  EXPECT_EQ(count, 0u);
  // Starts as 2 so that the failed read at index 2, one past the last value, can be seen to leave
  // it unchanged.
  AttributeValue out(two, ATTRIBUTE_COPIED);
  EXPECT_EQ(OutcomeText(c.GetAttribute(key, 2, out)),
            "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INDEX_OUT_OF_RANGE,[F_ID22]");
  EXPECT_EQ(ValueText(out), "2");  // left alone
  EXPECT_TRUE(c.GetAttribute(key, 0, out).IsOK());
  EXPECT_EQ(ValueText(out), "1");
  AttributeKey got;
  EXPECT_FALSE(c.GetKey(1, got).IsOK());
  EXPECT_TRUE(c.GetKey(0, got).IsOK());
  EXPECT_TRUE(got == key);
  AttributeValue three("3", ATTRIBUTE_COPIED);
  EXPECT_EQ(OutcomeText(c.RemoveValue(key, three)),
            "Name=AttributeStatus,Type=STATUS_ERROR,Code=ATTRIBUTE_STATUS_VALUE_NOT_FOUND,[F_ID23]");
  // The text "1" removes the stored number 1, because removal matches by value equality across
  // types.
  AttributeValue oneText("1", ATTRIBUTE_COPIED);
  EXPECT_TRUE(c.RemoveValue(key, oneText).IsOK());
  // Removing the last value drops the key as well, so the next removal reports a missing key and
  // not a missing value.
  EXPECT_TRUE(c.RemoveValue(key, v2).IsOK());
  EXPECT_TRUE(c.GetKeyCount(count).IsOK());
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(OutcomeText(c.RemoveValue(key, v2)),
            "Name=AttributeStatus,Type=STATUS_ERROR,Code=ATTRIBUTE_STATUS_KEY_NOT_FOUND,[F_ID27]");
  // A collection that never held anything accepts a removal, whereas `c`, filled and emptied
  // again, reports the key as missing.
  AttributeCollection none;
  EXPECT_TRUE(none.RemoveValue(key, v2).IsOK());
  EXPECT_EQ(OutcomeText(c.AddValue(AttributeKey(), v1)),
            "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_UNINITIALIZED,[F_ID3]");

  AttributeCollection named("props");
  EXPECT_TRUE(named.GetName(name).IsOK());
  EXPECT_STREQ(name, "props");
  // The copy shares its contents with `named`: a value added through one is counted through the
  // other.
  AttributeCollection shared = named;
  EXPECT_TRUE(shared.AddValue(key, v1).IsOK());
  EXPECT_TRUE(named.GetValueCount(key, count).IsOK());
  EXPECT_EQ(count, 1u);
}
