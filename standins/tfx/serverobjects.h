// The engine's server and proxy objects (class id = interface id) as this
// stand-in keeps them: plain fields behind the engine interfaces.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/tfx/include/tfx_interfaces.h"
#include "src/cx_util/collectionitems.h"
#include "src/cx_util/cxbaseimpl.h"

namespace tfxstandin {

// Copies the text, so the result stays valid after the string object is released. A null object
// and an object with null text both give "".
inline std::string TextOf(cx::IString* text) {
  const char* s = text ? text->GetStringA() : nullptr;
  return s ? s : "";
}

// The text of the string object under `key` ("" when there is none).
inline std::string KeyedTextOf(cx::IKeyValueCollection* collection, unsigned key) {
  // The lookup's result carries a reference, released below. The text is copied before that, since
  // the string object may go away with its last reference.
  cx::IString* text = cx::KeyedObjectAs<cx::IString>(collection, key, cx::IID_String);
  std::string out = TextOf(text);
  if (text) text->Release();
  return out;
}

// A server's settings as values: copying the struct copies everything, with no reference to the
// object it was read from. The defaults are what a new CServer reports before a setter is called.
struct ServerFields {
  _KORCXGUID id{};
  uint8_t secondId[16] = {};
  bool flag = false;
  std::string host;
  int32_t protocol = tfx::ProtocolHttp;
  uint32_t port = 0;
  std::string path, user, password;
};

// The two settings are only stored and passed along here; nothing in these classes acts on their
// values.
struct ProxyFields {
  _KORCXGUID id{};
  std::string host;
  int32_t firstSetting = 0;
  uint32_t port = 0;
  std::string user, password;
  int32_t secondSetting = 0;
};

// Getters return pointers into f_, so an identifier or text pointer is valid at most as long as
// the object, and a text pointer only until that text is set again. Setters don't check ranges:
// port 70000 is stored as it is.
class CServer : public cx::CKorImpl<tfx::IServer> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  const _KORCXGUID* GetId() const override { return &f_.id; }
  // Takes a reference, so there is no null case as there is in CComponent::SetId.
  bool SetId(const _KORCXGUID& id) override { f_.id = id; return true; }
  const uint8_t* GetSecondId() const override { return f_.secondId; }
  bool SetSecondId(const uint8_t* id) override {
    // The copy below reads 16 bytes from `id`, so null is refused and the stored value kept. The
    // text setters differ: they take null as empty text.
    if (!id) return false;
    std::memcpy(f_.secondId, id, sizeof f_.secondId);
    return true;
  }
  // No setter goes with this getter; the flag changes only through Fields().
  bool GetFlag() const override { return f_.flag; }
  const char* GetHost() const override { return f_.host.c_str(); }
  // A null string object clears the host and still counts as success; path, user and password
  // behave alike.
  bool SetHost(cx::IString* host) override { f_.host = TextOf(host); return true; }
  int32_t GetProtocol() const override { return f_.protocol; }
  bool SetProtocol(int32_t protocol) override { f_.protocol = protocol; return true; }
  uint32_t GetPort() const override { return f_.port; }
  bool SetPort(uint32_t port) override { f_.port = port; return true; }
  const char* GetPath() const override { return f_.path.c_str(); }
  bool SetPath(cx::IString* path) override { f_.path = TextOf(path); return true; }
  const char* GetUser() const override { return f_.user.c_str(); }
  bool SetUser(cx::IString* user) override { f_.user = TextOf(user); return true; }
  const char* GetPassword() const override { return f_.password.c_str(); }
  bool SetPassword(cx::IString* password) override { f_.password = TextOf(password); return true; }

  // Direct access for code that knows the class. NewServer uses it to set everything in one
  // assignment, including the flag.
  ServerFields& Fields() { return f_; }

 private:
  ServerFields f_;
};

// Works like CServer, with the same lifetime rule for returned pointers and the same treatment of
// null strings. It has no second identifier, flag, protocol or path.
class CProxy : public cx::CKorImpl<tfx::IProxy> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  const _KORCXGUID* GetId() const override { return &f_.id; }
  bool SetId(const _KORCXGUID& id) override { f_.id = id; return true; }
  const char* GetHost() const override { return f_.host.c_str(); }
  bool SetHost(cx::IString* host) override { f_.host = TextOf(host); return true; }
  int32_t GetFirstSetting() const override { return f_.firstSetting; }
  bool SetFirstSetting(int32_t value) override { f_.firstSetting = value; return true; }
  uint32_t GetPort() const override { return f_.port; }
  bool SetPort(uint32_t port) override { f_.port = port; return true; }
  const char* GetUser() const override { return f_.user.c_str(); }
  bool SetUser(cx::IString* user) override { f_.user = TextOf(user); return true; }
  const char* GetPassword() const override { return f_.password.c_str(); }
  bool SetPassword(cx::IString* password) override { f_.password = TextOf(password); return true; }
  int32_t GetSecondSetting() const override { return f_.secondSetting; }
  bool SetSecondSetting(int32_t value) override { f_.secondSetting = value; return true; }

  // Lets NewProxy fill the object in one step instead of making a string object for each text
  // setter.
  ProxyFields& Fields() { return f_; }

 private:
  ProxyFields f_;
};

// The fields of any server or proxy object, whoever made it.
ServerFields ReadServer(const tfx::IServer* server);
// `proxy` must not be null; null texts come back as empty strings.
ProxyFields ReadProxy(const tfx::IProxy* proxy);

// New objects holding one reference (null when out of memory).
CServer* NewServer(const ServerFields& fields);
// The caller owns that reference and ends it with Release, not delete.
CProxy* NewProxy(const ProxyFields& fields);

}  // namespace tfxstandin
