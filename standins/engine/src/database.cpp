/*
 * Turns a definitions file into a read-only Database and runs it over a stream of bytes. Load
 * reads the file and hands its bytes to FromFile, which validates them, decodes the record data in
 * place and builds the pattern matcher and the digest index; Build reaches the same step from a
 * set it serializes first. A Scanner refers to a Database that must outlive it. Feed takes the
 * pieces in stream order and reports patterns as it goes, while digests are looked up in Finish,
 * once the hash covers the whole stream.
 */
#include "standins/engine/src/database.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <span>
#include <stdexcept>

namespace umbr {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Name of the definitions file in the directory: the exact name when it
// exists, else the first entry that matches it without regard to case.
std::string FindDefsFile(int dirFd) {
  struct stat st;
  if (fstatat(dirFd, kDefsFileName, &st, 0) == 0) return kDefsFileName;
  // closedir also closes the descriptor under the stream, and Load still needs dirFd for openat,
  // so the listing runs on a duplicate.
  int dupFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return {};
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(dupFd));
  // A failed fdopendir leaves the duplicate open with no stream to own it.
  if (!dir) {
    close(dupFd);
    return {};
  }
  while (dirent* e = readdir(dir.get()))
    if (strcasecmp(e->d_name, kDefsFileName) == 0) return e->d_name;
  return {};
}

}  // namespace

std::shared_ptr<const Database> Database::Build(const DefsSet& set) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!SerializeDefinitions(set, &bytes, &error)) throw std::invalid_argument(error);
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  auto db = FromFile(std::move(copy), bytes.size(), &error);
  if (!db) throw std::invalid_argument(error);
  return db;
}

std::shared_ptr<const Database> Database::FromFile(std::unique_ptr<uint8_t[]> bytes, size_t size,
                                                   std::string* message) {
  std::shared_ptr<Database> db(new Database);
  db->bytes_ = std::move(bytes);
  DefsView view;
  // The body check covers the data as stored, so it is verified here, before decoding changes the
  // bytes.
  if (!ReadDefinitions(db->bytes_.get(), size, true, &view, message)) return nullptr;
  DecodeRecordData(db->bytes_.get(), view);
  db->date_ = view.date;
  db->records_ = std::move(view.records);
  db->byId_ = std::move(view.byId);
  const auto& sigs = db->records_;
  db->viruses_.reserve(sigs.size());
  db->patternSig_.reserve(sigs.size());
  for (uint32_t i = 0; i < sigs.size(); ++i) {
    // The handle keeps a pointer into records_, which must not grow or be replaced from here on.
    db->viruses_.push_back(DroVirus{kVirusMagic, i, &sigs[i]});
    if (sigs[i].kind == SigKind::kPattern) {
      // Pattern ids are positions in patternSig_: with the kinds pattern, digest, pattern it
      // becomes {0, 2}, so pattern 1 is signature 2.
      db->patternSig_.push_back(i);
    } else {
      Digest d;
      std::copy_n(sigs[i].data().begin(), d.size(), d.begin());
      db->digests_[d].push_back(i);
    }
  }
  db->patternSig_.shrink_to_fit();
  db->matcher_ = Matcher::Build(db->patternSig_.size(),
                                [&](size_t i) { return sigs[db->patternSig_[i]].data(); });
  return db;
}

std::shared_ptr<const Database> Database::Load(const std::string& dir, LoadError* why,
                                               std::string* message) {
  auto fail = [&](LoadError e, std::string text) -> std::shared_ptr<const Database> {
    if (why) *why = e;
    if (message) *message = std::move(text);
    return nullptr;
  };
  try {
    Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) return fail(LoadError::kNotFound, "cannot open the definitions directory");
    std::string name = FindDefsFile(dirFd.get());
    if (name.empty()) return fail(LoadError::kNotFound, "no virscan1.dat in the directory");
    Fd fd(openat(dirFd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // The checks use the opened descriptor, not the name, so they describe the very file that is
    // read.
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
      return fail(LoadError::kNotFound, "cannot open virscan1.dat");
    if (!S_ISREG(st.st_mode)) return fail(LoadError::kDamaged, "virscan1.dat is not a regular file");
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxDefsFileSize)
      return fail(LoadError::kDamaged, "virscan1.dat is larger than 256 MiB");
    // Not zero-filled first: every byte is read over.
    const size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    size_t got = 0;
    while (got < size) {
      ssize_t r = read(fd.get(), bytes.get() + got, size - got);
      if (r < 0 && errno == EINTR) continue;
      // A read of 0 bytes before size is reached means the file got shorter after fstat; it is
      // refused rather than used in part.
      if (r <= 0) return fail(LoadError::kDamaged, "cannot read virscan1.dat");
      got += static_cast<size_t>(r);
    }
    std::string error;
    auto db = FromFile(std::move(bytes), size, &error);
    if (!db) return fail(LoadError::kDamaged, "virscan1.dat: " + error);
    if (why) *why = LoadError::kNone;
    return db;
  } catch (const std::bad_alloc&) {
    return fail(LoadError::kMemory, "out of memory loading the definitions");
  }
}

int64_t Database::FindById(uint32_t id) const {
  // Index 0 is the lowest, so the search lands on the id's own pair if there is one. With {(5,1),
  // (9,0)}, id 9 gives 0, while id 7 also lands on (9,0) and gives -1.
  auto it = std::lower_bound(byId_.begin(), byId_.end(), std::make_pair(id, uint32_t{0}));
  return it == byId_.end() || it->first != id ? -1 : static_cast<int64_t>(it->second);
}

const std::vector<uint32_t>* Database::DigestMatches(const Digest& d) const {
  auto it = digests_.find(d);
  return it == digests_.end() ? nullptr : &it->second;
}

Scanner::Scanner(const Database& db, bool collectRanges) : db_(db), collect_(collectRanges) {
  if (db.HasDigests()) hash_ = std::make_unique<Sha256>();
}

void Scanner::Found(uint32_t sig) {
  if (seen_.empty()) seen_.resize(db_.size(), 0);
  if (!seen_[sig]) {
    seen_[sig] = 1;
    found_.push_back(sig);
  }
}

void Scanner::Feed(const uint8_t* data, size_t size) {
  if (hash_) hash_->Update(data, size);
  if (!db_.HasPatterns()) return;
  db_.matcher().Scan(&state_, data, size, [this](uint32_t pattern, uint64_t end) {
    uint32_t sig = db_.PatternSignature(pattern);
    Found(sig);
    if (collect_) {
      // Offsets count from the start of the stream, so a match that began in an earlier piece
      // keeps its true start: 4 bytes ending at offset 10 give 6 to 10. Past the limit only the
      // range is dropped; Found has already kept the signature.
      if (ranges_.size() < kMaxRanges)
        ranges_.push_back(Range{end - db_.matcher().PatternLength(pattern), end, sig});
      else
        overflow_ = true;
    }
  });
}

std::vector<uint32_t> Scanner::Finish() {
  if (hash_) {
    if (const auto* sigs = db_.DigestMatches(hash_->Final()))
      for (uint32_t s : *sigs) Found(s);
    // Without the hash a second call skips the lookup and returns the same list.
    hash_.reset();
  }
  std::sort(found_.begin(), found_.end());
  return found_;
}

}  // namespace umbr
