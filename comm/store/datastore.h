// The one storage interface of the link: a blob of bytes saved, appended,
// loaded, deleted and summarised by its MD5 digest, with listeners called
// after each change.
#pragma once

#include <boost/function.hpp>
#include <vector>

namespace cve {

struct LoadParams {
  LoadParams() = default;
  explicit LoadParams(bool must) : mustExist(must) {}
  // Set: a missing file reaches the caller as util::FileNotFoundException;
  // clear: it loads as no bytes.
  bool mustExist = false;
};

class DataStore {
 public:
  virtual ~DataStore() = default;
  virtual void AddChangeListener(boost::function<void()> listener) = 0;
  virtual void SaveRaw(const unsigned char* data, unsigned int length) = 0;
  virtual void SaveRaw(const std::vector<unsigned char>& data) = 0;
  virtual void AppendRaw(const unsigned char* data, unsigned int length) = 0;
  virtual std::vector<unsigned char> LoadRaw(LoadParams params) = 0;
  virtual void Delete() = 0;
  virtual bool Exists() const = 0;
  virtual std::vector<unsigned char> GetMD5() const = 0;
  virtual bool IsMD5Current(const std::vector<unsigned char>& digest) = 0;
};

// Listeners in registration order, called from a copy of the list so that a
// listener may add further ones (they count from the next change on). A
// listener's exception ends the notification and reaches the caller.
class ChangeListeners {
 public:
  void Add(boost::function<void()> listener) { listeners_.push_back(std::move(listener)); }
  void Notify() const {
    std::vector<boost::function<void()>> copy = listeners_;
    for (auto& listener : copy)
      if (listener) listener();
  }

 private:
  std::vector<boost::function<void()>> listeners_;
};

}  // namespace cve
