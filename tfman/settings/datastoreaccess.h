// What the update settings need of the update engine's data store: its
// server list (request key 301, answer 401) and proxy list (306, 406), each
// read, written and deleted at a location (key 100, the Tidefetch
// directory). The entries are the engine's server and proxy objects as
// plain records; an implementation turns them into the engine's objects and
// collections (an index collection of server or proxy objects for a write,
// of identifiers for a delete) and back. Results are the component codes:
// 0x10000 success, negative failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/cx/include/cx_types.h"

namespace bex::tfx::datastore {

inline constexpr int32_t kServerHttp = 1;
inline constexpr int32_t kServerHttps = 2;
inline constexpr int32_t kServerFtp = 4;
inline constexpr int32_t kServerNetworkPath = 0;

struct ServerEntry {
  _KORCXGUID id{};
  unsigned char secondId[16] = {};  // all zero when made here
  std::string host;                 // an IPv6 literal as the URL gives it
  std::string path;
  std::string userName;
  std::string password;  // plain
  int32_t protocol = kServerHttp;
  int32_t port = 0;
  bool engineFlag = false;  // only read back from the engine
};

struct ProxyEntry {
  _KORCXGUID id{};
  std::string host;  // an IPv6 literal in square brackets
  std::string userName;
  std::string password;  // plain
  int32_t firstSetting = 1;
  int32_t secondSetting = 1;
  int32_t port = 0;
};

class ITfDataStoreAccess {
 public:
  virtual ~ITfDataStoreAccess() = default;
  // The stored list (cleared first); the read's code.
  virtual KORCXRESULT GetServers(const std::string& location, std::vector<ServerEntry>* servers) = 0;
  // Stores the servers (with `withDetails`, their path, user name and
  // password too, each when not empty); entries with an identifier already
  // stored replace that entry.
  virtual KORCXRESULT SetServers(const std::string& location, const std::vector<ServerEntry>& servers,
                                 bool withDetails) = 0;
  virtual KORCXRESULT DeleteServers(const std::string& location, const std::vector<_KORCXGUID>& ids) = 0;
  virtual KORCXRESULT GetProxies(const std::string& location, std::vector<ProxyEntry>* proxies) = 0;
  virtual KORCXRESULT SetProxies(const std::string& location, const std::vector<ProxyEntry>& proxies) = 0;
  virtual KORCXRESULT DeleteProxies(const std::string& location, const std::vector<_KORCXGUID>& ids) = 0;
};

// Makes the data-store access object anew for one operation, with the
// engine library of the product directory; null when it cannot be made.
using DataStoreAccessMaker = std::function<std::unique_ptr<ITfDataStoreAccess>(const std::string& productDirectory)>;

}  // namespace bex::tfx::datastore
