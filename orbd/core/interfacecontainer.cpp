/*
 * Maps names to untyped pointers in one process-wide container, searched in the order of adding.
 * The container does not own the objects: Destroy drops just its entries, and a caller must cast a
 * pointer back to the type it was stored as.
 */
#include "orbd/core/interfacecontainer.h"

#include <memory>

namespace orb {

namespace {
std::unique_ptr<InterfaceContainer> containerInstance;
}

InterfaceContainer* InterfaceContainer::Create() {
  if (!containerInstance) containerInstance = std::make_unique<InterfaceContainer>();
  return containerInstance.get();
}

InterfaceContainer* InterfaceContainer::GetInstance() { return containerInstance.get(); }

void InterfaceContainer::Destroy() { containerInstance.reset(); }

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
