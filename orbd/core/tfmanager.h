// The update-request relay: the content-update plug-in registers one
// handler; every update request that reaches the daemon (op 47) is handed to
// it unchanged. Published to plug-ins as "ITfProcessor".
#pragma once

#include "orbd/include/orbplugin.h"

namespace orb {

class TfManager : public ITfProcessor {
 public:
  static constexpr int32_t kNoHandler = 22;

  // Created on first call; null when memory is short.
  static TfManager* GetInstance();
  // Without creating (null when none).
  static TfManager* PeekInstance();
  static void DestroyInstance();

  int32_t RequestUpdate(TfRequest* request) override;
  bool IsConnectedToServer() override;
  int32_t RegisterUpdateCallback(TfUpdateHandler handler, void* userData) override;

 private:
  TfUpdateHandler handler_ = nullptr;
  void* userData_ = nullptr;
};

}  // namespace orb
