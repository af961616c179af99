// The locale forms of the registry calls against the real korcfgd: text in
// a Latin-1 locale is stored as UTF-8 and comes back in Latin-1.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "base/registry/reglocale.h"
#include "config/tests/servicefixture.h"

namespace {

class RegLocale : public ServiceTest {
 protected:
  void TearDown() override {
    setlocale(LC_ALL, "C");
    ServiceTest::TearDown();
  }
  void UseLatin1() {
    if (!setlocale(LC_ALL, "en_US.ISO-8859-1")) GTEST_SKIP() << "locale en_US.ISO-8859-1 missing (scripts/install.sh)";
  }
  static std::string Utf8KeyName(DWORD index) {
    char name[64] = {};
    return RegEnumKeyUtf8(HKEY_LOCAL_MACHINE, index, name, sizeof(name)) == 0 ? name : "?";
  }
};

TEST_F(RegLocale, Latin1TextTravelsAsUtf8) {
  UseLatin1();
  HKEY key = 0;
  ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Caf\xE9", &key), 0);
  EXPECT_EQ(Utf8KeyName(0), "Caf\xC3\xA9");
  char name[16] = {};
  ASSERT_EQ(RegEnumKey(HKEY_LOCAL_MACHINE, 0, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "Caf\xE9");
  char small[4];
  EXPECT_EQ(RegEnumKey(HKEY_LOCAL_MACHINE, 0, small, sizeof(small)), 234);
  EXPECT_STREQ(small, "Caf");

  ASSERT_EQ(RegSetValueEx(key, "n\xE9", 0, REG_SZ, reinterpret_cast<const BYTE*>("d\xE9\xE9"), 4), 0);
  BYTE raw[16] = {};
  DWORD size = sizeof(raw);
  ASSERT_EQ(RegQueryValueExUtf8(key, "n\xC3\xA9", nullptr, nullptr, raw, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), size), std::string("d\xC3\xA9\xC3\xA9", 6));

  BYTE text[16] = {};
  DWORD type = 0;
  size = sizeof(text);
  ASSERT_EQ(RegQueryValueEx(key, "n\xE9", nullptr, &type, text, &size), 0);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_STREQ(reinterpret_cast<char*>(text), "d\xE9\xE9");
  EXPECT_EQ(size, 6u);  // the larger of the UTF-8 length and the converted size
  // No buffer: four bytes a character of the UTF-8 length, and 234.
  size = 0;
  EXPECT_EQ(RegQueryValueEx(key, "n\xE9", nullptr, nullptr, nullptr, &size), 234);
  EXPECT_EQ(size, 24u);
  size = 3;
  EXPECT_EQ(RegQueryValueEx(key, "n\xE9", nullptr, nullptr, text, &size), 234);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "d\xE9");

  char valueName[8] = {};
  DWORD nameLength = sizeof(valueName);
  size = sizeof(text);
  ASSERT_EQ(RegEnumValue(key, 0, valueName, &nameLength, nullptr, &type, text, &size), 0);
  EXPECT_STREQ(valueName, "n\xE9");
  EXPECT_EQ(nameLength, 2u);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "d\xE9\xE9");
  nameLength = 2;  // the converted name and its zero byte need 3
  EXPECT_EQ(RegEnumValue(key, 0, valueName, &nameLength, nullptr, nullptr, nullptr, nullptr), 122);

  // Every string of a multi-string survives the trip.
  const char multi[] = "a\xE9\0b\0";  // with the literal's own zero: two terminators
  ASSERT_EQ(RegSetValueEx(key, "m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof(multi)), 0);
  size = sizeof(raw);
  ASSERT_EQ(RegQueryValueExUtf8(key, "m", nullptr, nullptr, raw, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), size), std::string("a\xC3\xA9\0b\0\0", 7));
  size = sizeof(text);
  ASSERT_EQ(RegQueryValueEx(key, "m", nullptr, nullptr, text, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), sizeof(multi)), std::string(multi, sizeof(multi)));

  EXPECT_EQ(RegDeleteValue(key, "n\xE9"), 0);
  EXPECT_EQ(RegCloseKey(key), 0);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Caf\xE9"), 0);
}

TEST_F(RegLocale, TextThatCannotBeConvertedTravelsUnchanged) {
  setlocale(LC_ALL, "C");  // not UTF-8, and E9 is no character in it
  HKEY key = 0;
  ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Caf\xE9", &key), 0);
  EXPECT_EQ(Utf8KeyName(0), "Caf\xE9");
  // A surrogate from the service is handed over unchanged as well.
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "S\xED\xA0\x80", &key), 0);
  if (setlocale(LC_ALL, "en_US.ISO-8859-1")) {
    char name[16] = {};
    ASSERT_EQ(RegEnumKey(HKEY_LOCAL_MACHINE, 1, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "S\xED\xA0\x80");
  }
}

TEST_F(RegLocale, Utf8LocalePassesEverythingThrough) {
  if (!setlocale(LC_ALL, "en_US.UTF-8")) GTEST_SKIP() << "locale en_US.UTF-8 missing";
  HKEY key = 0;
  ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Caf\xC3\xA9", &key), 0);
  EXPECT_EQ(Utf8KeyName(0), "Caf\xC3\xA9");
  DWORD size = 0;
  ASSERT_EQ(RegSetValueEx(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("\xC3\xA9"), 3), 0);
  EXPECT_EQ(RegQueryValueEx(key, "v", nullptr, nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 3u);
}

}  // namespace
