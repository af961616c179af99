// tfxctl: lists and seeds the libtfx stand-in's data store, prints its last
// run and publishes definitions for a server, for tests, the demo and
// diagnosis.
//   tfxctl list DIR
//   tfxctl add-server DIR HOST PORT [--path P] [--protocol N] [--user U] [--password-file F] [--id GUID]
//   tfxctl add-proxy DIR HOST PORT [--user U] [--password-file F] [--id GUID]
//   tfxctl delete DIR GUID
//   tfxctl last DIR
//   tfxctl publish CONTENT full SET [NAME]
//   tfxctl publish CONTENT micro FROMSET TOSET PATCHDIR [NAME]
// DIR is the engine's working directory, CONTENT a server's content
// directory (defs/offer.h). Passwords are read from a file and never printed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/files/toolcli.h"
#include "standins/tfx/datastore.h"
#include "standins/tfx/defs/publish.h"
#include "standins/tfx/session.h"
#include "standins/tfx/updatesession.h"
#include "src/foundry/ivcimpl.h"
#include "src/foundry/kvcimpl.h"
#include "src/foundry/stringimpl.h"

using namespace tfxstandin;

namespace {

// Status 1 comes back from the command functions themselves, for a store, a publish step or a run
// record that failed; bad arguments go through Usage instead.
constexpr char kUsage[] =
    "usage: tfxctl list DIR\n"
    "       tfxctl add-server DIR HOST PORT [--path P] [--protocol N] [--user U] [--password-file F] [--id GUID]\n"
    "       tfxctl add-proxy DIR HOST PORT [--user U] [--password-file F] [--id GUID]\n"
    "       tfxctl delete DIR GUID\n"
    "       tfxctl last DIR\n"
    "       tfxctl publish CONTENT full SET [NAME]\n"
    "       tfxctl publish CONTENT micro FROMSET TOSET PATCHDIR [NAME]\n"
    "       tfxctl --help | --version\n"
    "The update-engine stand-in's data store in DIR (tfxstore.dat): its servers and\n"
    "proxies, and the parameters of the last run (tfxlastrun.json); publish lays out\n"
    "a full set or a micro-definitions package in a content directory the test\n"
    "server offers.\n"
    "Exit status: 0 done; 1 the store cannot be read or written, or no run was\n"
    "recorded; 2 a usage error.\n";

constexpr kor::cli::Tool kTool{"tfxctl", kUsage};

int Usage(const std::string& why) { return kTool.UsageError(why); }

// Makes a collection or string object and returns it as interface I, with one reference that the
// caller must release. It ends the process with status 1 when the object cannot be made, so
// callers use the result without a null check.
template <class I>
I* NewFoundry(cx::IKorBase* (*create)(), const _KORCXGUID& iid) {
  cx::IKorBase* base = create();
  I* out = nullptr;
  if (base) {
    // The query takes a reference of its own, so dropping the creator's leaves `out` as the one
    // owner; when the query fails, that same release frees the object.
    base->QueryInterface(iid, reinterpret_cast<void**>(&out));
    base->Release();
  }
  if (!out) {
    std::fprintf(stderr, "tfxctl: out of memory\n");
    std::exit(1);
  }
  return out;
}

// Starts a request that holds just the working directory. Add and Delete put their lists into it
// before passing it to the store, and they release it afterwards.
cx::IKeyValueCollection* RequestFor(const std::string& dir) {
  auto* kvc = NewFoundry<cx::IKeyValueCollection>(cx::Foundation::CKeyValueCollectionImpl::CreateObject,
                                                  cx::IID_KeyValueCollection);
  auto* text = NewFoundry<cx::IString>(cx::Foundation::CStringImpl::CreateObject, cx::IID_String);
  text->SetStringA(dir.c_str());
  kvc->SetValue(tfx::WorkingPathKey, static_cast<const cx::IKorBase*>(text));
  text->Release();
  return kvc;
}

// Fills the id with random bytes and marks it as a random (version 4) GUID. After a short read the
// marking still happens, but the result is false and the id must not be used.
bool RandomId(_KORCXGUID* id) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read(fd, id, sizeof *id) == static_cast<ssize_t>(sizeof *id);
  close(fd);
  // The top four bits become the version, so 0xABCD turns into 0x4BCD. Below, the top two bits of
  // Data4[0] become binary 10, so 0xFF turns into 0xBF.
  id->Data3 = static_cast<uint16_t>((id->Data3 & 0x0fff) | 0x4000);
  id->Data4[0] = static_cast<uint8_t>((id->Data4[0] & 0x3f) | 0x80);
  return ok;
}

// Prints one line for each entry, servers before proxies. A password shows up only as "(set)" or
// as nothing, so the output can go into logs.
int List(const std::string& dir) {
  StoreContents contents;
  std::string error;
  if (!LoadStore(dir, &contents, &error)) {
    std::fprintf(stderr, "tfxctl: %s\n", error.c_str());
    return 1;
  }
  for (const ServerFields& f : contents.servers)
    std::printf("server %s protocol=%d host=%s port=%u path=%s user=%s password=%s\n", MonikerOf(f.id).c_str(),
                f.protocol, f.host.c_str(), f.port, f.path.c_str(), f.user.c_str(), f.password.empty() ? "" : "(set)");
  for (const ProxyFields& f : contents.proxies)
    std::printf("proxy %s host=%s port=%u user=%s password=%s\n", MonikerOf(f.id).c_str(), f.host.c_str(), f.port,
                f.user.c_str(), f.password.empty() ? "" : "(set)");
  return 0;
}

// Serves both add-server and add-proxy. The options fill a server and a proxy record side by side,
// and `server` decides at the end which of the two becomes the stored object and under which key
// it goes.
int Add(bool server, const std::string& dir, int argc, char** argv) {
  // main has checked for three words only, and argv[3] and argv[4] are read below.
  if (argc < 5) return Usage("HOST and PORT are needed");
  ServerFields s;
  ProxyFields p;
  s.host = p.host = argv[3];
  char* end = nullptr;
  unsigned long port = std::strtoul(argv[4], &end, 10);
  // "80x" is refused because parsing stops at the x, empty text because it parses as 0, and "-1"
  // because it wraps to a huge value above 65535.
  if (*end != '\0' || port == 0 || port > 65535) return Usage("bad PORT");
  s.port = p.port = static_cast<uint32_t>(port);
  _KORCXGUID id{};
  if (!RandomId(&id)) return Usage("no random source");
  for (int i = 5; i < argc; ++i) {
    std::string option = argv[i];
    // Options come in pairs, so a last word standing alone is refused before its name is even
    // looked at.
    if (i + 1 >= argc) return Usage("option without value");
    std::string value = argv[++i];
    // --path and --protocol count for servers only; with add-proxy they fall through to the
    // unknown option branch.
    if (option == "--path" && server) s.path = value;
    else if (option == "--protocol" && server) s.protocol = std::atoi(value.c_str());
    else if (option == "--user") s.user = p.user = value;
    else if (option == "--id") {
      if (!ParseMonikerText(value, &id)) return Usage("bad GUID");
    } else if (option == "--password-file") {
      // The first line alone is the password. An empty file fails in getline and is refused, while
      // a blank first line gives an empty password.
      std::ifstream in(value);
      std::string line;
      if (!in || !std::getline(in, line)) return Usage("password file unreadable");
      s.password = p.password = line;
    } else {
      return Usage("unknown option");
    }
  }
  // Set after the loop, so that an --id option replaces the random id in both records.
  s.id = p.id = id;
  cx::IKeyValueCollection* request = RequestFor(dir);
  auto* list = NewFoundry<cx::IIndexValueCollection>(cx::Foundation::CIndexValueCollectionImpl::CreateObject,
                                                     cx::IID_IndexValueCollection);
  // The casts give both arms of the conditional one pointer type, each reached through the
  // interface the object implements.
  cx::IKorBase* object = server ? static_cast<cx::IKorBase*>(static_cast<tfx::IServer*>(NewServer(s)))
                                : static_cast<cx::IKorBase*>(static_cast<tfx::IProxy*>(NewProxy(p)));
  list->AddValue(object);
  // Object and list are each released once their container has them, so releasing the request
  // later is the only cleanup left.
  object->Release();
  request->SetValue(server ? tfx::ServersKey : tfx::ProxiesKey, static_cast<const cx::IKorBase*>(list));
  list->Release();
  CDataStoreAccess store;
  // The store object lives on the stack and goes with its scope. This reference is never given
  // back, so that balanced AddRef and Release calls made during SetData cannot bring the count to
  // zero.
  store.AddRef();
  KORCXRESULT r = store.SetData(request);
  request->Release();
  if (r < 0) {
    std::fprintf(stderr, "tfxctl: the store refused the entry (0x%08x)\n", static_cast<unsigned>(r));
    return 1;
  }
  std::printf("%s\n", MonikerOf(id).c_str());
  return 0;
}

// The command does not say whether the GUID names a server or a proxy, so the same id is listed
// under both keys and a single DeleteData call covers the two.
int Delete(const std::string& dir, const std::string& text) {
  _KORCXGUID id{};
  if (!ParseMonikerText(text, &id)) return Usage("bad GUID");
  cx::IKeyValueCollection* request = RequestFor(dir);
  for (unsigned key : {static_cast<unsigned>(tfx::ServersKey), static_cast<unsigned>(tfx::ProxiesKey)}) {
    auto* list = NewFoundry<cx::IIndexValueCollection>(cx::Foundation::CIndexValueCollectionImpl::CreateObject,
                                                       cx::IID_IndexValueCollection);
    // The list carries the bare id here, not an object as in Add.
    list->AddValue(id);
    request->SetValue(key, static_cast<const cx::IKorBase*>(list));
    list->Release();
  }
  CDataStoreAccess store;
  store.AddRef();
  KORCXRESULT r = store.DeleteData(request);
  request->Release();
  return r < 0 ? 1 : 0;
}

// The counts include the program name and the command: "full SET" makes five words and "micro
// FROMSET TOSET PATCHDIR" seven, with one more when NAME is given.
int Publish(int argc, char** argv) {
  const std::string content = argv[2];
  std::string error;
  bool ok;
  // The count is tested before argv[3] is read, because argv[3] is null when CONTENT is the last
  // word.
  if (argc >= 5 && argc <= 6 && std::string(argv[3]) == "full") {
    ok = PublishFullSet(content, argv[4], argc == 6 ? argv[5] : "", &error);
  } else if (argc >= 7 && argc <= 8 && std::string(argv[3]) == "micro") {
    ok = PublishMicroPackage(content, argv[4], argv[5], argv[6], argc == 8 ? argv[7] : "", &error);
  } else {
    return Usage("publish takes full SET [NAME] or micro FROMSET TOSET PATCHDIR [NAME]");
  }
  if (!ok) std::fprintf(stderr, "tfxctl: %s\n", error.c_str());
  return ok ? 0 : 1;
}

int Last(const std::string& dir) {
  std::ifstream in(dir + "/" + kLastRunFile);
  if (!in) {
    std::fprintf(stderr, "tfxctl: no run recorded in %s\n", dir.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::fputs(text.str().c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  if (argc >= 2 && argv[1][0] == '-') return kTool.UnknownOption(argv[1]);
  if (argc < 3) return Usage("a command and DIR are needed");
  const std::string command = argv[1], dir = argv[2];
  if (command == "list") return List(dir);
  if (command == "add-server") return Add(true, dir, argc, argv);
  if (command == "add-proxy") return Add(false, dir, argc, argv);
  if (command == "delete" && argc == 4) return Delete(dir, argv[3]);
  if (command == "last") return Last(dir);
  if (command == "publish") return Publish(argc, argv);
  return Usage("unknown command '" + command + "'");
}
