// Threat notifications for the tray clients and the texts that describe an
// event to people: message templates with "~" tokens, the action text, the
// location text and the scan-type (logger) names.
#pragma once

#include <atomic>
#include <cstddef>

#include "base/platform/wintypes.h"
#include "daemon/logs/eventblock.h"
#include "daemon/core/pending_events.h"

// Queues a flat event copy (daemon/logdetails.h) for the notification
// thread, starting the thread on first use; takes ownership. 0.
DWORD QueueDoEvent(EventBlock* event);
// The notification thread's routine; EventThreadRunning is set while it
// runs, and the service's shutdown waits for it to drop.
void DoEventsThread(void* argument);

// The notification of one event, and sending it.
ThreatNotification BuildThreatNotification(const EventBlock* event);
void ShowThreatMessage(const EventBlock* event);

// Expands a template's "~" tokens for the event into output (size bytes).
// Token texts are put in as they are; nothing of the template is ever a
// format. 0, or 1 for an empty template.
int ExpandMessageTemplate(char* output, size_t size, const char* messageTemplate, const EventBlock* event,
                          int flag);

inline constexpr size_t kActionStringSize = 128;
inline constexpr size_t kLocationTextSize = 4096;

// The event data (column 17) of a container's summary when its rebuilt form
// replaced the file: every member threat was cleaned or taken out of it. The
// action text of such a line says the container was rebuilt, not that it
// was left alone (its action taken stays 4: nothing was left to do to it).
inline constexpr char kContainerRebuiltText[] = "rebuilt without its threats";

// The action text, such as "Clean succeeded : Access denied"
// (kActionStringSize bytes).
char* CMakeActionString(char* output, const EventBlock* event);
// The message of a partially successful first action.
DWORD makePartialAction(DWORD firstAction);
// Where the threat was found (kLocationTextSize bytes).
char* GetLocationText(char* output, const EventBlock* event);
// The name of a logger code (its low byte); an unknown one gets " : (code)".
char* GetLoggerName(char* output, size_t size, DWORD code);
// The scan type of an event's logger as notifications show it.
std::string ScanTypeText(DWORD logger);
// The message number that describes the outcome of the actions.
DWORD GetActionDescription(DWORD first, DWORD second, DWORD taken, bool shortForm, bool terminated);
