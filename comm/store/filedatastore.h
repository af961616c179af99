// The data store over one file, whose path a functor gives anew for every
// operation.
//
// Replacing saves never tear the file: the bytes go to a new file in the
// same directory (O_EXCL, mode 0600: "kolink.xml" holds a key), are synced,
// renamed over the old one, and the directory is synced. Appends write every
// byte or roll the file back to its old length. A failed write raises
// util::IOException, leaves the old contents and calls no listener.
//
// The digest cache is keyed on size, nanosecond modification time, device
// and inode, and is dropped by every write and delete through the store.
#pragma once

#include <sys/types.h>

#include <boost/function.hpp>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "comm/store/datastore.h"

namespace cve {

// Process-wide switch that keeps file data stores in memory.
class WriteDataFilesInMemory {
 public:
  static bool flag_;
  static std::map<std::string, std::vector<unsigned char>> memoryFiles_;
  // 1: a path not yet in memoryFiles_ is loaded from the real file.
  static int existingFiles_;
};

class FileDataStore : public DataStore {
 public:
  explicit FileDataStore(boost::function<std::string()> resolver);

  void AddChangeListener(boost::function<void()> listener) override;
  void SaveRaw(const unsigned char* data, unsigned int length) override;
  void SaveRaw(const std::vector<unsigned char>& data) override;
  void AppendRaw(const unsigned char* data, unsigned int length) override;
  std::vector<unsigned char> LoadRaw(LoadParams params) override;
  void Delete() override;
  bool Exists() const override;
  std::vector<unsigned char> GetMD5() const override;
  bool IsMD5Current(const std::vector<unsigned char>& digest) override;

  virtual void SaveRaw(const unsigned char* data, unsigned int length, bool append);
  virtual std::string GetPath() const;
  virtual uint64_t GetSize() const;
  virtual void DeleteIfExists();

  void NotifyListeners();
  std::vector<unsigned char> CalcMD5(const std::vector<unsigned char>& bytes) const;
  std::vector<unsigned char> CalcMD5FromFile(const std::string& path) const;

  // The digest kept for the file as it is now, when there is one.
  bool CachedMD5(std::vector<unsigned char>& digest) const;
  // The whole contents and their digest from one read (both empty for a
  // missing file); the digest is kept for GetMD5.
  std::vector<unsigned char> LoadRawAndMD5(std::vector<unsigned char>& digest);

  // Files of 2^31 bytes or more are refused.
  static constexpr uint64_t kMaxFileSize = 0x7FFFFFFFull;

 private:
  struct CacheKey {
    uint64_t size = 0;
    int64_t mtimeSec = 0;
    long mtimeNsec = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const CacheKey&) const = default;
  };
  void DropCache() const;
  static bool KeyOf(const std::string& path, CacheKey& key);
  std::vector<unsigned char> ReadAndRemember(const std::string& path, std::vector<unsigned char>& digest) const;

  boost::function<std::string()> resolver_;
  ChangeListeners listeners_;
  mutable std::vector<unsigned char> md5Cache_;
  mutable CacheKey md5CacheKey_;
  mutable bool md5CacheValid_ = false;
};

// Reads a whole file (FileNotFoundException when it cannot be opened,
// IOException when too large or unreadable).
std::vector<unsigned char> ReadWholeFile(const std::string& path);
// The replacing write described above, with no store around it.
void ReplaceFileAtomically(const std::string& path, const unsigned char* data, size_t length);

}  // namespace cve
