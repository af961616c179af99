/*
 * Plays the host to one plug-in library in the test process and records what passes between them.
 * PluginHost loads the library, hands itself to the plug-in's Initialize and answers GetInterface
 * with its own member objects, through which the plug-in registers callbacks, reports states and
 * logs. The test then offers commands and reads or awaits the records, which a mutex in each
 * recorder guards. Offers belong between Initialize and Unload, because the registered callbacks
 * are code of the loaded library.
 */
#include "testkit/pluginhost.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace testkit {

int HostCommandProcessor::RegisterCommandCallback(CommandArrivalCallback arrival, CommandStatusCallback status,
                                                  const char* processor, const char** names, int count,
                                                  void* userData) {
  Registration registration{arrival, status, processor ? processor : "", {}, userData};
  // Copies the names, so the plug-in's array need not outlast the call. A null array leaves the
  // set empty, which OfferUnchecked can still reach but Offer cannot.
  for (int i = 0; names && i < count; ++i) registration.names.insert(names[i] ? names[i] : "");
  std::lock_guard<std::mutex> hold(lock_);
  registrations_.push_back(registration);
  return 0;
}

int HostCommandProcessor::UpdateCommandStatus(const char* commandId, uint64_t, uint64_t, int state,
                                              int percentComplete, int subState, const char* subStateDesc, int) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::string id = commandId ? commandId : "";
  reports_.push_back(CommandReport{id, state, percentComplete, subState, subStateDesc ? subStateDesc : ""});
  hostState_[id] = state;
  changed_.notify_all();
  return 0;
}

int HostCommandProcessor::Offer(const std::string& feature, const std::string& name, const std::string& id,
                                const std::string& xml, int64_t arriveTime) {
  return OfferTo(feature, name, id, xml, arriveTime, true);
}

int HostCommandProcessor::OfferUnchecked(const std::string& feature, const std::string& name, const std::string& id,
                                         const std::string& xml, int64_t arriveTime) {
  return OfferTo(feature, name, id, xml, arriveTime, false);
}

// Copies the matching registrations out first, so that the callbacks run without lock_: a callback
// that reports at once enters UpdateCommandStatus, which takes the same non-recursive mutex and
// would otherwise deadlock.
int HostCommandProcessor::OfferTo(const std::string& feature, const std::string& name, const std::string& id,
                                  const std::string& xml, int64_t arriveTime, bool checkName) {
  std::vector<Registration> chosen;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Registration& r : registrations_)
      if (r.processor == feature && (!checkName || r.names.count(name))) chosen.push_back(r);
  }
  // Stays 3 when nothing matches. Several matches are called in order of registration and the last
  // result counts: 0 and then 2 give 2.
  int result = 3;
  for (const Registration& r : chosen) {
    result = r.arrival(xml.c_str(), id.c_str(), feature.c_str(), name.c_str(), r.userData, arriveTime, 0, 0, 0, 0,
                       0, "", 0);
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Set after the callbacks return, so it replaces a state they reported meanwhile, though that
  // report stays in reports_.
  hostState_[id] = result == 0 ? 1 : result == 2 ? 0 : result == 3 ? 4 : 6;
  changed_.notify_all();
  return result;
}

// Works on a copy for the same reason as OfferTo. Returns the result of the last status callback
// called, or 0 without one.
int HostCommandProcessor::AskStatus() {
  std::vector<Registration> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    all = registrations_;
  }
  int result = 0;
  for (const Registration& r : all)
    if (r.status) result = r.status(r.userData);
  return result;
}

std::vector<CommandReport> HostCommandProcessor::Reports(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<CommandReport> out;
  for (const CommandReport& r : reports_)
    if (id.empty() || r.id == id) out.push_back(r);
  return out;
}

std::vector<int> HostCommandProcessor::StateTrail(const std::string& id) {
  // Reports takes lock_ itself, so it must not be held here. Reports of 1, 1, 3, 1 give the trail
  // 1, 3, 1.
  std::vector<int> trail;
  for (const CommandReport& r : Reports(id))
    if (trail.empty() || trail.back() != r.state) trail.push_back(r.state);
  return trail;
}

int HostCommandProcessor::HostState(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = hostState_.find(id);
  return found == hostState_.end() ? -1 : found->second;
}

bool HostCommandProcessor::WaitForState(const std::string& id, int state, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  // Judges by the newest report of this id alone: after reports of 1 and then 3, waiting for 1
  // does not succeed. A state set by an offer is no report and does not count.
  return changed_.wait_for(hold, timeout, [&] {
    for (auto it = reports_.rbegin(); it != reports_.rend(); ++it)
      if (it->id == id) return it->state == state;
    return false;
  });
}

CommandReport HostCommandProcessor::WaitForReport(const std::string& id, int state, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  CommandReport found{id, -99, 0, 0, ""};
  changed_.wait_for(hold, timeout, [&] {
    // Takes the oldest match, even if later reports have overtaken it, so a short-lived state is
    // not missed. The copy is made while lock_ is held.
    for (const CommandReport& r : reports_)
      if (r.id == id && r.state == state) return found = r, true;
    return false;
  });
  return found;
}

std::set<std::string> HostCommandProcessor::RegisteredNames(const std::string& feature) {
  std::lock_guard<std::mutex> hold(lock_);
  std::set<std::string> names;
  for (const Registration& r : registrations_)
    if (r.processor == feature) names.insert(r.names.begin(), r.names.end());
  return names;
}

void HostDebugLog::Log(int level, const char* module, const char* text) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.push_back(Entry{level, module ? module : "", text ? text : ""});
}

std::vector<std::string> HostDebugLog::Lines() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> lines;
  lines.reserve(entries_.size());
  for (const Entry& e : entries_) lines.push_back(e.module + ": " + e.text);
  return lines;
}

bool HostDebugLog::Contains(const std::string& part) {
  for (const std::string& line : Lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

std::string HostDebugLog::Transcript() {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  for (const Entry& e : entries_) text += std::to_string(e.level) + " " + e.module + " " + e.text + "\n";
  return text;
}

int HostKoLog::WriteSystemEvent(uint32_t eventId, uint32_t, const char* source, uint32_t, const char* text,
                                const void*, uint32_t) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.push_back(Event{source ? source : "", eventId, text ? text : ""});
  return 0;
}

int HostKoLog::AddTechnologyExtensionEvent(const char* technology, uint64_t, uint64_t, uint32_t type,
                                           uint32_t length, const void* data) {
  std::lock_guard<std::mutex> hold(lock_);
  // Takes the data by length, not up to a NUL, so binary content is kept whole; null data gives an
  // empty string.
  events_.push_back(Event{technology ? technology : "", type,
                          data ? std::string(static_cast<const char*>(data), length) : std::string()});
  return 0;
}

std::vector<HostKoLog::Event> HostKoLog::Events() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

int32_t HostTfProcessor::RequestUpdate(TfRequest* request) {
  TfUpdateHandler handler;
  void* userData;
  {
    // Not held through the call: the plug-in may register again meanwhile.
    std::lock_guard<std::mutex> hold(lock_);
    handler = handler_;
    userData = userData_;
  }
  return handler ? handler(request, userData) : 22;
}

int32_t HostTfProcessor::RegisterUpdateCallback(TfUpdateHandler handler, void* userData) {
  std::lock_guard<std::mutex> hold(lock_);
  handler_ = handler;
  userData_ = userData;
  return 0;
}

PluginHost::~PluginHost() { Unload(); }

bool PluginHost::Load(const std::string& path, std::string* error) {
  // RTLD_NOW makes unresolved functions fail here instead of at a later call. If a later step
  // fails, the handle stays in library_ for Unload to close.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    if (error) *error = dlerror();
    return false;
  }
  auto info = reinterpret_cast<GetPluginInformationFn>(dlsym(library_, "GetPluginInformation"));
  auto create = reinterpret_cast<CreatePluginInterfaceFn>(dlsym(library_, "CreatePluginInterface"));
  destroy_ = reinterpret_cast<DestroyPluginInterfaceFn>(dlsym(library_, "DestroyPluginInterface"));
  if (!info || !create || !destroy_) {
    if (error) *error = "an export is missing";
    return false;
  }
  const PluginInformation* record = info();
  // Copies the smaller of both sizes: a shorter record leaves the rest of information_ zeroed, a
  // longer one is cut.
  if (record) memcpy(&information_, record, std::min<size_t>(record->size, sizeof(information_)));
  plugin_ = create();
  if (!plugin_ && error) *error = "no plug-in object";
  return plugin_ != nullptr;
}

bool PluginHost::Initialize() {
  // Remembers the outcome because Unload calls Terminate only after a successful Initialize.
  initialized_ = plugin_ && plugin_->Initialize(this);
  return initialized_;
}

// The order matters: Terminate and destroy_ run code in the library, so dlclose comes last. The
// members are cleared on the way, which makes a second call, such as the destructor's, do nothing.
void PluginHost::Unload() {
  if (plugin_) {
    if (initialized_) plugin_->Terminate();
    if (destroy_) destroy_(plugin_);
    plugin_ = nullptr;
  }
  initialized_ = false;
  if (library_) {
    dlclose(library_);
    library_ = nullptr;
  }
}

void* PluginHost::GetInterface(const char* name) {
  if (!name) return nullptr;
  const std::string n = name;
  // The cast to the interface comes before the conversion to void*, because the receiver can only
  // cast back to that interface type. Names must match exactly as spelled here; others get null.
  if (n == "IPathProvier") return static_cast<IPathProvider*>(&paths);
  if (n == "IKoLog") return static_cast<IKoLog*>(&kolog);
  if (n == "IDebugLog") return static_cast<IDebugLog*>(&debug);
  if (n == "ICMDProcessor") return static_cast<ICMDProcessor*>(&commands);
  if (n == "ITfProcessor") return static_cast<ITfProcessor*>(&updates);
  return nullptr;
}

std::string PluginHost::Opstate(bool changesOnly) {
  if (!plugin_) return "";
  char* text = plugin_->GetOpstate(changesOnly);
  std::string copy = text ? text : "";
  if (text) plugin_->FreeOpstate(text);
  return copy;
}

}  // namespace testkit
