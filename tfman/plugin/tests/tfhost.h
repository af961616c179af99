// A test host for the update plug-in: testkit's plug-in host with the
// interfaces TfMan.plg asks for (debug log, command processor, update
// requests, the installation path), recording the debug log and every
// command status report. The plug-in library itself is opened by Module, so
// that a test can create, initialise and destroy its object step by step.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "orbd/include/orbplugin.h"
#include "testkit/pluginhost.h"

namespace tfhost {

class Host : public testkit::PluginHost {
 public:
  // `product`: the installation directory (path 2), the only path offered.
  explicit Host(const std::string& product) {
    for (std::string& path : paths.paths) path.clear();
    paths.paths[2] = product;
    updates.connected = true;
  }

  void* GetInterface(const char* name) override {
    const std::string n = name ? name : "";
    if (n == "IKoLog" || (n == "ITfProcessor" && !withTf)) return nullptr;
    return PluginHost::GetInterface(name);
  }

  // The debug log, a line "level module text" per entry.
  std::string DebugLog() { return debug.Transcript(); }
  // An update request as orbd's request path builds it.
  int32_t Request(uint32_t code, uint32_t pid = 4242, const char* caller = "veltfwrap") {
    TfRequest request{};
    request.requestCode = code;
    request.callerPid = pid;
    std::snprintf(request.callerName, sizeof request.callerName, "%s", caller);
    return updates.RequestUpdate(&request);
  }
  // The server's command, offered to the plug-in's "TF" registration
  // whatever its name.
  void Command(const std::string& id, const std::string& name, int64_t arrive) {
    commands.OfferUnchecked("TF", name, id, "<cmd/>", arrive);
  }

  bool withTf = true;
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
  // Terminates and destroys *plugin, when there is one, as orbd does at
  // its end.
  void End(IPlugin** plugin) {
    if (!*plugin) return;
    (*plugin)->Terminate();
    destroy(*plugin);
    *plugin = nullptr;
  }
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
