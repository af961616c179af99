// The files of the configuration database, all in one directory:
//   "QVREGDB.DAT"  the database
//   "QVREGDB.TMP"  work file of every save and copy
//   "QVREGDB.BAK"  the database as it was before the last save
//   "QVREGDB.SAV"  a copy of the last file that loaded cleanly
//   "QVREGDB.%03x" damaged files set aside by a restore (0 to 0xffe)
//   "QVREGDB.BAD"  removed at every restore
#pragma once

#include <cstddef>
#include <string>

#include "base/platform/wintypes.h"
#include "config/dbfs.h"
#include "config/dbimage.h"

namespace kor::config {

inline constexpr const char* kDatabaseFile = "QVREGDB.DAT";
inline constexpr const char* kWorkFile = "QVREGDB.TMP";
inline constexpr const char* kBackupFile = "QVREGDB.BAK";
inline constexpr const char* kSavedFile = "QVREGDB.SAV";
inline constexpr const char* kBadFile = "QVREGDB.BAD";
inline constexpr unsigned kLastDamagedNumber = 0xffe;

// Reads a file through a buffer.
class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  bool Read(void* buffer, size_t size) override;
  size_t ReadUpTo(void* buffer, size_t size, bool* failed) override;

 private:
  int fd_;
  char buffer_[65536];
  size_t begin_ = 0, end_ = 0;
};

// Writes an image as the new "QVREGDB.DAT": the work file is written and
// synced, the old database is kept as "QVREGDB.BAK" (a second name for it),
// the work file is renamed over the database and the directory synced. At
// every instant "QVREGDB.DAT" is a complete database: the old one until the
// rename, the new one after it. Result 0, or 1016 with the old database in
// place.
LONG WriteDatabase(const std::string& dir, const std::string& image);

// Sets a damaged "QVREGDB.DAT" aside under the first free numbered name and
// puts a copy of "QVREGDB.SAV" in its place. 0, or -1 when no copy was made.
LONG RestoreDatabase(const std::string& dir);

// Renames "QVREGDB.DAT" to the first free numbered name (the one numbered
// 0xffe, replaced, when every name is taken), given in `*name`. 0, or -1
// with errno (ENOENT: there was no database).
LONG SetAsideDatabase(const std::string& dir, std::string* name);

// Puts a copy of `copy` (a file of the directory) in place of
// "QVREGDB.DAT" through the work file. 0, or -1 with errno.
LONG PutCopyInPlace(const std::string& dir, const char* copy);

// Copies "QVREGDB.DAT" to "QVREGDB.SAV" through the work file. 0 or -1.
LONG SaveCopy(const std::string& dir);

// The steps of WriteDatabase, for tests that make a step fail or end the
// process there. The hook runs before each step; false fails the step.
enum class SaveStep { kCreateWork, kWriteWork, kSyncWork, kRemoveBackup, kLinkBackup, kRename, kSyncDirectory };
using SaveHook = bool (*)(SaveStep step);
void SetSaveHook(SaveHook hook);

// Bytes written per write call of a save (a hook runs before each one).
inline constexpr size_t kSaveWriteSize = 65536;

}  // namespace kor::config
