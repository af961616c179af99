/*
 * Exercises byte, wide and multibyte string helpers: stepping, searching, case conversion,
 * comparison, bounded copying, formatting and number conversion, plus bit rotation. Where the
 * grouping of bytes into characters matters, tests run on a fixture that sets a UTF-8 locale; the
 * others call the helpers without it. Inputs are spelled as bytes, so an expected position is an
 * offset into the array, and comparing pointers checks where a result lies as well as what it
 * reads.
 */
#include "base/text/strings.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include "testkit/scopedlocale.h"

namespace {

using testkit::ScopedLocale;

class Utf8Strings : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing locale shows up as
  // this message and not as a series of wrong offsets.
  void SetUp() override { ASSERT_TRUE(utf8_.ok()) << "C.UTF-8 locale missing"; }
  ScopedLocale utf8_{"C.UTF-8"};
};

// "a", e-acute (2 bytes), euro sign (3 bytes), "b".
const char kMixed[] = "a\xC3\xA9\xE2\x82\xAC" "b";

TEST_F(Utf8Strings, CharNextStepsWholeCharactersAndInvalidBytesByOne) {
  // Offsets in kMixed: "a" at 0, e-acute at 1 and 2, the euro sign at 3 to 5, "b" at 6, terminator
  // at 7.
  EXPECT_EQ(CharNext(kMixed), kMixed + 1);
  EXPECT_EQ(CharNext(kMixed + 1), kMixed + 3);      // two-byte character
  EXPECT_EQ(CharNext(kMixed + 3), kMixed + 6);      // three-byte character
  EXPECT_EQ(CharNext(kMixed + 2), kMixed + 3);      // stray continuation byte
  const char* end = kMixed + strlen(kMixed);
  EXPECT_EQ(CharNext(end), end);                    // terminator stays
  EXPECT_EQ(CharNext(static_cast<const char*>(nullptr)), nullptr);
  // Two of the euro sign's three bytes, then the terminator. The step must be one byte: three
  // would jump over the terminator and out of the array.
  const char truncated[] = "\xE2\x82";             // incomplete before the terminator
  EXPECT_EQ(CharNext(truncated), truncated + 1);
}

TEST_F(Utf8Strings, CharPrevFindsTheStartOfThePrecedingCharacter) {
  // The explicit size leaves zero bytes at 5, 6 and 7, so text + 7 below is past the first
  // terminator but still inside the array.
  const char text[8] = "ab\xE2\x82\xAC";
  EXPECT_EQ(CharPrev(text, text + 5), text + 2);    // from the terminator
  EXPECT_EQ(CharPrev(text, text + 4), text + 2);    // inside the character
  EXPECT_EQ(CharPrev(text, text + 1), text);
  EXPECT_EQ(CharPrev(text, text), nullptr);         // not after the start
  EXPECT_EQ(CharPrev(nullptr, text), nullptr);
  const char invalid[] = "a\xFF" "bc";
  // The "b" at offset 2 is readable by itself, yet null is expected because the bad byte at offset
  // 1 lies between the start and the position.
  EXPECT_EQ(CharPrev(invalid, invalid + 3), nullptr);  // invalid byte met first
  EXPECT_EQ(CharPrev(text, text + 7), nullptr);         // terminator met first
}

TEST(ByteAndWideStepping, StayWithinTheString) {
  const char text[] = "ab";
  EXPECT_EQ(CharNextA(text), text + 1);
  EXPECT_EQ(CharNextA(text + 2), text + 2);
  EXPECT_EQ(CharPrevA(text, text + 2), text + 1);
  EXPECT_EQ(CharPrevA(text, text), nullptr);
  // The array holds three bytes, so text + 3 is its end: a pointer that may be formed but not
  // read. The result has to come from meeting the terminator at offset 2.
  EXPECT_EQ(CharPrevA(text, text + 3), nullptr);    // beyond the terminator
  const wchar_t wide[] = L"xy";
  EXPECT_EQ(CharNextW(wide + 1), wide + 2);
  EXPECT_EQ(CharNextW(wide + 2), wide + 2);
  EXPECT_EQ(CharPrevW(wide, wide + 2), wide + 1);
  EXPECT_EQ(CharPrevW(wide, wide + 3), nullptr);
}

TEST_F(Utf8Strings, MbcsStrChrMatchesWholeCharactersOnly) {
  // U+20AD shares its first two bytes with the euro sign U+20AC.
  const char text[] = "x\xE2\x82\xAD" "y\xE2\x82\xAC" "z\xE2\x82\xAC";
  // "x" is at 0, U+20AD at 1 to 3, "y" at 4, the euro signs at 5 and 9. A match on leading bytes
  // alone would stop at 1.
  EXPECT_EQ(MbcsStrChr(text, 0x20AC), text + 5);
  EXPECT_EQ(MbcsStrRChr(text, 0x20AC), text + 9);
  EXPECT_EQ(MbcsStrChr(text, 0x20AE), nullptr);
  EXPECT_EQ(MbcsStrChr(text, 'y'), text + 4);
  const char slashes[] = "a/b/c";
  EXPECT_EQ(MbcsStrRChr(slashes, '/'), slashes + 3);
  // Unlike strchr, a search for 0 does not find the terminator.
  EXPECT_EQ(MbcsStrChr(text, 0), nullptr);
  EXPECT_EQ(MbcsStrChr(text, 0xD800), nullptr);     // no multibyte form
}

TEST_F(Utf8Strings, CountsAndDuplicates) {
  EXPECT_EQ(MbsCharCount(kMixed), 4u);
  EXPECT_EQ(MbsCharCount("a\xFF"), static_cast<size_t>(-1));
  // Both duplicates are heap blocks that the caller owns and releases with free.
  wchar_t* wide = MbsToWcsDup(kMixed);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::wstring(wide), std::wstring(L"a\u00E9\u20ACb"));
  char* back = WcsToMbsDup(wide);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, kMixed);
  free(back);
  free(wide);
  EXPECT_EQ(MbsToWcsDup("\xFF"), nullptr);
}

TEST_F(Utf8Strings, MultibyteCaseConversionNeverGrowsTheText) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "c" is
  // one.
  char word[] = "\xC3\x89" "cole";                  // "École"
  EXPECT_STREQ(_mbslwr(word), "\xC3\xA9" "cole");
  EXPECT_STREQ(_mbsupr(word), "\xC3\x89" "COLE");
  // U+0250 (2 bytes) upper-cases to U+2C6F (3 bytes): no room, so it ends.
  char growing[] = "a\xC9\x90";
  EXPECT_STREQ(_mbsupr(growing), "A");
  // Four bytes of room: the first letter grows from 2 bytes to 3 and "B" takes the fourth, so the
  // "c" is dropped.
  char fits[] = "\xC9\x90" "bc";
  EXPECT_STREQ(_mbsupr(fits), "\xE2\xB1\xAF" "B");
  char invalid[] = "a\xFF";
  EXPECT_EQ(_mbsupr(invalid), nullptr);
  // The valid "a" before the bad byte must still be lower case: a failed conversion leaves the
  // text as it was.
  EXPECT_STREQ(invalid, "a\xFF");
}

TEST_F(Utf8Strings, MultibyteComparisons) {
  EXPECT_EQ(_mbsicmp("\xC3\x89" "cole", "\xC3\xA9" "COLE"), 0);
  EXPECT_NE(_mbscmp("\xC3\x89" "cole", "\xC3\xA9" "cole"), 0);
  EXPECT_LT(_mbscmp("a", "b"), 0);
  EXPECT_GT(_mbscmp("\xE2\x82\xAC", "\xC3\xA9"), 0);
  // The limit of 3 ends the comparison before the differing fourth character.
  EXPECT_EQ(_mbsncmp("abcX", "abcY", 3), 0);
  EXPECT_EQ(_mbsnicmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(_mbsnicmp("ABCx", "abcy", 4), 0);
  // Text the locale cannot read is compared by its bytes.
  EXPECT_EQ(_mbscmp("\xFF", "\xFF"), 0);
  EXPECT_LT(_mbscmp("\xFE", "\xFF"), 0);
  // The unreadable byte does not switch off case folding for the ASCII letter before it.
  EXPECT_EQ(_mbsicmp("A\xFF", "a\xFF"), 0);
}

TEST(SingleByteCase, WorksByteByByte) {
  char text[] = "abC\xC3\xA9";
  EXPECT_STREQ(_strupr(text), "ABC\xC3\xA9");
  EXPECT_STREQ(_strlwr(text), "abc\xC3\xA9");
  wchar_t wide[] = L"ab\u00E9";
  // Needed only from here on: the byte conversions above leave the two bytes of e-acute alone,
  // while upper-casing the wide U+00E9 depends on the locale.
  ScopedLocale utf8("C.UTF-8");
  EXPECT_EQ(std::wstring(_wcsupr(wide)), L"AB\u00C9");
  EXPECT_EQ(std::wstring(_wcslwr(wide)), L"ab\u00E9");
}

TEST(Copying, BoundedCopies) {
  EXPECT_FALSE(StrEqual("abc", "abcd"));
  EXPECT_TRUE(StrEqual("", ""));
  EXPECT_TRUE(StrEqual("abc", "abc"));

  char buffer[8];
  // The size includes the terminator: 4 leaves room for three characters, 1 for none.
  EXPECT_STREQ(lstrcpyn(buffer, "hello", 4), "hel");
  EXPECT_STREQ(lstrcpyn(buffer, "hello", 1), "");

  // The filler shows which bytes a call has written.
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(SafeStrncpy(buffer, "hello", 3), 1);
  EXPECT_EQ(std::string(buffer, 4), "helx");        // cut: no terminator
  EXPECT_EQ(SafeStrncpy(buffer, "hi", 4), 1);
  // A short source is padded with zeros up to the size of 4, and byte 4 keeps its filler. The
  // explicit lengths make std::string compare past the zeros.
  EXPECT_EQ(std::string(buffer, 5), std::string("hi\0\0x", 5));
  EXPECT_EQ(SafeStrncpy(nullptr, "hi", 4), 0);
  EXPECT_EQ(SafeStrncpy(buffer, nullptr, 4), 0);

  memset(buffer, 'x', sizeof(buffer));
  EXPECT_STREQ(SafeStrCopy(buffer, "abcdefg", 5), "abcd");
  EXPECT_STREQ(SafeStrCopy(buffer, "abcdefg", 1), "");
  // Refilled so that an emptied buffer can be told from an untouched one; with size 0 below, not
  // even a terminator may be written.
  strcpy(buffer, "old");
  EXPECT_STREQ(SafeStrCopy(buffer, nullptr, 4), "");
  strcpy(buffer, "old");
  SafeStrCopy(buffer, "new", 0);
  EXPECT_STREQ(buffer, "old");
}

using Formatter = int (*)(char*, size_t, const char*, ...);

TEST(Formatting, AlwaysTerminatedAndReportsTheWholeLength) {
  for (Formatter format : {Formatter(&SafeSnprintf), Formatter(&_snprintf)}) {
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));
    // Three characters and the terminator fit into 4 bytes, but the result is the untruncated
    // length, 10.
    EXPECT_EQ(format(buffer, 4, "%s", "0123456789"), 10);
    EXPECT_EQ(std::string(buffer, 5), std::string("012\0x", 5));
    EXPECT_EQ(format(buffer, sizeof(buffer), "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(buffer, "42-ab");
    EXPECT_EQ(format(buffer, sizeof(buffer), nullptr), 0);
    EXPECT_STREQ(buffer, "");
    strcpy(buffer, "keep");
    // Standard snprintf would return 1 here, the length it needed; these functions return 0 when
    // there is no room at all.
    EXPECT_EQ(format(buffer, 0, "%s", "z"), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(format(nullptr, 10, "%s", "z"), 0);
  }
}

TEST(Numbers, DigitsInEveryRadix) {
  struct Case {
    long value;
    int radix;
    const char* text;
  };
  // Only radix 10 shows a sign. Other radices print the magnitude, so -255 in radix 16 is "ff" and
  // not a two's complement pattern. INT_MIN is listed because its magnitude, 2147483648, does not
  // fit an int. A radix outside 2 to 36 gives empty text.
  const Case cases[] = {
      {-255, 16, "ff"}, {-255, 10, "-255"}, {0, 10, "0"}, {0, 16, "0"}, {255, 2, "11111111"},
      {35, 36, "z"},    {INT_MIN, 10, "-2147483648"}, {INT_MIN, 16, "80000000"}, {7, 1, ""}, {7, 37, ""},
  };
  // Room for 64 binary digits, a sign and the terminator.
  char buffer[70];
  for (const Case& c : cases) {
    EXPECT_STREQ(_itoa(static_cast<int>(c.value), buffer, c.radix), c.text) << c.value << " radix " << c.radix;
    EXPECT_STREQ(_ltoa(c.value, buffer, c.radix), c.text) << c.value << " radix " << c.radix;
  }
  // The expected text presumes a 64-bit long.
  EXPECT_STREQ(_ltoa(LONG_MIN, buffer, 10), "-9223372036854775808");
  EXPECT_STREQ(_ultoa(ULONG_MAX, buffer, 16), "ffffffffffffffff");
  EXPECT_STREQ(_ultoa(0, buffer, 2), "0");
}

TEST(Numbers, Rotations) {
  EXPECT_EQ(_rotl(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(_rotr(0x80000001u, 1), 0xC0000000u);
  EXPECT_EQ(_rotl(0x12345678u, 0), 0x12345678u);
  // Counts work modulo 32: 32 changes nothing and 36 acts as 4. A plain shift by 32 would be
  // undefined for this type.
  EXPECT_EQ(_rotl(0x12345678u, 32), 0x12345678u);
  EXPECT_EQ(_rotl(0x12345678u, 36), 0x23456781u);
  EXPECT_EQ(_rotr(0x12345678u, 4), 0x81234567u);
}

TEST_F(Utf8Strings, MultibyteSearchStepsByCharacters) {
  const char path[] = "C:\\dir\\sub\\file";
  EXPECT_EQ(_mbsrchr(path, '\\'), path + 10);
  EXPECT_EQ(_mbschr(path, '\\'), path + 2);
  EXPECT_EQ(_mbschr(path, '#'), nullptr);
  EXPECT_EQ(_mbslen(kMixed), 4u);
  // A bad byte counts as one character here, whereas MbsCharCount reports -1 for such text.
  EXPECT_EQ(_mbslen("a\xFF" "b"), 3u);
  EXPECT_EQ(_mbsinc(kMixed + 1), kMixed + 3);
  EXPECT_EQ(_mbsdec(kMixed, kMixed + 6), kMixed + 3);
  // A byte value that only occurs inside a character is not a match.
  EXPECT_EQ(_mbschr("\xC3\xA9", 0xA9), nullptr);
  const char accent[] = "x\xC3\xA9";
  // The value is compared with the first byte of each character, so 0xC3 matches where 0xA9 above
  // did not.
  EXPECT_EQ(_mbschr(accent, 0xC3), accent + 1);
}

TEST_F(Utf8Strings, MbsstrMatchesTheWholePatternAtCharacterStarts) {
  // Two 2-byte characters, then the pattern. The first character begins
  // with the pattern's first two bytes but is followed by the wrong byte.
  const char text[] = "\xC3\xA9\xC3\xA8\xC3\xA9x";
  // At offset 0 the third byte is 0xC3 where the pattern has "x", so the search must go on to the
  // character at 4.
  EXPECT_EQ(_mbsstr(text, "\xC3\xA9x"), text + 4);
  EXPECT_EQ(_mbsstr(text, "\xC3\xA8"), text + 2);
  EXPECT_EQ(_mbsstr(text, "\xA8"), nullptr);        // never inside a character
  EXPECT_EQ(_mbsstr("", "a"), nullptr);
  // The text ends before the pattern does; the comparison has to stop at the text's terminator.
  EXPECT_EQ(_mbsstr("ab", "abc"), nullptr);
  const char abc[] = "abc";
  EXPECT_EQ(_mbsstr(abc, "c"), abc + 2);
  EXPECT_EQ(_mbsstr(abc, "abc"), abc);
}

}  // namespace
