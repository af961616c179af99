// Threat event processing: the decisions taken for every threat event (the
// configured first and second action, the on-access verdict, the limit on
// destructive actions) and the answer the on-access loop gives the device.
//
// The decisions are pure functions of the event's values and of a settings
// reader, so they are the same whether the settings come from the event's
// option keys or from a table.
#pragma once

#include <ctime>
#include <functional>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/scan/scancontext.h"

// Action codes: configured actions and outcomes (the event's action taken).
inline constexpr DWORD kActionAlert = 0;
inline constexpr DWORD kActionQuarantine = 1;
inline constexpr DWORD kActionRename = 2;
inline constexpr DWORD kActionDelete = 3;
inline constexpr DWORD kActionLeaveAlone = 4;
inline constexpr DWORD kActionClean = 5;
inline constexpr DWORD kActionRemoveMacro = 6;
// Outcome of a failed attempt: the next action is tried; never kept.
inline constexpr DWORD kActionFailed = 12;
inline constexpr DWORD kActionCleanByDeletion = 19;

// Verdicts, kept in the event and returned through the scan request.
inline constexpr DWORD kVerdictAllow = 0x80000000u;
inline constexpr DWORD kVerdictDeny = 0x800000FEu;
inline constexpr DWORD kVerdictExcepted = 0x10000000u;
inline constexpr DWORD kVerdictNotThreat = 0x40000000u;
// The file could not be handled (gone, not lockable, scan failed).
inline constexpr DWORD kVerdictUnhandled = 0x20000000u;

// Answers of the on-access loop to the device.
inline constexpr DWORD kDeviceAllow = 0;
inline constexpr DWORD kDeviceAllowOther = 2;
inline constexpr DWORD kDeviceDeny = 3;

// The virus id of the behaviour-blocking detections that are handled on a
// private copy of the report.
inline constexpr DWORD kVirusIdOeh = 18972;

// Virus type bits.
inline constexpr DWORD kVirusTypeMacro = 0x500;
inline constexpr DWORD kVirusTypeCategoryMask = 0x00F000F0u;
inline constexpr DWORD kVirusTypeInContainer = 0x80000000u;

// Event flags read or set here.
inline constexpr DWORD kEventCleanThenLeave = 0x100;
inline constexpr DWORD kEventAccessDenied = 0x400000;

// Access flags of the node.
inline constexpr DWORD kAccessHeldByDevice = 0x20000;
inline constexpr DWORD kAccessStorageActed = 0x10000000u;
inline constexpr DWORD kAccessNoActionField = 0x80000;
// Node flag of an access the device holds until answered.
inline constexpr DWORD kNodeFlagDevice = 0x1000;

// Reads a DWORD setting by its value name; the second argument is the
// default given back when the setting is missing.
using DwordSettings = std::function<DWORD(const char* name, DWORD defaultValue)>;

// The settings reader over a zero-terminated option-key list: the first key
// that holds the value gives it. A key that cannot be read now (korcfgd is
// away or was restarted) gives what it gave when last read; when there is
// no such value either, the default is given and `*unknown`, when given,
// is set: the caller must then take no action it cannot undo.
DwordSettings SettingsFromKeys(const HKEY* keys, bool* unknown = nullptr);

// Threat category of a virus type word: 0 to 3 viruses, above 3 security
// risks.
DWORD ThreatCategory(DWORD virusType);

// What the action choice needs to know of an event.
struct ActionChoiceInput {
  DWORD eventFlags = 0;
  DWORD virusType = 0;
  DWORD virusId = 0;
  bool hasThreatDetails = false;
  bool aggregate = false;
  bool deferred = false;
  bool quarantineRequested = false;
};

struct ScanActions {
  DWORD first = 0;
  DWORD second = 0;
  bool operator==(const ScanActions&) const = default;
};

// The configured actions of a security risk: per virus, per category, or the
// general risk actions.
ScanActions GetExpandedActions(const DwordSettings& settings, DWORD virusId, DWORD category);
// The configured first and second action of an event.
ScanActions ChooseScanActions(const ActionChoiceInput& input, const DwordSettings& settings);

// What the verdict needs to know once the actions ran.
struct VerdictInput {
  DWORD virusId = 0;
  DWORD actionTaken = 0;
  DWORD nodeAccessFlags = 0;
  DWORD nodeFlags = 0;
};

struct VerdictDecision {
  DWORD verdict = 0;
  bool accessDenied = false;  // the event gets kEventAccessDenied
};

// The verdict of a threat event; `settings` gives "DenyAccess". A
// "DenyAccess" value other than 0, 1 or 2 leaves `previousVerdict`.
VerdictDecision DecideVerdict(const VerdictInput& input, const DwordSettings& settings, DWORD previousVerdict);

// The device's answer to a scan result: deny for kVerdictDeny, allow for 0,
// "allow, other" for anything else.
DWORD DeviceVerdict(DWORD result);

// True for the outcomes that change or remove the file (quarantine, rename,
// delete), which the rate rule counts.
bool IsDestructiveOutcome(DWORD outcome);

// The limit on destructive actions within a time slot. One window and one
// counter per rule; several threads may apply the same rule at once, so the
// window and the counter are read and changed together under a lock.
class VirusRateLimiter {
 public:
  struct Settings {
    DWORD testing = 1;         // "Testing": non-zero switches the limit off
    DWORD slotSeconds = 60;    // "TimeOfVirusSlot"
    DWORD maxInSlot = 5;       // "MaxVirusesInSlot"
  };
  static Settings ReadSettings(const DwordSettings& settings);

  // Applies the rule to one outcome at time `now`; true when the limit is
  // exceeded and the caller must switch the first action off.
  bool Apply(DWORD outcome, const Settings& settings, time_t now);

  void Reset();
  time_t WindowStart() const;
  DWORD Counter() const;

 private:
  mutable std::mutex mutex_;
  time_t windowStart_ = 0;
  DWORD counter_ = 0;
};

// The two process-wide rules: the threat processing's own check and the one
// at the end of the action step.
VirusRateLimiter& CheckVirusRateLimiter();
VirusRateLimiter& TakeActionsRateLimiter();

// ---- Steps of the threat processing that depend only on the event's values.


// "RespondToThreats" 1 ignores security risks found by scans and on access.
bool IgnoresSecurityRisk(DWORD requestFlags, DWORD category, DWORD respondToThreats);

// How an event type is processed.
enum class ThreatEventKind {
  NotThreat,   // verdict kVerdictNotThreat, nothing else
  Integrity,   // "ISConfig" settings, no action step
  Checksum,    // "ChecksumConfig" settings
  Trap,        // "TrapConfig" settings
  Threat,      // threat found or security risk
};
// The settings subkey pushed in front of the option keys, or null.
const char* SettingsSubkeyOf(ThreatEventKind kind);

struct ThreatEventFacts {
  DWORD eventType = 0;
  bool hasThreatDetails = false;
  bool aggregate = false;
  bool deferred = false;
  const char* virusName = nullptr;
};
ThreatEventKind ClassifyThreatEvent(const ThreatEventFacts& facts);

// A container summary (aggregate without deferred) is never checked against
// the virus exceptions.
bool ChecksVirusExceptions(bool aggregate, bool deferred);

// Actions run only for loggers 0 to 99; for the definitions watch (11) and
// the manual quarantine scan (13) processing ends after the actions.
bool LoggerTakesActions(DWORD logger);
bool LoggerEndsAfterActions(DWORD logger);

// The names under which a file may be listed as an exception: "[storage,
// volume]" followed by the path, and for the "FileSystem" storage (any case)
// the plain path as well.
std::vector<std::string> FileExceptionNames(const char* storageName, DWORD volume, const char* path);

// ---- The action step.

struct EventBlock;

// What the action step reports: its result (0, or 0x20000036 without a scan
// context) and the outcome it recorded as the event's action taken.
struct ActionStepResult {
  DWORD result = 0;
  DWORD outcome = kActionLeaveAlone;
};
using TakeActionsHook = ActionStepResult (*)(EventBlock* event);

// The action step is TakeActions (daemon/actions/takeactions.h); tests may
// put another step in its place. A null hook restores TakeActions.
void SetTakeActionsHook(TakeActionsHook hook);
ActionStepResult RunTakeActions(EventBlock* event);

// The description of the notice logged when the limit trips: message 1441
// filled with the logger's name and messages 1442 and 1443, cut to 127
// characters.
std::string RateLimitNotice(const char* loggerName);
// The value the tripped limit switches to Leave Alone: the macro action for
// a macro virus, else the first action.
const char* RateLimitedActionValue(DWORD virusType);
