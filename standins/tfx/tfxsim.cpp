// tfxsim SESSION: plays the update engine around the definitions callback
// library for one session file (see session.h). It loads libpivexcallback,
// libfoundry and libtfx from the product library directory, makes the
// callback through OBJID_DEFSCALLBACK with a module manager that counts its
// calls, sends the session's events, copies the package trees where the
// callback's delta variables point, and prints each result, the output
// sequence list (moniker, name, number) and the output component's version;
// at the end the library versions, the live-object count after release and
// the module manager's counts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files/toolcli.h"
#include "sdk/cx/include/cx_loader"
#include "sdk/tfx/include/tfx_interfaces.h"
#include "src/cx_util/collectionitems.h"
#include "src/cx_util/cxbaseimpl.h"
#include "standins/tfx/engineobjects.h"
#include "standins/tfx/session.h"

extern "C" {
int32_t __ImageBase = 0;
int32_t g_DLLObjectCount = 0;
}

namespace {

using namespace tfxstandin;
namespace fs = std::filesystem;

class CountingModuleManager : public cx::CKorImpl<cx::IModuleLifetimeMgr> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override {
    if (!out) return KORCX_E_INVALIDARG;
    const cx::IModuleLifetimeMgr* self = this;
    bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, cx::IID_ModuleLifetimeMgr);
    return Give(match ? self : nullptr, out);
  }
  KORCXRESULT HostEntry3() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry4() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry5() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry6() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry7() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry8() override { return KORCX_S_OK; }
  KORCXRESULT UnlockModule(const void*) override {
    ++unlocks;
    return KORCX_S_OK;
  }
  KORCXRESULT LockModule(const void*) override {
    ++locks;
    return KORCX_S_OK;
  }
  int unlocks = 0, locks = 0;
};

struct Modules {
  cx::CKorInterfaceModule foundry, engine, callback;
  bool foundryLoaded = false, engineLoaded = false, callbackLoaded = false;
};

template <class T>
cx::CKorPtr<T> Make(cx::CKorInterfaceModule& module, bool& loaded, const char* file, const _KORCXGUID& clsid,
                    const _KORCXGUID& iid) {
  cx::CKorPtr<T> object;
  if (cx::CreateObject(module, loaded, "", file, clsid, iid, object.out()) < 0) object.Release();
  return object;
}

const char* EventName(int32_t event) {
  switch (event) {
    case tfx::ComponentSyncEvent: return "ComponentSync";
    case tfx::PreSessionEvent: return "PreSession";
    case tfx::PostSessionEvent: return "PostSession";
    case tfx::PrePackageEvent: return "PrePackage";
    case tfx::PostPackageEvent: return "PostPackage";
    default: return "Event";
  }
}

bool EventNumber(const std::string& word, int32_t* event) {
  if (word == "sync") *event = tfx::ComponentSyncEvent;
  else if (word == "presession") *event = tfx::PreSessionEvent;
  else if (word == "postsession") *event = tfx::PostSessionEvent;
  else if (word == "pre") *event = tfx::PrePackageEvent;
  else if (word == "post") *event = tfx::PostPackageEvent;
  else {
    char* end = nullptr;
    long n = std::strtol(word.c_str(), &end, 10);
    if (end == word.c_str() || *end != '\0') return false;
    *event = static_cast<int32_t>(n);
  }
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Copies the tree into the directory the variable names.
bool CopyTree(const std::string& tree, const std::string& variable) {
  if (tree.empty()) return true;
  const char* into = std::getenv(variable.c_str());
  if (into == nullptr || *into == '\0') {
    std::fprintf(stderr, "tfxsim: %s is not set\n", variable.c_str());
    return false;
  }
  std::error_code ec;
  fs::copy(tree, into, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "tfxsim: copying %s to %s: %s\n", tree.c_str(), into, ec.message().c_str());
    return false;
  }
  return true;
}

void PrintOutputs(cx::IKeyValueCollection* collection) {
  cx::CKorPtr<cx::IIndexValueCollection> list;
  list.Attach(cx::KeyedListOf(collection, tfx::SequenceDataListOutputCallbackKey));
  for (unsigned i = 0; list && i < list->GetCount(); ++i) {
    cx::CKorPtr<tfx::ISequenceData> entry;
    entry.Attach(cx::IndexedObjectAs<tfx::ISequenceData>(list, i, tfx::IID_SequenceData));
    if (!entry) continue;
    std::printf("output %s %s %llu\n", MonikerOf(*entry->GetId()).c_str(), entry->GetName(),
                static_cast<unsigned long long>(entry->GetSequenceNumber()));
  }
  cx::CKorPtr<tfx::IComponent> component;
  component.Attach(
      cx::KeyedObjectAs<tfx::IComponent>(collection, tfx::ComponentInfoOutputCallbackKey, tfx::IID_Component));
  if (component)
    std::printf("component %s %s\n", MonikerOf(*component->GetId()).c_str(), component->GetVersionText());
}

int Play(const Session& session, Modules& m) {
  CountingModuleManager* manager = new CountingModuleManager();
  cx::CKorPtr<cx::IModuleLifetimeMgr> managerRef(manager);
  int result = 0;
  {
    cx::CKorPtr<cx::IKorFactory2> factory;
    if (!m.callbackLoaded) {
      std::string path = cx::ModulePath("", "libpivexcallback.so");
      if (m.callback.Load(path.c_str()) != KORCX_S_OK) {
        std::fprintf(stderr, "tfxsim: cannot load %s\n", path.c_str());
        return 1;
      }
      m.callbackLoaded = true;
    }
    KORCXRESULT r = m.callback.FactoryEntry()(tfx::OBJID_DEFSCALLBACK, factory.out());
    if (r < 0 || !factory) {
      std::fprintf(stderr, "tfxsim: GetCXFactory 0x%08X\n", static_cast<unsigned>(r));
      return 1;
    }
    cx::CKorPtr<tfx::ICallbackHandler> handler;
    r = factory->CreateInstance(tfx::IID_CallbackHandler, handler.out(), manager);
    if (r < 0 || !handler) {
      std::fprintf(stderr, "tfxsim: CreateInstance 0x%08X\n", static_cast<unsigned>(r));
      return 1;
    }
    auto component = Make<tfx::IComponent>(m.engine, m.engineLoaded, "libtfx.so", tfx::IID_Component,
                                           tfx::IID_Component);
    auto version = Make<cx::IString>(m.foundry, m.foundryLoaded, "libfoundry.so", cx::Foundation::OBJID_STRING,
                                     cx::IID_String);
    if (!component || !version) {
      std::fprintf(stderr, "tfxsim: cannot make the engine's objects\n");
      return 1;
    }
    _KORCXGUID id{};
    ParseMonikerText(session.component, &id);
    component->SetId(&id);
    version->SetString(session.version.c_str());
    component->SetVersion(version.get());

    auto makeEntry = [&](const SequenceEntry& e) {
      auto entry = Make<tfx::ISequenceData>(m.engine, m.engineLoaded, "libtfx.so", tfx::IID_SequenceData,
                                            tfx::IID_SequenceData);
      if (entry) {
        _KORCXGUID entryId{};
        ParseMonikerText(e.moniker, &entryId);
        entry->SetId(&entryId);
        entry->SetSequenceNumber(e.number);
      }
      return entry;
    };
    cx::CKorPtr<cx::IIndexValueCollection> inputs;
    if (!session.inputs.empty()) {
      inputs = Make<cx::IIndexValueCollection>(m.foundry, m.foundryLoaded, "libfoundry.so",
                                               cx::Foundation::OBJID_IVC, cx::IID_IndexValueCollection);
      for (const SequenceEntry& e : session.inputs) {
        auto entry = makeEntry(e);
        if (entry) inputs->AddValue(static_cast<const cx::IKorBase*>(entry.get()));
      }
    }
    CPackageUpdateInfo* info = new CPackageUpdateInfo();
    cx::CKorPtr<tfx::IPackageUpdateInfo> infoRef(info);
    if (session.hasPackage) info->SetPackage(makeEntry(session.package).get(), session.fileName);
    else info->SetPackage(nullptr, session.fileName);

    const std::string type = Upper(session.contentType);
    for (const std::string& word : session.events) {
      if (word == "copy") {
        if (!CopyTree(session.hubTree, type + "HUBDELTADIR") || !CopyTree(session.curTree, type + "CURDELTADIR") ||
            !CopyTree(session.fullTree, type + "HUBDELTADIR"))
          result = 1;
        continue;
      }
      int32_t event = 0;
      if (!EventNumber(word, &event)) {
        std::fprintf(stderr, "tfxsim: unknown event %s\n", word.c_str());
        return 2;
      }
      auto collection = Make<cx::IKeyValueCollection>(m.foundry, m.foundryLoaded, "libfoundry.so",
                                                      cx::Foundation::OBJID_KVC, cx::IID_KeyValueCollection);
      if (!collection) {
        std::fprintf(stderr, "tfxsim: cannot make a collection\n");
        return 1;
      }
      collection->SetValue(tfx::ComponentInputCallbackKey, static_cast<const cx::IKorBase*>(component.get()));
      if (inputs) collection->SetValue(tfx::SequenceDataListInputCallbackKey, static_cast<const cx::IKorBase*>(inputs.get()));
      if (event == tfx::PrePackageEvent || event == tfx::PostPackageEvent)
        collection->SetValue(tfx::PackageUpdateInfoInputCallbackKey, static_cast<const cx::IKorBase*>(info));
      if (session.hasMetadata) {
        auto memory = Make<cx::IMemory>(m.foundry, m.foundryLoaded, "libfoundry.so", cx::Foundation::OBJID_MEMORY,
                                        cx::IID_Memory);
        if (memory) {
          memory->SetMemory(session.metadata.data(), static_cast<uint32_t>(session.metadata.size()));
          collection->SetValue(tfx::MetaDataInputCallbackKey, static_cast<const cx::IKorBase*>(memory.get()));
        }
      }
      KORCXRESULT got = handler->OnNotify(event, collection.get());
      std::printf("%s 0x%08X\n", EventName(event), static_cast<unsigned>(got));
      if (event == tfx::PrePackageEvent) {
        for (const char* middle : {"HUB", "CUR"}) {
          const std::string name = type + middle + "DELTADIR";
          const char* value = std::getenv(name.c_str());
          if (value) std::printf("%s=%s\n", name.c_str(), value);
        }
      }
      PrintOutputs(collection.get());
      std::fflush(stdout);
    }
  }
  // Every object of the callback library released.
  if (m.callback.CountEntry()) std::printf("objects %d\n", m.callback.CountEntry()());
  std::printf("unlocks %d\n", manager->unlocks);
  uint32_t version[4] = {};
  using VersionFn = bool (*)(uint32_t*);
  if (auto fn = reinterpret_cast<VersionFn>(m.callback.Library().GetProcAddress("GetLibVersion")); fn && fn(version))
    std::printf("libversion %u.%u.%u.%u\n", version[0], version[1], version[2], version[3]);
  if (auto fn = reinterpret_cast<VersionFn>(m.callback.Library().GetProcAddress("GetDULibVersion")); fn && fn(version))
    std::printf("dulibversion %u.%u.%u.%u\n", version[0], version[1], version[2], version[3]);
  return result;
}

}  // namespace

constexpr char kTfxsimUsage[] =
    "usage: tfxsim SESSION\n"
    "       tfxsim --help | --version\n"
    "Plays the update engine around the definitions callback, as the session\n"
    "file SESSION scripts it.\n"
    "Exit status: 0 the session ran; 1 the callback library or one of the\n"
    "session's objects could not be made; 2 a usage error, or SESSION cannot be\n"
    "read or parsed.\n";

constexpr kor::cli::Tool kTfxsim{"tfxsim", kTfxsimUsage};

int main(int argc, char** argv) {
  int status = 0;
  if (kTfxsim.Standard(argc, argv, &status)) return status;
  if (argc >= 2 && argv[1][0] == '-') return kTfxsim.UnknownOption(argv[1]);
  if (argc != 2) return kTfxsim.UsageError(argc < 2 ? "missing SESSION operand" : "extra operand");
  const kor::cli::Input input = kor::cli::ProbeInput(argv[1], kor::cli::InputKind::kFile);
  if (!input.ok) return kTfxsim.Error(std::string(argv[1]) + ": " + input.cause, 2);
  std::ifstream in(argv[1]);
  if (!in) return kTfxsim.FileError(argv[1], errno, 2);
  std::stringstream text;
  text << in.rdbuf();
  Session session;
  std::string error;
  if (!ParseSession(text.str(), &session, &error)) {
    return kTfxsim.Error(std::string(argv[1]) + ": " + error, 2);
  }
  Modules modules;
  return Play(session, modules);
}
