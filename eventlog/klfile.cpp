/*
 * Does the file work beneath the logs: opening regular files only, reading and writing at offsets,
 * and parsing text fields through a small buffer. A log can be changed in two ways that survive an
 * interruption. Replacement writes a complete new file beside the log and renames it over the old
 * one. UndoJournal saves the old bytes together with the new header before the log is changed in
 * place; the caller writes that header last and then discards the journal, because Recover takes
 * the header on disk as the sign of a finished change.
 */
#include "eventlog/klfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kor::kolog {

namespace faults {
namespace {
// Negative means no limit, zero means stopped, and a positive value is the number of steps still
// allowed. After StopAfterWrites(2) two steps pass and the third fails with EIO.
std::atomic<long> g_remaining{-1};
}
void StopAfterWrites(long writes) { g_remaining.store(writes); }
bool Stopped() { return g_remaining.load() == 0; }
}  // namespace faults

namespace {

// One write-like step through the fault seam: false when the seam stops it.
bool Allow() {
  long current = faults::g_remaining.load();
  // A failed exchange reloads current, so the loop tests the fresh value and two threads cannot
  // both take the last step.
  while (current > 0) {
    if (faults::g_remaining.compare_exchange_weak(current, current - 1)) return true;
  }
  if (current == 0) {
    errno = EIO;
    return false;
  }
  return true;
}

// Carries on after short writes and signals. A write of 0 bytes counts as failure, since retrying
// it could loop forever.
bool WriteAll(int fd, uint64_t offset, const void* buffer, size_t len) {
  const char* p = static_cast<const char*>(buffer);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Lowest byte first whatever the host's byte order, so GetU64 builds the value from p[7] down to
// p[0].
void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t GetU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Temporary files of a replacement: "<log>.kltmp.XXXXXX".
constexpr const char* kTempInfix = ".kltmp.";

constexpr char kJournalMagic[8] = {'K', 'L', 'U', 'N', 'D', 'O', '1', '\n'};
constexpr char kJournalEnd[8] = {'K', 'L', 'U', 'N', 'D', 'E', 'N', 'D'};
// A journal holds one record's region and a header: far below this.
constexpr uint64_t kJournalLimit = 1ull << 31;

}  // namespace

// The old descriptor is closed first, so after a failure the object has no open file. O_EXCL makes
// kCreated mean that this call made the file; if another process gets there first, the result is
// kFailed.
KlFile::Open KlFile::OpenPath(const std::string& path, bool create) {
  fd_.Close();
  path_ = path;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  Open result = Open::kOpened;
  if (fd < 0 && errno == ENOENT && create) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    result = Open::kCreated;
  }
  return Adopt(fd, result);
}

KlFile::Open KlFile::OpenPathForReading(const std::string& path) {
  fd_.Close();
  path_ = path;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before Adopt could refuse it.
  return Adopt(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), Open::kOpened);
}

// Reads the errno of the caller's open, so nothing that may change errno can come between the two.
KlFile::Open KlFile::Adopt(int fd, Open result) {
  if (fd < 0) {
    if (errno == ELOOP) return Open::kRefused;
    if (errno == ENOENT) return Open::kMissing;
    return Open::kFailed;
  }
  // Closes the descriptor on each early return below.
  kor::UniqueFd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return Open::kFailed;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return Open::kRefused;
  }
  fd_ = std::move(owned);
  return result;
}

// Reaching the end of the file is not an error: the result is true with *got below len, so callers
// needing every byte must compare the two.
bool KlFile::ReadAt(uint64_t offset, void* buffer, size_t len, size_t* got) const {
  size_t total = 0;
  char* p = static_cast<char*>(buffer);
  while (total < len) {
    ssize_t n = pread(fd_.get(), p + total, len - total, static_cast<off_t>(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = total;
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  *got = total;
  return true;
}

bool KlFile::WriteAt(uint64_t offset, const void* buffer, size_t len) {
  // One step for the whole call, however many pwrite calls it takes.
  if (!Allow()) return false;
  return WriteAll(fd_.get(), offset, buffer, len);
}

bool KlFile::Size(uint64_t* out) const {
  struct stat st;
  if (fstat(fd_.get(), &st) != 0) return false;
  *out = static_cast<uint64_t>(st.st_size);
  return true;
}

void Replacement::RemoveLeftovers(const std::string& logPath) {
  // "/a/b.log" gives the directory "/a/" and the prefix "b.log.kltmp."; a path without a slash is
  // looked up in the current directory.
  size_t slash = logPath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : logPath.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? logPath : logPath.substr(slash + 1)) + kTempInfix;
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* d = fdopendir(dirFd);
  if (!d) {
    // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
    close(dirFd);
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Only our own pattern, and only regular files (never through a link).
    struct stat st;
    // The 6 is the length of the suffix that mkostemp puts in place of XXXXXX.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      unlinkat(dirfd(d), name.c_str(), 0);
    }
  }
  closedir(d);
}

Replacement::~Replacement() {
  // Commit clears tempPath_, so this removes only a replacement that was never put in place.
  if (!tempPath_.empty()) unlink(tempPath_.c_str());
}

bool Replacement::Begin() {
  // The temporary file sits in the log's own directory because rename works only within one file
  // system.
  std::string templ = file_.path() + kTempInfix + "XXXXXX";
  int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = kor::UniqueFd(fd);
  tempPath_ = templ;
  struct stat st;
  if (file_.valid() && fstat(file_.fd(), &st) == 0) {
    // The new file keeps the log's owner and mode.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
    // Comes after fchown, which can clear the set-user-ID and set-group-ID bits.
    fchmod(fd, st.st_mode & 07777);
  }
  return true;
}

bool Replacement::Append(const void* data, size_t len) {
  if (!fd_.valid() || !Allow()) return false;
  if (!WriteAll(fd_.get(), written_, data, len)) return false;
  // Moves on only after a complete write, so a failed append leaves the next one starting at the
  // same offset.
  written_ += len;
  return true;
}

bool Replacement::Commit() {
  if (!fd_.valid()) return false;
  // The contents must reach the disk before the rename; otherwise a crash could leave the log's
  // name on a file with missing data.
  if (fdatasync(fd_.get()) != 0) return false;
  if (!Allow()) return false;
  if (rename(tempPath_.c_str(), file_.path().c_str()) != 0) return false;
  tempPath_.clear();
  // The old descriptor still refers to the replaced file, so later reads and writes need the new
  // one.
  file_.fd_ = std::move(fd_);
  return true;
}

// Layout: start mark, header length, header, chunk count, then offset, length and bytes of each
// chunk, then end mark and total size. Numbers take 8 bytes each.
bool UndoJournal::Save(KlFile& file, const std::string& newHeader,
                       const std::vector<UndoChunk>& chunks) {
  std::string data(kJournalMagic, sizeof kJournalMagic);
  PutU64(&data, newHeader.size());
  data += newHeader;
  PutU64(&data, chunks.size());
  for (const UndoChunk& chunk : chunks) {
    PutU64(&data, chunk.offset);
    PutU64(&data, chunk.bytes.size());
    data += chunk.bytes;
  }
  data.append(kJournalEnd, sizeof kJournalEnd);
  // The total includes its own 8 bytes. With an empty header and no chunks, 32 bytes precede it
  // and it says 40, the least Recover accepts.
  PutU64(&data, data.size() + 8);

  std::string path = file.JournalPath();
  // A journal still there belongs to a change whose rollback did not finish:
  // settle it first and let the caller start again from what is on disk.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    Recover(file);
    return false;
  }
  if (!Allow()) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  kor::UniqueFd owned(fd);
  return WriteAll(fd, 0, data.data(), data.size());
}

bool UndoJournal::SaveRegion(KlFile& file, const std::string& newHeader, size_t headerLen,
                             uint64_t offset, uint64_t len) {
  return SaveRegions(file, newHeader, headerLen, {{offset, len}});
}

// The current header is saved as the first chunk, ahead of the regions asked for. If any part
// cannot be read in full, no journal is written and the caller must not start the change.
bool UndoJournal::SaveRegions(KlFile& file, const std::string& newHeader, size_t headerLen,
                              const std::vector<std::pair<uint64_t, uint64_t>>& regions) {
  uint64_t size = 0;
  if (!file.Size(&size)) return false;
  std::vector<UndoChunk> chunks;
  auto add = [&](uint64_t start, uint64_t length) {
    // Regions are clipped to the file: of 20 bytes at offset 90 in a 100-byte file, 10 are saved,
    // and a region past the end has no old bytes to save. Comparing with size - start avoids an
    // overflowing sum.
    if (start >= size) return true;
    if (length > size - start) length = size - start;
    if (length > kJournalLimit) return false;
    UndoChunk chunk{start, std::string(static_cast<size_t>(length), '\0')};
    size_t got = 0;
    if (!file.ReadAt(start, chunk.bytes.data(), chunk.bytes.size(), &got) || got != length) return false;
    chunks.push_back(std::move(chunk));
    return true;
  };
  if (!add(0, headerLen)) return false;
  for (const auto& [offset, len] : regions) {
    if (!add(offset, len)) return false;
  }
  return Save(file, newHeader, chunks);
}

bool UndoJournal::Discard(KlFile& file) {
  if (!Allow()) return false;
  // A journal that is already gone counts as discarded.
  return unlink(file.JournalPath().c_str()) == 0 || errno == ENOENT;
}

// False means the log could not be read or the rollback did not finish; the journal then stays, so
// a later call can try again.
bool UndoJournal::Recover(KlFile& file) {
  std::string path = file.JournalPath();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // With O_NOFOLLOW this error means a symbolic link; the link itself is removed, not its
    // target.
    if (errno == ELOOP) unlink(path.c_str());
    return true;
  }
  kor::UniqueFd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kJournalLimit + (1u << 20)) {
    unlink(path.c_str());
    return true;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t size = got;
  // An incomplete journal means the log was not touched yet.
  bool complete = size >= 40 && memcmp(p, kJournalMagic, 8) == 0 &&
                  memcmp(p + size - 16, kJournalEnd, 8) == 0 && GetU64(p + size - 8) == size;
  if (!complete) {
    unlink(path.c_str());
    return true;
  }
  // Leaves out the end mark and total size, so no field can run into them. pos starts behind the
  // start mark and never passes end, which keeps end - pos from wrapping.
  size_t end = size - 16;
  size_t pos = 8;
  auto take = [&](uint64_t* v) {
    if (end - pos < 8) return false;
    *v = GetU64(p + pos);
    pos += 8;
    return true;
  };
  uint64_t headerLen = 0;
  if (!take(&headerLen) || headerLen > end - pos) {
    unlink(path.c_str());
    return true;
  }
  std::string newHeader(data.data() + pos, static_cast<size_t>(headerLen));
  pos += headerLen;
  std::string current(newHeader.size(), '\0');
  size_t currentLen = 0;
  if (!file.ReadAt(0, current.data(), current.size(), &currentLen)) return false;
  // If the new header is on disk the change was finished, and restoring old bytes would undo it.
  // An empty header proves nothing and leads to a rollback.
  bool committed = !newHeader.empty() && currentLen == newHeader.size() && current == newHeader;
  if (!committed) {
    uint64_t count = 0;
    if (!take(&count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t offset = 0, len = 0;
      if (!take(&offset) || !take(&len) || len > end - pos) return false;
      // Each chunk goes back to its fixed offset, so repeating an interrupted rollback gives the
      // same result.
      if (!Allow() || !WriteAll(file.fd(), offset, p + pos, static_cast<size_t>(len))) return false;
      pos += len;
    }
  }
  unlink(path.c_str());
  return true;
}

// Returns -1 at the end of the file and on a read error alike; Peek does the same without moving
// pos_.
int FieldReader::Get() {
  if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLen_) {
    if (!Fill()) return -1;
  }
  return static_cast<unsigned char>(buf_[pos_++ - bufStart_]);
}

int FieldReader::Peek() {
  if (pos_ < bufStart_ || pos_ >= bufStart_ + bufLen_) {
    if (!Fill()) return -1;
  }
  return static_cast<unsigned char>(buf_[pos_ - bufStart_]);
}

bool FieldReader::Fill() {
  size_t got = 0;
  if (!file_.ReadAt(pos_, buf_, sizeof buf_, &got) || got == 0) {
    // An empty window makes the next Get or Peek read from the file again.
    bufLen_ = 0;
    return false;
  }
  bufStart_ = pos_;
  bufLen_ = got;
  return true;
}

void FieldReader::SkipSpace() {
  for (;;) {
    int c = Peek();
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      ++pos_;
    } else {
      return;
    }
  }
}

// Stops in front of the first character that is no hex digit: "1f" and a tab give 31 with the tab
// unread. Leading zeros count toward the 16 digits that fit 64 bits; a 17th fails and leaves
// *value alone.
bool FieldReader::ReadHex(uint64_t* value) {
  SkipSpace();
  uint64_t v = 0;
  int digits = 0;
  for (;;) {
    int c = Peek();
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    if (++digits > 16) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
    ++pos_;
  }
  if (digits == 0) return false;
  *value = v;
  return true;
}

bool FieldReader::ReadToTab(size_t keep, std::string* out) {
  out->clear();
  for (;;) {
    int c = Get();
    if (c < 0) return false;
    if (c == '\t') return true;
    // Characters beyond keep are consumed but dropped: with keep 3, "abcdef" and a tab give "abc",
    // and reading goes on after the tab.
    if (out->size() < keep) out->push_back(static_cast<char>(c));
  }
}

bool FieldReader::ReadBytes(size_t len, void* out) {
  char* dst = static_cast<char*>(out);
  size_t done = 0;
  // Whatever the buffer holds first, the rest straight from the file.
  while (done < len && pos_ >= bufStart_ && pos_ < bufStart_ + bufLen_) {
    dst[done++] = buf_[pos_++ - bufStart_];
  }
  if (done < len) {
    size_t got = 0;
    if (!file_.ReadAt(pos_, dst + done, len - done, &got) || got != len - done) return false;
    // pos_ now lies outside the buffered window, so the next Get or Peek refills it.
    pos_ += got;
  }
  return true;
}

// Fixed width with leading zeros: 31 in 4 digits gives "001f". Higher digits that do not fit are
// lost, and digits may be 16 at most, the size of tmp.
void AppendHex(std::string* out, uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  char tmp[16];
  for (int i = digits - 1; i >= 0; --i) {
    tmp[i] = kDigits[value & 0xf];
    value >>= 4;
  }
  out->append(tmp, static_cast<size_t>(digits));
}

}  // namespace kor::kolog
