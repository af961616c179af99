// The update plug-in object the host drives through IPlugin, one per
// process. SIGUSR2 asks it to re-read the update schedule: the signal
// handler only writes a byte to a pipe, and a thread of the plug-in does
// the work, so nothing runs in signal context. The previous SIGUSR2 action
// is put back before the object goes.
#pragma once

#include <signal.h>

#include <thread>

#include "orbd/include/orbplugin.h"
#include "tfman/plugin/tfpluginimpl.h"

class TfPlugin : public IPlugin {
 public:
  TfPlugin();
  ~TfPlugin() override;

  bool Initialize(IInterfaceContainer* container) override;
  bool Terminate() override;
  bool ApplyPolicy(const char* policyXml) override;
  char* GetOpstate(bool changesOnly) override;
  void FreeOpstate(char* text) override;

  TfPluginImpl& impl() { return impl_; }

  // The process's instance, or null.
  static TfPlugin* Instance();

 private:
  bool StartSignalWork();
  void StopSignalWork();
  void RestoreSignalAction();

  TfPluginImpl impl_;
  struct sigaction savedAction_ {};
  bool actionSaved_ = false;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  std::thread signalThread_;
};

// What the SIGUSR2 work does on the plug-in's thread for one signal.
void tfScheduleSettingChangeHandler(int signal);
