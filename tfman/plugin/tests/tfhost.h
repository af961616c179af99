// A test host for the update plug-in: loads TfMan.plg from the build tree
// the way orbd does and offers the host interfaces it asks for, recording
// the debug log and every command status report.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orbd/include/orbplugin.h"

namespace tfhost {

struct StatusReportT {
  std::string id;
  int state = 0;
  int percent = 0;
  int subState = 0;
};

class Reports : public ICMDProcessor {
 public:
  int RegisterCommandCallback(CommandArrivalCallback arrival, CommandStatusCallback status, const char*,
                              const char** names, int count, void*) override {
    std::lock_guard<std::mutex> hold(lock_);
    arrival_ = arrival;
    status_ = status;
    for (int i = 0; i < count; ++i) names_.push_back(names[i]);
    return 0;
  }
  int UpdateCommandStatus(const char* id, uint64_t, uint64_t, int state, int percent, int subState, const char*,
                          int) override {
    std::lock_guard<std::mutex> hold(lock_);
    reports_.push_back({id ? id : "", state, percent, subState});
    changed_.notify_all();
    return 0;
  }
  std::vector<StatusReportT> All() {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_;
  }
  // Waits for a report of `id` in `state`; the report, or a state -99 one.
  StatusReportT WaitFor(const std::string& id, int state, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(lock_);
    StatusReportT found{id, -99, 0, 0};
    changed_.wait_for(hold, limit, [&] {
      for (const auto& r : reports_)
        if (r.id == id && r.state == state) return found = r, true;
      return false;
    });
    return found;
  }
  CommandArrivalCallback arrival() {
    std::lock_guard<std::mutex> hold(lock_);
    return arrival_;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> hold(lock_);
    return names_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<StatusReportT> reports_;
  std::vector<std::string> names_;
  CommandArrivalCallback arrival_ = nullptr;
  CommandStatusCallback status_ = nullptr;
};

class Host : public IInterfaceContainer, public IDebugLog, public ITfProcessor, public IPathProvider {
 public:
  explicit Host(std::string product) : product_(std::move(product)) {}

  void* GetInterface(const char* name) override {
    std::string n = name ? name : "";
    if (n == "IDebugLog") return static_cast<IDebugLog*>(this);
    if (n == "ICMDProcessor" && withCommands) return static_cast<ICMDProcessor*>(&commands);
    if (n == "ITfProcessor" && withTf) return static_cast<ITfProcessor*>(this);
    if (n == "IPathProvier") return static_cast<IPathProvider*>(this);
    return nullptr;
  }
  void Log(int level, const char* module, const char* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    log_ += std::to_string(level) + " " + module + " " + text + "\n";
  }
  int32_t RequestUpdate(TfRequest* request) override {
    TfUpdateHandler handler;
    void* context;
    {
      std::lock_guard<std::mutex> hold(lock_);
      handler = handler_;
      context = context_;
    }
    return handler ? handler(request, context) : 22;
  }
  bool IsConnectedToServer() override { return true; }
  int32_t RegisterUpdateCallback(TfUpdateHandler handler, void* userData) override {
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = handler;
    context_ = userData;
    return 0;
  }
  const char* GetPath(int index) override { return index == 2 ? product_.c_str() : ""; }

  std::string DebugLog() {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
  }
  // An update request as orbd's request path builds it.
  int32_t Request(uint32_t code, uint32_t pid = 4242, const char* caller = "veltfwrap") {
    TfRequest request{};
    request.requestCode = code;
    request.callerPid = pid;
    std::snprintf(request.callerName, sizeof request.callerName, "%s", caller);
    return RequestUpdate(&request);
  }
  // The server's command, through the callback the plug-in registered.
  void Command(const std::string& id, const std::string& name, int64_t arrive) {
    CommandArrivalCallback arrival = commands.arrival();
    if (arrival) arrival("<cmd/>", id.c_str(), "TF", name.c_str(), nullptr, arrive, 0, 0, 0, 0, 0, "", 0);
  }

  Reports commands;
  bool withCommands = true;
  bool withTf = true;

 private:
  std::string product_;
  std::mutex lock_;
  std::string log_;
  TfUpdateHandler handler_ = nullptr;
  void* context_ = nullptr;
};

// The plug-in library, opened and closed like orbd does.
class Module {
 public:
  explicit Module(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    info = reinterpret_cast<GetPluginInformationFn>(dlsym(handle_, "GetPluginInformation"));
    create = reinterpret_cast<CreatePluginInterfaceFn>(dlsym(handle_, "CreatePluginInterface"));
    destroy = reinterpret_cast<DestroyPluginInterfaceFn>(dlsym(handle_, "DestroyPluginInterface"));
    addLocal = reinterpret_cast<AddLocalFn>(dlsym(handle_, "AddNewCommandLocal"));
  }
  ~Module() {
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return handle_ && info && create && destroy && addLocal; }
  void* handle() const { return handle_; }

  using AddLocalFn = int32_t (*)(const char*, const char*, const char*, const char*, void*, int64_t, uint64_t,
                                 uint64_t, int32_t, int32_t, int32_t, const char*, int32_t, ICMDProcessor*);
  GetPluginInformationFn info = nullptr;
  CreatePluginInterfaceFn create = nullptr;
  DestroyPluginInterfaceFn destroy = nullptr;
  AddLocalFn addLocal = nullptr;

 private:
  void* handle_ = nullptr;
};

}  // namespace tfhost
