// Calls from the event code into other parts of the daemon: the tray
// server, the storages and the per-file scan request. Each is one function
// here so the later code has a single place to plug into.
#pragma once

#include <cstddef>
#include <string>

#include "base/platform/wintypes.h"
#include "daemon/logs/eventblock.h"

// The eleven values of a threat notification, in the order they are sent.
struct ThreatNotification {
  DWORD time = 0;
  std::string scanType, event, threat, file, location, computer, user, action, actionDescription, customMessage;
};

// Sends the notification to every connected tray client. It must only queue
// the frames and return: the notification thread must never wait on a
// client, so that it always sees the service stop. (The tray room.)
void BroadcastThreatNotification(const ThreatNotification& notification);

// True once the tray transport is ready. (The tray room.)
bool TrayTransportReady();

// Offers a message template to the storage that produced the event; 0 when
// the storage wrote the output itself, anything else to expand it here.
int OfferTemplateToStorage(char* output, size_t size, const char* messageTemplate, const EventBlock* event,
                           int flag);

// The name of the storage and the base name of the node of the event's scan
// context; null when the event has none.
const char* ScanContextStorageName(const EventBlock* event);
const char* ScanContextNodeBaseName(const EventBlock* event);
