/*
 * Fills an event's source, its option key 0 and, for a scan block's request, its ScanID and
 * GroupID. The scan block is tested first, so it wins over the real-time flag.
 */
#include "daemon/scan/eventorigin.h"

#include "daemon/core/startup.h"
#include "daemon/logs/eventblock.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/scan/scanblock.h"
#include "daemon/scan/scancontext.h"
#include "daemon/threats/virusevent.h"

void SetEventOrigin(CEventBlockWrapper& wrapper, ScanContext* request) {
  EventBlock& e = wrapper.Block();
  if ((request->flags & kRequestScanBlock) && request->scanBlock) {
    ScanBlock* scanBlock = request->scanBlock;
    e.source = scanBlock->logger;
    wrapper.SetKey0(scanBlock->optionsKey, true);
    EventScanId(e) = scanBlock->scanId;
    EventGroupId(e) = scanBlock->groupId;
  } else if (request->flags & kRequestRealTime) {
    e.source = kOriginLoggerRealTime;
    // A real-time request without a storage still gets the real-time source, with a zero key.
    wrapper.SetKey0(request->storage ? request->storage->optionsKey.load() : HKEY{0}, true);
  } else {
    e.source = kOriginLoggerOther;
    wrapper.SetKey0(hSystemKey.load(), true);
  }
}
