#include "daemon/core/pending_events.h"

#include "daemon/onaccess/fsstorage.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"

// No storage formats message templates of its own yet.
int OfferTemplateToStorage(char* /*output*/, size_t /*size*/, const char* /*messageTemplate*/,
                           const EventBlock* /*event*/, int /*flag*/) {
  return 1;
}

// The event's scan context is the scan request of the detection.
const char* ScanContextStorageName(const EventBlock* event) {
  const auto* request = event ? static_cast<const ScanContext*>(event->scanContext) : nullptr;
  return request && request->storage ? request->storage->name : nullptr;
}

const char* ScanContextNodeBaseName(const EventBlock* event) {
  const auto* request = event ? static_cast<const ScanContext*>(event->scanContext) : nullptr;
  return request && request->node ? request->node->baseName : nullptr;
}
