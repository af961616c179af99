/*
 * Reads and writes settings as entries of an XML document held in a data store. Both Get and Put
 * check the key, load the document and look for entries by their name attribute; Put then changes
 * the tree and saves the whole text. Without a store, Get finds nothing and Put does nothing.
 */
#include "comm/store/settingsstore.h"

#include <vector>

#include "bexutil/xml.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& SettingsStoreLog() {
  static log4cpp::Category& category = logline::Category("cve.settingsstore");
  return category;
}

const char kRoot[] = "settings";
const char kEntry[] = "entry";
const char kName[] = "name";

// Runs before the store is looked at, so an empty key throws even when there is no store.
void CheckKey(const std::string& key) {
  if (key.empty()) {
    KOR_LINK_LOG(SettingsStoreLog(), DEBUG, "Empty key.");
    throw util::IllegalArgumentException();
  }
}

}  // namespace

// A parse failure is only logged and then looks like a missing document: Get returns an empty
// string and Put starts a new document.
std::shared_ptr<util::XMLStream> SettingsStoreImpl::LoadXML() const {
  if (!store_) return nullptr;
  std::vector<unsigned char> bytes = store_->LoadRaw(LoadParams(false));
  if (bytes.empty()) return nullptr;
  try {
    return std::make_shared<util::XMLStream>(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                             util::GetDefaultXMLErrorHandler());
  } catch (const util::XMLCannotCreateDocException& e) {
    KOR_LINK_LOG(SettingsStoreLog(), DEBUG, std::string("Unable to parse XML data: ") + e.what());
    return nullptr;
  }
}

std::string SettingsStoreImpl::Get(const std::string& key) const {
  CheckKey(key);
  if (!store_) return std::string();
  std::shared_ptr<util::XMLStream> doc = LoadXML();
  if (!doc) return std::string();
  util::XMLNode root = doc->GetRoot();
  if (!root || root.GetName() != kRoot) return std::string();
  // The first entry of that name wins, and one without a name attribute is passed over.
  for (util::XMLNode entry = root.GetChild(kEntry); entry; entry = entry.GetNext(kEntry))
    if (entry.AttributeExists(kName) && entry.GetAttribute(kName) == key) return entry.GetTextContent();
  return std::string();
}

void SettingsStoreImpl::Put(const std::string& key, const std::string& value) {
  CheckKey(key);
  if (!store_) return;
  std::shared_ptr<util::XMLDoc> doc = LoadXML();
  if (!doc) doc = std::make_shared<util::XMLNewDoc>();
  util::XMLNode root = doc->GetRoot();
  // A new document or one with a foreign root gets a "settings" root before entries are added.
  if (!root || root.GetName() != kRoot) root = doc->SetRoot(kRoot);
  // Matches are collected first and deleted after the walk, so GetNext is never asked of a deleted
  // entry.
  std::vector<util::XMLNode> matches;
  for (util::XMLNode entry = root.GetChild(kEntry); entry; entry = entry.GetNext(kEntry))
    if (entry.AttributeExists(kName) && entry.GetAttribute(kName) == key) matches.push_back(entry);
  util::XMLNode target;
  if (matches.empty()) {
    target = root.AddChild(kEntry);
    target.SetAttribute(kName, key);
  } else {
    // The last occurrence keeps the key; earlier duplicates go.
    target = matches.back();
    // Stops before the last match: of three, entries 0 and 1 are deleted and 2 receives the value.
    for (size_t i = 0; i + 1 < matches.size(); ++i) matches[i].Delete();
  }
  target.SetTextContent(value);
  // The text needs a variable of its own, as SaveRaw reads through a pointer into it.
  std::string text = doc->ToStream();
  store_->SaveRaw(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
}

SettingsStore::SettingsStore(boost::shared_ptr<DataStore> store)
    : impl_(std::make_unique<SettingsStoreImpl>(std::move(store))) {}

SettingsStore::~SettingsStore() = default;

std::string SettingsStore::Get(const std::string& key) const { return impl_->Get(key); }

void SettingsStore::Put(const std::string& key, const std::string& value) { impl_->Put(key, value); }

}  // namespace cve
