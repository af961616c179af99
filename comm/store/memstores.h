// Stores without a file: the digest-only store of the policy profile, the
// in-memory store of op-state documents, and a store that keeps nothing.
#pragma once

#include <vector>

#include "bexutil/crypto.h"
#include "comm/store/datastore.h"

namespace cve {

// Running digest shared by the MD5 and memory stores: the digest reported
// covers every byte written since the last replacing save, delete or set.
class DigestBook {
 public:
  // A digest given here is reported as it stands, since nothing is pending until the first write.
  explicit DigestBook(std::vector<unsigned char> md5 = {}) : md5_(std::move(md5)) {}
  void Reset() {
    pending_ = false;
    digest_.Reset();
    md5_.clear();
  }
  // Starts the byte stream over but keeps md5_, which Get goes on returning until Feed or
  // MarkPending announces new content.
  void Restart() { digest_.Reset(); }
  void Feed(const unsigned char* data, unsigned int length) {
    digest_.Update(data, length);
    pending_ = true;
  }
  // Makes a save count that had no bytes to feed.
  void MarkPending() { pending_ = true; }
  // Takes a digest computed elsewhere; bytes hashed before are forgotten, so a later Feed starts
  // from nothing.
  void Set(std::vector<unsigned char> md5) {
    pending_ = false;
    digest_.Reset();
    md5_ = std::move(md5);
  }
  // The digest is worked out at the first Get after a write and cached in md5_; further calls
  // return the cached copy. That is why this method isn't const.
  std::vector<unsigned char> Get() {
    if (pending_) {
      pending_ = false;
      md5_ = digest_.Digest();
    }
    return md5_;
  }
  // A pending write counts although its digest isn't computed yet; after Reset both conditions are
  // false.
  bool Exists() const { return pending_ || !md5_.empty(); }

 private:
  // True while md5_ is older than the bytes fed to digest_.
  bool pending_ = false;
  crypto::MD5Digest digest_;
  std::vector<unsigned char> md5_;
};

// Keeps the digest of what is written but not the bytes: LoadRaw is empty even when Exists is
// true.
class MD5DataStore : public DataStore {
 public:
  explicit MD5DataStore(std::vector<unsigned char> md5);

  void AddChangeListener(boost::function<void()> listener) override { listeners_.Add(std::move(listener)); }
  void SaveRaw(const unsigned char* data, unsigned int length) override { SaveRaw(data, length, false); }
  void SaveRaw(const std::vector<unsigned char>& data) override;
  void AppendRaw(const unsigned char* data, unsigned int length) override { SaveRaw(data, length, true); }
  std::vector<unsigned char> LoadRaw(LoadParams) override { return {}; }
  void Delete() override;
  bool Exists() const override { return book_.Exists(); }
  std::vector<unsigned char> GetMD5() const override { return book_.Get(); }
  // With no content the digest is empty, so an empty argument matches then.
  bool IsMD5Current(const std::vector<unsigned char>& digest) override { return GetMD5() == digest; }
  // Both two-argument forms and the vector save end here, so an override sees every write.
  virtual void SaveRaw(const unsigned char* data, unsigned int length, bool append);

  void SetMD5(std::vector<unsigned char> md5) { book_.Set(std::move(md5)); }

 private:
  ChangeListeners listeners_;
  // Mutable because the const GetMD5 may have to finish a pending digest; even a read can change
  // it.
  mutable DigestBook book_;
};

// Keeps content and digest side by side: each save or delete changes data_ and book_ together, and
// LoadRaw hands out a copy.
class MemDataStore : public DataStore {
 public:
  MemDataStore() = default;

  void AddChangeListener(boost::function<void()> listener) override { listeners_.Add(std::move(listener)); }
  void SaveRaw(const unsigned char* data, unsigned int length) override { SaveRaw(data, length, false); }
  void SaveRaw(const std::vector<unsigned char>& data) override;
  void AppendRaw(const unsigned char* data, unsigned int length) override { SaveRaw(data, length, true); }
  std::vector<unsigned char> LoadRaw(LoadParams) override { return data_; }
  void Delete() override;
  bool Exists() const override { return book_.Exists(); }
  std::vector<unsigned char> GetMD5() const override { return book_.Get(); }
  bool IsMD5Current(const std::vector<unsigned char>& digest) override { return GetMD5() == digest; }
  virtual void SaveRaw(const unsigned char* data, unsigned int length, bool append);

 private:
  ChangeListeners listeners_;
  std::vector<unsigned char> data_;
  mutable DigestBook book_;
};

// Accepts every call and keeps nothing. Listeners are dropped because no change ever happens, and
// no digest is current, not even an empty one, which the other two stores would match while they
// have no content.
class NullDataStore : public DataStore {
 public:
  void AddChangeListener(boost::function<void()>) override {}
  void SaveRaw(const unsigned char*, unsigned int) override {}
  void SaveRaw(const std::vector<unsigned char>&) override {}
  void AppendRaw(const unsigned char*, unsigned int) override {}
  std::vector<unsigned char> LoadRaw(LoadParams) override { return {}; }
  void Delete() override {}
  bool Exists() const override { return false; }
  std::vector<unsigned char> GetMD5() const override { return {}; }
  bool IsMD5Current(const std::vector<unsigned char>&) override { return false; }
  virtual void SaveRaw(const unsigned char*, unsigned int, bool) {}
};

}  // namespace cve
