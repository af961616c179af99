/*
 * Keeps servers and proxies in a text file and serves reads, merges and deletions of them through
 * key-value collections. GetData, SetData and DeleteData each build a LockedStore, which finds the
 * directory, takes the lock and loads the file; they work on its contents in memory, and the two
 * that change something write the whole file back with Save. The lock is held from before the load
 * until the method returns, so one change cannot overwrite that of another lock holder. StoreText
 * and ParseStoreLine have to agree on field order and escaping.
 */
#include "standins/tfx/datastore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "src/cx_util/collectionitems.h"
#include "src/foundry/ivcimpl.h"
#include "standins/tfx/session.h"

namespace tfxstandin {
namespace {

// The backslash has to be doubled as well, or a field that really contains a backslash followed by
// "t" would come back as a tab. The result holds no tab or newline, which is what lets the reader
// split on them first.
std::string EscapeStoreField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Strict reverse of EscapeStoreField: a backslash at the end of the text or before any character
// other than a backslash, "t" or "n" fails. On failure *out holds the part decoded so far, so
// callers must not use it.
bool UnescapeStoreField(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    if (text[i] == '\\') *out += '\\';
    else if (text[i] == 't') *out += '\t';
    else if (text[i] == 'n') *out += '\n';
    else return false;
  }
  return true;
}

// Takes the whole text as one decimal number or fails and leaves *value alone. strtoll clamps on
// overflow, and the clamped value lies outside the 32-bit ranges the callers pass, so the range
// test rejects it too.
bool StoreNumber(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Writes the 16 bytes in memory order, two lowercase digits each, so a first byte of 10 starts the
// text with "0a".
std::string SecondIdHex(const uint8_t* id) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(two, sizeof two, "%02x", id[i]);
    out += two;
  }
  return out;
}

// Reads back what SecondIdHex wrote, one pair of digits at a time. The id may be partly filled
// when this fails; ParseStoreLine then drops the whole entry.
bool ParseSecondId(const std::string& text, uint8_t* id) {
  if (text.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    char* end = nullptr;
    std::string two = text.substr(2 * i, 2);
    id[i] = static_cast<uint8_t>(std::strtoul(two.c_str(), &end, 16));
    if (*end != '\0') return false;
  }
  return true;
}

// Splits on real tabs first and unescapes each field afterwards; the other way round, a tab inside
// a password would split the field. The entry is appended only after all its fields have parsed.
bool ParseStoreLine(const std::string& line, StoreContents* contents) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    std::string raw = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
    std::string field;
    if (!UnescapeStoreField(raw, &field)) return false;
    fields.push_back(field);
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  long long n = 0, port = 0, flag = 0, a = 0, b = 0;
  // The count includes the leading kind word, and empty fields count as well, so a server with no
  // user or password still has 10 fields.
  if (fields[0] == "server" && fields.size() == 10) {
    ServerFields f;
    if (!ParseMonikerText(fields[1], &f.id) || !ParseSecondId(fields[2], f.secondId) ||
        !StoreNumber(fields[3], 0, 1, &flag) || !StoreNumber(fields[4], INT32_MIN, INT32_MAX, &n) ||
        !StoreNumber(fields[5], 0, UINT32_MAX, &port))
      return false;
    f.flag = flag != 0;
    f.protocol = static_cast<int32_t>(n);
    f.port = static_cast<uint32_t>(port);
    f.host = fields[6];
    f.path = fields[7];
    f.user = fields[8];
    f.password = fields[9];
    contents->servers.push_back(f);
    return true;
  }
  if (fields[0] == "proxy" && fields.size() == 8) {
    ProxyFields f;
    if (!ParseMonikerText(fields[1], &f.id) || !StoreNumber(fields[3], INT32_MIN, INT32_MAX, &a) ||
        !StoreNumber(fields[4], 0, UINT32_MAX, &port) || !StoreNumber(fields[7], INT32_MIN, INT32_MAX, &b))
      return false;
    f.host = fields[2];
    f.firstSetting = static_cast<int32_t>(a);
    f.port = static_cast<uint32_t>(port);
    f.user = fields[5];
    f.password = fields[6];
    f.secondSetting = static_cast<int32_t>(b);
    contents->proxies.push_back(f);
    return true;
  }
  return false;
}

// Rewrites the store from scratch, servers first and proxies after them. The order of fields must
// stay the one ParseStoreLine indexes, and free text has to pass through EscapeStoreField.
std::string StoreText(const StoreContents& contents) {
  std::string text;
  for (const ServerFields& f : contents.servers) {
    text += "server\t" + MonikerOf(f.id) + "\t" + SecondIdHex(f.secondId) + "\t" + (f.flag ? "1" : "0") + "\t" +
            std::to_string(f.protocol) + "\t" + std::to_string(f.port) + "\t" + EscapeStoreField(f.host) + "\t" +
            EscapeStoreField(f.path) + "\t" + EscapeStoreField(f.user) + "\t" + EscapeStoreField(f.password) + "\n";
  }
  for (const ProxyFields& f : contents.proxies) {
    text += "proxy\t" + MonikerOf(f.id) + "\t" + EscapeStoreField(f.host) + "\t" + std::to_string(f.firstSetting) +
            "\t" + std::to_string(f.port) + "\t" + EscapeStoreField(f.user) + "\t" + EscapeStoreField(f.password) +
            "\t" + std::to_string(f.secondSetting) + "\n";
  }
  return text;
}

// A missing key, a failed read as bool and a stored false all mean the same: not wanted.
bool WantsStoreKey(cx::IKeyValueCollection* collection, unsigned key) {
  bool wanted = false;
  return collection->HasValue(key) && collection->GetValue(key, wanted) && wanted;
}

// When `askKey` asks for them, an index-value collection of new objects
// made by `make` from each entry, under `answerKey`; false when one could
// not be made.
template <class Fields, class Make>
bool AnswerStoreList(cx::IKeyValueCollection* collection, unsigned askKey, unsigned answerKey,
                     const std::vector<Fields>& entries, Make make) {
  // Not being asked counts as success, and the answer key is then left unset.
  if (!WantsStoreKey(collection, askKey)) return true;
  cx::IKorBase* base = cx::Foundation::CIndexValueCollectionImpl::CreateObject();
  if (!base) return false;
  auto* list = static_cast<cx::IIndexValueCollection*>(base);
  for (const Fields& f : entries) {
    cx::IKorBase* object = make(f);
    // When one object cannot be made the whole list is dropped, so the caller gets no shortened
    // answer that looks complete.
    if (!object) {
      list->Release();
      return false;
    }
    list->AddValue(object);
    object->Release();
  }
  collection->SetValue(answerKey, static_cast<const cx::IKorBase*>(list));
  list->Release();
  return true;
}

// The store below the collection's working path, loaded under its lock
// (exclusive for a change); result() says why it is not there.
class LockedStore {
 public:
  // An empty directory is the caller's mistake and gives KORCX_E_INVALIDARG; a failed lock or load
  // gives KORCX_E_MODULE. The lock sits in an optional because it can be taken only once the
  // directory is known, and it is released when this object is destroyed.
  LockedStore(cx::IKeyValueCollection* collection, bool exclusive) : dir_(WorkingDirOf(collection)) {
    if (dir_.empty()) {
      result_ = KORCX_E_INVALIDARG;
      return;
    }
    lock_.emplace(dir_, exclusive);
    if (!lock_->Held() || !LoadStore(dir_, &contents, &error_)) result_ = KORCX_E_MODULE;
  }
  // Has to be checked before contents is used: after a failure contents is empty, and saving it
  // would wipe the stored entries.
  KORCXRESULT result() const { return result_; }
  KORCXRESULT Save() { return SaveStore(dir_, contents, &error_) ? KORCX_S_OK : KORCX_E_MODULE; }

  StoreContents contents;

 private:
  std::string dir_;
  std::optional<StoreLock> lock_;
  std::string error_;
  KORCXRESULT result_ = KORCX_S_OK;
};


}  // namespace

bool LoadStore(const std::string& dir, StoreContents* contents, std::string* error) {
  *contents = StoreContents{};
  const std::string path = dir + "/" + kStoreFile;
  // Only a file that does not exist counts as an empty store. A symbolic link in its place makes
  // open fail with another error and is refused.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = path + ": cannot open";
    return false;
  }
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    // Stops soon after the limit, so a huge file costs at most one buffer more than kStoreMaxBytes
    // in memory; the test below then rejects it.
    if (text.size() > kStoreMaxBytes) break;
  }
  close(fd);
  if (n < 0 || text.size() > kStoreMaxBytes) {
    *error = path + ": unreadable or too large";
    return false;
  }
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are counted too, so the number in the error message matches the line in the
    // file.
    ++number;
    if (line.empty()) continue;
    // The limit covers servers and proxies together: entry 256 is taken, entry 257 fails the load.
    // One bad line empties the contents, so a caller never works on half a store.
    if (!ParseStoreLine(line, contents) || contents->servers.size() + contents->proxies.size() > kStoreMaxEntries) {
      *error = path + ": line " + std::to_string(number) + " is not a store entry";
      *contents = StoreContents{};
      return false;
    }
  }
  return true;
}

// Writes a temporary file in the same directory and renames it over the store, so a reader sees
// either the old text or the new one, never a part. Any failure before the rename leaves the old
// store as it was.
bool SaveStore(const std::string& dir, const StoreContents& contents, std::string* error) {
  std::string temp = dir + "/" + kStoreFile + ".XXXXXX";
  // mkostemp replaces the X characters in temp itself, so from here on temp is the real name that
  // rename and unlink need.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = dir + ": cannot write the store";
    return false;
  }
  const std::string text = StoreText(contents);
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t at = 0; ok && at < text.size();) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the store's name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands on the left so that it runs even when an earlier step has failed.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), (dir + "/" + kStoreFile).c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    *error = dir + ": cannot write the store";
  }
  return ok;
}

// Locks a separate file because SaveStore replaces the store by rename: a lock on the old store
// file would not stop someone who opens the new one. flock waits until the lock is free, and it
// belongs to this open descriptor, so taking a second lock while holding an exclusive one would
// block forever.
StoreLock::StoreLock(const std::string& dir, bool exclusive) {
  fd_ = open((dir + "/tfxstore.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ >= 0 && flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Closing the descriptor also drops the flock lock, as nothing here duplicates it.
StoreLock::~StoreLock() {
  if (fd_ >= 0) close(fd_);
}

// Trailing slashes are cut but a lone "/" is kept: "/data//" becomes "/data", and "/" stays the
// root instead of turning into the empty text that means no directory.
std::string WorkingDirOf(cx::IKeyValueCollection* collection) {
  std::string dir = KeyedTextOf(collection, tfx::WorkingPathKey);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

KORCXRESULT CDataStoreAccess::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const tfx::IDataStoreAccess* self = this;
  bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, tfx::IID_DataStoreAccess);
  return Give(match ? self : nullptr, out);
}

// Takes the shared lock, so readers do not hold each other up. The requests are independent; when
// the proxy list fails, the server answers may already be in the collection.
KORCXRESULT CDataStoreAccess::GetData(cx::IKeyValueCollection* collection) {
  LockedStore store(collection, false);
  if (store.result() < 0) return store.result();
  const StoreContents& contents = store.contents;
  if (WantsStoreKey(collection, tfx::SettingsRequestKey))
    collection->SetValue(tfx::SettingsAnswerKey, static_cast<unsigned>(contents.servers.size()));
  if (!AnswerStoreList(collection, tfx::ServersKey, tfx::ServersAnswerKey, contents.servers,
                       [](const ServerFields& f) -> cx::IKorBase* { return NewServer(f); }) ||
      !AnswerStoreList(collection, tfx::ProxiesKey, tfx::ProxiesAnswerKey, contents.proxies,
                       [](const ProxyFields& f) -> cx::IKorBase* { return NewProxy(f); }))
    return KORCX_E_OUTOFMEMORY;
  return KORCX_S_OK;
}

namespace {

// Replaces an entry in place, so it keeps its position in the file, and appends one whose id is
// new.
template <class Fields>
void PutStoreEntry(std::vector<Fields>* entries, const Fields& f) {
  for (Fields& old : *entries) {
    if (KorCXIsEqualGUID(old.id, f.id)) {
      old = f;
      return;
    }
  }
  entries->push_back(f);
}

// Reads every object of the list under `key`, if there is one, as an entry
// of the store; false when one is not of the list's kind.
template <class Object, class Fields, class Reader>
bool PutStoreEntries(cx::IKeyValueCollection* collection, unsigned key, const _KORCXGUID& iid,
                     std::vector<Fields>* entries, Reader read) {
  // No list under the key is not an error, so a caller may store servers alone or proxies alone.
  cx::IIndexValueCollection* list = cx::KeyedListOf(collection, key);
  if (!list) return true;
  bool all = true;
  // Stops at the first object of the wrong kind. Objects before it have already changed the
  // entries, which does no harm because SetData then returns without saving.
  for (unsigned i = 0; all && i < list->GetCount(); ++i) {
    if (Object* typed = cx::IndexedObjectAs<Object>(list, i, iid)) {
      PutStoreEntry(entries, read(typed));
      typed->Release();
    } else {
      all = false;
    }
  }
  list->Release();
  return all;
}

// Goes on after a match, since loading does not refuse two lines with the same id. erase returns
// the next position, so the iterator moves on only when nothing was erased.
template <class Fields>
void DropStoreEntry(std::vector<Fields>* entries, const _KORCXGUID& id) {
  for (auto it = entries->begin(); it != entries->end();) {
    if (KorCXIsEqualGUID(it->id, id)) it = entries->erase(it);
    else ++it;
  }
}

}  // namespace

KORCXRESULT CDataStoreAccess::SetData(cx::IKeyValueCollection* collection) {
  LockedStore store(collection, true);
  if (store.result() < 0) return store.result();
  StoreContents& contents = store.contents;
  if (!PutStoreEntries<tfx::IServer>(collection, tfx::ServersKey, tfx::IID_Server, &contents.servers, ReadServer) ||
      !PutStoreEntries<tfx::IProxy>(collection, tfx::ProxiesKey, tfx::IID_Proxy, &contents.proxies, ReadProxy))
    return KORCX_E_INVALIDARG;
  // Counted after merging, so replacing an entry in a store of 256 passes while adding one is
  // refused. Without this test a file could be saved that LoadStore would then reject.
  if (contents.servers.size() + contents.proxies.size() > kStoreMaxEntries) return KORCX_E_INVALIDARG;
  return store.Save();
}

KORCXRESULT CDataStoreAccess::DeleteData(cx::IKeyValueCollection* collection) {
  LockedStore store(collection, true);
  if (store.result() < 0) return store.result();
  StoreContents& contents = store.contents;
  for (unsigned key : {static_cast<unsigned>(tfx::ServersKey), static_cast<unsigned>(tfx::ProxiesKey)}) {
    cx::IIndexValueCollection* list = cx::KeyedListOf(collection, key);
    if (!list) continue;
    for (unsigned i = 0; i < list->GetCount(); ++i) {
      _KORCXGUID id{};
      // A value that cannot be read as an id is skipped and the rest are still removed; an id that
      // is not in the store changes nothing.
      if (!list->GetValue(i, id)) continue;
      if (key == tfx::ServersKey) DropStoreEntry(&contents.servers, id);
      else DropStoreEntry(&contents.proxies, id);
    }
    list->Release();
  }
  return store.Save();
}

}  // namespace tfxstandin
