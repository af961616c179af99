// Loading, saving and closing the configuration database.
#include "config/configdb.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/platform/debugprint.h"
#include "config/dbfile.h"
#include "config/dbstate.h"

namespace kor::config {
namespace {

enum class ReadResult { kLoaded, kMissing, kDamaged, kNoMemory };

// Reads "QVREGDB.DAT" into fresh tables. A file that exists but cannot be
// opened or read is damaged like one with bad contents: it is never taken
// for a missing one, which would have an empty database saved over it.
ReadResult ReadDatabase(const std::string& dir, Tables& t, bool* repaired) {
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) return ReadResult::kMissing;
  UniqueFd fd = OpenForReading(dirFd.get(), kDatabaseFile);
  if (!fd.valid()) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kDamaged;
  FileSource source(fd.get());
  LoadStatus status = DecodeImage(source, t);
  if (status == LoadStatus::kOk) status = FinishLoad(t, repaired);
  switch (status) {
    case LoadStatus::kOk:
      return ReadResult::kLoaded;
    case LoadStatus::kNoMemory:
      return ReadResult::kNoMemory;
    default:
      return ReadResult::kDamaged;
  }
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

LONG DbLoadDatabase() {
  DbModule& m = Module();
  FreeTables(m);
  // A first start on a fresh installation finds no directory: make it, so
  // the saves that follow have somewhere to go.
  if (!MakeDirectoryPath(m.dir)) ReportError("cannot create the database directory %s: %s", m.dir.c_str(), strerror(errno));
  // Every set of an earlier run is unreferenced now: a load starts all keys
  // without semaphores.
  m.semaphores.RemoveStale(m.dir);

  bool restoredMissing = false;
  int damagedReads = 0;
  for (;;) {
    std::unique_ptr<Tables> t;
    try {
      t = std::make_unique<Tables>();
    } catch (const std::bad_alloc&) {
      return LONG(ERROR_OUTOFMEMORY);
    }
    bool repaired = false;
    switch (ReadDatabase(m.dir, *t, &repaired)) {
      case ReadResult::kLoaded:
        m.tables = std::move(t);
        m.changed = repaired;
        m.dumpNumber = 0;
        SaveCopy(m.dir);
        return 0;
      case ReadResult::kNoMemory:
        return LONG(ERROR_OUTOFMEMORY);
      case ReadResult::kMissing:
        if (!restoredMissing) {
          restoredMissing = true;
          if (RestoreDatabase(m.dir) == 0) continue;
        }
        return StartEmpty(m, LONG(ERROR_REGISTRY_CORRUPT));
      case ReadResult::kDamaged:
        if (++damagedReads == 1 && RestoreDatabase(m.dir) == 0) continue;
        return StartEmpty(m, LONG(ERROR_BADDB));
    }
  }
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
