// Key and value operations: paths, deletes, open counts, value data, the
// enumerations, and the refusals that keep every saved file loadable.
#include <cstring>
#include <vector>

#include "config/dbstate.h"
#include "config/tests/dbtest.h"

using namespace kor::config;

namespace {

// The pointer reaches into the string's own buffer, so it must be used while that string lives. A
// temporary made from a literal lasts until the end of the full statement, which covers one
// DbSetValue call. The buffer ends in a NUL, so Bytes("x") may be passed with length 2 to include
// the terminator.
const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

class DbOpsTest : public DbTest {
 protected:
  // The returned key counts as one open, which the open count checks below include. A failure is
  // recorded without ending the test, because ASSERT macros cannot be used in a function that
  // returns a value.
  static DWORD Create(const char* path) {
    DWORD key = 0;
    EXPECT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, path, &key), 0) << path;
    return key;
  }
  // Walks the indexes upwards until DbEnumKey returns anything but 0, so the list keeps the order
  // of the children. A failing call ends the list just as the last child does.
  static std::vector<std::string> Subkeys(DWORD key) {
    std::vector<std::string> names;
    char name[300];
    for (DWORD i = 0;; ++i) {
      // Set on every pass, because DbEnumKey reads the room in the buffer from it and may write a
      // size back.
      DWORD size = sizeof name;
      if (DbEnumKey(key, i, name, &size) != 0) break;
      names.push_back(name);
    }
    return names;
  }
  static const Tables& T() { return *Module().tables; }
};

TEST_F(DbOpsTest, PathsIgnoreLetterCaseAndEmptyComponents) {
  DWORD b = Create("Alpha\\Beta");
  DWORD again = 0;
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "\\alpha\\\\BETA\\", &again), 0);
  EXPECT_EQ(again, b);
  EXPECT_EQ(DbOpenKeyEx(HKEY_LOCAL_MACHINE, "ALPHA\\beta", 0, 0xF003F, &again), 0);
  // One open each from the create, DbOpenKey and DbOpenKeyEx: all three paths reached the same
  // record, whatever their case or extra separators.
  EXPECT_EQ(DbLookupKey(b)->openCount, 3);
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Alpha\\Gamma", &again), LONG(ERROR_FILE_NOT_FOUND));

  // A null or empty path opens the base itself.
  DWORD self = 0;
  EXPECT_EQ(DbOpenKey(b, nullptr, &self), 0);
  EXPECT_EQ(self, b);
  EXPECT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "\\\\", &self), 0);
  EXPECT_EQ(self, HKEY_LOCAL_MACHINE);
  // The failed open of Gamma added nothing and the create on "\\\\" opened the base, so only the
  // open with a null path raised this count from 3 to 4.
  EXPECT_EQ(DbLookupKey(b)->openCount, 4);

  // The length limit applies to one component: 256 characters are refused, 255 are accepted.
  EXPECT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, ("Alpha\\" + std::string(256, 'n')).c_str(), &again),
            LONG(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, ("Alpha\\" + std::string(255, 'n')).c_str(), &again), 0);
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Alpha", nullptr), LONG(ERROR_INVALID_PARAMETER));

  // Bad keys: 0, beyond the table, a free record.
  for (DWORD bad : {DWORD(0), DWORD(40), DWORD(31)}) {
    // The numbers 40 and 31 depend on how few keys this test creates. With many more keys, record
    // 31 could be in use or the table could grow past 40.
    EXPECT_EQ(DbOpenKey(bad, "x", &again), LONG(ERROR_BADKEY)) << bad;
    EXPECT_EQ(DbCloseKey(bad), LONG(ERROR_BADKEY)) << bad;
    EXPECT_EQ(DbSetValue(bad, "v", 0, 4, Bytes("1234"), 4), LONG(ERROR_BADKEY)) << bad;
  }
}

TEST_F(DbOpsTest, CreateLinksEveryNewKeyAsTheLastChild) {
  Create("First");
  // One create makes P, Q and R and returns the last of them. The base then lists P but not the
  // deeper keys.
  DWORD r = Create("P\\Q\\R");
  EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE), (std::vector<std::string>{"First", "P"}));
  DWORD p = 0, q = 0;
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "P", &p), 0);
  ASSERT_EQ(DbOpenKey(p, "Q", &q), 0);
  EXPECT_EQ(T().keys[q].parent, p);
  EXPECT_EQ(T().keys[r].parent, q);
  EXPECT_EQ(T().keys[p].parent, kRootKey);
  Create("P\\Second");
  EXPECT_EQ(Subkeys(p), (std::vector<std::string>{"Q", "Second"}));
}

TEST_F(DbOpsTest, OnlyChangingRequestsMarkTheDatabaseChanged) {
  Create("K");
  // Saving here clears the mark left by the create, so the next save tells whether the open,
  // enumeration and close set it again. DbSaveDatabase returns 0 when there was something to save
  // and -1 when nothing had changed.
  ASSERT_EQ(DbSaveDatabase(), 0);
  DWORD key = 0;
  char name[64];
  DWORD size = sizeof name;
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "K", &key), 0);
  ASSERT_EQ(DbEnumKey(HKEY_LOCAL_MACHINE, 0, name, &size), 0);
  ASSERT_EQ(DbCloseKey(key), 0);
  EXPECT_EQ(DbSaveDatabase(), -1);
  // A change request marks it even when it fails.
  EXPECT_EQ(DbDeleteKey(HKEY_LOCAL_MACHINE, "Missing"), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DbSaveDatabase(), 0);
}

TEST_F(DbOpsTest, DeleteKeyTakesOneWholeNameOfAKeyWithoutSubkeys) {
  Create("A\\B");
  EXPECT_EQ(DbDeleteKey(HKEY_LOCAL_MACHINE, "A"), LONG(ERROR_KEY_HAS_CHILDREN));
  // The argument is compared as a single name and not split at the backslash, so this fails
  // although the path A\B exists.
  EXPECT_EQ(DbDeleteKey(HKEY_LOCAL_MACHINE, "A\\B"), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DbDeleteKey(HKEY_LOCAL_MACHINE, nullptr), LONG(ERROR_INVALID_PARAMETER));
  DWORD a = 0;
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "a", &a), 0);
  EXPECT_EQ(DbDeleteKey(a, "x"), LONG(ERROR_FILE_NOT_FOUND));
  DbCloseKey(a);
  DbCloseKey(a);  // the create's open
  DWORD b = 0;
  // The number in a still works as a base after its closes. An open count of zero frees a key only
  // when it has also been deleted.
  ASSERT_EQ(DbOpenKey(a, "B", &b), 0);
  // Two closes match the create and the open just above. With the count at 0, the delete below can
  // free the record immediately.
  DbCloseKey(b);
  DbCloseKey(b);
  EXPECT_EQ(DbDeleteKey(a, "b"), 0);
  EXPECT_EQ(DbLookupKey(b), nullptr);  // not open: freed at once
  // A can go now because its one child is gone; the same call failed at the start of the test.
  EXPECT_EQ(DbDeleteKey(HKEY_LOCAL_MACHINE, "A"), 0);
  EXPECT_TRUE(Subkeys(HKEY_LOCAL_MACHINE).empty());
}

TEST_F(DbOpsTest, DeletedOpenKeyVanishesAtOnceAndIsFreedAtItsLastClose) {
  Create("Keep");
  DWORD k = Create("Gone");
  DWORD v = 5;
  ASSERT_EQ(DbSetValue(k, "V", 0, 4, reinterpret_cast<BYTE*>(&v), 4), 0);
  DWORD again = 0;
  // A second open of the same key, so that the first close further down still leaves one handle in
  // use.
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Gone", &again), 0);
  ASSERT_EQ(DbDeleteKey(HKEY_LOCAL_MACHINE, "Gone"), 0);
  EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE), std::vector<std::string>{"Keep"});
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Gone", &again), LONG(ERROR_FILE_NOT_FOUND));

  // A save leaves it out of the file but keeps the record for the handles
  // still open: a new key never takes it over.
  ASSERT_EQ(DbSaveDatabase(), 0);
  DWORD other = Create("Other");
  EXPECT_NE(other, k);
  ASSERT_NE(DbLookupKey(k), nullptr);
  // The delete unlinked the key from its parent and set this mark. The record and its values stay
  // readable through k, as the query below shows.
  EXPECT_EQ(DbLookupKey(k)->deleteOnClose, 1);
  DWORD size = 4;
  EXPECT_EQ(DbQueryValue(k, "V", nullptr, reinterpret_cast<BYTE*>(&v), &size), 0);

  EXPECT_EQ(DbCloseKey(k), 0);
  // The count went from 2 to 1 here, and the next close takes it to 0 and frees the record.
  EXPECT_NE(DbLookupKey(k), nullptr);
  EXPECT_EQ(DbCloseKey(k), 0);
  EXPECT_EQ(DbLookupKey(k), nullptr);
  EXPECT_EQ(DbLookupKey(other)->openCount, 1);

  ASSERT_EQ(Reload(), 0);
  // Other is absent because it was created after the save, and Reload brings back the state as
  // last saved.
  EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE), (std::vector<std::string>{"Keep"}));
}

TEST_F(DbOpsTest, OpenCountStopsAt127AndNeverGoesBelowZero) {
  DWORD k = Create("K");
  DWORD again = 0;
  // The create is the first open and the loop adds 126, which gives 127.
  for (int i = 1; i < 127; ++i) ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "K", &again), 0);
  EXPECT_EQ(DbLookupKey(k)->openCount, 127);
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "K", &again), LONG(ERROR_OUTOFMEMORY));
  EXPECT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "K", &again), LONG(ERROR_OUTOFMEMORY));
  EXPECT_EQ(DbLookupKey(k)->openCount, 127);
  // The first 127 closes bring the count to 0. The remaining 73 still succeed and leave it there,
  // so the open that follows counts as 1.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(DbCloseKey(k), 0);
  EXPECT_EQ(DbLookupKey(k)->openCount, 0);
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "K", &again), 0);
  EXPECT_EQ(DbLookupKey(k)->openCount, 1);
}

TEST_F(DbOpsTest, ValueNamesMatchWithoutLetterCaseExceptForDelete) {
  DWORD k = Create("K");
  ASSERT_EQ(DbSetValue(k, "Name", 0, 1, Bytes("x"), 2), 0);
  DWORD size = 0;
  EXPECT_EQ(DbQueryValue(k, "NAME", nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 2u);
  // A delete needs the exact spelling, unlike the query above. The next delete succeeds, which
  // shows that this refusal left the value in place.
  EXPECT_EQ(DbDeleteValue(k, "NAME"), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DbDeleteValue(k, "Name"), 0);
  EXPECT_EQ(DbQueryValue(k, "Name", nullptr, nullptr, &size), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(DbDeleteValue(k, "Name"), LONG(ERROR_FILE_NOT_FOUND));

  // A null name is "(NAMELESS)".
  ASSERT_EQ(DbSetValue(k, nullptr, 0, 4, Bytes("abcd"), 4), 0);
  DWORD type = 0;
  EXPECT_EQ(DbQueryValue(k, "(nameless)", &type, nullptr, nullptr), 0);
  EXPECT_EQ(type, 4u);
}

TEST_F(DbOpsTest, ValueDataAndStringTermination) {
  DWORD k = Create("K");
  struct Case {
    DWORD type;
    std::string data;
    std::string stored;
  } cases[] = {
      {1, "abcde", std::string("abcde\0", 6)},
      {1, std::string("abcde\0", 6), std::string("abcde\0", 6)},
      // A string chunk is copied up to its first NUL.
      {1, std::string("ab\0de", 5), std::string("ab\0\0\0\0", 6)},
      {3, std::string("ab\0de", 5), std::string("ab\0de", 5)},
      {3, std::string(40, '\x01'), std::string(40, '\x01')},
      {77, "xyz", "xyz"},
  };
  // Every case writes to the same value, so each pass also replaces data of another type or
  // length. A type 1 string gains a terminator when its last byte is not NUL: "abcde" grows from 5
  // to 6 bytes, while data already ending in NUL stays at 6. Other types, including the arbitrary
  // 77, come back byte for byte.
  for (const Case& c : cases) {
    ASSERT_EQ(DbSetValue(k, "V", 0, c.type, Bytes(c.data), DWORD(c.data.size())), 0);
    BYTE buffer[64];
    DWORD type = 0, size = sizeof buffer;
    ASSERT_EQ(DbQueryValue(k, "V", &type, buffer, &size), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), c.stored);
  }
  // No data, or length 0: a value without data.
  for (const BYTE* data : {static_cast<const BYTE*>(nullptr), Bytes("q")}) {
    ASSERT_EQ(DbSetValue(k, "V", 0, 3, data, data ? 0 : 5), 0);
    // Starts at 99 so that a size of 0 must have been written by the query.
    DWORD size = 99;
    ASSERT_EQ(DbQueryValue(k, "V", nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
  }
}

TEST_F(DbOpsTest, FortyBinaryBytesTakeTwoDataRecords) {
  DWORD k = Create("K");
  std::string data(40, '\x07');
  ASSERT_EQ(DbSetValue(k, "Bin", 0, 3, Bytes(data), 40), 0);
  uint32_t v = T().keys[k].firstValue;
  std::vector<uint32_t> chain;
  ASSERT_TRUE(DataChain(T(), T().values[v].firstData, &chain));
  ASSERT_EQ(chain.size(), 2u);
  // The first record holds 32 bytes and the second the other 8, at indexes 0 to 7. Index 8 lies
  // past the data and must be zero.
  EXPECT_EQ(T().data[chain[1]].data[7], 7);
  EXPECT_EQ(T().data[chain[1]].data[8], 0);
}

TEST_F(DbOpsTest, QuerySizesAndBuffers) {
  DWORD k = Create("K");
  ASSERT_EQ(DbSetValue(k, "V", 0, 1, Bytes("abcde"), 5), 0);
  BYTE buffer[16] = {};
  DWORD size = 3;
  // The stored string takes 6 bytes with its terminator, so 3 is too small. The call reports the
  // needed size and leaves the buffer untouched.
  EXPECT_EQ(DbQueryValue(k, "V", nullptr, buffer, &size), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(DbQueryValue(k, "V", nullptr, buffer, nullptr), LONG(ERROR_INVALID_PARAMETER));
  // With neither buffer nor size the query just tells whether the value exists. A buffer without a
  // size is refused, since its room would be unknown.
  EXPECT_EQ(DbQueryValue(k, "V", nullptr, nullptr, nullptr), 0);
  size = 0;
  EXPECT_EQ(DbQueryValue(k, "V", nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 6u);
}

TEST_F(DbOpsTest, EnumerateKeys) {
  DWORD k = Create("K");
  DWORD size = 10;
  EXPECT_EQ(DbEnumKey(k, 0, nullptr, &size), LONG(ERROR_NO_MORE_ITEMS));
  Create("K\\Common");
  Create("K\\Second");
  char name[16];
  EXPECT_EQ(DbEnumKey(k, 2, name, &size), LONG(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(DbEnumKey(k, 0, name, nullptr), LONG(ERROR_INVALID_PARAMETER));
  size = 4;
  // Unlike DbQueryValue, a buffer that is too small leaves the size as it was. The needed size
  // comes from a call with a null name: 7 for "Common" and its NUL.
  EXPECT_EQ(DbEnumKey(k, 0, name, &size), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(DbEnumKey(k, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 7u);
  // The size is still 7 from the call above, an exact fit for "Second" with its terminator.
  EXPECT_EQ(DbEnumKey(k, 1, name, &size), 0);
  EXPECT_STREQ(name, "Second");
  EXPECT_EQ(DbEnumKeySized(k, 0, name, 4), LONG(ERROR_MORE_DATA));
  // DbEnumKeySized takes the size by value and cannot report one, so a null name makes it a test
  // for whether the index exists, even with a size of 4.
  EXPECT_EQ(DbEnumKeySized(k, 0, nullptr, 4), 0);
  EXPECT_EQ(DbEnumKeySized(k, 0, name, 7), 0);
  EXPECT_STREQ(name, "Common");
  EXPECT_EQ(DbEnumKeySized(k, 5, name, 7), LONG(ERROR_NO_MORE_ITEMS));
}

TEST_F(DbOpsTest, EnumerateValues) {
  DWORD k = Create("K");
  // The index is checked before the pointers, so even a call with nothing but nulls reports the
  // end of the list.
  EXPECT_EQ(DbEnumValue(k, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_NO_MORE_ITEMS));
  ASSERT_EQ(DbSetValue(k, "First", 0, 4, Bytes("\x01\0\0\0"), 4), 0);
  ASSERT_EQ(DbSetValue(k, "Second", 0, 1, Bytes("text"), 5), 0);
  char name[16];
  BYTE data[16];
  DWORD nameSize = sizeof name, type = 0, dataSize = sizeof data;
  ASSERT_EQ(DbEnumValue(k, 1, name, &nameSize, nullptr, &type, data, &dataSize), 0);
  EXPECT_STREQ(name, "Second");
  EXPECT_EQ(nameSize, 7u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(dataSize, 5u);
  EXPECT_EQ(DbEnumValue(k, 2, name, &nameSize, nullptr, &type, data, &dataSize), LONG(ERROR_NO_MORE_ITEMS));

  nameSize = 3;
  // As with keys, a short name buffer gives ERROR_MORE_DATA without telling the needed size.
  EXPECT_EQ(DbEnumValue(k, 0, name, &nameSize, nullptr, &type, data, &dataSize), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(nameSize, 3u);
  type = 99;
  EXPECT_EQ(DbEnumValue(k, 0, nullptr, &nameSize, nullptr, &type, data, &dataSize), 0);
  EXPECT_EQ(nameSize, 6u);
  EXPECT_EQ(type, 99u);  // the needed name size alone
  EXPECT_EQ(DbEnumValue(k, 0, name, nullptr, nullptr, &type, data, &dataSize), LONG(ERROR_INVALID_PARAMETER));
  nameSize = sizeof name;
  dataSize = 2;
  // The name fits but the data does not. In this case the needed data size and the type are both
  // still reported.
  EXPECT_EQ(DbEnumValue(k, 0, name, &nameSize, nullptr, &type, data, &dataSize), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(dataSize, 4u);
  EXPECT_EQ(type, 4u);
}

// The service may never grow a table past what the loader accepts: such a
// request is refused, and the file saved at the limits loads again.
class DbLimitTest : public DbOpsTest {
 protected:
  // The save must have a change to write, or it returns -1 and the check fails. A failed ASSERT
  // leaves just this helper, not the calling test. Callers look their keys up again by path
  // afterwards instead of relying on numbers from before the reload.
  void ExpectSavedFileLoads() {
    ASSERT_EQ(DbSaveDatabase(), 0);
    ASSERT_EQ(Reload(), 0);
    EXPECT_FALSE(Exists("QVREGDB.000"));
  }
};

TEST_F(DbLimitTest, Keys) {
  // Record 0 is never used and record 1 is the root: 1998 keys fit. Take
  // all but one.
  DWORD group = Create("G");
  DWORD key = 0;
  // G and its children 1 to 1996 make 1997 keys, leaving room for one.
  for (int i = 1; i < 1997; ++i) ASSERT_EQ(DbCreateKey(group, std::to_string(i).c_str(), &key), 0) << i;
  EXPECT_EQ(T().keys.capacity(), kMaxAllowedKeys);
  // The path needs two new keys and one record is free. The request must fail before creating A,
  // so that "Last" can still take that record.
  EXPECT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "A\\B", &key), LONG(ERROR_OUTOFMEMORY));
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "A", &key), LONG(ERROR_FILE_NOT_FOUND));  // all or nothing
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "Last", &key), 0);
  EXPECT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "OneMore", &key), LONG(ERROR_OUTOFMEMORY));
  ExpectSavedFileLoads();
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "G\\1996", &key), 0);
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Last", &key), 0);
}

TEST_F(DbLimitTest, Values) {
  int made = 0;
  for (int g = 0; made < int(kMaxAllowedValues) - 1; ++g) {
    DWORD key = Create(("G" + std::to_string(g)).c_str());
    // Names repeat between groups but not within one, so each set takes a new record instead of
    // replacing a value. Both loops test the count and stop at exactly one less than
    // kMaxAllowedValues.
    for (int i = 0; i < 200 && made < int(kMaxAllowedValues) - 1; ++i, ++made) {
      ASSERT_EQ(DbSetValue(key, std::to_string(i).c_str(), 0, 3, nullptr, 0), 0) << made;
    }
  }
  // A new key still fits when the values are used up, as the two tables have separate limits.
  DWORD key = Create("Extra");
  EXPECT_EQ(DbSetValue(key, "v", 0, 3, nullptr, 0), LONG(ERROR_OUTOFMEMORY));
  ExpectSavedFileLoads();
}

TEST_F(DbLimitTest, Data) {
  DWORD k = Create("K");
  // The usable space is one record less than the table limit. One byte more would need another
  // record, so most + 1 is refused and most fits.
  const size_t most = (kMaxAllowedData - 1) * size_t(kChunkSize);
  std::string big(most + 1, 'd');
  EXPECT_EQ(DbSetValue(k, "Big", 0, 3, Bytes(big), DWORD(most + 1)), LONG(ERROR_OUTOFMEMORY));
  ASSERT_EQ(DbSetValue(k, "Big", 0, 3, Bytes(big), DWORD(most)), 0);
  EXPECT_EQ(DbSetValue(k, "Small", 0, 3, Bytes("s"), 1), LONG(ERROR_OUTOFMEMORY));
  // The old data counts as free for its own replacement, and a refused
  // set leaves the value as it was.
  big.assign(most, 'e');
  // No record is free at this point, so this works only if the records of the old data are counted
  // as available.
  ASSERT_EQ(DbSetValue(k, "Big", 0, 3, Bytes(big), DWORD(most)), 0);
  EXPECT_EQ(DbSetValue(k, "Big", 0, 3, Bytes(big + "x"), DWORD(most + 1)), LONG(ERROR_OUTOFMEMORY));
  DWORD size = 0;
  ASSERT_EQ(DbQueryValue(k, "Big", nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, most);
  ExpectSavedFileLoads();
  std::string back(most, '\0');
  size = DWORD(most);
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "K", &k), 0);
  ASSERT_EQ(DbQueryValue(k, "Big", nullptr, reinterpret_cast<BYTE*>(back.data()), &size), 0);
  // The bytes are all 'e', so the refused longer set changed neither the length nor the content,
  // and the full table survived the reload.
  EXPECT_EQ(back, big);
}

TEST_F(DbLimitTest, ValueNameLength) {
  DWORD k = Create("K");
  EXPECT_EQ(DbSetValue(k, std::string(1024, 'n').c_str(), 0, 3, nullptr, 0), LONG(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(DbSetValue(k, std::string(1023, 'n').c_str(), 0, 3, nullptr, 0), 0);
  ExpectSavedFileLoads();
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "K", &k), 0);
  DWORD size = 0;
  // The query uses capitals to show that the name is matched without case over its full 1023
  // characters after the reload.
  EXPECT_EQ(DbQueryValue(k, std::string(1023, 'N').c_str(), nullptr, nullptr, &size), 0);
}

}  // namespace
