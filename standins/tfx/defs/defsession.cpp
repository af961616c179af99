/*
 * Runs one definitions update from offer to result. DefsRun::Run fetches the list of packages,
 * learns from ComponentSync what is installed, chooses a package, and has RunPackage announce it,
 * download its files into the directory named by an environment variable and report them
 * delivered. Every event goes through Send, which adds the same metadata and logs the answer. If a
 * micro package fails and the callback asks for full definitions, Run tries a full package once
 * before it closes the session.
 */
#include "standins/tfx/defs/defsession.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "standins/tfx/defs/callbackdriver.h"
#include "standins/tfx/defs/offer.h"

namespace tfxstandin {
namespace {

constexpr char kContentType[] = "virusdefs";
constexpr char kVariablePrefix[] = "VIRUSDEFS";
// What the engine holds as the HubDefs component's version before the
// callback has told it the hub's own.
constexpr char kUnknownHubVersion[] = "MicroDefsB.Error";
// Not negative, so a plain test for failure lets it through. It is the only code Run counts as an
// installation.
constexpr KORCXRESULT kInstalled = 0x00011003;
constexpr char kProductControlKey[] = "\\Korvalis Bexguard\\AV\\ProductControl";

// The cast makes negative codes print as their 32-bit pattern, always eight digits: kInstalled
// gives "0x00011003".
std::string Hex(KORCXRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// Reads at most `limit` bytes of a file this session fetched.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buffer[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out->append(buffer, static_cast<size_t>(n));
    // Tested after appending, so a file of exactly `limit` bytes passes and one more byte fails.
    // On failure *out can hold more than the limit and must not be used.
    if (out->size() > limit) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

// Without a component in the answer the hub version stays the unknown one. The hub number needs
// both moniker and name to match, the current one only the moniker; with several matches the last
// wins.
InstalledDefs InstalledFrom(const NotifyAnswer& answer) {
  InstalledDefs installed;
  installed.hubVersion = answer.component ? answer.componentVersion : kUnknownHubVersion;
  for (const SequenceOutput& s : answer.sequences) {
    if (s.moniker == kCurDefsMoniker) installed.current = s.number;
    if (s.moniker == kHubDefsMoniker && s.name == "HubDefs") installed.hub = s.number;
  }
  return installed;
}

// The callback asked for full definitions: its current sequence is 1.
bool FullRequested(const NotifyAnswer& answer) {
  for (const SequenceOutput& s : answer.sequences)
    if (s.moniker == kCurDefsMoniker && s.number == 1) return true;
  return false;
}

// State of one session. setup_ is a reference, so the caller's setup must outlive the run.
// library_ is a member while the callback objects are locals of the methods, so they are released
// before the library, as CallbackLibrary requires.
class DefsRun {
 public:
  explicit DefsRun(const DefsSessionSetup& setup) : setup_(setup), metadata_(DefinitionsMetadata()) {}

  DefsSessionOutcome Run();

 private:
  struct PackageOutcome {
    KORCXRESULT result = 0;
    bool fullRequested = false;
    std::string detail;
  };

  void Log(const std::string& line) const {
    if (setup_.log) setup_.log(line);
  }
  NotifyAnswer Send(tfx::ICallbackHandler* handler, int32_t event, tfx::IComponent* component,
                    tfx::IPackageUpdateInfo* package = nullptr);
  bool FetchOffer(std::vector<OfferedPackage>* packages, std::string* error);
  PackageOutcome RunPackage(const OfferedPackage& package, tfx::ICallbackHandler* syncedHandler);

  const DefsSessionSetup& setup_;
  const std::string metadata_;
  CallbackLibrary library_;
  std::string hubVersion_ = kUnknownHubVersion;
};

// Logs one line per event: its name, the result, each sequence as name=number and then the
// component version, for example "PreSession 0x00000000 HubDefs=7". The result is not judged here;
// callers decide which events may fail.
NotifyAnswer DefsRun::Send(tfx::ICallbackHandler* handler, int32_t event, tfx::IComponent* component,
                           tfx::IPackageUpdateInfo* package) {
  NotifyInput input;
  input.component = component;
  input.package = package;
  input.metadata = &metadata_;
  NotifyAnswer answer = Notify(handler, event, input);
  std::string line = std::string(EventName(event)) + " " + Hex(answer.result);
  for (const SequenceOutput& s : answer.sequences) line += " " + s.name + "=" + std::to_string(s.number);
  if (answer.component) line += " " + answer.componentVersion;
  Log(line);
  return answer;
}

bool DefsRun::FetchOffer(std::vector<OfferedPackage>* packages, std::string* error) {
  // A new directory for each fetch, because FetchContent refuses to write over an existing file.
  std::string dir = setup_.downloadDir + "/tfxoffer.XXXXXX";
  if (!mkdtemp(dir.data())) {
    *error = "no download directory below " + setup_.downloadDir;
    return false;
  }
  const std::string file = dir + "/offer";
  std::string text;
  bool ok = FetchContent(setup_.server, {kOfferPath}, setup_.trust, dir, error);
  if (ok && !ReadSmallFile(file, kOfferMaxBytes, &text)) {
    *error = "offer larger than " + std::to_string(kOfferMaxBytes) + " bytes";
    ok = false;
  }
  // Cleaned up on success and failure alike. The file has to go first, since rmdir removes only an
  // empty directory.
  unlink(file.c_str());
  rmdir(dir.c_str());
  if (ok && !ParseOffer(text, packages, error)) {
    *error = "offer: " + *error;
    ok = false;
  }
  return ok;
}

DefsRun::PackageOutcome DefsRun::RunPackage(const OfferedPackage& package, tfx::ICallbackHandler* syncedHandler) {
  PackageOutcome outcome;
  Log(std::string("package ") + (package.micro ? "micro " : "full ") + package.name + " brings " +
      std::to_string(package.sequence));
  // A micro-definitions package carries the hub's version; a full set one
  // that does not start with "MicroDefsB.".
  const std::string version = package.micro ? hubVersion_ : "FullDefs." + std::to_string(package.sequence);
  cx::CKorPtr<tfx::IComponent> component = NewComponent(kHubDefsMoniker, version);
  cx::CKorPtr<tfx::ICallbackHandler> handler(syncedHandler);
  std::string error;
  // A caller that passes no handler gets a new callback object, which must take ComponentSync with
  // this package's version before it sees PrePackage. Run does this for full packages, whose
  // version differs from the one its first object was given.
  if (!handler) {
    handler = library_.Create(nullptr, &error);
    if (!handler) {
      outcome.result = KORCX_E_MODULE;
      outcome.detail = error;
      return outcome;
    }
    NotifyAnswer sync = Send(handler.get(), tfx::ComponentSyncEvent, component.get());
    if (sync.result < 0) {
      outcome.result = sync.result;
      outcome.detail = "ComponentSync failed";
      return outcome;
    }
  }
  cx::CKorPtr<tfx::IPackageUpdateInfo> info =
      NewPackageInfo(NewSequenceData(kHubDefsMoniker, package.sequence).get(), package.name);
  NotifyAnswer pre = Send(handler.get(), tfx::PrePackageEvent, component.get(), info.get());
  if (pre.result < 0) {
    outcome.result = pre.result;
    outcome.detail = "PrePackage failed";
    return outcome;
  }
  // A micro package without hub deltas uses VIRUSDEFSCURDELTADIR; a full package, or a micro one
  // with hub deltas, uses VIRUSDEFSHUBDELTADIR. The variable is read after PrePackage, so a
  // directory set during that event is seen.
  const std::string variable =
      std::string(kVariablePrefix) + (package.micro && !package.HubDeltas() ? "CUR" : "HUB") + "DELTADIR";
  const char* into = std::getenv(variable.c_str());
  std::vector<std::string> names;
  for (const std::string& file : package.files) names.push_back(std::string(kOfferDir) + "/" + package.name + "/" + file);
  // The directory must be an absolute path, and the tests run in this order so that nothing is
  // downloaded without one.
  if (!into || *into != '/' || !FetchContent(setup_.server, names, setup_.trust, into, &error)) {
    // Nothing was delivered: no PostPackage. Releasing the callback object
    // gives the store's update lock back.
    outcome.result = KORCX_E_MODULE;
    outcome.detail = into ? "fetch: " + error : variable + " is not set";
    Log(outcome.detail);
    return outcome;
  }
  Log("fetched " + std::to_string(names.size()) + " files into " + into);
  NotifyAnswer post = Send(handler.get(), tfx::PostPackageEvent, component.get(), info.get());
  // A micro package gets the event a second time. Result and full request come from the first
  // answer; the second is only logged.
  if (package.micro) Send(handler.get(), tfx::PostPackageEvent, component.get(), info.get());
  outcome.result = post.result;
  outcome.fullRequested = FullRequested(post);
  outcome.detail = "PostPackage " + Hex(post.result);
  return outcome;
}

DefsSessionOutcome DefsRun::Run() {
  DefsSessionOutcome outcome;
  std::vector<OfferedPackage> packages;
  std::string error;
  // The offer comes first, so a server that cannot be reached ends the session before the callback
  // library is loaded.
  if (!FetchOffer(&packages, &error)) {
    outcome.result = KORCX_E_MODULE;
    outcome.detail = error;
    Log(error);
    return outcome;
  }
  Log("offer: " + std::to_string(packages.size()) + " packages");
  cx::CKorPtr<tfx::ICallbackHandler> first = library_.Create(nullptr, &error);
  if (!first) {
    outcome.result = KORCX_E_MODULE;
    outcome.detail = error;
    Log(error);
    return outcome;
  }
  cx::CKorPtr<tfx::IComponent> component = NewComponent(kHubDefsMoniker, hubVersion_);
  NotifyAnswer sync = Send(first.get(), tfx::ComponentSyncEvent, component.get());
  // The failures up to here return without PostSession, because PreSession has not been sent yet.
  if (sync.result < 0) {
    outcome.result = sync.result;
    outcome.detail = "ComponentSync failed";
    return outcome;
  }
  InstalledDefs installed = InstalledFrom(sync);
  hubVersion_ = installed.hubVersion;
  // The component is made again because the first one still carries the unknown version;
  // PreSession and PostSession are to show the version the callback reported.
  component = NewComponent(kHubDefsMoniker, hubVersion_);
  Send(first.get(), tfx::PreSessionEvent, component.get());

  const OfferedPackage* package = ChoosePackage(packages, installed, false);
  // The result when no package is chosen; having nothing to install is not a failure.
  outcome.result = tfx::KORCX_S_NO_UPDATES;
  outcome.detail = "nothing newer offered";
  // The second attempt needs three things: the micro package failed, the callback answered with
  // current sequence 1, and a suitable full package is offered. Its outcome then replaces the
  // first one completely.
  if (package) {
    // The first object took ComponentSync in micro-definitions mode.
    PackageOutcome run = RunPackage(*package, package->micro ? first.get() : nullptr);
    // A full set newer than what was installed, when one is offered.
    if (run.result < 0 && package->micro && run.fullRequested)
      if (const OfferedPackage* full = ChoosePackage(packages, installed, true)) run = RunPackage(*full, nullptr);
    outcome.installed = run.result == kInstalled;
    // Failures pass through unchanged, kInstalled becomes KORCX_S_OK, and any other code that is
    // not negative is reported as no updates.
    outcome.result = run.result < 0 ? run.result : outcome.installed ? KORCX_S_OK : tfx::KORCX_S_NO_UPDATES;
    outcome.detail = run.detail;
  }
  // Sent to the object that got PreSession, whether the package succeeded, failed or was never
  // chosen.
  Send(first.get(), tfx::PostSessionEvent, component.get());
  // Sets a registry value once new definitions are installed. Failing to set it is logged and does
  // not change the outcome, since the installation is already done.
  if (outcome.installed) {
    HKEY control = 0;
    bool told = RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kProductControlKey, &control) == 0;
    if (told) {
      told = SetRegDwordUtf8(control, "NewPatternFile", 1) == 0;
      RegCloseKey(control);
    }
    Log(told ? "NewPatternFile set" : "NewPatternFile not set");
  }
  return outcome;
}

}  // namespace

// Comma-separated name=value pairs, starting with "ContentType=virusdefs". DefsRun builds the text
// once and Send passes it along with every event.
std::string DefinitionsMetadata() {
  return std::string("ContentType=") + kContentType + ",CurMoniker=" + kCurDefsMoniker +
         ",HubMoniker=" + kHubDefsMoniker + ",DefsPlatform=6";
}

// Each call has its own DefsRun, so neither the loaded library nor the hub version carries over to
// the next session.
DefsSessionOutcome RunDefinitionsSession(const DefsSessionSetup& setup) {
  DefsRun session(setup);
  return session.Run();
}

}  // namespace tfxstandin
