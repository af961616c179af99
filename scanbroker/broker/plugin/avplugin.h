// The scan broker's plug-in object, as orbd drives it: initialisation with
// the host's interfaces (command registration, the event forwarder), policy
// hand-over, the antivirus status document, and termination. The exports
// of the library create and destroy the single object.
#pragma once

#include "orbd/include/orbplugin.h"

class AVPlugin : public IPlugin {
 public:
  AVPlugin() = default;
  ~AVPlugin() override;
  bool Initialize(IInterfaceContainer* container) override;
  bool Terminate() override;
  bool ApplyPolicy(const char* policyXml) override;
  char* GetOpstate(bool changesOnly) override;
  void FreeOpstate(char* text) override;

 private:
  IKoLog* log_ = nullptr;
  ICMDProcessor* processor_ = nullptr;
};

namespace sb {
PluginInformation* PluginInfo();
IPlugin* CreatePlugin();
int DestroyPlugin(IPlugin* plugin);
}  // namespace sb
