// The link's own name/value settings, kept as the XML document
//   <settings><entry name="KEY">VALUE</entry>...</settings>
// in a data store ("state.xml" in the data directory). Nothing is cached:
// every Get and Put reads the document again.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "comm/store/datastore.h"

namespace util {
class XMLStream;
}

namespace cve {

class SettingsStoreImpl {
 public:
  explicit SettingsStoreImpl(boost::shared_ptr<DataStore> store) : store_(std::move(store)) {}
  std::string Get(const std::string& key) const;
  void Put(const std::string& key, const std::string& value);
  // The stored document, or none when it is missing, empty or unreadable.
  std::shared_ptr<util::XMLStream> LoadXML() const;

 private:
  boost::shared_ptr<DataStore> store_;
};

class SettingsStore {
 public:
  explicit SettingsStore(boost::shared_ptr<DataStore> store);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Empty when absent; an empty key raises util::IllegalArgumentException.
  std::string Get(const std::string& key) const;
  // Stores the value and writes the whole document back.
  void Put(const std::string& key, const std::string& value);

 private:
  std::unique_ptr<SettingsStoreImpl> impl_;
};

}  // namespace cve
