// The update engine's own data store behind the settings refresh: each
// operation makes the engine's data-store access object from "libtfx.so"
// in the product library directory, builds the engine's server and proxy
// objects and the foundation's collections, and reads them back. One
// object serves one operation; every engine object it makes is released
// before the libraries that made it are closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "eventlog/idebuglog.h"
#include "sdk/tfx/include/tfx_dataloader.h"
#include "sdk/tfx/include/tfx_interfaces.h"
#include "tfman/engine/objectutils.h"
#include "tfman/settings/datastoreaccess.h"

namespace bex::tfx::datastore {

class EngineDataStoreAccess : public ITfDataStoreAccess {
 public:
  explicit EngineDataStoreAccess(IDebugLog* log) : log_(log) {}
  ~EngineDataStoreAccess() override;

  // The engine's access object; a failure code when it cannot be made.
  KORCXRESULT Open();

  KORCXRESULT GetServers(const std::string& location, std::vector<ServerEntry>* servers) override;
  KORCXRESULT SetServers(const std::string& location, const std::vector<ServerEntry>& servers,
                         bool withDetails) override;
  KORCXRESULT DeleteServers(const std::string& location, const std::vector<_KORCXGUID>& ids) override;
  KORCXRESULT GetProxies(const std::string& location, std::vector<ProxyEntry>* proxies) override;
  KORCXRESULT SetProxies(const std::string& location, const std::vector<ProxyEntry>& proxies) override;
  KORCXRESULT DeleteProxies(const std::string& location, const std::vector<_KORCXGUID>& ids) override;

  // The maker the settings refresh gives its helper: a new access object
  // per operation, null when the engine cannot make one.
  static DataStoreAccessMaker Maker(IDebugLog* log);

 private:
  // A request collection naming the location under key 100.
  KORCXRESULT request(const std::string& location, cx::CKorPtr<cx::IKeyValueCollection>& out);
  KORCXRESULT newString(const std::string& text, cx::CKorPtr<cx::IString>& out);
  KORCXRESULT serverList(const std::vector<ServerEntry>& servers, bool withDetails,
                         cx::CKorPtr<cx::IIndexValueCollection>& out);
  KORCXRESULT proxyList(const std::vector<ProxyEntry>& proxies, cx::CKorPtr<cx::IIndexValueCollection>& out);
  KORCXRESULT deleteIds(const std::string& location, unsigned key, const std::vector<_KORCXGUID>& ids);
  // Asks the store for the list `askKey` names: `list` is the answer under
  // `answerKey`, left null when the store gave none.
  KORCXRESULT getList(const std::string& location, unsigned askKey, unsigned answerKey,
                      cx::CKorPtr<cx::IIndexValueCollection>& list);
  void logError(const std::string& text, KORCXRESULT code);

  IDebugLog* log_;
  // Declaration order is release order reversed: the loaders (and the
  // libraries they hold open) go after every object they made.
  bex::tfx::ObjectUtils objects_;
  ::tfx::ServerLoader serverLoader_;
  ::tfx::ProxyLoader proxyLoader_;
  ::tfx::EngineLoader storeLoader_;
  cx::CKorPtr<::tfx::IDataStoreAccess> store_;
};

}  // namespace bex::tfx::datastore
