// The database file: byte layout, load and save round trip, damaged files
// and their restore, and a save that can be cut off at any step.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "config/dbimage.h"
#include "config/tests/dbtest.h"

using namespace kor::config;

namespace {

uint32_t Get32(const std::string& b, size_t at) {
  return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Offset of the string count: after the header and the three tables.
size_t StringCountAt(const std::string& image) {
  uint32_t k = Get32(image, 8);
  uint32_t v = Get32(image, 12 + k);
  uint32_t d = Get32(image, 16 + k + v);
  return 20 + size_t(k) + v + d;
}

// The SHA-256 digest of `bytes`.
std::string Sha256(const std::string& bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(sum), length);
}

const std::string kTrailerStart("QVDG\0\0\0\1", 8);

// The image without its checksum trailer (a file of an older release).
std::string WithoutTrailer(std::string image) {
  if (image.size() >= kTrailerSize && image.compare(image.size() - kTrailerSize, 8, kTrailerStart) == 0)
    image.resize(image.size() - kTrailerSize);
  return image;
}

// Appends one string entry (index, u16 length, bytes) and counts it; the
// trailer goes, so the image is checked as an older release's.
void AppendString(std::string& image, uint32_t index, const std::string& bytes) {
  image = WithoutTrailer(image);
  size_t at = StringCountAt(image);
  image.replace(at, 4, Le32(Get32(image, at) + 1));
  image += Le32(index);
  image += std::string{char(bytes.size()), char(bytes.size() >> 8)};
  image += bytes;
}

// Decodes an image, changes the tables and encodes them again.
std::string Reencode(const std::string& image, const std::function<void(Tables&)>& change) {
  Tables t;
  MemorySource source(image.data(), image.size());
  EXPECT_EQ(DecodeImage(source, t), LoadStatus::kOk);
  change(t);
  return EncodeImage(t);
}

BYTE* RawBytes(const char* s) { return reinterpret_cast<BYTE*>(const_cast<char*>(s)); }

class DbFileTest : public DbTest {
 protected:
  // Root(1) > Software(2) > Korvalis(3), Other(4); Korvalis holds the
  // values Marker (a string), Count (a number) and Blob (40 bytes).
  void Populate(const std::string& marker) {
    ASSERT_EQ(SetText("Software\\Korvalis", "Marker", marker), 0);
    DWORD key = 0;
    ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "Software\\Other", &key), 0);
    DbCloseKey(key);
    ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Software\\Korvalis", &key), 0);
    DWORD count = 7;
    ASSERT_EQ(DbSetValue(key, "Count", 0, 4, reinterpret_cast<BYTE*>(&count), 4), 0);
    std::string blob(40, '\x5a');
    ASSERT_EQ(DbSetValue(key, "Blob", 0, 3, RawBytes(blob.c_str()), 40), 0);
    DbCloseKey(key);
  }

  // A saved copy holding Marker "saved", then a database file holding
  // Marker "latest".
  void SavedAndLatest() {
    Populate("saved");
    ASSERT_EQ(DbSaveDatabase(), 0);
    ASSERT_EQ(Reload(), 0);  // loading makes the saved copy
    ASSERT_EQ(Read(kSavedFile), Read(kDatabaseFile));
    ASSERT_EQ(SetText("Software\\Korvalis", "Marker", "latest"), 0);
    ASSERT_EQ(DbSaveDatabase(), 0);
  }
};

TEST_F(DbFileTest, ByteLayoutFieldByField) {
  DWORD key = 0;
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "A", &key), 0);
  DWORD number = 0x11223344;
  ASSERT_EQ(DbSetValue(key, "V", 0, 4, reinterpret_cast<BYTE*>(&number), 4), 0);
  ASSERT_EQ(DbCloseKey(key), 0);
  ASSERT_EQ(DbSaveDatabase(), 0);

  std::string f = Read(kDatabaseFile);
  const std::string none = Le32(0xFFFFFFFF);
  EXPECT_EQ(f.substr(0, 8), std::string("QVRG\0\0\0\1", 8));
  EXPECT_EQ(Get32(f, 8), 32u * 40);
  // Root key (record 1): name 1, in use, first child 2, semaphores -1.
  EXPECT_EQ(f.substr(12 + 40, 40), Le32(1) + std::string("\1\0\0\0", 4) + Le32(0) + Le32(0) + Le32(2) + Le32(0) +
                                       none + Le32(0) + none + Le32(0));
  // "A" (record 2): name 2, first value 1, parent 1.
  EXPECT_EQ(f.substr(12 + 80, 40), Le32(2) + std::string("\1\0\0\0", 4) + Le32(1) + Le32(0) + Le32(0) + Le32(1) +
                                       none + Le32(0) + none + Le32(0));
  size_t values = 12 + 1280;
  EXPECT_EQ(Get32(f, values), 32u * 24);
  EXPECT_EQ(f.substr(values + 4 + 24, 24),
            Le32(3) + Le32(0) + std::string("\1\0\0\0", 4) + Le32(4) + Le32(4) + Le32(1));
  size_t data = values + 4 + 768;
  EXPECT_EQ(Get32(f, data), 32u * 40);
  EXPECT_EQ(f.substr(data + 4 + 40, 40), Le32(0) + std::string("\1\0\0\0", 4) + Le32(0x11223344) + std::string(28, '\0'));
  size_t strings = data + 4 + 1280;
  const size_t trailer = f.size() - kTrailerSize;
  EXPECT_EQ(f.substr(strings, trailer - strings),
            Le32(3) + Le32(1) + std::string("\x0e\0LOCAL MACHINE\0", 16) + Le32(2) + std::string("\x02\0A\0", 4) +
                Le32(3) + std::string("\x02\0V\0", 4));
  // The trailer: its magic and the digest of every byte before it.
  EXPECT_EQ(f.substr(trailer), kTrailerStart + Sha256(f.substr(0, trailer)));
}

// Every bit of a saved file matters: one flipped bit anywhere, or the file
// cut anywhere but just before its trailer (which leaves a complete file of
// an older release), makes it damaged. Without its trailer the file loads.
TEST_F(DbFileTest, EveryFlippedBitAndEveryCutIsDetected) {
  Populate("bits");
  ASSERT_EQ(DbSaveDatabase(), 0);
  const std::string image = Read(kDatabaseFile);
  auto loads = [](const std::string& bytes, std::string* cause) {
    Tables t;
    MemorySource source(bytes.data(), bytes.size());
    bool repaired = false;
    return DecodeImage(source, t, cause) == LoadStatus::kOk && FinishLoad(t, &repaired) == LoadStatus::kOk;
  };
  std::string cause;
  ASSERT_TRUE(loads(image, &cause));
  ASSERT_TRUE(loads(WithoutTrailer(image), &cause));
  for (size_t at = 0; at < image.size(); ++at) {
    std::string flipped = image;
    flipped[at] = char(flipped[at] ^ (1 << (at % 8)));
    ASSERT_FALSE(loads(flipped, &cause)) << "a flipped bit at byte " << at << " loads";
    EXPECT_FALSE(cause.empty()) << at;
  }
  for (size_t length = 0; length < image.size(); ++length) {
    if (length == image.size() - kTrailerSize) continue;
    ASSERT_FALSE(loads(image.substr(0, length), &cause)) << "cut at " << length;
  }
  EXPECT_FALSE(loads(image + "x", &cause));
  EXPECT_EQ(cause, "unknown bytes follow its checksum trailer");
  std::string changed = image;
  changed[StringCountAt(image) + 10] ^= 0x20;  // "LOCAL MACHINE" -> "LOCAL mACHINE"
  EXPECT_FALSE(loads(changed, &cause));
  EXPECT_EQ(cause, "its checksum does not match its contents (the file was changed or damaged)");
  EXPECT_FALSE(loads(image.substr(0, image.size() - 5), &cause));
  EXPECT_EQ(cause, "its checksum trailer is cut off");
}

// A small file laid out by hand (the fuzz seed): root, "Korvalis" with the
// string "Greeting" and the number "Count", tables shorter than the
// initial capacities.
TEST_F(DbFileTest, LoadsAFileWrittenByHand) {
  Write(kDatabaseFile, testkit::ReadFile(KOR_CONFIG_SOURCE_DIR "/fuzz/corpus/dbload_fuzz/small.dat"));
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Text("KORVALIS", "greeting"), "hello");
  DWORD key = 0, count = 0, size = 4, type = 0;
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Korvalis", &key), 0);
  ASSERT_EQ(DbQueryValue(key, "Count", &type, reinterpret_cast<BYTE*>(&count), &size), 0);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(Read(kSavedFile), Read(kDatabaseFile));
}

TEST_F(DbFileTest, RoundTripKeepsEverythingByteForByte) {
  Populate("one");
  ASSERT_EQ(DbSaveDatabase(), 0);
  std::string first = Read(kDatabaseFile);
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "one");
  DWORD key = 0, type = 0, size = 64;
  BYTE buffer[64];
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "software\\KORVALIS", &key), 0);
  ASSERT_EQ(DbQueryValue(key, "Blob", &type, buffer, &size), 0);
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), std::string(40, '\x5a'));
  DbCloseKey(key);
  // Nothing changed since the load: nothing is written.
  EXPECT_EQ(DbSaveDatabase(), -1);
  EXPECT_EQ(Read(kDatabaseFile), first);
  // Closing with a save writes the same tables again. Only the semaphore
  // fields of free records differ from the first file (a load resets them
  // in every record); from then on the file is stable byte for byte.
  EXPECT_EQ(DbCloseDatabase(true), 0);
  std::string second = Read(kDatabaseFile);
  EXPECT_EQ(second.size(), first.size());
  ASSERT_EQ(DbLoadDatabase(), 0);
  EXPECT_EQ(DbCloseDatabase(true), 0);
  EXPECT_EQ(Read(kDatabaseFile) == second, true);
  EXPECT_FALSE(Exists(kWorkFile));
}

TEST_F(DbFileTest, SaveKeepsTheOldDatabaseAsBackup) {
  Populate("one");
  ASSERT_EQ(DbSaveDatabase(), 0);
  std::string one = Read(kDatabaseFile);
  EXPECT_EQ(DbSaveDatabase(), -1);
  ASSERT_EQ(SetText("Software\\Korvalis", "Marker", "two"), 0);
  ASSERT_EQ(DbSaveDatabase(), 0);
  EXPECT_EQ(Read(kBackupFile), one);
  std::string two = Read(kDatabaseFile);
  EXPECT_NE(two, one);
  // A save with nothing changed leaves the backup as it was.
  EXPECT_EQ(DbSaveDatabase(), -1);
  EXPECT_EQ(Read(kBackupFile), one);
  EXPECT_EQ(Read(kDatabaseFile), two);
}

TEST_F(DbFileTest, FailedSaveLeavesTheDatabaseAndRetries) {
  SavedAndLatest();
  std::string before = Read(kDatabaseFile);
  ASSERT_EQ(SetText("Software\\Korvalis", "Marker", "third"), 0);
  for (SaveStep failing : {SaveStep::kCreateWork, SaveStep::kWriteWork, SaveStep::kSyncWork, SaveStep::kRename}) {
    static SaveStep s_failing;
    s_failing = failing;
    SetSaveHook([](SaveStep step) { return step != s_failing; });
    EXPECT_EQ(DbSaveDatabase(), LONG(ERROR_REGISTRY_IO_FAILED));
    EXPECT_EQ(Read(kDatabaseFile), before);
    EXPECT_FALSE(Exists(kWorkFile));
  }
  SetSaveHook(nullptr);
  EXPECT_EQ(DbSaveDatabase(), 0);  // still marked changed
  EXPECT_EQ(Reload(), 0);
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "third");
}

// A save cut off at any step (the process ends there) leaves a database
// that loads and holds the last completed save or the new one; the new one
// only once the rename happened.
TEST_F(DbFileTest, SaveCutOffAtEveryStepLeavesALoadableDatabase) {
  static int s_stop, s_seen;
  bool finished = false;
  for (s_stop = 0; !finished; ++s_stop) {
    SCOPED_TRACE(s_stop);
    Fresh();
    SavedAndLatest();
    // Big enough for several write calls.
    std::string big(3 * kSaveWriteSize, 'b');
    DWORD key = 0;
    ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Software", &key), 0);
    ASSERT_EQ(DbSetValue(key, "Big", 0, 3, RawBytes(big.c_str()), DWORD(big.size())), 0);
    DbCloseKey(key);
    ASSERT_EQ(SetText("Software\\Korvalis", "Marker", "new"), 0);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      s_seen = 0;
      static int s_out;
      s_out = pipeFds[1];
      SetSaveHook([](SaveStep step) {
        if (s_seen++ == s_stop) {
          char c = char(step);
          (void)!write(s_out, &c, 1);
          _exit(0);
        }
        return true;
      });
      _exit(DbSaveDatabase() == 0 ? 3 : 4);
    }
    close(pipeFds[1]);
    char step = -1;
    bool cut = read(pipeFds[0], &step, 1) == 1;
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (!cut) {
      ASSERT_EQ(WEXITSTATUS(status), 3);
      finished = true;
    }
    ASSERT_EQ(Reload(), 0);
    std::string marker = Text("Software\\Korvalis", "Marker");
    bool renamed = !cut || SaveStep(step) == SaveStep::kSyncDirectory;
    EXPECT_EQ(marker, renamed ? "new" : "latest");
    EXPECT_FALSE(Exists("QVREGDB.000"));
    EXPECT_FALSE(Exists(kWorkFile));
  }
  EXPECT_GT(s_stop, 8);  // every step, with several write calls, was cut
}

struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
};

std::function<void(std::string&)> InTables(std::function<void(Tables&)> change) {
  return [change](std::string& image) { image = Reencode(image, change); };
}

// Record numbers of the populated database: keys 1 root, 2 Software,
// 3 Korvalis, 4 Other; values 1 Marker, 2 Count, 3 Blob; Blob's data
// records 3, 4.
const Damage kDamages[] = {
    {"version 2", [](std::string& f) { f[7] = 2; }},
    {"cut short", [](std::string& f) { f.resize(f.size() / 2); }},
    {"key table of 80040 bytes", InTables([](Tables& t) { t.keys.Reserve(2001); })},
    {"string entry of 1025 bytes", [](std::string& f) { AppendString(f, 100, std::string(1024, 'a') + '\0'); }},
    {"string index 30001", [](std::string& f) { AppendString(f, 30001, std::string("a\0", 2)); }},
    {"string index 0", [](std::string& f) { AppendString(f, 0, std::string("a\0", 2)); }},
    {"string without NUL", [](std::string& f) { AppendString(f, 100, "ab"); }},
    {"no strings", [](std::string& f) { f.replace(StringCountAt(f), std::string::npos, Le32(0)); }},
    {"child out of range", InTables([](Tables& t) { t.keys[3].firstChild = 5000; })},
    {"child is a free record", InTables([](Tables& t) { t.keys[3].firstChild = 20; })},
    {"own next sibling", InTables([](Tables& t) { t.keys[2].nextSibling = 2; })},
    {"own first child", InTables([](Tables& t) { t.keys[4].firstChild = 4; })},
    {"sibling loop", InTables([](Tables& t) { t.keys[4].nextSibling = 3; })},
    {"child of two parents", InTables([](Tables& t) { t.keys[4].nextSibling = 2; })},
    {"wrong parent", InTables([](Tables& t) { t.keys[3].parent = 1; })},
    {"parent loop outside the tree",
     InTables([](Tables& t) {
       uint32_t x = t.keys.Allocate(), y = t.keys.Allocate();
       t.keys[x].name = t.strings.Allocate("x");
       t.keys[y].name = t.strings.Allocate("y");
       t.keys[x].parent = y;
       t.keys[y].parent = x;
     })},
    {"name missing", InTables([](Tables& t) { t.keys[3].name = 60; })},
    {"name shared", InTables([](Tables& t) { t.values[1].name = t.keys[3].name; })},
    {"value list loop", InTables([](Tables& t) { t.values[3].nextValue = 1; })},
    {"value out of range", InTables([](Tables& t) { t.values[2].nextValue = 70000; })},
    {"data loop", InTables([](Tables& t) { t.data[4].next = 3; })},
    {"data self link", InTables([](Tables& t) { t.data[4].next = 4; })},
    {"data shared", InTables([](Tables& t) { t.values[2].firstData = t.values[3].firstData; })},
    {"data shorter than length", InTables([](Tables& t) { t.values[3].length = 65; })},
    {"deleted key still linked", InTables([](Tables& t) { t.keys[3].deleteOnClose = 1; })},
};

TEST_F(DbFileTest, DamagedFileIsKeptAndTheSavedCopyLoaded) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    Fresh();
    SavedAndLatest();
    std::string damaged = Read(kDatabaseFile);
    d.apply(damaged);
    Write(kDatabaseFile, damaged);

    EXPECT_EQ(Reload(), 0);
    EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "saved");
    EXPECT_EQ(Read("QVREGDB.000"), damaged);
    EXPECT_EQ(Read(kDatabaseFile), Read(kSavedFile));
    EXPECT_FALSE(Exists("QVREGDB.001"));
    EXPECT_FALSE(Exists(kWorkFile));
  }
}

TEST_F(DbFileTest, LimitsThatStillLoad) {
  Populate("edge");
  ASSERT_EQ(DbSaveDatabase(), 0);
  std::string image = Reencode(Read(kDatabaseFile), [](Tables& t) { t.keys.Reserve(2000); });
  AppendString(image, 30000, std::string(1023, 'z') + '\0');
  Write(kDatabaseFile, image);
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "edge");
  EXPECT_FALSE(Exists("QVREGDB.000"));
}

// No good file: 1009 and an empty database in memory, every file named
// with its cause, and nothing moved, however often the load is tried.
TEST_F(DbFileTest, NoGoodCopyGivesAnEmptyDatabaseAndMovesNothing) {
  SavedAndLatest();
  const std::string version2("QVRG\0\0\0\2", 8);
  std::string database = Read(kDatabaseFile);
  database[database.size() / 2] ^= 4;  // one bit
  Write(kDatabaseFile, database);
  Write(kSavedFile, version2);
  std::string backup = Read(kBackupFile);
  Write(kBackupFile, backup.substr(0, backup.size() - 5));
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(Reload(), LONG(ERROR_BADDB));
    DWORD size = 64;
    EXPECT_EQ(DbEnumKey(HKEY_LOCAL_MACHINE, 0, nullptr, &size), LONG(ERROR_NO_MORE_ITEMS));
    const DbLoadReport& report = DbLastLoadReport();
    ASSERT_EQ(report.refused.size(), 3u);
    EXPECT_EQ(report.refused[0].file, Path(kDatabaseFile));
    EXPECT_EQ(report.refused[0].cause, "its checksum does not match its contents (the file was changed or damaged)");
    EXPECT_EQ(report.refused[1].file, Path(kSavedFile));
    EXPECT_EQ(report.refused[1].cause, "its header is not \"QVRG\" of format version 1");
    EXPECT_EQ(report.refused[2].file, Path(kBackupFile));
    EXPECT_EQ(report.refused[2].cause, "its checksum trailer is cut off");
    EXPECT_TRUE(report.loadedCopy.empty());
    EXPECT_FALSE(Exists("QVREGDB.000"));
    EXPECT_EQ(Read(kDatabaseFile), database);
  }
  // A missing database whose copies are damaged is no first start either.
  std::filesystem::remove(Path(kDatabaseFile));
  EXPECT_EQ(Reload(), LONG(ERROR_BADDB));
  EXPECT_TRUE(DbLastLoadReport().databaseMissing);
  EXPECT_FALSE(Exists(kDatabaseFile));
}

// The newer good copy is taken: the database before the last save when it
// is newer than the copy made at the last load.
TEST_F(DbFileTest, TheNewestGoodCopyIsLoaded) {
  SavedAndLatest();
  // Let the next save's backup be visibly newer than the saved copy.
  struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path(kSavedFile).c_str(), past, 0), 0);
  ASSERT_EQ(SetText("Software\\Korvalis", "Marker", "third"), 0);
  ASSERT_EQ(DbSaveDatabase(), 0);  // the backup now holds "latest"
  std::string damaged = Read(kDatabaseFile);
  damaged[20] ^= 1;
  Write(kDatabaseFile, damaged);
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "latest");
  const DbLoadReport& report = DbLastLoadReport();
  EXPECT_EQ(report.loadedCopy, Path(kBackupFile));
  EXPECT_EQ(report.setAside, Path("QVREGDB.000"));
  ASSERT_EQ(report.refused.size(), 1u);
  EXPECT_EQ(report.refused[0].file, Path(kDatabaseFile));
  EXPECT_EQ(Read("QVREGDB.000"), damaged);
  EXPECT_EQ(Read(kDatabaseFile), Read(kBackupFile));
  EXPECT_EQ(Read(kSavedFile), Read(kDatabaseFile));

  // The backup damaged as well: the older saved copy serves.
  ASSERT_EQ(SetText("Software\\Korvalis", "Marker", "fourth"), 0);
  ASSERT_EQ(DbSaveDatabase(), 0);
  Write(kDatabaseFile, "broken");
  Write(kBackupFile, "broken too");
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "latest");
  EXPECT_EQ(DbLastLoadReport().loadedCopy, Path(kSavedFile));
  EXPECT_EQ(Read("QVREGDB.001"), "broken");
}

TEST_F(DbFileTest, RestoreUsesTheFirstFreeNumberAndReplacesTheLast) {
  SavedAndLatest();
  Write("QVREGDB.000", "x");
  Write("QVREGDB.001", "x");
  Write(kBadFile, "x");
  Write(kDatabaseFile, "broken one");
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Read("QVREGDB.002"), "broken one");
  EXPECT_FALSE(Exists(kBadFile));

  for (unsigned n = 3; n <= 0xffe; ++n) {
    char name[32];
    snprintf(name, sizeof name, "QVREGDB.%03x", n);
    Write(name, "x");
  }
  Write(kDatabaseFile, "broken two");
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Read("QVREGDB.ffe"), "broken two");
  EXPECT_FALSE(Exists("QVREGDB.fff"));
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "saved");
}

TEST_F(DbFileTest, MissingFileIsRestoredOrStartsEmpty) {
  SavedAndLatest();
  std::filesystem::remove(Path(kDatabaseFile));
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "saved");
  EXPECT_FALSE(Exists("QVREGDB.000"));

  // Without the saved copy the backup serves.
  std::filesystem::remove(Path(kDatabaseFile));
  std::filesystem::remove(Path(kSavedFile));
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(DbLastLoadReport().loadedCopy, Path(kBackupFile));

  // Nothing at all: a first start.
  for (const char* name : {kDatabaseFile, kSavedFile, kBackupFile}) std::filesystem::remove(Path(name));
  EXPECT_EQ(Reload(), LONG(ERROR_REGISTRY_CORRUPT));
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "");
}

// A file that is there but cannot be read is damaged, never missing: it is
// set aside, and without a good copy the load fails instead of starting an
// empty database that the next save would write over it.
TEST_F(DbFileTest, UnreadableFileIsTreatedAsDamaged) {
  SavedAndLatest();
  std::string latest = Read(kDatabaseFile);
  std::filesystem::remove(Path(kDatabaseFile));
  ASSERT_EQ(mkdir(Path(kDatabaseFile).c_str(), 0700), 0);  // opens, but reading fails
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "saved");
  EXPECT_TRUE(std::filesystem::is_directory(Path("QVREGDB.000")));

  // A symbolic link is never followed, even to a sound database.
  Write("elsewhere", latest);
  std::filesystem::remove(Path(kDatabaseFile));
  std::filesystem::create_symlink(Path("elsewhere"), Path(kDatabaseFile));
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(Text("Software\\Korvalis", "Marker"), "saved");
  EXPECT_TRUE(std::filesystem::is_symlink(Path("QVREGDB.001")));

  std::filesystem::remove(Path(kDatabaseFile));
  std::filesystem::remove(Path(kSavedFile));
  std::filesystem::remove(Path(kBackupFile));
  ASSERT_EQ(mkdir(Path(kDatabaseFile).c_str(), 0700), 0);
  EXPECT_EQ(Reload(), LONG(ERROR_BADDB));
  EXPECT_TRUE(std::filesystem::is_directory(Path(kDatabaseFile))) << "left where it was";
  EXPECT_FALSE(Exists("QVREGDB.002"));
}

TEST_F(DbFileTest, StringValueWithoutNulIsRepairedAtLoad) {
  DWORD key = 0;
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "S", &key), 0);
  std::string full(32, 'f'), part(5, 'p');
  ASSERT_EQ(DbSetValue(key, "Full", 0, 3, RawBytes(full.c_str()), 32), 0);
  ASSERT_EQ(DbSetValue(key, "Part", 0, 3, RawBytes(part.c_str()), 5), 0);
  DbCloseKey(key);
  ASSERT_EQ(DbSaveDatabase(), 0);
  // Make both strings, as a writer that forgot the NUL would have.
  Write(kDatabaseFile, Reencode(Read(kDatabaseFile), [](Tables& t) {
          t.values[1].type = 1;
          t.values[2].type = 1;
        }));
  ASSERT_EQ(Reload(), 0);
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "S", &key), 0);
  BYTE buffer[64];
  DWORD size = sizeof buffer;
  ASSERT_EQ(DbQueryValue(key, "Full", nullptr, buffer, &size), 0);
  EXPECT_EQ(size, 33u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), full + '\0');
  size = sizeof buffer;
  ASSERT_EQ(DbQueryValue(key, "Part", nullptr, buffer, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), part + '\0');
  DbCloseKey(key);
  EXPECT_EQ(DbSaveDatabase(), 0);  // the repair counts as a change
  ASSERT_EQ(Reload(), 0);
  EXPECT_EQ(DbSaveDatabase(), -1);
}

// Open counts and delete-on-close marks describe handles, and no handle
// outlives the process: a load removes the marked keys and starts every
// count at 0.
TEST_F(DbFileTest, LoadForgetsHandlesOfTheEarlierRun) {
  DWORD a = 0, b = 0;
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "A", &a), 0);
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "B", &b), 0);
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "A", &a), 0);
  ASSERT_EQ(DbSaveDatabase(), 0);
  // A file from a writer that kept a key deleted while open.
  Write(kDatabaseFile, Reencode(Read(kDatabaseFile), [b](Tables& t) {
          t.keys[kRootKey].firstChild = 2;  // unlink B as a delete does
          t.keys[2].nextSibling = 0;
          t.keys[b].deleteOnClose = 1;
        }));
  ASSERT_EQ(Reload(), 0);
  const KeyRecord* record = DbLookupKey(a);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->openCount, 0);
  EXPECT_EQ(DbLookupKey(b), nullptr);
  DWORD key = 0;
  EXPECT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "B", &key), LONG(ERROR_FILE_NOT_FOUND));
  // One close brings the key to 0 and never below.
  EXPECT_EQ(DbCloseKey(a), 0);
  EXPECT_EQ(DbLookupKey(a)->openCount, 0);
}

}  // namespace
