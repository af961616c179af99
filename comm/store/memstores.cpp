/*
 * The write paths of the digest-only and the in-memory store. Both lead a vector save into the raw
 * save, which refuses a null pointer before any state changes, feeds the bytes to the running
 * digest and notifies the listeners last, so that they see the finished state.
 */
#include "comm/store/memstores.h"

#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

MD5DataStore::MD5DataStore(std::vector<unsigned char> md5) : book_(std::move(md5)) {}

void MD5DataStore::SaveRaw(const unsigned char* data, unsigned int length, bool append) {
  if (!data) {
    static log4cpp::Category& category = logline::Category("cve.md5datastore");
    KOR_LINK_LOG(category, WARN, "Attempted write of null pointer.");
    throw util::NullPointerException();
  }
  // A save of no bytes leaves the digest as it was, even a replacing one, yet the listeners still
  // run.
  if (length) {
    if (!append) book_.Restart();
    book_.Feed(data, length);
  }
  listeners_.Notify();
}

namespace {
// An empty vector's data() may be null; it is still a write of no bytes.
const unsigned char kNothing = 0;
}  // namespace

void MD5DataStore::SaveRaw(const std::vector<unsigned char>& data) {
  SaveRaw(data.empty() ? &kNothing : data.data(), static_cast<unsigned int>(data.size()));
}

void MD5DataStore::Delete() {
  book_.Reset();
  listeners_.Notify();
}

void MemDataStore::SaveRaw(const std::vector<unsigned char>& data) {
  SaveRaw(data.empty() ? &kNothing : data.data(), static_cast<unsigned int>(data.size()));
}

void MemDataStore::SaveRaw(const unsigned char* data, unsigned int length, bool append) {
  if (!data) {
    static log4cpp::Category& category = logline::Category("cve.memdatastore");
    KOR_LINK_LOG(category, WARN, "Attempted write of null pointer.");
    throw util::NullPointerException();
  }
  if (append) {
    data_.insert(data_.end(), data, data + length);
  } else {
    data_.assign(data, data + length);
    book_.Restart();
  }
  if (length) book_.Feed(data, length);
  // Feed is skipped for an empty save, so the mark is set here: an empty document then exists,
  // unlike in the digest-only store.
  book_.MarkPending();
  listeners_.Notify();
}

void MemDataStore::Delete() {
  book_.Reset();
  data_.clear();
  listeners_.Notify();
}

}  // namespace cve
