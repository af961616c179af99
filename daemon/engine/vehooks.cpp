/*
 * Keeps one atomic pointer to the installed hook table and forwards container questions to it,
 * with a neutral answer when the table or the entry is missing. A null test and the call after it
 * use the same loaded pointer, so an exchange in between cannot turn it null.
 */
#include "daemon/engine/vehooks.h"

#include <atomic>

namespace {
std::atomic<const VeContainerHooks*> g_hooks{nullptr};
}

// Only the pointer is kept, so the table must outlive its installation and any call still using
// it.
const VeContainerHooks* SetContainerHooks(const VeContainerHooks* hooks) { return g_hooks.exchange(hooks); }
const VeContainerHooks* ContainerHooks() { return g_hooks.load(std::memory_order_acquire); }

uint8_t ClassifyFile(const char* path) {
  const VeContainerHooks* h = ContainerHooks();
  return h && h->classifyFile ? h->classifyFile(path) : 0;
}

uint8_t ClassifyOpenedFile(int fd, const char* path) {
  const VeContainerHooks* h = ContainerHooks();
  if (fd < 0 || !h || !h->classifyOpened) return ClassifyFile(path);
  return h->classifyOpened(fd, path);
}

VERESULT ScanCompressedFile(ScanStatus* status, THREAT_CAT_SETTINGS* settings) {
  const VeContainerHooks* h = ContainerHooks();
  return h && h->scanCompressedFile ? h->scanCompressedFile(status, settings) : VEOK;
}

void ResetDecomposerHost() {
  const VeContainerHooks* h = ContainerHooks();
  if (h && h->resetDecomposerHost) h->resetDecomposerHost();
}

VeMemberFiles* MemberFiles() {
  const VeContainerHooks* h = ContainerHooks();
  return h ? h->memberFiles : nullptr;
}
