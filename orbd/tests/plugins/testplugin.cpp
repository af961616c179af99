// A test plug-in for orbd, built as "ScanBroker" (processor "AV" with its
// five command names), "TFMan" (processor "TF", "Update_Now", and the update
// handler through "ITfProcessor") and as broken variants. Every call is
// appended, prefixed by the plug-in's name, to
// /var/korvalis/bex/plugintest/calls.log; what each call answers comes from
// the control file /var/korvalis/bex/plugintest/<name>.ctl, lines of
//   arrival=N          result of the command arrival callback (default 0)
//   report=S,SUB,TEXT  after taking a command, report its state from a thread
//   update=N,N,...     results of successive update requests (last repeats)
//   opstate=TEXT       the status document
//   policy=refuse      refuse every policy (each one handed over is kept in
//                      /var/korvalis/bex/plugintest/<name>.policy)
//   translate=1        (TFMan) translator mode: each policy handed over is
//                      translated into the configuration service's registry
//                      values, as the update manager does; the answer is
//                      the translation's success
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orbd/include/orbplugin.h"
#if defined(PLUGIN_TF)
#include "tfman/translator/translator.h"
#endif

namespace {

const char kDir[] = "/var/korvalis/bex/plugintest/";
// Serialises the host's calls and the reporter threads within this plug-in. Each built plug-in has
// its own copy, so between plug-ins only O_APPEND keeps lines from overwriting each other.
std::mutex logLock;

// Opens and closes the file for each line, so a test may empty or read the log between calls. A
// directory that does not exist just loses the line.
void Log(const std::string& line) {
  std::lock_guard<std::mutex> hold(logLock);
  const std::string text = std::string(PLUGIN_NAME) + " " + line + "\n";
  const int fd = open((std::string(kDir) + "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) {
    // Nothing to tell.
  }
  close(fd);
}

// Reads the control file afresh on each call, so a test can change the answers while the plug-in
// is loaded. The first line starting with key and "=" wins; a missing file, a missing key and an
// empty value all give "".
std::string Control(const std::string& key) {
  std::ifstream in(std::string(kDir) + PLUGIN_NAME + ".ctl");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "";
}

// Parses comma-separated numbers and stops at the first piece that is not one, after adding a 0
// for it: "3,5,done" gives 3, 5, 0, and "" gives an empty list.
std::vector<long> Numbers(const std::string& text) {
  std::vector<long> out;
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    out.push_back(strtol(p, &end, 10));
    if (end == p) break;
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// Borrowed from the container in Initialize and null until then; the reporter threads use it too.
ICMDProcessor* commands = nullptr;
// Threads started by OnArrival. Terminate must join them, because destroying a joinable
// std::thread ends the process.
std::vector<std::thread> reporters;
size_t nextUpdate = 0;

// Building a std::string from a null pointer is undefined, so null arguments are logged as
// "(null)".
std::string Text(const char* s) { return s ? s : "(null)"; }

// Logs every argument, starts a reporter thread if the control file asks for one, then answers
// with the "arrival" number. Builds that register no command callback leave it unused, hence the
// attribute.
[[maybe_unused]] int OnArrival(const char* command, const char* commandId, const char* feature, const char* name, void* userData,
              int64_t arriveTime, uint64_t beginTime, uint64_t lastUpdateTime, int stateId, int percentComplete,
              int subStateId, const char* subStateDesc, int estimatedDuration) {
  Log("Arrival command=" + Text(command) + " id=" + Text(commandId) + " feature=" + Text(feature) +
      " name=" + Text(name) + " user=" + (userData ? "set" : "null") + " arrive=" + std::to_string(arriveTime) +
      " begin=" + std::to_string(beginTime) + " last=" + std::to_string(lastUpdateTime) +
      " state=" + std::to_string(stateId) + " percent=" + std::to_string(percentComplete) +
      " sub=" + std::to_string(subStateId) + " desc=" + Text(subStateDesc) +
      " estimated=" + std::to_string(estimatedDuration));
  const std::string report = Control("report");
  if (!report.empty() && commands && commandId) {
    const std::vector<long> n = Numbers(report);
    // The text starts after the second comma and may hold commas itself: "3,5,a,b" gives "a,b".
    // With no comma at all, npos + 1 wraps to 0, the search again finds nothing and the text is
    // empty.
    const size_t comma = report.find(',', report.find(',') + 1);
    const std::string text = comma == std::string::npos ? "" : report.substr(comma + 1);
    const std::string id = commandId;
    // The lambda captures copies, since the thread may outlive this call and its pointers. The
    // report can therefore arrive before or after the callback's own answer.
    reporters.emplace_back([n, text, id] {
      const int state = n.size() > 0 ? int(n[0]) : 0;
      const int sub = n.size() > 1 ? int(n[1]) : 0;
      commands->UpdateCommandStatus(id.c_str(), 0, 0, state, 50, sub, text.c_str(), 7);
      Log("Reported " + id + " state=" + std::to_string(state) + " sub=" + std::to_string(sub));
    });
  }
  const std::string result = Control("arrival");
  return result.empty() ? 0 : atoi(result.c_str());
}

[[maybe_unused]] int OnStatus(void*) {
  Log("Status");
  return 0;
}

// Picks the answer by position in the "update" list: with "0,5" the first request gets 0 and each
// later one 5. An empty list answers 0, but the request still advances the position.
[[maybe_unused]] int32_t OnUpdate(TfRequest* request, void*) {
  const std::vector<long> results = Numbers(Control("update"));
  long result = 0;
  if (!results.empty()) result = results[nextUpdate < results.size() ? nextUpdate : results.size() - 1];
  ++nextUpdate;
  Log("Update code=" + std::to_string(request->requestCode) + " pid=" + std::to_string(request->callerPid) +
      " name=" + request->callerName + " result=" + std::to_string(result));
  return int32_t(result);
}

// The object the host drives: Initialize registers the callbacks, Terminate waits for the
// reporters, and deletion comes last. The answers come from the control file, so the object itself
// holds no state.
class TestPlugin : public IPlugin {
 public:
  ~TestPlugin() override { Log("Destroy"); }

  bool Initialize(IInterfaceContainer* container) override {
    std::string line = "Initialize";
    // The names are the container's lookup keys and must be spelled exactly as the host registers
    // them. The line is logged before the variants below diverge, so a failing initialisation
    // leaves its trace too.
    for (const char* name : {"IPathProvier", "IKoLog", "IDebugLog", "ICMDProcessor", "ITfProcessor"})
      line += std::string(" ") + name + "=" + (container && container->GetInterface(name) ? "1" : "0");
    Log(line);
#if defined(BROKEN_INIT_FALSE)
    return false;
#elif defined(BROKEN_INIT_THROW)
    throw std::runtime_error("initialisation refused");
#else
    commands = static_cast<ICMDProcessor*>(container->GetInterface("ICMDProcessor"));
    if (auto* debug = static_cast<IDebugLog*>(container->GetInterface("IDebugLog")))
      debug->Log(0, PLUGIN_NAME, "initialised");
#if defined(PLUGIN_AV)
    // The count passed with the names must match the length of this array.
    const char* names[] = {"ApOn", "DeleteQuarantine", "ScanNow_Custom", "Update_ScanNow_Custom", "CancelScan"};
    if (commands) commands->RegisterCommandCallback(OnArrival, OnStatus, "AV", names, 5, nullptr);
#elif defined(PLUGIN_TF)
    const char* names[] = {"Update_Now"};
    if (commands) commands->RegisterCommandCallback(OnArrival, OnStatus, "TF", names, 1, nullptr);
    if (auto* relay = static_cast<ITfProcessor*>(container->GetInterface("ITfProcessor")))
      relay->RegisterUpdateCallback(OnUpdate, nullptr);
#endif
    return true;
#endif
  }

  bool Terminate() override {
    Log("Terminate");
#if defined(BROKEN_TERM_CRASH)
    // The "Terminate" line is already written to the file by now, so it survives the abort.
    abort();
#endif
    // The threads run code of this plug-in and call into the host, so they must finish before
    // either goes away. Clearing the list keeps a second Terminate from joining them again.
    for (std::thread& t : reporters) t.join();
    reporters.clear();
    return true;
  }

  // In translator mode the answer is the translation's success; no copy is kept and
  // "policy=refuse" is not consulted. Otherwise the policy is logged, stored and only then
  // accepted or refused.
  bool ApplyPolicy(const char* policy) override {
    const std::string size = policy ? std::to_string(strlen(policy)) : "null";
#if defined(PLUGIN_TF)
    if (Control("translate") == "1") {
      std::string reason;
      // A null policy counts as a failed translation, logged as "bytes=null translated=-1" without
      // a reason.
      const int result = policy ? PolicyTranslator::tf::TranslatePolicyToRegistry(policy, &reason) : -1;
      Log("ApplyPolicy bytes=" + size + " translated=" + std::to_string(result) +
          (reason.empty() ? "" : " reason=" + reason));
      return result == 0;
    }
#endif
    Log("ApplyPolicy bytes=" + size);
    if (policy) {
      // The temporary stream closes at the end of this statement, so the copy is on file before
      // the host gets its answer.
      std::ofstream(std::string(kDir) + PLUGIN_NAME + ".policy", std::ios::binary | std::ios::trunc) << policy;
    }
    return policy != nullptr && Control("policy") != "refuse";
  }

  // Returns null when no status text is set. Otherwise the caller owns a new[] buffer, terminator
  // included, and must hand it back through FreeOpstate, whose delete[] matches the allocation.
  char* GetOpstate(bool) override {
    const std::string text = Control("opstate");
    if (text.empty()) return nullptr;
    char* out = new char[text.size() + 1];
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
  }

  void FreeOpstate(char* text) override { delete[] text; }
};

// The first field is the record's size; the short variant claims 8 bytes, less than the real
// structure.
PluginInformation information = {
#if defined(BROKEN_SHORT_RECORD)
    8,
#else
    sizeof(PluginInformation),
#endif
    0, PLUGIN_NAME, 1};

}  // namespace

// The record is static data of the plug-in: the host must not free it, nor use it after unloading.
ORB_PLUGIN_EXPORT PluginInformation* GetPluginInformation() {
  Log("GetPluginInformation");
  return &information;
}

ORB_PLUGIN_EXPORT IPlugin* CreatePluginInterface() {
#if defined(BROKEN_NULL_OBJECT)
  // Returns before logging, so a "Create" line in the call log means that an object was really
  // made.
  return nullptr;
#else
  Log("Create");
  return new TestPlugin();
#endif
}

#if !defined(BROKEN_NO_DESTROY)
// Deletes the object in the module that allocated it; the virtual destructor logs "Destroy". A
// null pointer is harmless and logs nothing.
ORB_PLUGIN_EXPORT int DestroyPluginInterface(IPlugin* plugin) {
  delete plugin;
  return 1;
}
#endif
