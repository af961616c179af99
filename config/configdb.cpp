// Loading, saving and closing the configuration database.
#include "config/configdb.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/platform/debugprint.h"
#include "config/dbfile.h"
#include "config/dbstate.h"

namespace kor::config {
namespace {

enum class ReadResult { kLoaded, kMissing, kDamaged, kNoMemory };

// Reads one database file of the directory into fresh tables. A file that
// exists but cannot be opened or read is damaged like one with bad
// contents: it is never taken for a missing one, which would have an empty
// database saved over it.
ReadResult ReadDatabaseFile(const std::string& dir, const char* name, Tables& t, bool* repaired, std::string* cause,
                            struct timespec* modified) {
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) {
    // No directory to read from: nothing to load, and the first save says
    // why it cannot write.
    *cause = std::string("its directory cannot be opened: ") + strerror(errno);
    return ReadResult::kMissing;
  }
  UniqueFd fd = OpenForReading(dirFd.get(), name);
  if (!fd.valid()) {
    const int error = errno;
    *cause = error == ENOENT ? "it does not exist" : std::string("it cannot be opened: ") + strerror(error);
    return error == ENOENT ? ReadResult::kMissing : ReadResult::kDamaged;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *cause = "it is not a regular file";
    return ReadResult::kDamaged;
  }
  if (st.st_size == 0) {
    *cause = "it is empty";
    return ReadResult::kDamaged;
  }
  *modified = st.st_mtim;
  FileSource source(fd.get());
  LoadStatus status = DecodeImage(source, t, cause);
  if (status == LoadStatus::kOk) {
    status = FinishLoad(t, repaired);
    if (status == LoadStatus::kDamaged) *cause = "its tables do not hold together (a broken link or name)";
  }
  switch (status) {
    case LoadStatus::kOk:
      return ReadResult::kLoaded;
    case LoadStatus::kNoMemory:
      return ReadResult::kNoMemory;
    default:
      return ReadResult::kDamaged;
  }
}

bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

DbLoadReport& LastReport() {
  static DbLoadReport report;
  return report;
}

// An empty database holding only the root key.
LONG StartEmpty(DbModule& m, LONG result) {
  try {
    auto t = std::make_unique<Tables>();
    if (!MakeRoot(*t)) return LONG(ERROR_OUTOFMEMORY);
    m.tables = std::move(t);
    m.changed = false;
    m.dumpNumber = 0;
    return result;
  } catch (const std::bad_alloc&) {
    return LONG(ERROR_OUTOFMEMORY);
  }
}

// The image a save writes: the tables without the keys deleted while open.
// Those stay in memory until their last close, so a handle still held never
// comes to designate a record given to another key.
std::string SaveImage(const Tables& t) {
  bool pending = false;
  for (uint32_t k = 1; k < t.keys.capacity() && !pending; ++k) pending = t.keys.InUse(k) && t.keys[k].deleteOnClose;
  if (!pending) return EncodeImage(t);
  Tables copy = t;
  for (uint32_t k = 1; k < copy.keys.capacity(); ++k) {
    if (copy.keys.InUse(k) && copy.keys[k].deleteOnClose) FreeKeyRecord(copy, k);
  }
  return EncodeImage(copy);
}

}  // namespace

DbModule& Module() {
  static DbModule module;
  return module;
}

void FreeTables(DbModule& m) {
  m.semaphores.RemoveAll(m.dir);
  m.tables.reset();
}

}  // namespace kor::config

using namespace kor::config;

void DbSetDirectory(const std::string& dir) {
  DbModule& m = Module();
  m.dir = dir;
  if (m.dir.empty() || m.dir.back() != '/') m.dir += '/';
}

const std::string& DbDirectory() { return Module().dir; }

LONG DbOpenDatabase() { return Module().tables ? 0 : DbLoadDatabase(); }

const DbLoadReport& DbLastLoadReport() { return LastReport(); }

LONG DbLoadDatabase() {
  DbModule& m = Module();
  FreeTables(m);
  DbLoadReport& report = LastReport();
  report = DbLoadReport();
  // A first start on a fresh installation finds no directory: make it, so
  // the saves that follow have somewhere to go.
  if (!MakeDirectoryPath(m.dir)) ReportError("cannot create the database directory %s: %s", m.dir.c_str(), strerror(errno));
  // Every set of an earlier run is unreferenced now: a load starts all keys
  // without semaphores.
  m.semaphores.RemoveStale(m.dir);

  auto fresh = []() -> std::unique_ptr<Tables> {
    try {
      return std::make_unique<Tables>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  };
  auto refuse = [&](const char* name, const std::string& cause, bool missing = false) {
    report.refused.push_back({m.dir + name, cause, missing});
  };

  // The database itself.
  std::unique_ptr<Tables> t = fresh();
  if (!t) return LONG(ERROR_OUTOFMEMORY);
  bool repaired = false;
  std::string cause;
  struct timespec modified {};
  switch (ReadDatabaseFile(m.dir, kDatabaseFile, *t, &repaired, &cause, &modified)) {
    case ReadResult::kLoaded:
      m.tables = std::move(t);
      m.changed = repaired;
      m.dumpNumber = 0;
      SaveCopy(m.dir);
      return 0;
    case ReadResult::kNoMemory:
      return LONG(ERROR_OUTOFMEMORY);
    case ReadResult::kMissing:
      report.databaseMissing = true;
      refuse(kDatabaseFile, cause, true);
      break;
    case ReadResult::kDamaged:
      refuse(kDatabaseFile, cause);
      break;
  }

  // Its copies: the one that loaded last ("QVREGDB.SAV") and the one before
  // the last save ("QVREGDB.BAK"); the newer of the good ones is taken.
  std::unique_ptr<Tables> best;
  const char* bestName = nullptr;
  bool bestRepaired = false;
  struct timespec bestTime {};
  bool anyCopy = false;
  for (const char* name : {kSavedFile, kBackupFile}) {
    std::unique_ptr<Tables> copy = fresh();
    if (!copy) return LONG(ERROR_OUTOFMEMORY);
    bool copyRepaired = false;
    switch (ReadDatabaseFile(m.dir, name, *copy, &copyRepaired, &cause, &modified)) {
      case ReadResult::kLoaded:
        anyCopy = true;
        if (!best || Newer(modified, bestTime)) {
          best = std::move(copy);
          bestName = name;
          bestRepaired = copyRepaired;
          bestTime = modified;
        }
        break;
      case ReadResult::kNoMemory:
        return LONG(ERROR_OUTOFMEMORY);
      case ReadResult::kMissing:
        refuse(name, cause, true);
        break;
      case ReadResult::kDamaged:
        anyCopy = true;
        refuse(name, cause);
        break;
    }
  }

  if (!best) {
    // A first start: nothing at all to load. Anything else is a database
    // the administrator must see to; nothing is moved, so a start tried
    // again finds the same files.
    if (report.databaseMissing && !anyCopy) return StartEmpty(m, LONG(ERROR_REGISTRY_CORRUPT));
    return StartEmpty(m, LONG(ERROR_BADDB));
  }

  // The damaged database is kept under a numbered name, and the copy put
  // in its place, so the next start loads it directly.
  {
    UniqueFd dirFd = OpenDirectory(m.dir);
    if (dirFd.valid()) RemoveFile(dirFd.get(), kBadFile);
  }
  if (!report.databaseMissing) {
    std::string aside;
    if (SetAsideDatabase(m.dir, &aside) != 0 && errno != ENOENT) {
      refuse(bestName, "it could not be put in place of the damaged database: it could not be set aside as " + m.dir +
                           aside + ": " + strerror(errno));
      return StartEmpty(m, LONG(ERROR_BADDB));
    }
    report.setAside = m.dir + aside;
  }
  if (PutCopyInPlace(m.dir, bestName) != 0) {
    refuse(bestName, std::string("it could not be copied to ") + kDatabaseFile + ": " + strerror(errno));
    return StartEmpty(m, LONG(ERROR_BADDB));
  }
  report.loadedCopy = m.dir + bestName;
  m.tables = std::move(best);
  m.changed = bestRepaired;
  m.dumpNumber = 0;
  SaveCopy(m.dir);
  return 0;
}

LONG DbSaveDatabase() {
  DbModule& m = Module();
  if (!m.changed) return -1;
  if (!m.tables) return LONG(ERROR_OUTOFMEMORY);
  Tables& t = *m.tables;
  for (uint32_t k = 0; k < t.keys.capacity(); ++k) t.keys[k].changed = 0;
  for (uint32_t v = 0; v < t.values.capacity(); ++v) t.values[v].changed = 0;
  for (uint32_t d = 1; d < t.data.capacity(); ++d) t.data[d].changed = 0;
  std::string image;
  try {
    image = SaveImage(t);
  } catch (const std::bad_alloc&) {
    return LONG(ERROR_OUTOFMEMORY);
  }
  LONG rc = WriteDatabase(m.dir, image);
  if (rc == 0) m.changed = false;
  return rc;
}

LONG DbCloseDatabase(bool save) {
  DbModule& m = Module();
  m.changed = true;
  LONG rc = 0;
  if (save && m.tables) {
    Tables& t = *m.tables;
    for (uint32_t k = 1; k < t.keys.capacity(); ++k) {
      while (t.keys.InUse(k) && t.keys[k].openCount > 0) CloseRecord(m, k);
    }
    rc = DbSaveDatabase();
  }
  FreeTables(m);
  return rc;
}

LONG DbRestoreDatabase() { return RestoreDatabase(Module().dir); }

LONG DbSaveCopy() { return SaveCopy(Module().dir); }
