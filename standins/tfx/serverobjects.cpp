/*
 * Moves server and proxy settings between engine objects and plain structs. The Read functions
 * take a snapshot through the interface's getters, and the New functions build one of this
 * library's objects from such a snapshot. Reading and then creating thus gives a copy that no
 * longer depends on the source object.
 */
#include "standins/tfx/serverobjects.h"

#include <new>

namespace tfxstandin {

KORCXRESULT CServer::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  // The base identifier and the server's own both lead to this same pointer.
  const tfx::IServer* self = this;
  bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, tfx::IID_Server);
  return Give(match ? self : nullptr, out);
}

KORCXRESULT CProxy::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const tfx::IProxy* self = this;
  bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, tfx::IID_Proxy);
  return Give(match ? self : nullptr, out);
}

namespace {
// Building a std::string from a null pointer is undefined, and an object made elsewhere may return
// null where CServer and CProxy return an empty string.
std::string TextOrEmpty(const char* text) { return text ? text : ""; }
}  // namespace

// `server` must not be null. An identifier it doesn't supply stays all zeros in the result.
ServerFields ReadServer(const tfx::IServer* server) {
  ServerFields f;
  if (const _KORCXGUID* id = server->GetId()) f.id = *id;
  // Copies 16 bytes, so a non-null pointer must have that many behind it.
  if (const uint8_t* second = server->GetSecondId()) std::memcpy(f.secondId, second, sizeof f.secondId);
  f.flag = server->GetFlag();
  f.host = TextOrEmpty(server->GetHost());
  f.protocol = server->GetProtocol();
  f.port = server->GetPort();
  f.path = TextOrEmpty(server->GetPath());
  f.user = TextOrEmpty(server->GetUser());
  f.password = TextOrEmpty(server->GetPassword());
  return f;
}

ProxyFields ReadProxy(const tfx::IProxy* proxy) {
  ProxyFields f;
  if (const _KORCXGUID* id = proxy->GetId()) f.id = *id;
  f.host = TextOrEmpty(proxy->GetHost());
  f.firstSetting = proxy->GetFirstSetting();
  f.port = proxy->GetPort();
  f.user = TextOrEmpty(proxy->GetUser());
  f.password = TextOrEmpty(proxy->GetPassword());
  f.secondSetting = proxy->GetSecondSetting();
  return f;
}

CServer* NewServer(const ServerFields& fields) {
  // The nothrow form turns a failed allocation of the object into the null result.
  auto* server = new (std::nothrow) CServer();
  if (!server) return nullptr;
  server->Fields() = fields;
  // This is the one reference the caller receives and has to release.
  server->AddRef();
  return server;
}

CProxy* NewProxy(const ProxyFields& fields) {
  auto* proxy = new (std::nothrow) CProxy();
  if (!proxy) return nullptr;
  proxy->Fields() = fields;
  proxy->AddRef();
  return proxy;
}

}  // namespace tfxstandin
