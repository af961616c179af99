// The update engine's server and proxy lists, replaced from the update
// settings after every new policy. Servers and proxies that were stored
// before keep their identifiers; a new list is written before the entries
// it no longer uses are deleted, so a failed write leaves the store with
// the list it had.
#pragma once

#include <string>
#include <vector>

#include "eventlog/idebuglog.h"
#include "tfman/settings/datastoreaccess.h"
#include "tfman/settings/tfregmgr.h"

namespace bex::tfx::datastore {

class Helper {
 public:
  Helper(IDebugLog* log, DataStoreAccessMaker maker);
  virtual ~Helper() = default;

  void setTidefetchDirectory(const std::string& directory);
  void setProductDirectory(const std::string& directory);
  const std::string& tidefetchDirectory() const { return tidefetchDirectory_; }
  const std::string& productDirectory() const { return productDirectory_; }

  KORCXRESULT GetServers(std::vector<ServerEntry>* servers);
  KORCXRESULT SetServers(const std::vector<ServerEntry>& servers);
  // The new list with the identifiers of matching previous entries (same
  // host, path and port), written; then the previous entries it does not
  // reuse are deleted. A failed write deletes nothing. An empty new list
  // empties the store and gives 0x80010203, as writing nothing fails.
  KORCXRESULT SetServers(const std::vector<ServerEntry>& previous, const std::vector<ServerEntry>& servers);
  KORCXRESULT DeleteServers(const std::vector<ServerEntry>& servers);
  KORCXRESULT GetProxies(std::vector<ProxyEntry>* proxies);
  // The same order for proxies: matching present proxies (same host, first
  // setting and port) keep their identifiers.
  KORCXRESULT SetProxies(const std::vector<ProxyEntry>& proxies);
  KORCXRESULT DeleteProxies(const std::vector<ProxyEntry>& proxies);

  KORCXRESULT convertServer(const tfman::TfSourceInfo& source, ServerEntry* entry);
  KORCXRESULT convertProxy(const tfman::TfProxySource& source, ProxyEntry* entry);
  bool IsTFServerAddressIPv6(const std::string& host);

  void log(int level, const std::string& text);
  void logError(int level, const std::string& text, KORCXRESULT code);

  // Identifiers of previous entries kept by matching new ones (new list
  // changed in place).
  static void KeepServerIds(const std::vector<ServerEntry>& previous, std::vector<ServerEntry>* servers);
  static void KeepProxyIds(const std::vector<ProxyEntry>& present, std::vector<ProxyEntry>* proxies);
  // A random RFC 4122 version 4 identifier from the system's random source;
  // its text form is the UUID's.
  static _KORCXGUID NewIdentifier();

 private:
  std::unique_ptr<ITfDataStoreAccess> makeAccess();
  std::vector<ServerEntry> withHosts(const std::vector<ServerEntry>& servers);
  std::vector<ProxyEntry> withHosts(const std::vector<ProxyEntry>& proxies);

  IDebugLog* log_;
  DataStoreAccessMaker maker_;
  std::string tidefetchDirectory_ = "/opt/Korvalis/Tidefetch/";
  std::string productDirectory_ = "/opt/Korvalis/korvalis_antivirus/";
};

}  // namespace bex::tfx::datastore
