// The engine's server and proxy lists replaced from the settings: ids kept
// across applications, the new list written before unused entries go, a
// failed write keeping the stored list, bracketed IPv6 proxies and the
// identifiers' form.
#include <gtest/gtest.h>

#include <map>

#include "tfman/settings/datastore.h"

namespace {

using bex::tfx::datastore::Helper;
using bex::tfx::datastore::ProxyEntry;
using bex::tfx::datastore::ServerEntry;

// The 8-4-4-4-12 form takes 36 characters and a NUL, which fits the 40 bytes. The text serves as
// the store's map key and lets identifiers be compared as strings.
std::string GuidTextT(const _KORCXGUID& g) {
  char text[40];
  snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// An engine store of records keyed by identifier text, with scripted failures.
struct FakeStoreT {
  // Keyed by identifier, so writing an entry whose identifier was kept replaces it, while a fresh
  // identifier adds a second entry that stays until it is deleted. The size of the map therefore
  // shows leftovers.
  std::map<std::string, ServerEntry> servers;
  std::map<std::string, ProxyEntry> proxies;
  // When not zero, both write methods return this code before storing anything; reads and deletes
  // still succeed.
  KORCXRESULT failWrite = 0;
  std::string lastLocation;
  bool lastDetails = false;
  // Operation names in call order, which is how a test sees that a write came before a delete.
  // GetProxies adds nothing here.
  std::vector<std::string> calls;
};

// Holds only a pointer to the store, which it doesn't own. The helper asks its maker for access
// objects, so whatever must outlast one of them lives in FakeStoreT.
class FakeAccessT : public bex::tfx::datastore::ITfDataStoreAccess {
 public:
  explicit FakeAccessT(FakeStoreT* store) : s(store) {}
  KORCXRESULT GetServers(const std::string& location, std::vector<ServerEntry>* out) override {
    s->calls.push_back("get servers");
    s->lastLocation = location;
    out->clear();
    for (auto& [id, entry] : s->servers) out->push_back(entry);
    return KORCX_S_OK;
  }
  KORCXRESULT SetServers(const std::string&, const std::vector<ServerEntry>& list, bool details) override {
    s->calls.push_back("set servers");
    s->lastDetails = details;
    // The call is recorded before this return, so a refused write still shows up in the call list.
    if (s->failWrite) return s->failWrite;
    for (const ServerEntry& e : list) s->servers[GuidTextT(e.id)] = e;
    return KORCX_S_OK;
  }
  KORCXRESULT DeleteServers(const std::string&, const std::vector<_KORCXGUID>& ids) override {
    s->calls.push_back("delete servers");
    for (const _KORCXGUID& id : ids) s->servers.erase(GuidTextT(id));
    return KORCX_S_OK;
  }
  KORCXRESULT GetProxies(const std::string&, std::vector<ProxyEntry>* out) override {
    out->clear();
    for (auto& [id, entry] : s->proxies) out->push_back(entry);
    return KORCX_S_OK;
  }
  KORCXRESULT SetProxies(const std::string&, const std::vector<ProxyEntry>& list) override {
    s->calls.push_back("set proxies");
    if (s->failWrite) return s->failWrite;
    for (const ProxyEntry& e : list) s->proxies[GuidTextT(e.id)] = e;
    return KORCX_S_OK;
  }
  KORCXRESULT DeleteProxies(const std::string&, const std::vector<_KORCXGUID>& ids) override {
    s->calls.push_back("delete proxies");
    for (const _KORCXGUID& id : ids) s->proxies.erase(GuidTextT(id));
    return KORCX_S_OK;
  }

 private:
  FakeStoreT* s;
};

class LogT : public IDebugLog {
 public:
  // Joins level, module and text with single spaces, such as "0 bex::tfx::datastore Hostname is
  // empty", the form Has() is given.
  void Log(int level, const char* module, const char* text) override {
    lines.push_back(std::to_string(level) + " " + module + " " + text);
  }
  // Compares whole lines, so a wrong level or an extra word in the message makes the expectation
  // fail.
  bool Has(const std::string& line) const {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> lines;
};

tfman::TfSourceInfo SourceT(int32_t kind, const std::string& url, const std::string& user = "",
                            const std::string& password = "") {
  tfman::TfSourceInfo source;
  source.kind = kind;
  source.url = url;
  source.userName = user;
  source.password = password;
  return source;
}

// The helper keeps the address of log, and its maker reaches store through this. Both are declared
// before helper, so they are built first and destroyed last; a copied fixture would still point
// into the original.
struct HelperFixtureT {
  FakeStoreT store;
  LogT log;
  Helper helper{&log, [this](const std::string&) { return std::make_unique<FakeAccessT>(&store); }};

  // One settings refresh: the previous list read, the new one written.
  KORCXRESULT Apply(const std::vector<tfman::TfSourceInfo>& sources) {
    std::vector<ServerEntry> previous, fresh;
    // The results of this read and of convertServer are dropped on purpose of the flow: each
    // source yields an entry, even one without a host, and only the code of the final SetServers
    // is returned.
    helper.GetServers(&previous);
    for (const tfman::TfSourceInfo& source : sources) {
      ServerEntry entry;
      helper.convertServer(source, &entry);
      fresh.push_back(entry);
    }
    return helper.SetServers(previous, fresh);
  }
  // The map iterates in key order, so the result is sorted and two calls compare equal exactly
  // when the same identifiers are stored.
  std::vector<std::string> StoredIds() const {
    std::vector<std::string> ids;
    for (auto& [id, entry] : store.servers) ids.push_back(id);
    return ids;
  }
};

TEST(TfDataStore, ConvertingSourcesAndIdentifiers) {
  HelperFixtureT f;
  ServerEntry entry;
  // The URL supplies host, port and path, and the query is left out: /tf?x gives /tf. User name
  // and password come from the source's own fields.
  f.helper.convertServer(SourceT(tfman::kTfHttps, "https://127.0.0.1:8443/tf?x", "u", "p"), &entry);
  EXPECT_EQ(entry.host, "127.0.0.1");
  EXPECT_EQ(entry.port, 8443);
  EXPECT_EQ(entry.path, "/tf");
  EXPECT_EQ(entry.protocol, 2);
  EXPECT_EQ(entry.userName, "u");
  EXPECT_EQ(entry.password, "p");
  EXPECT_FALSE(entry.engineFlag);
  // The same ftp URL is used for each kind, so the protocol must follow the kind and not the
  // scheme. The URL has no port, so 21 comes from the ftp scheme and replaces the 8443 left in the
  // reused entry.
  for (auto [kind, protocol] : {std::pair{tfman::kTfHttp, 1}, {tfman::kTfFtp, 4}, {tfman::kTfNetworkPath, 0}}) {
    f.helper.convertServer(SourceT(kind, "ftp://[fe80::1]/x"), &entry);
    EXPECT_EQ(entry.protocol, protocol);
    EXPECT_EQ(entry.host, "[fe80::1]");
    EXPECT_EQ(entry.port, 21);
  }
  // Version 4, RFC 4122 variant, fresh each time.
  const _KORCXGUID a = Helper::NewIdentifier(), b = Helper::NewIdentifier();
  // The top four bits of Data3 hold the version, and the top two bits of Data4[0] must be binary
  // 10, hence the mask 0xC0 and the value 0x80.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_NE(GuidTextT(a), GuidTextT(b));
}

TEST(TfDataStore, ProxyHostsAndPorts) {
  HelperFixtureT f;
  struct Case {
    const char *host, *port, *sentHost;
    int32_t sentPort;
  } cases[] = {
      {"::1", "3128", "[::1]", 3128},
      {"fe80::1", "8080", "[fe80::1]", 8080},
      {"127.0.0.1", "3128", "127.0.0.1", 3128},
      {"proxy.example", "80", "proxy.example", 80},
      {"[::1]", "x", "[::1]", 0},  // already bracketed; a port that is not a number stays as initialised
      {"h", "-5", "h", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    tfman::TfProxySource source;
    source.host = c.host;
    source.port = c.port;
    source.userName = "pu";
    // Made anew for each case, so a port of 0 is the member's initial value and not one left by
    // the case before.
    ProxyEntry entry;
    f.helper.convertProxy(source, &entry);
    EXPECT_EQ(entry.host, c.sentHost);
    EXPECT_EQ(entry.port, c.sentPort);
    EXPECT_EQ(entry.firstSetting, 1);
    EXPECT_EQ(entry.secondSetting, 1);
    EXPECT_EQ(entry.userName, "pu");
  }
  EXPECT_TRUE(f.log.Has("0 bex::tfx::datastore In method IsTFServerAddressIPv6"));
}

TEST(TfDataStore, ServersKeepTheirIdsAndTheNewListIsWrittenFirst) {
  HelperFixtureT f;
  f.helper.setTidefetchDirectory("/base/Tidefetch/");
  const std::vector<tfman::TfSourceInfo> two = {SourceT(tfman::kTfHttp, "http://127.0.0.1:8080/a"),
                                                SourceT(tfman::kTfHttps, "https://127.0.0.1/b")};
  EXPECT_EQ(f.Apply(two), KORCX_S_OK);
  EXPECT_EQ(f.store.lastLocation, "/base/Tidefetch/");
  EXPECT_TRUE(f.store.lastDetails);
  const std::vector<std::string> first = f.StoredIds();
  ASSERT_EQ(first.size(), 2u);

  // Applying the same again keeps both ids and deletes nothing.
  f.store.calls.clear();
  EXPECT_EQ(f.Apply(two), KORCX_S_OK);
  EXPECT_EQ(f.StoredIds(), first);
  EXPECT_EQ(f.store.calls, (std::vector<std::string>{"get servers", "set servers"}));

  // A changed port is a new server: written first, then the old one goes.
  f.store.calls.clear();
  // The first source is unchanged and keeps its identifier; the second differs only in port, 444
  // instead of the https default, which is enough to stop it matching.
  EXPECT_EQ(f.Apply({two[0], SourceT(tfman::kTfHttps, "https://127.0.0.1:444/b")}), KORCX_S_OK);
  EXPECT_EQ(f.store.calls, (std::vector<std::string>{"get servers", "set servers", "delete servers"}));
  ASSERT_EQ(f.store.servers.size(), 2u);
  int kept = 0;
  // Identifiers are random, so the kept one may be either element of first. Each comparison adds 0
  // or 1, and the sum must be 1.
  for (const std::string& id : f.StoredIds()) kept += id == first[0] || id == first[1];
  EXPECT_EQ(kept, 1);

  // A failed write keeps the stored list whole.
  const std::vector<std::string> before = f.StoredIds();
  // The top bit is set, so the cast gives a negative number, which is what marks a failure.
  f.store.failWrite = int32_t(0x80010205u);
  // This host matches neither stored server, so a delete made despite the failed write would empty
  // the store.
  EXPECT_EQ(f.Apply({SourceT(tfman::kTfHttp, "http://10.0.0.1/")}), int32_t(0x80010205u));
  EXPECT_EQ(f.StoredIds(), before);
  EXPECT_TRUE(
      f.log.Has("3 bex::tfx::datastore Failed to set data into ::tfx::IDataStoreAccess object error code: 0x80010205"));
  f.store.failWrite = 0;

  // No servers in the policy: none stay, and the empty write fails.
  EXPECT_EQ(f.Apply({}), KORCX_E_INVALIDARG);
  EXPECT_TRUE(f.store.servers.empty());
  EXPECT_TRUE(f.log.Has("3 bex::tfx::datastore serverList is empty!"));

  // Entries without a host are skipped.
  EXPECT_EQ(f.Apply({SourceT(tfman::kTfHttp, "http:///nohost"), two[0]}), KORCX_S_OK);
  EXPECT_EQ(f.store.servers.size(), 1u);
  EXPECT_TRUE(f.log.Has("0 bex::tfx::datastore Hostname is empty"));
}

TEST(TfDataStore, ProxiesKeepTheirIdsAndAFailedWriteKeepsThem) {
  HelperFixtureT f;
  tfman::TfProxySource source;
  source.host = "::1";
  source.port = "3128";
  ProxyEntry entry;
  f.helper.convertProxy(source, &entry);
  EXPECT_EQ(f.helper.SetProxies({entry}), KORCX_S_OK);
  ASSERT_EQ(f.store.proxies.size(), 1u);
  const std::string id = f.store.proxies.begin()->first;

  // SetProxies takes no previous list, unlike SetServers in Apply, so it has to find the stored
  // proxy itself to give this entry the old identifier.
  f.helper.convertProxy(source, &entry);  // a new id, the same proxy
  EXPECT_EQ(f.helper.SetProxies({entry}), KORCX_S_OK);
  ASSERT_EQ(f.store.proxies.size(), 1u);
  EXPECT_EQ(f.store.proxies.begin()->first, id);
  EXPECT_EQ(f.store.proxies.begin()->second.host, "[::1]");

  // The port is part of the match, so 8080 makes this a different proxy. The failed write must
  // leave the 3128 entry alone; the retry then stores the new one and removes the old.
  source.port = "8080";
  f.helper.convertProxy(source, &entry);
  f.store.failWrite = int32_t(0x80010205u);
  EXPECT_LT(f.helper.SetProxies({entry}), 0);
  ASSERT_EQ(f.store.proxies.size(), 1u);
  EXPECT_EQ(f.store.proxies.begin()->first, id);
  f.store.failWrite = 0;
  EXPECT_EQ(f.helper.SetProxies({entry}), KORCX_S_OK);
  ASSERT_EQ(f.store.proxies.size(), 1u);
  EXPECT_NE(f.store.proxies.begin()->first, id);
  EXPECT_EQ(f.store.proxies.begin()->second.port, 8080);

  // Proxy mode off: all proxies deleted.
  std::vector<ProxyEntry> present;
  EXPECT_EQ(f.helper.GetProxies(&present), KORCX_S_OK);
  EXPECT_EQ(f.helper.DeleteProxies(present), KORCX_S_OK);
  EXPECT_TRUE(f.store.proxies.empty());
}

TEST(TfDataStore, NoDataStoreAccess) {
  LogT log;
  Helper helper(&log, [](const std::string&) { return nullptr; });
  // Starts with one entry so that the check for an empty list proves GetServers clears its output
  // even when no access object can be made.
  std::vector<ServerEntry> servers(1);
  EXPECT_EQ(helper.GetServers(&servers), KORCX_E_MODULE);
  EXPECT_TRUE(servers.empty());
  EXPECT_TRUE(log.Has("3 bex::tfx::datastore pDSA is NULL!"));
  EXPECT_TRUE(log.Has("3 bex::tfx::datastore Failed to create ::tfx::IDataStoreAccess object error code: 0x8001ffff"));
  std::string productDirectory;
  // Captures productDirectory by reference to record what the maker is given. The directory is set
  // after construction, so the helper must pass its current value when an operation runs.
  Helper seen(&log, [&](const std::string& dir) {
    productDirectory = dir;
    return nullptr;
  });
  seen.setProductDirectory("/base/korvalis_antivirus/");
  // The entry has no host, yet the expected code is the one for missing access, not the one for an
  // empty list.
  EXPECT_EQ(seen.SetProxies({ProxyEntry()}), KORCX_E_MODULE);
  EXPECT_EQ(productDirectory, "/base/korvalis_antivirus/");
}

}  // namespace
