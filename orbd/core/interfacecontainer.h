// The daemon's registry of host interfaces by name, handed to every plug-in.
// Filled once during start-up, read-only afterwards (no lock).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "orbd/include/orbplugin.h"

namespace orb {

class InterfaceContainer : public IInterfaceContainer {
 public:
  static InterfaceContainer* Create();
  static InterfaceContainer* GetInstance();
  static void Destroy();

  void* GetInterface(const char* name) override;
  // 1 when added; 0 when the name is present already (the first pointer
  // stays) or null.
  int AddInterface(const char* name, void* object);

 private:
  std::vector<std::pair<std::string, void*>> entries_;
};

}  // namespace orb
