#include "daemon/pending_events.h"

// Until the tray server exists there is no client to send to.
void BroadcastThreatNotification(const ThreatNotification& /*notification*/) {}

bool TrayTransportReady() { return false; }

// No storage formats message templates of its own yet.
int OfferTemplateToStorage(char* /*output*/, size_t /*size*/, const char* /*messageTemplate*/,
                           const EventBlock* /*event*/, int /*flag*/) {
  return 1;
}

const char* ScanContextStorageName(const EventBlock* /*event*/) { return nullptr; }

const char* ScanContextNodeBaseName(const EventBlock* /*event*/) { return nullptr; }
