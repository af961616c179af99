// Locale and UTF conversions.
#include "src/cx_util/stringconvert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <vector>

using namespace cx::Util;

TEST(Utf, WideAndUtf8) {
  size_t size = 0;
  EXPECT_EQ(ConvertUTF32ToUTF8(nullptr, L"abc", &size), 0);
  // Three letters and the NUL.
  EXPECT_EQ(size, 4u);
  std::string out;
  EXPECT_EQ(WideToUTF8(L"abc", out), 0);
  EXPECT_EQ(out, "abc");

  std::wstring wide;
  EXPECT_EQ(UTF8ToWide("\xC3\xA9", wide), 0);
  EXPECT_EQ(wide, std::wstring(1, wchar_t(0xE9)));
  // 0x41 is a plain letter where a continuation byte is due; in the next check the terminator
  // stands there.
  EXPECT_EQ(UTF8ToWide("\xC3\x41", wide), 2);
  EXPECT_EQ(ConvertUTF8ToUTF32(nullptr, "\xC3", &size), 2);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ConvertUTF8ToUTF32(nullptr, nullptr, &size), 1);
  EXPECT_EQ(ConvertUTF32ToUTF8(nullptr, L"a", nullptr), 1);

  // Every length of the six-byte scheme round-trips.
  const uint32_t points[] = {0x41, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFE};
  const size_t lengths[] = {1, 2, 3, 4, 5, 6};
  for (size_t i = 0; i < 6; ++i) {
    std::wstring w(1, static_cast<wchar_t>(points[i]));
    ASSERT_EQ(WideToUTF8(w, out), 0);
    EXPECT_EQ(out.size(), lengths[i]);
    std::wstring back;
    ASSERT_EQ(UTF8ToWide(out, back), 0);
    EXPECT_EQ(back, w);
  }
  // The valid letter after the bad character must not hide the error.
  EXPECT_EQ(WideToUTF8(std::wstring{static_cast<wchar_t>(0x7FFFFFFF), L'a'}, out), 4) << "beyond 0x7FFFFFFE";

  char small[3];
  size = sizeof small;
  EXPECT_EQ(ConvertUTF32ToUTF8(small, L"abc", &size), 3);
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(small, "ab");
  wchar_t wsmall[2];
  // Room for 2, but "abc" needs 4 with the terminator.
  size = 2;
  EXPECT_EQ(ConvertUTF8ToUTF32(wsmall, "abc", &size), 3);
}

TEST(Locale, NarrowAndWide) {
  // The locale belongs to the whole process, so the result depends on this call. The switch to "C"
  // below makes the same text unconvertible both ways.
  setlocale(LC_ALL, "C.UTF-8");
  std::wstring wide;
  EXPECT_TRUE(NarrowToWide("h\xC3\xA9", wide));
  EXPECT_EQ(wide, L"h\u00E9");
  std::string narrow;
  EXPECT_TRUE(WideToNarrow(wide, narrow));
  EXPECT_EQ(narrow, "h\xC3\xA9");
  EXPECT_TRUE(WideToNarrow(L"", narrow));
  EXPECT_EQ(narrow, "");
  setlocale(LC_ALL, "C");
  EXPECT_FALSE(WideToNarrow(L"h\u00E9", narrow));
  EXPECT_FALSE(NarrowToWide("h\xC3\xA9", wide));
}
