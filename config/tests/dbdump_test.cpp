// The diagnostic dumps: file names numbered by the dump counter, and the
// lines that show keys, values and the invariant check.
#include "config/tests/dbtest.h"

namespace {

using DbDumpTest = DbTest;

// Root, Software and Korvalis become keys 1 to 3, and Korvalis gets four values in a row. The
// record numbers expected below follow from the order of these calls, so reordering them shifts
// the numbers.
TEST_F(DbDumpTest, WritesCheckRawAndTreeDumps) {
  ASSERT_EQ(SetText("Software\\Korvalis", "Marker", "one"), 0);
  DWORD key = 0, seven = 7;
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Software\\Korvalis", &key), 0);
  ASSERT_EQ(DbSetValue(key, "Count", 0, 4, reinterpret_cast<BYTE*>(&seven), 4), 0);
  ASSERT_EQ(DbSetValue(key, "Blob", 0, 3, reinterpret_cast<const BYTE*>("\x01\x02"), 2), 0);
  // The fourth value has no data, which the check reports as its single data error, "Value Data
  // Error: 4".
  ASSERT_EQ(DbSetValue(key, "Empty", 0, 3, nullptr, 0), 0);
  DbCloseKey(key);

  ASSERT_EQ(DbCheckDump(dir_.c_str()), 0);
  std::string check = Read("qv_Chk00.txt");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the text after it open.
  EXPECT_EQ(check.rfind("Starting Database Check at ", 0), 0u);
  EXPECT_NE(check.find("Checking Keys\n----------------------\nChecking Values\n\tValue Data Error: 4\n"),
            std::string::npos);
  EXPECT_NE(check.find("Database Check Completed\n======== ===== =========\n"
                       "Keys with Delete When Close set: 0\n"),
            std::string::npos);
  EXPECT_NE(check.find("Value Data Errors: 1\n"), std::string::npos);

  ASSERT_EQ(DbRawDump(dir_.c_str()), 0);  // counts the dump first
  std::string raw = Read("qv_Raw01.txt");
  EXPECT_EQ(raw.rfind("Formated Raw Dump of Database\n", 0), 0u);
  EXPECT_NE(raw.find("Keys: 32   Values: 32   Data: 32   Strings: 64\n\nRootKey:\n"), std::string::npos);
  EXPECT_NE(raw.find("3:\t  3-Korvalis           \t1\t0\t0\t0\n"), std::string::npos);
  // The length is 4 because the three letters are stored with their NUL; the 1 before the text is
  // the data record.
  EXPECT_NE(raw.find("STRING\t4\t 1-\"one\"\n"), std::string::npos);
  EXPECT_NE(raw.find("DWORD\t4\t 2-0x00000007\n"), std::string::npos);
  EXPECT_NE(raw.find("BINARY\t2\t 3-01 02 \n"), std::string::npos);

  // The tree dump does not advance the counter: its file is 01 like the raw dump's, and it prints
  // DumpFileNum=1.
  ASSERT_EQ(DbTreeDump(HKEY_LOCAL_MACHINE, dir_.c_str()), 0);
  std::string tree = Read("qv_Reg01.txt");
  EXPECT_EQ(tree.rfind("maxkey=32\nmaxvalue=32\nmaxdata=32\nmaxstring=64\nDumpFileNum=1\n", 0), 0u);
  EXPECT_NE(tree.find("MAXALLOWEDKEYS=2000\n"), std::string::npos);
  // The indent grows by four spaces with each key level, so the values of Korvalis, two levels
  // below the root, start at twelve.
  EXPECT_NE(tree.find("KEYPATHLEN=32\nKey: /Root\nValues:\n    NONE\n\nKey: /Software\n    Values:\n        NONE\n"
                      "\nKey: /Software/Korvalis\n        Values:\n"
                      "            Marker (STRING):\"one\"\n"
                      "            Count (DWORD):0x00000007 = 7\n"
                      "            Blob (BINARY(2 bytes)):01 02 \n"
                      "            Empty -EMPTY-\n"),
            std::string::npos)
      << tree;
}

}  // namespace
