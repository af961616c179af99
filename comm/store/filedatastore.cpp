/*
 * Keeps a blob of bytes in the file named by the resolver, or in a process-wide map while
 * WriteDataFilesInMemory::flag_ is set. Each operation asks for the path again, then branches on
 * that flag. Writes to the real file drop the cached digest first, change the file, and notify the
 * listeners last, so a failed write notifies nobody. Digests are computed from a full read and
 * reused as long as the file's stat data stay the same. In the map an empty entry means a missing
 * file.
 */
#include "comm/store/filedatastore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bexutil/crypto.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

bool WriteDataFilesInMemory::flag_ = false;
std::map<std::string, std::vector<unsigned char>> WriteDataFilesInMemory::memoryFiles_;
// With 1, LoadRaw falls back to the disk for a path the map does not know; with another value such
// a path counts as missing.
int WriteDataFilesInMemory::existingFiles_ = 1;

namespace {

log4cpp::Category& FileDataStoreLog() {
  static log4cpp::Category& category = logline::Category("cve.filedatastore");
  return category;
}

class Fd {
 public:
  // Takes over the descriptor and closes it on scope exit, also when an exception unwinds. A
  // negative value from a failed open is accepted and never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same number again, which
    // might belong to another file by then.
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

// Loops because write may take fewer bytes than asked: of 10 bytes, a first call that takes 4
// leaves data advanced by 4 and length at 6. An interrupted call is repeated, and a result of 0
// counts as failure so that the loop cannot spin forever.
bool WriteAll(int fd, const unsigned char* data, size_t length) {
  while (length) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened
// as a directory name.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the error number as an argument because clean-up calls and logging may overwrite errno
// before the text is built.
[[noreturn]] void WriteFailed(const std::string& what, const std::string& path, int error) {
  KOR_LINK_LOG(FileDataStoreLog(), WARN, what + " [" + path + "]: " + std::string(strerror(error)));
  throw util::IOException();
}

}  // namespace

std::vector<unsigned char> ReadWholeFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    KOR_LINK_LOG(FileDataStoreLog(), WARN, "Unable to read file. [" + path + "]");
    throw util::FileNotFoundException();
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return {};
  // Tested before the buffer is allocated. A size of 2147483647 bytes still passes, 2147483648 is
  // refused.
  if (static_cast<uint64_t>(info.st_size) > FileDataStore::kMaxFileSize) {
    KOR_LINK_LOG(FileDataStoreLog(), WARN, "File too large to read. [" + path + "]");
    throw util::IOException();
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
  size_t got = 0;
  // Reads up to the size taken above, so bytes appended in the meantime are left out. The resize
  // below cuts the unfilled tail if the file shrank.
  while (got < bytes.size()) {
    ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KOR_LINK_LOG(FileDataStoreLog(), WARN, "Unable to read file. [" + path + "]");
      throw util::IOException();
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

void ReplaceFileAtomically(const std::string& path, const unsigned char* data, size_t length) {
  std::string dir = DirectoryOf(path);
  // The temporary file sits beside the target because rename cannot cross file systems. For
  // "/d/kolink.xml" the template is "/d/.kolink.xml.XXXXXX", whose last six characters mkostemp
  // replaces in place.
  std::string temp = dir + "/." + BaseOf(path) + ".XXXXXX";
  // mkostemp creates the file with O_EXCL and mode 0600.
  Fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) WriteFailed("Unable to create file", path, errno);
  auto fail = [&](const char* what) {
    // Saved first, since unlink may change errno.
    int error = errno;
    unlink(temp.c_str());
    WriteFailed(what, path, error);
  };
  if (!WriteAll(fd.get(), data, length)) fail("Unable to write file");
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete contents.
  if (fsync(fd.get()) != 0) fail("Unable to sync file");
  if (!fd.Close()) fail("Unable to close file");
  if (rename(temp.c_str(), path.c_str()) != 0) fail("Unable to replace file");
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new contents are in place; a directory that cannot be synced only
  // weakens durability, so it is logged, not thrown.
  if (dirFd.get() < 0 || fsync(dirFd.get()) != 0)
    KOR_LINK_LOG(FileDataStoreLog(), WARN, "Unable to sync directory. [" + dir + "]");
}

FileDataStore::FileDataStore(boost::function<std::string()> resolver) : resolver_(std::move(resolver)) {}

void FileDataStore::AddChangeListener(boost::function<void()> listener) { listeners_.Add(std::move(listener)); }

void FileDataStore::NotifyListeners() { listeners_.Notify(); }

std::string FileDataStore::GetPath() const {
  // An empty functor is caught here, so the operations that need a path end in
  // NullPointerException before touching any file.
  if (!resolver_) {
    KOR_LINK_LOG(FileDataStoreLog(), WARN, "Path resolver invalid.");
    throw util::NullPointerException();
  }
  return resolver_();
}

// Const because ReadAndRemember fills these mutable fields from const methods too.
void FileDataStore::DropCache() const {
  md5CacheValid_ = false;
  md5Cache_.clear();
}

void FileDataStore::SaveRaw(const unsigned char* data, unsigned int length) { SaveRaw(data, length, false); }

void FileDataStore::AppendRaw(const unsigned char* data, unsigned int length) { SaveRaw(data, length, true); }

void FileDataStore::SaveRaw(const std::vector<unsigned char>& data) {
  if (WriteDataFilesInMemory::flag_) {
    WriteDataFilesInMemory::memoryFiles_[GetPath()] = data;
    NotifyListeners();
    return;
  }
  SaveRaw(data.data(), static_cast<unsigned int>(data.size()));
}

void FileDataStore::SaveRaw(const unsigned char* data, unsigned int length, bool append) {
  // Saving no bytes is a no-op: an existing file keeps its contents and no listener is called. Use
  // Delete to remove the contents.
  if (length == 0 || !data) {
    KOR_LINK_LOG(FileDataStoreLog(), DEBUG, "Buffer was NULL or len was 0.");
    return;
  }
  std::string path = GetPath();
  if (WriteDataFilesInMemory::flag_) {
    auto& entry = WriteDataFilesInMemory::memoryFiles_[path];
    if (!append) entry.clear();
    entry.insert(entry.end(), data, data + length);
    NotifyListeners();
    return;
  }
  // Dropped before the write, so that no outcome, not even a failure, leaves an old digest behind.
  DropCache();
  if (!append) {
    ReplaceFileAtomically(path, data, length);
  } else {
    Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) WriteFailed("Unable to open file", path, errno);
    // Records the length before the append as the rollback point: if 20 of 50 bytes reach a file
    // of 100, it is cut back to 100.
    struct stat info;
    if (fstat(fd.get(), &info) != 0) WriteFailed("Unable to open file", path, errno);
    if (!WriteAll(fd.get(), data, length) || fsync(fd.get()) != 0) {
      int error = errno;
      // Take back what part of the append reached the file.
      if (ftruncate(fd.get(), info.st_size) != 0)
        KOR_LINK_LOG(FileDataStoreLog(), WARN, "Unable to roll back append. [" + path + "]");
      WriteFailed("Unable to append to file", path, error);
    }
    if (!fd.Close()) WriteFailed("Unable to close file", path, errno);
  }
  // Runs after the data are stored, so an exception from a listener reaches the caller although
  // the save itself succeeded.
  NotifyListeners();
}

// Every "missing" case is raised as FileNotFoundException and settled in the one handler below,
// where mustExist decides between rethrowing and returning no bytes. Other I/O errors pass through
// whatever the parameter says.
std::vector<unsigned char> FileDataStore::LoadRaw(LoadParams params) {
  std::string path = GetPath();
  try {
    if (WriteDataFilesInMemory::flag_) {
      auto it = WriteDataFilesInMemory::memoryFiles_.find(path);
      if (it != WriteDataFilesInMemory::memoryFiles_.end()) {
        if (it->second.empty()) throw util::FileNotFoundException();
        return it->second;
      }
      if (WriteDataFilesInMemory::existingFiles_ != 1) throw util::FileNotFoundException();
    }
    return ReadWholeFile(path);
  } catch (const util::FileNotFoundException&) {
    if (params.mustExist) throw;
    return {};
  }
}

bool FileDataStore::Exists() const {
  std::string path = GetPath();
  if (WriteDataFilesInMemory::flag_) {
    auto it = WriteDataFilesInMemory::memoryFiles_.find(path);
    return it != WriteDataFilesInMemory::memoryFiles_.end() && !it->second.empty();
  }
  return boost::filesystem::exists(boost::filesystem::path(path));
}

void FileDataStore::Delete() {
  std::string path = GetPath();
  if (WriteDataFilesInMemory::flag_) {
    auto it = WriteDataFilesInMemory::memoryFiles_.find(path);
    if (it == WriteDataFilesInMemory::memoryFiles_.end() || it->second.empty()) throw util::FileNotFoundException();
    // Emptied rather than erased: without an entry, LoadRaw could fall back to the real file and
    // bring the deleted contents back.
    it->second.clear();
    NotifyListeners();
    return;
  }
  DropCache();
  if (::remove(path.c_str()) != 0) {
    if (errno == ENOENT) throw util::FileNotFoundException();
    throw util::FileDeletionException();
  }
  NotifyListeners();
}

// Makes a missing file no error; in that case no listener is called.
void FileDataStore::DeleteIfExists() {
  if (Exists()) Delete();
}

uint64_t FileDataStore::GetSize() const {
  boost::filesystem::path path(GetPath());
  if (!boost::filesystem::exists(path)) return 0;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

std::vector<unsigned char> FileDataStore::CalcMD5(const std::vector<unsigned char>& bytes) const {
  crypto::MD5Digest digest;
  return digest.Digest(bytes.data(), bytes.size());
}

std::vector<unsigned char> FileDataStore::CalcMD5FromFile(const std::string& path) const {
  return CalcMD5(ReadWholeFile(path));
}

// Returns false and leaves key alone when stat fails. A replacing save creates a new file, so the
// key normally changes even if the size does not.
bool FileDataStore::KeyOf(const std::string& path, CacheKey& key) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  key = CacheKey{static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_dev,
                 info.st_ino};
  return true;
}

// Takes a fresh key on each call, which also notices changes made by other processes. On false,
// digest is left untouched.
bool FileDataStore::CachedMD5(std::vector<unsigned char>& digest) const {
  if (WriteDataFilesInMemory::flag_ || !md5CacheValid_) return false;
  CacheKey key;
  if (!KeyOf(GetPath(), key) || !(key == md5CacheKey_)) return false;
  digest = md5Cache_;
  return true;
}

std::vector<unsigned char> FileDataStore::LoadRawAndMD5(std::vector<unsigned char>& digest) {
  digest.clear();
  if (WriteDataFilesInMemory::flag_) {
    std::vector<unsigned char> bytes = LoadRaw(LoadParams(false));
    if (!bytes.empty()) digest = CalcMD5(bytes);
    return bytes;
  }
  return ReadAndRemember(GetPath(), digest);
}

std::vector<unsigned char> FileDataStore::ReadAndRemember(const std::string& path,
                                                          std::vector<unsigned char>& digest) const {
  digest.clear();
  CacheKey before;
  if (!KeyOf(path, before)) return {};
  std::vector<unsigned char> bytes;
  try {
    bytes = ReadWholeFile(path);
  } catch (const util::FileNotFoundException&) {
    return {};
  }
  digest = CalcMD5(bytes);
  // Keep it only when the file did not change while it was read.
  CacheKey after;
  // Without this comparison, a write during the read could store the digest of the old bytes under
  // the key of the new file. The digest is still returned, just not kept.
  if (KeyOf(path, after) && after == before) {
    md5Cache_ = digest;
    md5CacheKey_ = before;
    md5CacheValid_ = true;
  }
  return bytes;
}

// An empty vector stands for a missing file. An existing file of zero bytes on disk yields the MD5
// of no data instead, which is not empty.
std::vector<unsigned char> FileDataStore::GetMD5() const {
  if (!Exists()) return {};
  std::vector<unsigned char> digest;
  if (WriteDataFilesInMemory::flag_) {
    auto it = WriteDataFilesInMemory::memoryFiles_.find(GetPath());
    if (it == WriteDataFilesInMemory::memoryFiles_.end() || it->second.empty()) return {};
    return CalcMD5(it->second);
  }
  if (CachedMD5(digest)) return digest;
  ReadAndRemember(GetPath(), digest);
  return digest;
}

// An empty digest therefore matches exactly when GetMD5 finds no file.
bool FileDataStore::IsMD5Current(const std::vector<unsigned char>& digest) { return GetMD5() == digest; }

}  // namespace cve
