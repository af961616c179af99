#include "orbd/core/interfacecontainer.h"

#include <memory>

namespace orb {

namespace {
std::unique_ptr<InterfaceContainer> instance;
}

InterfaceContainer* InterfaceContainer::Create() {
  if (!instance) instance = std::make_unique<InterfaceContainer>();
  return instance.get();
}

InterfaceContainer* InterfaceContainer::GetInstance() { return instance.get(); }

void InterfaceContainer::Destroy() { instance.reset(); }

void* InterfaceContainer::GetInterface(const char* name) {
  if (!name) return nullptr;
  for (const auto& entry : entries_)
    if (entry.first == name) return entry.second;
  return nullptr;
}

int InterfaceContainer::AddInterface(const char* name, void* object) {
  if (!name || GetInterface(name) != nullptr) return 0;
  entries_.emplace_back(name, object);
  return 1;
}

}  // namespace orb
