/*
 * Reads and rewrites the lists of servers and proxies through a store access object that is made
 * anew for each store call. Source settings are first converted to entries with new ids; when a
 * list replaces an older one, entries that match an old one take over its id. The new list is
 * written before the old entries it no longer uses are deleted, so a failed write leaves the old
 * ones in place. An empty new list removes the old entries and still reports an error code.
 * Negative results mean failure throughout.
 */
#include "tfman/settings/datastore.h"

#include <arpa/inet.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tfman/settings/uri.h"

namespace bex::tfx::datastore {

namespace {

constexpr char kDataStoreModule[] = "bex::tfx::datastore";
// Returned when the list to write is empty, even though the old entries may have been deleted by
// then.
constexpr KORCXRESULT kEmptyList = KORCX_E_INVALIDARG;
// Returned when no access object could be made, in which case the store was not touched by that
// step.
constexpr KORCXRESULT kNoAccess = KORCX_E_MODULE;

// Compares raw bytes, which relies on the GUID structure having no padding between its fields.
bool SameGuid(const _KORCXGUID& a, const _KORCXGUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

bool GuidListed(const _KORCXGUID& id, const std::vector<_KORCXGUID>& ids) {
  for (const _KORCXGUID& other : ids)
    if (SameGuid(id, other)) return true;
  return false;
}

// Strictly decimal, no sign, within int32.
bool ParseProxyPort(const std::string& text, int32_t* port) {
  // Ten digits are enough for 2147483647 and keep the 64-bit sum from overflowing. A larger
  // ten-digit number such as 4294967296 passes the loop and is refused by the range check after
  // it.
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return false;
  *port = int32_t(value);
  return true;
}

}  // namespace

Helper::Helper(IDebugLog* log, DataStoreAccessMaker maker) : log_(log), maker_(std::move(maker)) {}

void Helper::setTidefetchDirectory(const std::string& directory) { tidefetchDirectory_ = directory; }

void Helper::setProductDirectory(const std::string& directory) { productDirectory_ = directory; }

void Helper::log(int level, const std::string& text) {
  // Without a log object messages are dropped and the work goes on.
  if (log_) log_->Log(level, kDataStoreModule, text.c_str());
}

void Helper::logError(int level, const std::string& text, KORCXRESULT code) {
  char suffix[32];
  // The code prints as eight hexadecimal digits, a negative one in two's complement: -1 shows as
  // 0xffffffff. The suffix takes 23 characters and its NUL, within the 32 bytes.
  snprintf(suffix, sizeof suffix, " error code: 0x%08x", unsigned(code));
  log(level, text + suffix);
}

// Gives null when there is no maker or the maker returns nothing, so callers must test the result.
// The product directory is read at this moment, so a change to it applies from the next store
// call.
std::unique_ptr<ITfDataStoreAccess> Helper::makeAccess() {
  std::unique_ptr<ITfDataStoreAccess> access = maker_ ? maker_(productDirectory_) : nullptr;
  if (!access) log(3, "pDSA is NULL!");
  return access;
}

_KORCXGUID Helper::NewIdentifier() {
  // One generator serves all Helper objects. It is not safe for concurrent use, so the draw
  // happens under the lock, while the conversion below works on a local copy.
  static std::mutex generatorLock;
  static boost::uuids::random_generator generator;  // seeded from the system's random source
  boost::uuids::uuid uuid;
  {
    std::lock_guard<std::mutex> hold(generatorLock);
    uuid = generator();
  }
  const uint8_t* b = uuid.data;
  _KORCXGUID id{};
  // The UUID's bytes are taken most significant first, so bytes 00 11 22 33 give 0x00112233 on any
  // host and the id reads the same as the UUID's usual text. The last eight bytes are copied in
  // order.
  id.Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  id.Data2 = uint16_t(b[4] << 8 | b[5]);
  id.Data3 = uint16_t(b[6] << 8 | b[7]);
  memcpy(id.Data4, b + 8, 8);
  return id;
}

// inet_pton takes only a bare address, so host names and addresses already in brackets give false.
bool Helper::IsTFServerAddressIPv6(const std::string& host) {
  log(0, "In method IsTFServerAddressIPv6");
  unsigned char address[16];
  return inet_pton(AF_INET6, host.c_str(), address) == 1;
}

KORCXRESULT Helper::convertServer(const tfman::TfSourceInfo& source, ServerEntry* entry) {
  // This id is provisional: KeepServerIds replaces it when the server is already known.
  entry->id = NewIdentifier();
  memset(entry->secondId, 0, sizeof entry->secondId);
  entry->engineFlag = false;
  entry->userName = source.userName;
  entry->password = source.password;
  switch (source.kind) {
    case tfman::kTfHttps: entry->protocol = kServerHttps; break;
    case tfman::kTfFtp: entry->protocol = kServerFtp; break;
    case tfman::kTfNetworkPath: entry->protocol = kServerNetworkPath; break;
    // Plain HTTP also stands for every kind not listed above.
    default: entry->protocol = kServerHttp; break;
  }
  // Host, path and port come from the parsed URL, and together they are what later identifies the
  // server among the old entries.
  const bex::URI uri(source.url);
  entry->host = uri.GetHost();
  entry->path = uri.GetPath();
  entry->port = uri.GetPort();
  return KORCX_S_OK;
}

KORCXRESULT Helper::convertProxy(const tfman::TfProxySource& source, ProxyEntry* entry) {
  entry->id = NewIdentifier();
  entry->userName = source.userName;
  entry->password = source.password;
  // When the text is not a valid port, entry->port keeps the value it had on entry.
  ParseProxyPort(source.port, &entry->port);
  entry->firstSetting = 1;
  entry->secondSetting = 1;
  // The brackets keep an IPv6 address's own colons apart from the one before a port. A host
  // already in brackets fails the test and is not wrapped twice.
  entry->host = IsTFServerAddressIPv6(source.host) ? "[" + source.host + "]" : source.host;
  return KORCX_S_OK;
}

// Protocol, account and password are not compared, so a server whose password changed keeps its
// id. The loop does not stop at a match: if several old entries fit, the last one's id stays.
void Helper::KeepServerIds(const std::vector<ServerEntry>& previous, std::vector<ServerEntry>* servers) {
  for (ServerEntry& entry : *servers)
    for (const ServerEntry& old : previous)
      if (old.host == entry.host && old.path == entry.path && old.port == entry.port) entry.id = old.id;
}

// Runs on converted entries, so an IPv6 host is compared in its bracketed form. As with servers, a
// changed account leaves the id as it is.
void Helper::KeepProxyIds(const std::vector<ProxyEntry>& present, std::vector<ProxyEntry>* proxies) {
  for (ProxyEntry& entry : *proxies)
    for (const ProxyEntry& old : present)
      if (old.host == entry.host && old.firstSetting == entry.firstSetting && old.port == entry.port)
        entry.id = old.id;
}

std::vector<ServerEntry> Helper::withHosts(const std::vector<ServerEntry>& servers) {
  std::vector<ServerEntry> kept;
  for (const ServerEntry& entry : servers) {
    if (entry.host.empty()) log(0, "Hostname is empty");
    else kept.push_back(entry);
  }
  return kept;
}

std::vector<ProxyEntry> Helper::withHosts(const std::vector<ProxyEntry>& proxies) {
  std::vector<ProxyEntry> kept;
  for (const ProxyEntry& entry : proxies) {
    if (entry.host.empty()) log(0, "Hostname is empty");
    else kept.push_back(entry);
  }
  return kept;
}

KORCXRESULT Helper::GetServers(std::vector<ServerEntry>* servers) {
  log(0, "Helper::GetServers");
  // Cleared first, so a caller never finds its earlier contents mixed with the result when no
  // access object can be made.
  servers->clear();
  std::unique_ptr<ITfDataStoreAccess> access = makeAccess();
  if (!access) {
    logError(3, "Failed to create ::tfx::IDataStoreAccess object", kNoAccess);
    return kNoAccess;
  }
  const KORCXRESULT result = access->GetServers(tidefetchDirectory_, servers);
  if (result < 0) logError(3, "Failed to get data from ::tfx::IDataStoreAccess object", result);
  return result;
}

KORCXRESULT Helper::GetProxies(std::vector<ProxyEntry>* proxies) {
  log(0, "Helper::GetProxies");
  proxies->clear();
  std::unique_ptr<ITfDataStoreAccess> access = makeAccess();
  if (!access) {
    logError(3, "Failed to create ::tfx::IDataStoreAccess object", kNoAccess);
    return kNoAccess;
  }
  const KORCXRESULT result = access->GetProxies(tidefetchDirectory_, proxies);
  if (result < 0) logError(3, "Failed to get data from ::tfx::IDataStoreAccess object", result);
  return result;
}

// The store is told only the ids, so the entries passed in must carry the ids they are stored
// under; a freshly converted entry would match nothing.
KORCXRESULT Helper::DeleteServers(const std::vector<ServerEntry>& servers) {
  log(0, "Helper::DeleteServers");
  std::vector<_KORCXGUID> ids;
  for (const ServerEntry& entry : servers) ids.push_back(entry.id);
  std::unique_ptr<ITfDataStoreAccess> access = makeAccess();
  if (!access) return kNoAccess;
  const KORCXRESULT result = access->DeleteServers(tidefetchDirectory_, ids);
  if (result < 0) logError(3, "Failed to delete data from ::tfx::IDataStoreAccess object", result);
  return result;
}

KORCXRESULT Helper::DeleteProxies(const std::vector<ProxyEntry>& proxies) {
  log(0, "Helper::DeleteProxies");
  std::vector<_KORCXGUID> ids;
  for (const ProxyEntry& entry : proxies) ids.push_back(entry.id);
  std::unique_ptr<ITfDataStoreAccess> access = makeAccess();
  if (!access) return kNoAccess;
  const KORCXRESULT result = access->DeleteProxies(tidefetchDirectory_, ids);
  if (result < 0) logError(3, "Failed to delete data from ::tfx::IDataStoreAccess object", result);
  return result;
}

KORCXRESULT Helper::SetServers(const std::vector<ServerEntry>& servers) {
  log(0, "Helper::SetServers - 1");
  // This tests the list as given, before entries without a host are dropped, so a list of only
  // such entries still goes on to the store, as an empty one.
  if (servers.empty()) {
    log(3, "serverList is empty!");
    logError(3, "Failed to convert server list to IVC object", kEmptyList);
    return kEmptyList;
  }
  const std::vector<ServerEntry> kept = withHosts(servers);
  std::unique_ptr<ITfDataStoreAccess> access = makeAccess();
  if (!access) return kNoAccess;
  const KORCXRESULT result = access->SetServers(tidefetchDirectory_, kept, true);
  if (result < 0) logError(3, "Failed to set data into ::tfx::IDataStoreAccess object", result);
  return result;
}

// With A and B stored and B and C wanted, B takes its old id and C keeps its new one. Both are
// written, and then A, whose id was not among them, is deleted.
KORCXRESULT Helper::SetServers(const std::vector<ServerEntry>& previous, const std::vector<ServerEntry>& servers) {
  log(0, "Helper::SetServers - 0");
  if (servers.empty()) {
    // Nothing to write: the policy names no servers, so none stay.
    if (!previous.empty()) DeleteServers(previous);
    // Called with the empty list just for its log lines and its error code; it returns before
    // reaching the store.
    return SetServers(servers);
  }
  std::vector<ServerEntry> copy = servers;
  // Must come before the write. Otherwise an unchanged server would be stored under a new id and
  // its old entry deleted as unused.
  KeepServerIds(previous, &copy);
  const KORCXRESULT result = SetServers(copy);
  if (result < 0) return result;  // the previous list stays whole
  std::vector<_KORCXGUID> written;
  for (const ServerEntry& entry : copy) written.push_back(entry.id);
  std::vector<ServerEntry> unused;
  for (const ServerEntry& old : previous)
    if (!GuidListed(old.id, written)) unused.push_back(old);
  if (!unused.empty()) {
    const KORCXRESULT deleted = DeleteServers(unused);
    // The new list is already stored, so a failed deletion is only logged and the write's result
    // is returned; the old entries may then remain beside the new ones.
    if (deleted < 0) logError(3, "Failed to delete unused servers", deleted);
  }
  return result;
}

KORCXRESULT Helper::SetProxies(const std::vector<ProxyEntry>& proxies) {
  log(0, "Helper::SetProxies");
  std::vector<ProxyEntry> present;
  // Unlike the servers' version, this reads the old list itself. If that fails it stops before
  // writing, because it could neither keep ids nor tell which entries became unused.
  KORCXRESULT result = GetProxies(&present);
  if (result < 0) {
    logError(3, "Failed to get proxies", result);
    return result;
  }
  // Checked after the read, since clearing the store needs the ids of the proxies present.
  if (proxies.empty()) {
    if (!present.empty()) DeleteProxies(present);
    log(3, "proxyList is empty!");
    logError(3, "Failed to convert proxy list to IVC", kEmptyList);
    return kEmptyList;
  }
  std::vector<ProxyEntry> copy = proxies;
  KeepProxyIds(present, &copy);
  const std::vector<ProxyEntry> kept = withHosts(copy);
  std::unique_ptr<ITfDataStoreAccess> access = makeAccess();
  if (!access) return kNoAccess;
  result = access->SetProxies(tidefetchDirectory_, kept);
  if (result < 0) {
    logError(3, "Failed to set data into ::tfx::IDataStoreAccess object", result);
    return result;  // the present proxies stay whole
  }
  // Kept ids appear in this list, so a proxy that was carried over is not deleted; only those
  // whose host, first setting or port no longer occur are.
  std::vector<_KORCXGUID> written;
  for (const ProxyEntry& entry : copy) written.push_back(entry.id);
  std::vector<ProxyEntry> unused;
  for (const ProxyEntry& old : present)
    if (!GuidListed(old.id, written)) unused.push_back(old);
  if (!unused.empty()) {
    const KORCXRESULT deleted = DeleteProxies(unused);
    if (deleted < 0) logError(3, "Failed to delete proxies", deleted);
  }
  return result;
}

}  // namespace bex::tfx::datastore
