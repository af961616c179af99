// Threat event processing: every threat event (a detection reported by the
// engine, a forwarded report) goes through ProcessVirusEvent, which picks
// the settings that apply, drops excepted viruses, runs the action step,
// decides the on-access verdict, logs the event and queues it for the
// notification thread. The configured actions, the exception lists and the
// limit on destructive actions live here too; the decisions themselves are
// the pure functions of daemon/threatevent.h.
#pragma once

#include <cstddef>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/logs/eventblock.h"
#include "daemon/scan/scancontext.h"
#include "daemon/threats/threatevent.h"
#include "daemon/engine/veapi.h"

// ---- Members of the event block that the detection path fills beyond the
// daily log line's columns. The block's `detail` points to the engine's
// scan-status part (VESCANSTATUSPART: alternative name and id, object
// state, threat details, repair and rescan words, the member's data file);
// the other values sit in members the log line never writes.
static_assert(sizeof(VESCANSTATUSPART) == kEventDetailSize,
              "the event's detail record is the engine's scan-status part");

inline DWORD& EventVirusId(EventBlock& e) { return e.logValue19; }
inline DWORD& EventCleanInfo(EventBlock& e) { return e.logValue28; }
inline DWORD& EventScanId(EventBlock& e) { return e.logValue14; }
inline DWORD& EventGroupId(EventBlock& e) { return e.logValue16; }
inline DWORD& EventObjectState(EventBlock& e) { return e.auxValue1; }  // 5: the object must not be changed
inline DWORD& EventRemainingMembers(EventBlock& e) { return e.auxValue2; }
inline DWORD& EventVerdict(EventBlock& e) { return e.auxValue4; }
inline DWORD& EventSignatureHandle(EventBlock& e) { return e.auxValue5; }
inline DWORD& EventBackupItem(EventBlock& e) { return e.auxValue3; }  // the item made before a clean
inline DWORD EventVerdict(const EventBlock& e) { return e.auxValue4; }
// 1 on a container's summary (its threat details aggregate, not deferred):
// the line of the container whose members' lines carry the actions.
inline DWORD& EventContainerSummary(EventBlock& e) { return e.logValue57; }

// Copies the event's scan-status record out of (or back into) its detail
// member; false (and nothing copied) when the event has none. The record may
// sit at any alignment inside a flat copy, so it is always copied bytewise.
bool ReadEventScanStatus(const EventBlock* event, VESCANSTATUSPART* out);
bool WriteEventScanStatus(EventBlock* event, const VESCANSTATUSPART& status);

// ---- Interfaces.

// Processes one threat event; `second` is the outer request of a detection
// handled on a private copy. 0, or 0x20000002 when processing threw (the
// event is then neither logged nor queued). The verdict is left in
// EventVerdict.
DWORD ProcessVirusEvent(CEventBlockWrapper* event, ScanContext* second);

// Logs the member lines of `request` still held for their container's
// summary as they stand (the scan of the file ended without one).
void ReleaseHeldMemberLines(ScanContext* request);

// The configured first and second action of the event.
void GetScanActions(EventBlock* event, DWORD* first, DWORD* second);

// 1 when `text` (upper-cased) is a value name under `subkey` of the first
// key of the zero-terminated list that has the subkey (key 0, key 1, then
// the product's "Common" key); else 0.
DWORD IsListedInKey(const HKEY* keys, const char* subkey, const char* text);

// 1 when the request's file is listed under `subkey` as "[storage,volume]"
// and its path, or (FileSystem storage) as its plain path; else 0.
DWORD IsFileException(const HKEY* keys, const char* subkey, ScanContext* request);

// The threat processing's own check of the limit on destructive actions; 0.
DWORD CheckVirusRate(EventBlock* event);

// The rule behind CheckVirusRate, on the window and counter of `limiter`;
// the action step applies it with TakeActionsRateLimiter() once it has run.
// When the limit trips, the event's first action and its option key's
// "FirstAction" (or "FirstMacroAction") become Leave Alone and a notice is
// logged. True when it tripped.
bool ApplyVirusRateRule(EventBlock* event, VirusRateLimiter& limiter);
