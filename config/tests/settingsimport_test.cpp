// The settings file import of korcfgpop against a database in a scratch
// directory.
#include "config/korcfgpop/settingsimport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/tests/dbtest.h"

namespace {

// Feeds settings text to the import through memory streams and then reads the database directly,
// so a test checks both the messages and what was really stored.
class ImportTest : public DbTest {
 protected:
  // Runs the text through the import: what it wrote to out and err.
  std::pair<std::string, std::string> Import(const std::string& text) {
    // The stream reads the string's own memory without copying it. Mode "r" never writes there,
    // which is why casting away const is harmless.
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE* out = open_memstream(&outText, &outSize);
    FILE* err = open_memstream(&errText, &errSize);
    {
      // The import gets out and err, so the inner scope ends its life before they are closed.
      SettingsImport import(out, err);
      import.ReadFile(in);
    }
    fclose(in);
    fclose(out);
    // outText and errText are complete only once their streams are flushed or closed, so they must
    // not be read earlier. The buffers then belong to the caller, hence the two free calls.
    fclose(err);
    std::pair<std::string, std::string> result(outText, errText);
    free(outText);
    free(errText);
    return result;
  }
  // 0xDEAD stands for a missing key or value, so that a stored 0 can be told from nothing stored.
  static DWORD Number(const char* path, const char* name) {
    DWORD key = 0, value = 0, size = 4;
    if (DbOpenKey(HKEY_LOCAL_MACHINE, path, &key) != 0) return 0xDEAD;
    LONG rc = DbQueryValue(key, name, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    DbCloseKey(key);
    return rc == 0 ? value : 0xDEAD;
  }
  // Returns the word "missing" on failure, because an empty string is a valid result: a value of
  // no bytes.
  static std::string Binary(const char* path, const char* name) {
    DWORD key = 0, size = 64;
    BYTE data[64];
    if (DbOpenKey(HKEY_LOCAL_MACHINE, path, &key) != 0) return "missing";
    LONG rc = DbQueryValue(key, name, nullptr, data, &size);
    DbCloseKey(key);
    return rc == 0 ? std::string(reinterpret_cast<char*>(data), size) : "missing";
  }
};

TEST_F(ImportTest, ValuesOfEveryTagAndTheirErrors) {
  auto [out, err] = Import(
      "Orphan=Sbefore any key\n"
      "; comment\n"
      "  \t\r\n"
      "!KEY!=Korvalis Bexguard\\AV\n"
      "Level=D12abc\n"
      "Big=D99999999999\n"
      "Neg=D-1\n"
      "Name=Shello\r\n"
      "Bytes=B0A0b1\n"
      "None=B\n"
      "Bad=BXY\n"
      "Odd=X1\n"
      "no delimiter\n"
      "=Sx\n"
      "Empty=\n"
      "Blank= \t\n"
      "Last=Send");
  // Faulty lines are reported on err; a key that cannot be created is reported on out, as a later
  // test shows.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Error at line 11: setting binary value Bad, XY, invalid chars in value\n"
            "Error at line 12: unrecognized value type X\n"
            "Error at line 13: no tag delimiter\n"
            "Error at line 14 name or value empty\n"
            "Error at line 15 name or value empty\n"
            "Error at line 16 name or value empty\n");
  EXPECT_EQ(Number("Korvalis Bexguard\\AV", "Level"), 12u);
  // Too large a number stops at the 32-bit maximum, and -1 on the next line wraps round to the
  // same value.
  EXPECT_EQ(Number("Korvalis Bexguard\\AV", "Big"), 4294967295u);
  EXPECT_EQ(Number("Korvalis Bexguard\\AV", "Neg"), 4294967295u);
  // Only the newline is cut off a line, so a carriage return stays in the text.
  EXPECT_EQ(Text("Korvalis Bexguard\\AV", "Name"), "hello\r");
  EXPECT_EQ(Text("Korvalis Bexguard\\AV", "Last"), "end");
  // The digits are taken in pairs, 0A and 0b; the fifth has no partner and is dropped.
  EXPECT_EQ(Binary("Korvalis Bexguard\\AV", "Bytes"), std::string("\x0a\x0b", 2));
  // A bare tag B stores a value of length zero, which is not the same as no value.
  EXPECT_EQ(Binary("Korvalis Bexguard\\AV", "None"), "");
  EXPECT_EQ(Text("", "Orphan"), "");
}

// The defaults must be in the database before the import, which copies them into the scan key it
// moves. A name in lower case is moved too and keeps its spelling.
TEST_F(ImportTest, LegacyScansMoveToCustomTasksWithTheDefaults) {
  ASSERT_EQ(SetText("Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults", "ScanType", "full"), 0);
  ASSERT_EQ(SetText("Korvalis Bexguard\\AV\\LocalScans\\CustomTaskDefaults", "Owner", "admin"), 0);
  auto [out, err] = Import(
      "!KEY!=Korvalis Bexguard\\AV\\LocalScans\\ClientServerScheduledScan_7\n"
      "Owner=Sme\n"
      "!KEY!=Korvalis Bexguard\\AV\\LocalScans\\clientscheduledscan_3\\Schedule\n"
      "Hour=D4\n"
      "!KEY!=Korvalis Bexguard\\AV\\LocalScans\\Other\n"
      "X=D1\n");
  EXPECT_EQ(out + err, "");
  const char* moved = "Korvalis Bexguard\\AV\\Custom Tasks\\ClientServerScheduledScan_7";
  EXPECT_EQ(Text(moved, "ScanType"), "full");
  EXPECT_EQ(Text(moved, "Owner"), "me");  // the file's line replaces the default
  const char* sub = "Korvalis Bexguard\\AV\\Custom Tasks\\clientscheduledscan_3\\Schedule";
  EXPECT_EQ(Number(sub, "Hour"), 4u);
  // Moving a subkey of a scan brings no defaults, neither to the subkey nor to the scan key above
  // it.
  EXPECT_EQ(Text(sub, "ScanType"), "");
  EXPECT_EQ(Text("Korvalis Bexguard\\AV\\Custom Tasks\\clientscheduledscan_3", "ScanType"), "");
  EXPECT_EQ(Number("Korvalis Bexguard\\AV\\LocalScans\\Other", "X"), 1u);
}

TEST_F(ImportTest, LongLineStopsTheImportAndFailedKeysSkipTheirValues) {
  std::string component(300, 'c');  // longer than a key name may be
  auto [out, err] = Import("!KEY!=Good\nA=D1\n!KEY!=" + component + "\nB=D2\n" + std::string(1024, 'x') +
                           "\n!KEY!=Later\n");
  EXPECT_EQ(out, "Error at line 3: create key failed: " + component + "\n");
  EXPECT_EQ(err, "Error at line 5: line more than 1023 chars\n");
  // What was imported before the long line stays; only the lines after it are lost.
  EXPECT_EQ(Number("Good", "A"), 1u);
  DWORD key = 0;
  EXPECT_NE(DbOpenKey(HKEY_LOCAL_MACHINE, "Later", &key), 0);
  // Exactly 1023 characters is still a line.
  auto [out2, err2] = Import("!KEY!=K\nV=S" + std::string(1020, 'y') + "\n");
  EXPECT_EQ(out2 + err2, "");
  // The tag part V=S takes 3 of the 1023 characters, which leaves 1020 for the text.
  EXPECT_EQ(Text("K", "V").size(), 1020u);
}

// The limit is 32 bits even where unsigned long has 64. There a plain strtoul would return
// 4294967296 unchanged, and cutting it to 32 bits would give 0 instead of the maximum. -5 becomes
// 2^32 - 5.
TEST(ParseDecimal32, BehavesLikeA32BitStrtoul) {
  EXPECT_EQ(ParseDecimal32("  +42x"), 42u);
  EXPECT_EQ(ParseDecimal32("-5"), 4294967291u);
  EXPECT_EQ(ParseDecimal32("4294967296"), 4294967295u);
  EXPECT_EQ(ParseDecimal32("abc"), 0u);
}

}  // namespace
