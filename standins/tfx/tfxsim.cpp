// tfxsim SESSION: plays the update engine around the definitions callback
// library for one session file (see session.h), with the engine's own
// driving code (defs/callbackdriver.h): libpivexcallback from the product
// library directory, the callback made through OBJID_DEFSCALLBACK with a
// module manager that counts its calls, the session's events sent, the
// package trees copied where the callback's delta variables point, and each
// result printed with the output sequence list (moniker, name, number) and
// the output component's version; at the end the library versions, the
// live-object count after release and the module manager's counts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files/toolcli.h"
#include "src/cx_util/cxbaseimpl.h"
#include "standins/tfx/defs/callbackdriver.h"
#include "standins/tfx/session.h"

extern "C" {
int32_t __ImageBase = 0;
int32_t g_DLLObjectCount = 0;
}

namespace {

using namespace tfxstandin;
namespace fs = std::filesystem;

// Answers for its two interfaces and lets the host entries succeed without doing anything. The
// counters are plain ints, so they are right only while the calls come from one thread at a time.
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

// Takes an event by its word or as a decimal number. A number is passed on even if no named event
// has it, so a session can send the callback an event it does not know.
bool EventNumber(const std::string& word, int32_t* event) {
  if (word == "sync") *event = tfx::ComponentSyncEvent;
  else if (word == "presession") *event = tfx::PreSessionEvent;
  else if (word == "postsession") *event = tfx::PostSessionEvent;
  else if (word == "pre") *event = tfx::PrePackageEvent;
  else if (word == "post") *event = tfx::PostPackageEvent;
  else {
    char* end = nullptr;
    long n = std::strtol(word.c_str(), &end, 10);
    // The first test catches a word with no digits, the second one with something after them, such
    // as "5x".
    if (end == word.c_str() || *end != '\0') return false;
    *event = static_cast<int32_t>(n);
  }
  return true;
}

std::string Upper(std::string text) {
  // toupper is defined only for EOF and unsigned char values, and a plain char may be negative.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Copies the tree into the directory the variable names.
bool CopyTree(const std::string& tree, const std::string& variable) {
  // A session that names no tree has nothing to copy, which is a success and needs no variable.
  if (tree.empty()) return true;
  // Read at the moment of copying, since the callback sets the variable while it handles an event;
  // "copy" therefore belongs after "pre" in a session.
  const char* into = std::getenv(variable.c_str());
  if (into == nullptr || *into == '\0') {
    std::fprintf(stderr, "tfxsim: %s is not set\n", variable.c_str());
    return false;
  }
  std::error_code ec;
  // The error_code form reports failure without throwing. Overwriting lets two trees be laid into
  // the same directory, as Play does with the hub and the full tree.
  fs::copy(tree, into, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "tfxsim: copying %s to %s: %s\n", tree.c_str(), into, ec.message().c_str());
    return false;
  }
  return true;
}

int Play(const Session& session) {
  CountingModuleManager* manager = new CountingModuleManager();
  // Keeps the manager alive until its counts have been printed. Being declared before the library,
  // it is also destroyed after it, so the library never outlives the manager it was given.
  cx::CKorPtr<cx::IModuleLifetimeMgr> managerRef(manager);
  CallbackLibrary library;
  int result = 0;
  {
    // What this block holds is released at its closing brace, before the object count is read. A
    // handler kept beyond the brace would still be counted there.
    std::string error;
    cx::CKorPtr<tfx::ICallbackHandler> handler = library.Create(manager, &error);
    if (!handler) {
      std::fprintf(stderr, "tfxsim: %s\n", error.c_str());
      return 1;
    }
    cx::CKorPtr<tfx::IComponent> component = NewComponent(session.component, session.version);
    cx::CKorPtr<cx::IIndexValueCollection> inputs;
    // Without listed inputs the pointer stays null, and the callback is given no list rather than
    // an empty one.
    if (!session.inputs.empty()) {
      inputs = NewSequenceList();
      for (const SequenceEntry& e : session.inputs)
        inputs->AddValue(static_cast<const cx::IKorBase*>(NewSequenceData(e.moniker, e.number).get()));
    }
    // The temporary sequence data lives to the end of this statement, so the raw pointer taken
    // from it is good for the call.
    cx::CKorPtr<tfx::IPackageUpdateInfo> info = NewPackageInfo(
        session.hasPackage ? NewSequenceData(session.package.moniker, session.package.number).get() : nullptr,
        session.fileName);
    if (!component || (!session.inputs.empty() && !inputs) || !info) {
      std::fprintf(stderr, "tfxsim: cannot make the engine's objects\n");
      return 1;
    }

    // The content type in capitals starts the variable names: "abc" leads to ABCHUBDELTADIR and
    // ABCCURDELTADIR.
    const std::string type = Upper(session.contentType);
    for (const std::string& word : session.events) {
      if (word == "copy") {
        // The full tree goes into the hub directory. The first failed copy skips the remaining
        // ones and makes the exit status 1, but the session goes on, so later events are still
        // sent and printed.
        if (!CopyTree(session.hubTree, type + "HUBDELTADIR") || !CopyTree(session.curTree, type + "CURDELTADIR") ||
            !CopyTree(session.fullTree, type + "HUBDELTADIR"))
          result = 1;
        continue;
      }
      int32_t event = 0;
      if (!EventNumber(word, &event)) {
        std::fprintf(stderr, "tfxsim: unknown event %s\n", word.c_str());
        // Words are checked only as they are reached, so the events before this one have already
        // been sent. The closing counts and versions are not printed.
        return 2;
      }
      NotifyInput input;
      input.component = component.get();
      input.sequences = inputs.get();
      // Only the two package events carry the package information.
      if (event == tfx::PrePackageEvent || event == tfx::PostPackageEvent) input.package = info.get();
      if (session.hasMetadata) input.metadata = &session.metadata;
      NotifyAnswer answer = Notify(handler.get(), event, input);
      std::printf("%s 0x%08X\n", EventName(event), static_cast<unsigned>(answer.result));
      // Shows where the callback wants the package's files, once it has answered the event; a
      // variable that is not set gets no line.
      if (event == tfx::PrePackageEvent) {
        for (const char* middle : {"HUB", "CUR"}) {
          const std::string name = type + middle + "DELTADIR";
          const char* value = std::getenv(name.c_str());
          if (value) std::printf("%s=%s\n", name.c_str(), value);
        }
      }
      for (const SequenceOutput& s : answer.sequences)
        std::printf("output %s %s %llu\n", s.moniker.c_str(), s.name.c_str(), static_cast<unsigned long long>(s.number));
      if (answer.component) std::printf("component %s %s\n", answer.componentMoniker.c_str(), answer.componentVersion.c_str());
      // Output to a pipe is buffered, and a crash of the callback library in a later event would
      // lose the lines of this one.
      std::fflush(stdout);
    }
  }
  // Every object of the callback library released.
  if (library.ObjectCount() >= 0) std::printf("objects %d\n", library.ObjectCount());
  std::printf("unlocks %d\n", manager->unlocks);
  uint32_t version[4] = {};
  using VersionFn = bool (*)(uint32_t*);
  // A library that lacks the export, or whose function returns false, simply gets no version line;
  // the same holds for the second export below.
  if (auto fn = reinterpret_cast<VersionFn>(library.Library().GetProcAddress("GetLibVersion")); fn && fn(version))
    std::printf("libversion %u.%u.%u.%u\n", version[0], version[1], version[2], version[3]);
  if (auto fn = reinterpret_cast<VersionFn>(library.Library().GetProcAddress("GetDULibVersion")); fn && fn(version))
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
  // On Linux a directory can be opened as a stream and fail only when read, so the kind of the
  // operand is checked first to give a clear cause.
  const kor::cli::Input input = kor::cli::ProbeInput(argv[1], kor::cli::InputKind::kFile);
  if (!input.ok) return kTfxsim.Error(std::string(argv[1]) + ": " + input.cause, 2);
  std::ifstream in(argv[1]);
  if (!in) return kTfxsim.FileError(argv[1], errno, 2);
  std::stringstream text;
  text << in.rdbuf();
  Session session;
  std::string error;
  // The whole file is parsed before Play loads the callback library, so a file that does not parse
  // sends no event at all.
  if (!ParseSession(text.str(), &session, &error)) return kTfxsim.Error(std::string(argv[1]) + ": " + error, 2);
  return Play(session);
}
