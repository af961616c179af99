// The registry convenience functions against the real korcfgd: reads with
// defaults and the Common fallback, writes by path, typed queries and key
// trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "config/tests/servicefixture.h"

namespace {

// Each test gets a fresh service and two separate places to look in: the product key, published
// through the global hMainKey and holding Common\Scan, and the plain key Storage in key_, which
// lies outside the product key. A value found through key_ but never stored there can therefore
// only have come from Common.
class RegUtil : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    HKEY product = 0;
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &product), 0);
    hMainKey = product;
    ASSERT_EQ(RegCreateKeyUtf8(hMainKey, "Common\\Scan", &commonScan_), 0);
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "Storage", &key_), 0);
  }
  // The order matters: the common key and hMainKey go while the service still runs, and the base
  // class stops it last. hMainKey is global and would otherwise carry a handle of the stopped
  // service into the next test.
  void TearDown() override {
    DropCommonKey();
    hMainKey = 0;
    ServiceTest::TearDown();
  }
  // A failed ASSERT in this helper returns from the helper only. The test that called it carries
  // on with the value missing, so its first failure is the one to read.
  static void Set(HKEY key, const char* name, DWORD type, const void* data, DWORD length) {
    ASSERT_EQ(RegSetValueExUtf8(key, name, 0, type, static_cast<const BYTE*>(data), length), 0);
  }
  static void SetNumber(HKEY key, const char* name, DWORD n) { Set(key, name, REG_DWORD, &n, 4); }

  HKEY commonScan_ = 0;
  HKEY key_ = 0;
};

TEST_F(RegUtil, ReadsFallBackToCommonThenTheDefault) {
  // The fallback covers the subkey part too: Scan\Level splits into subkey Scan and value Level,
  // and Storage has no Scan, so the 7 comes from Common\Scan.
  SetNumber(commonScan_, "Level", 7);
  HKEY common = 0;
  ASSERT_EQ(RegOpenKeyUtf8(hMainKey, "Common", &common), 0);
  SetNumber(common, "Shared", 9);
  SetNumber(key_, "Own", 3);
  // Four bytes, the size of a DWORD, so that below only the type can make GetRegDword reject it.
  Set(key_, "Bin", REG_BINARY, "abcd", 4);
  // The text has its zero byte, so below only the type REG_EXPAND_SZ keeps GetRegString from
  // returning it.
  Set(key_, "Expand", REG_EXPAND_SZ, "x", 2);

  // The key has no subkey Scan; Common's is used and the flag says so.
  DWORD value = 0, flag = 0, type = 0, size = 0;
  GetRegValueExUtf8(key_, "Scan\\Level", &value, sizeof(value), nullptr, &flag, &type, &size);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(GetRegDword(key_, "Scan\\Level", 1), 7u);
  // flag still holds 1 from the first read. On entry that turns the fallback off, which does no
  // harm here because the key has Own itself, and the call sets the flag back to 0.
  GetRegValueExUtf8(key_, "Own", &value, sizeof(value), nullptr, &flag, &type, &size);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(value, 3u);
  // A value missing in the key comes from Common under the same name,
  // unless the caller's flag turns that off.
  EXPECT_EQ(GetRegDwordUtf8(key_, "Shared", 1), 9u);
  // The flag works both ways: 1 on entry keeps the call out of Common, so the 9 stored there is
  // passed over and the default 42 comes back.
  flag = 1;
  const DWORD fallback = 42;
  GetRegValueExUtf8(key_, "Shared", &value, sizeof(value), &fallback, &flag, nullptr, nullptr);
  EXPECT_EQ(value, 42u);
  // Neither: the default, the type 0xFFFFFFFF and the buffer's size.
  char buffer[8];
  type = 0;
  // Cleared so that Common is searched as well; the 1 expected afterwards says that the key itself
  // did not supply the value.
  flag = 0;
  GetRegValueEx(key_, "Nowhere", buffer, sizeof(buffer), "default", &flag, &type, &size);
  EXPECT_STREQ(buffer, "default");
  EXPECT_EQ(type, kRegDefaultUsed);
  EXPECT_EQ(size, sizeof(buffer));
  EXPECT_EQ(flag, 1u);
  // Wrong types count as missing.
  EXPECT_EQ(GetRegDword(key_, "Bin", 5), 5u);
  EXPECT_STREQ(GetRegString(key_, "Expand", buffer, sizeof(buffer), "d"), "d");
  // The length passed is 4, not the buffer's 8, so the default is cut to three characters and a
  // zero byte.
  EXPECT_STREQ(GetRegStringUtf8(key_, "Missing\\Value", buffer, 4, "long default"), "lon");

  HKEY other = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "Other", &other), 0);
  SetNumber(other, "Own", 11);
  // The lists end with a 0 handle, and their order decides: Own is 11 in other and 3 in key_, so
  // the first key that has the value wins.
  const HKEY keys[] = {other, key_, 0};
  const HKEY reversed[] = {key_, other, 0};
  EXPECT_EQ(GetRegDwordFromKeys(keys, "Own", 0), 11u);
  EXPECT_EQ(GetRegDwordFromKeysUtf8(reversed, "Own", 0), 3u);
  // Neither listed key has Shared, so the list functions fall back to Common as well.
  EXPECT_EQ(GetRegDwordFromKeys(keys, "Shared", 0), 9u);
  EXPECT_STREQ(GetRegStringFromKeys(keys, "None", buffer, sizeof(buffer), "dflt"), "dflt");
}

TEST_F(RegUtil, WritesByPathAndQuotedNames) {
  EXPECT_EQ(SetRegDword(0, "V", 1), -1);
  // A write does not create the missing subkey; it fails with -1.
  EXPECT_EQ(SetRegDword(key_, "Missing\\Value", 1), -1);
  EXPECT_EQ(SetRegDword(key_, "N", 5), 0);
  EXPECT_EQ(GetRegDword(key_, "N", 0), 5u);
  EXPECT_EQ(SetRegDword(key_, "N", 5), 0);  // already stored

  HKEY paths = 0;
  ASSERT_EQ(RegCreateKeyUtf8(key_, "Paths", &paths), 0);
  // The quotes make C:\temp\x one value name. Without them its backslashes would count as path
  // separators; only the backslash before the opening quote splits off the subkey Paths.
  EXPECT_EQ(SetRegStringUtf8(key_, "Paths\\\"C:\\temp\\x\"", "v"), 0);
  char buffer[8];
  DWORD size = sizeof(buffer);
  ASSERT_EQ(QueryRegStringUtf8(paths, "C:\\temp\\x", buffer, &size), 0);
  EXPECT_STREQ(buffer, "v");
  EXPECT_EQ(SetKeyString(key_, "a\\b", "w"), 0);  // a name, never a path
  size = sizeof(buffer);
  ASSERT_EQ(QueryRegString(key_, "a\\b", buffer, &size), 0);
  EXPECT_STREQ(buffer, "w");
  const BYTE bytes[] = {1, 2};
  EXPECT_EQ(SetRegBinary(key_, "Paths\\B", bytes, 2), 0);
  // The quotes are taken off before the value is stored, so it is read back as plain D.
  EXPECT_EQ(SetKeyDword(key_, "\"D\"", 8), 0);
  EXPECT_EQ(GetRegDword(key_, "D", 0), 8u);
}

TEST_F(RegUtil, TypedQueriesCheckTypeAndTermination) {
  // A single zero byte is refused with 13, while the five bytes of Multi, a 0 b 0 0, end in two
  // zeros and pass.
  Set(key_, "Multi1", REG_MULTI_SZ, "", 1);
  Set(key_, "Multi", REG_MULTI_SZ, "a\0b\0", 5);
  Set(key_, "Sz", REG_SZ, "s", 2);
  // Length 2 leaves out the zero byte, so the checked query finds the right type but an
  // unterminated text.
  Set(key_, "Expand", REG_EXPAND_SZ, "ab", 2);
  // One byte without a zero: REG_NONE is no text type, so the query does not ask for a terminator.
  Set(key_, "None", REG_NONE, "x", 1);
  char buffer[16];
  DWORD size = sizeof(buffer);
  EXPECT_EQ(QueryRegMultiString(key_, "Multi1", buffer, &size), 13);
  // The length goes in as the buffer's size and can come back changed, so it is set again before
  // each query.
  size = sizeof(buffer);
  EXPECT_EQ(QueryRegMultiString(key_, "Sz", buffer, &size), 13);
  size = sizeof(buffer);
  EXPECT_EQ(QueryRegMultiString(key_, "Multi", buffer, &size), 0);
  size = sizeof(buffer);
  EXPECT_EQ(QueryRegValueCheckedUtf8(key_, "Expand", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), 13);
  size = sizeof(buffer);
  EXPECT_EQ(QueryRegExpandString(key_, "Sz", buffer, &size), 13);
  size = sizeof(buffer);
  DWORD type = 0;
  EXPECT_EQ(QueryRegValueCheckedUtf8(key_, "None", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), 0);
  EXPECT_EQ(type, DWORD(REG_NONE));
  EXPECT_EQ(QueryRegDataChecked(key_, "Sz", reinterpret_cast<BYTE*>(buffer), nullptr), 87);
  DWORD number = 0;
  // A value of the wrong type gives 13 and an absent one 2, so callers can tell the two apart.
  EXPECT_EQ(QueryRegDword(key_, "Sz", &number), 13);
  EXPECT_EQ(QueryRegDwordUtf8(key_, "Absent", &number), 2);
}

TEST_F(RegUtil, TreesAreCopiedAndDeleted) {
  HKEY deep = 0;
  ASSERT_EQ(RegCreateKeyUtf8(key_, "A\\B\\C", &deep), 0);
  // One value at the bottom of the tree and one on the top key, to show that the copy takes both
  // the nested keys and the root's own values.
  SetNumber(deep, "c", 3);
  SetNumber(key_, "top", 1);
  HKEY copy = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "Copy", &copy), 0);
  EXPECT_EQ(RegCopyTree(key_, copy), 0);
  EXPECT_EQ(GetRegDword(copy, "A\\B\\C\\c", 0), 3u);
  EXPECT_EQ(GetRegDword(copy, "top", 0), 1u);

  // Deleting a subtree that does not exist counts as success.
  EXPECT_EQ(RegDeleteTreeUtf8(copy, "Nothing"), 0);
  EXPECT_EQ(RegDeleteTreeUtf8(copy, "A"), 0);
  HKEY gone = 0;
  EXPECT_EQ(RegOpenKeyUtf8(copy, "A", &gone), 2);
  // With a null name the key is emptied but stays itself: the enumerations below still accept its
  // handle and answer 259, meaning no entries.
  EXPECT_EQ(RegDeleteTree(key_, nullptr), 0);
  char name[8];
  EXPECT_EQ(RegEnumKeyUtf8(key_, 0, name, sizeof(name)), 259);
  DWORD nameLength = sizeof(name);
  EXPECT_EQ(RegEnumValueUtf8(key_, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr), 259);
  EXPECT_EQ(RegDeleteAllValuesUtf8(copy), 0);
  EXPECT_EQ(GetRegDword(copy, "top", 0), 0u);
}

TEST_F(RegUtil, HelpersOfTheOtherSubsystems) {
  std::string text = "unchanged";
  // SetUp has created the product key but no Version, so the call fails and must leave the
  // caller's string alone.
  EXPECT_EQ(GetRootRegString("Version", text), -1);
  EXPECT_EQ(text, "unchanged");
  HKEY root = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "Korvalis Bexguard", &root), 0);
  Set(root, "Version", REG_SZ, "1.2", 4);
  EXPECT_EQ(GetRootRegString("Version", text), 0);
  EXPECT_EQ(text, "1.2");

  const uint64_t id = 0x1122334455667788ull;
  // Nothing has created ORB\KoLink before, so this write makes the missing keys on its way, unlike
  // SetRegDword.
  EXPECT_EQ(WriteBinaryToRegistry(HKEY_LOCAL_MACHINE, "Korvalis Bexguard\\ORB\\KoLink", "SystemEventID", &id, 8), 0);
  uint64_t back = 0;
  DWORD stored = 0;
  EXPECT_EQ(ReadBinaryFromRegistry(HKEY_LOCAL_MACHINE, "Korvalis Bexguard\\ORB\\KoLink", "SystemEventID", &back, 8,
                                   &stored),
            0);
  EXPECT_EQ(back, id);
  EXPECT_EQ(stored, 8u);
  // Four bytes for an eight-byte value: the read fails rather than handing over a part.
  BYTE small[4];
  EXPECT_EQ(ReadBinaryFromRegistry(HKEY_LOCAL_MACHINE, "Korvalis Bexguard\\ORB\\KoLink", "SystemEventID", small, 4,
                                   &stored),
            -1);
  // Version takes 4 bytes and would fit into the 8, so it is the type REG_SZ that makes the read
  // fail.
  EXPECT_EQ(ReadBinaryFromRegistry(HKEY_LOCAL_MACHINE, "Korvalis Bexguard", "Version", &back, 8, &stored), -1);
  EXPECT_EQ(WriteBinaryToRegistry(HKEY_LOCAL_MACHINE, nullptr, "x", &id, 8), -1);
}

}  // namespace
