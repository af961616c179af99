#include "tfman/plugin/policystore.h"

#include <cstdio>
#include <cstring>

#include "src/cx_util/collectionitems.h"

namespace bex::tfx::datastore {

namespace {

constexpr char kEngineStoreModule[] = "bex::tfx::datastore";

std::string EngineText(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

EngineDataStoreAccess::~EngineDataStoreAccess() { store_.Release(); }

void EngineDataStoreAccess::logError(const std::string& text, KORCXRESULT code) {
  if (!log_) return;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, " error code: 0x%08x", static_cast<unsigned>(code));
  log_->Log(3, kEngineStoreModule, (text + suffix).c_str());
}

KORCXRESULT EngineDataStoreAccess::Open() {
  KORCXRESULT r = storeLoader_.CreateObject(::tfx::OBJID_DataStoreAccess, ::tfx::IID_DataStoreAccess, store_.out());
  if (r < 0) {
    logError("Failed to create ::tfx::IDataStoreAccess object", r);
    return r;
  }
  if (!store_) {
    if (log_) log_->Log(3, kEngineStoreModule, "pDSA is NULL!");
    return KORCX_E_MODULE;
  }
  return r;
}

DataStoreAccessMaker EngineDataStoreAccess::Maker(IDebugLog* log) {
  // The product directory names where the engine lives; the library itself
  // is opened from the product library directory only.
  return [log](const std::string&) -> std::unique_ptr<ITfDataStoreAccess> {
    auto access = std::make_unique<EngineDataStoreAccess>(log);
    if (access->Open() < 0) return nullptr;
    return access;
  };
}

KORCXRESULT EngineDataStoreAccess::newString(const std::string& text, cx::CKorPtr<cx::IString>& out) {
  KORCXRESULT r = objects_.CreateStringObject(&out, log_);
  if (r < 0) {
    logError("Failed to create String object", r);
    return r;
  }
  out->SetStringA(text.c_str());
  return r;
}

KORCXRESULT EngineDataStoreAccess::request(const std::string& location, cx::CKorPtr<cx::IKeyValueCollection>& out) {
  KORCXRESULT r = objects_.CreateKVCObject(&out, log_);
  if (r < 0) {
    logError("Failed to create KVC object", r);
    return r;
  }
  cx::CKorPtr<cx::IString> where;
  r = newString(location, where);
  if (r < 0) return r;
  out->SetValue(::tfx::WorkingPathKey, static_cast<const cx::IKorBase*>(where.get()));
  return KORCX_S_OK;
}

KORCXRESULT EngineDataStoreAccess::serverList(const std::vector<ServerEntry>& servers, bool withDetails,
                                              cx::CKorPtr<cx::IIndexValueCollection>& out) {
  if (servers.empty()) {
    if (log_) log_->Log(3, kEngineStoreModule, "serverList is empty!");
    return KORCX_E_INVALIDARG;
  }
  cx::CKorPtr<cx::IIndexValueCollection> list;
  KORCXRESULT r = objects_.CreateIVCObject(&list, log_);
  if (r < 0) {
    logError("Failed to create IVC object", r);
    return r;
  }
  for (const ServerEntry& entry : servers) {
    if (entry.host.empty()) continue;  // the helper logs and drops these
    cx::CKorPtr<::tfx::IServer> server;
    r = serverLoader_.CreateObject(::tfx::IID_Server, ::tfx::IID_Server, server.out());
    if (r < 0) {
      logError("Failed to create ::tfx::IServer object", r);
      return r;
    }
    if (!server) {
      if (log_) log_->Log(3, kEngineStoreModule, "pServer is NULL!");
      return KORCX_E_MODULE;
    }
    cx::CKorPtr<cx::IString> text;
    if ((r = newString(entry.host, text)) < 0) return r;
    server->SetHost(text);
    server->SetProtocol(entry.protocol);
    server->SetPort(static_cast<uint32_t>(entry.port));
    server->SetId(entry.id);
    server->SetSecondId(entry.secondId);
    if (withDetails) {
      for (const auto& [value, set] :
           {std::pair{&entry.path, &::tfx::IServer::SetPath}, std::pair{&entry.userName, &::tfx::IServer::SetUser},
            std::pair{&entry.password, &::tfx::IServer::SetPassword}}) {
        if (value->empty()) continue;
        if ((r = newString(*value, text)) < 0) return r;
        ((*server).*set)(text);
      }
    }
    list->AddValue(static_cast<const cx::IKorBase*>(server.get()));
  }
  out = list;
  return KORCX_S_OK;
}

KORCXRESULT EngineDataStoreAccess::proxyList(const std::vector<ProxyEntry>& proxies,
                                             cx::CKorPtr<cx::IIndexValueCollection>& out) {
  if (proxies.empty()) {
    if (log_) log_->Log(3, kEngineStoreModule, "proxyList is empty!");
    return KORCX_E_INVALIDARG;
  }
  cx::CKorPtr<cx::IIndexValueCollection> list;
  KORCXRESULT r = objects_.CreateIVCObject(&list, log_);
  if (r < 0) {
    logError("Failed to create IVC object, error code", r);
    return r;
  }
  for (const ProxyEntry& entry : proxies) {
    if (entry.host.empty()) continue;
    cx::CKorPtr<::tfx::IProxy> proxy;
    r = proxyLoader_.CreateObject(::tfx::IID_Proxy, ::tfx::IID_Proxy, proxy.out());
    if (r < 0) {
      logError("Failed to create ::tfx::IProxy object, error code", r);
      return r;
    }
    if (!proxy) {
      if (log_) log_->Log(3, kEngineStoreModule, "pProxy is NULL!");
      return KORCX_E_MODULE;
    }
    cx::CKorPtr<cx::IString> text;
    if ((r = newString(entry.host, text)) < 0) return r;
    proxy->SetHost(text);
    proxy->SetFirstSetting(entry.firstSetting);
    proxy->SetPort(static_cast<uint32_t>(entry.port));
    proxy->SetId(entry.id);
    proxy->SetSecondSetting(entry.secondSetting);
    if (!entry.userName.empty()) {
      if ((r = newString(entry.userName, text)) < 0) return r;
      proxy->SetUser(text);
    }
    if (!entry.password.empty()) {
      if ((r = newString(entry.password, text)) < 0) return r;
      proxy->SetPassword(text);
    }
    list->AddValue(static_cast<const cx::IKorBase*>(proxy.get()));
  }
  out = list;
  return KORCX_S_OK;
}

KORCXRESULT EngineDataStoreAccess::getList(const std::string& location, unsigned askKey, unsigned answerKey,
                                           cx::CKorPtr<cx::IIndexValueCollection>& list) {
  cx::CKorPtr<cx::IKeyValueCollection> kvc;
  KORCXRESULT r = request(location, kvc);
  if (r < 0) return r;
  kvc->SetValue(askKey, true);
  r = store_->GetData(kvc);
  if (r < 0) return r;
  list.Attach(cx::KeyedListOf(kvc, answerKey));
  return r;
}

KORCXRESULT EngineDataStoreAccess::GetServers(const std::string& location, std::vector<ServerEntry>* servers) {
  servers->clear();
  cx::CKorPtr<cx::IIndexValueCollection> list;
  const KORCXRESULT r = getList(location, ::tfx::ServersKey, ::tfx::ServersAnswerKey, list);
  if (r < 0 || !list) return r;
  for (unsigned i = 0; i < list->GetCount(); ++i) {
    cx::CKorPtr<::tfx::IServer> server;
    server.Attach(cx::IndexedObjectAs<::tfx::IServer>(list, i, ::tfx::IID_Server));
    if (!server) continue;
    ServerEntry entry;
    if (const _KORCXGUID* id = server->GetId()) entry.id = *id;
    if (const uint8_t* second = server->GetSecondId()) std::memcpy(entry.secondId, second, sizeof entry.secondId);
    entry.engineFlag = server->GetFlag();
    entry.port = static_cast<int32_t>(server->GetPort());
    entry.protocol = server->GetProtocol();
    entry.host = EngineText(server->GetHost());
    entry.path = EngineText(server->GetPath());
    entry.userName = EngineText(server->GetUser());
    entry.password = EngineText(server->GetPassword());
    servers->push_back(std::move(entry));
  }
  return r;
}

KORCXRESULT EngineDataStoreAccess::GetProxies(const std::string& location, std::vector<ProxyEntry>* proxies) {
  proxies->clear();
  cx::CKorPtr<cx::IIndexValueCollection> list;
  const KORCXRESULT r = getList(location, ::tfx::ProxiesKey, ::tfx::ProxiesAnswerKey, list);
  if (r < 0 || !list) return r;
  for (unsigned i = 0; i < list->GetCount(); ++i) {
    cx::CKorPtr<::tfx::IProxy> proxy;
    proxy.Attach(cx::IndexedObjectAs<::tfx::IProxy>(list, i, ::tfx::IID_Proxy));
    if (!proxy) continue;
    ProxyEntry entry;
    if (const _KORCXGUID* id = proxy->GetId()) entry.id = *id;
    entry.firstSetting = proxy->GetFirstSetting();
    entry.port = static_cast<int32_t>(proxy->GetPort());
    entry.host = EngineText(proxy->GetHost());
    entry.userName = EngineText(proxy->GetUser());
    entry.password = EngineText(proxy->GetPassword());
    entry.secondSetting = proxy->GetSecondSetting();
    proxies->push_back(std::move(entry));
  }
  return r;
}

KORCXRESULT EngineDataStoreAccess::SetServers(const std::string& location, const std::vector<ServerEntry>& servers,
                                              bool withDetails) {
  cx::CKorPtr<cx::IKeyValueCollection> kvc;
  KORCXRESULT r = request(location, kvc);
  if (r < 0) return r;
  cx::CKorPtr<cx::IIndexValueCollection> list;
  r = serverList(servers, withDetails, list);
  if (r < 0) {
    logError("Failed to convert server list to IVC object", r);
    return r;
  }
  kvc->SetValue(::tfx::ServersKey, static_cast<const cx::IKorBase*>(list.get()));
  return store_->SetData(kvc);
}

KORCXRESULT EngineDataStoreAccess::SetProxies(const std::string& location, const std::vector<ProxyEntry>& proxies) {
  cx::CKorPtr<cx::IKeyValueCollection> kvc;
  KORCXRESULT r = request(location, kvc);
  if (r < 0) return r;
  cx::CKorPtr<cx::IIndexValueCollection> list;
  r = proxyList(proxies, list);
  if (r < 0) {
    logError("Failed to convert proxy list to IVC", r);
    return r;
  }
  kvc->SetValue(::tfx::ProxiesKey, static_cast<const cx::IKorBase*>(list.get()));
  return store_->SetData(kvc);
}

KORCXRESULT EngineDataStoreAccess::deleteIds(const std::string& location, unsigned key,
                                             const std::vector<_KORCXGUID>& ids) {
  cx::CKorPtr<cx::IKeyValueCollection> kvc;
  KORCXRESULT r = request(location, kvc);
  if (r < 0) return r;
  cx::CKorPtr<cx::IIndexValueCollection> list;
  r = objects_.CreateIVCObject(&list, log_);
  if (r < 0) {
    logError("Failed to create IVC object", r);
    return r;
  }
  for (const _KORCXGUID& id : ids) list->AddValue(id);
  kvc->SetValue(key, static_cast<const cx::IKorBase*>(list.get()));
  return store_->DeleteData(kvc);
}

KORCXRESULT EngineDataStoreAccess::DeleteServers(const std::string& location, const std::vector<_KORCXGUID>& ids) {
  return deleteIds(location, ::tfx::ServersKey, ids);
}

KORCXRESULT EngineDataStoreAccess::DeleteProxies(const std::string& location, const std::vector<_KORCXGUID>& ids) {
  return deleteIds(location, ::tfx::ProxiesKey, ids);
}

}  // namespace bex::tfx::datastore
