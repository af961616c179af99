// The file layer of the event logs: descriptors opened close-on-exec without
// following a link at the log path, positioned reads and writes, a buffered
// reader for the text fields, whole-file replacement through a private
// temporary file, and the undo journal that makes an in-place overwrite
// restartable after a kill.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/uniquefd.h"

namespace kor::kolog {

// Fault seam for crash tests: after `writes` more writes (positioned writes,
// journal writes, renames and unlinks of the log's files) every further one
// fails without touching the disk, as if the process had been killed there.
// A negative count turns the seam off.
namespace faults {
void StopAfterWrites(long writes);
bool Stopped();
}  // namespace faults

class KlFile {
 public:
  enum class Open { kOpened, kCreated, kMissing, kRefused, kFailed };

  KlFile() = default;
  KlFile(KlFile&&) = default;
  KlFile& operator=(KlFile&&) = default;

  // Opens `path` for reading and writing; with `create`, makes a missing one
  // (0600, exclusive). A symbolic link or anything but a regular file at the
  // path is refused.
  Open OpenPath(const std::string& path, bool create);
  // Opens `path` for reading only, without blocking on a FIFO and without
  // creating anything; refuses what OpenPath refuses. errno tells why.
  Open OpenPathForReading(const std::string& path);
  void Close() { fd_.Close(); }

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Reads up to len bytes; *got is what was read (short at the end).
  bool ReadAt(uint64_t offset, void* buffer, size_t len, size_t* got) const;
  bool WriteAt(uint64_t offset, const void* buffer, size_t len);
  bool Size(uint64_t* out) const;

  // Name of the undo journal beside the log.
  std::string JournalPath() const { return path_ + ".undo"; }

 private:
  friend class Replacement;
  // Takes the descriptor an open gave (-1: errno tells why) when it is a
  // regular file; else the refusal, with errno set.
  Open Adopt(int fd, Open result);
  kor::UniqueFd fd_;
  std::string path_;
};

// Builds a new content for a log in a temporary file of the log's directory
// (exclusive, 0600, then given the log's mode) and renames it over the log,
// so that a kill leaves either the old or the new file.
class Replacement {
 public:
  explicit Replacement(KlFile& file) : file_(file) {}
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  bool Begin();
  // Removes temporary files a killed replacement of this log left behind.
  static void RemoveLeftovers(const std::string& logPath);
  bool Append(const void* data, size_t len);
  // Syncs, renames over the log and makes the log's descriptor the new file.
  bool Commit();

 private:
  KlFile& file_;
  kor::UniqueFd fd_;
  std::string tempPath_;
  uint64_t written_ = 0;
};

// Undo journal of one in-place overwrite: the bytes about to be overwritten
// and the header that will commit the change. Open rolls the log back unless
// the committing header reached the file.
struct UndoChunk {
  uint64_t offset;
  std::string bytes;
};

class UndoJournal {
 public:
  // Writes the journal for `file` (replacing a stale one).
  static bool Save(KlFile& file, const std::string& newHeader, const std::vector<UndoChunk>& chunks);
  // Removes the journal once the change is committed.
  static bool Discard(KlFile& file);
  // At opening: applies a complete journal whose change did not commit, then
  // removes it. False when the log could not be restored.
  static bool Recover(KlFile& file);
  // Saves the old bytes of [offset, offset + len) (clipped to the file) with
  // the header range [0, headerLen).
  static bool SaveRegion(KlFile& file, const std::string& newHeader, size_t headerLen,
                         uint64_t offset, uint64_t len);
  // The same for several regions {offset, len}.
  static bool SaveRegions(KlFile& file, const std::string& newHeader, size_t headerLen,
                          const std::vector<std::pair<uint64_t, uint64_t>>& regions);
};

// Buffered sequential reader over a KlFile for the text fields of the logs.
class FieldReader {
 public:
  FieldReader(const KlFile& file, uint64_t offset) : file_(file), pos_(offset) {}

  uint64_t position() const { return pos_; }
  // -1 at the end of the file.
  int Get();
  int Peek();
  // Skips white space (space, TAB, CR, LF, VT, FF).
  void SkipSpace();
  // Skips white space, then reads 1 to 16 hexadecimal digits.
  bool ReadHex(uint64_t* value);
  // Reads up to the next TAB (consumed), keeping at most `keep` characters.
  bool ReadToTab(size_t keep, std::string* out);
  // Reads exactly len bytes.
  bool ReadBytes(size_t len, void* out);

 private:
  bool Fill();
  const KlFile& file_;
  uint64_t pos_;
  uint64_t bufStart_ = 0;
  size_t bufLen_ = 0;
  char buf_[4096];
};

// Hexadecimal formatting of the fixed-width fields.
void AppendHex(std::string* out, uint64_t value, int digits);

}  // namespace kor::kolog
