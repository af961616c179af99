/*
 * Turns the values of a threat event and a settings reader into decisions: what kind of event it
 * is, which two actions are configured, what verdict follows and whether the limit on destructive
 * actions is exceeded. The actions are chosen before the action step runs, and the verdict and the
 * limit use the outcome of that step. Most functions keep no state; the exceptions are the two
 * process-wide limiters, guarded by their own locks, and the atomic hook through which the action
 * step is called.
 */
#include "daemon/threats/threatevent.h"

#include <strings.h>

#include <cstdio>
#include <initializer_list>

#include "base/registry/regkept.h"
#include "base/registry/regutil.h"
#include "daemon/actions/takeactions.h"
#include "daemon/logs/eventblock.h"
#include "daemon/core/messages.h"

namespace {

// Serves as the default that tells a missing value from a configured one, since 0 is a real action
// (alert).
constexpr DWORD kNoExpandedAction = 0xFFFFFFFFu;
// Value names are built in a buffer of this size.
constexpr size_t kValueNameSize = 128;

// Puts the number into the value name and reads it: virus id 1234 gives
// "Expanded\PVID\1234\FirstAction". The number is an unsigned long to fit the %lu of the formats.
DWORD ReadNumbered(const DwordSettings& settings, const char* format, unsigned long number, DWORD defaultValue) {
  char name[kValueNameSize];
  std::snprintf(name, sizeof name, format, number);
  return settings(name, defaultValue);
}

}  // namespace

// The reader keeps both pointers and not the list itself, so the key array and the flag must
// outlive it.
DwordSettings SettingsFromKeys(const HKEY* keys, bool* unknown) {
  return [keys, unknown](const char* name, DWORD defaultValue) {
    return kor::reg::ReadKeptDword(keys, name, defaultValue, unknown);
  };
}

// The low nibble of the mask moves down by 4, so 0x50 gives 5 and 0x30 gives 3. A bit set in the
// upper nibble always makes the result greater than 3.
DWORD ThreatCategory(DWORD virusType) {
  const DWORD bits = virusType & kVirusTypeCategoryMask;
  return (bits >> 16) | (bits >> 4);
}

// Looks from the most specific setting to the most general one: the virus id, then the category,
// then the general risk actions. The first level that applies supplies both actions; levels are
// not mixed.
ScanActions GetExpandedActions(const DwordSettings& settings, DWORD virusId, DWORD category) {
  ScanActions actions;
  actions.first = ReadNumbered(settings, "Expanded\\PVID\\%lu\\FirstAction", virusId, kNoExpandedAction);
  if (actions.first != kNoExpandedAction) {
    actions.second = ReadNumbered(settings, "Expanded\\PVID\\%lu\\SecondAction", virusId, kActionLeaveAlone);
    // A stored value equal to the marker is no action code, so it is turned into Leave Alone
    // before it can leave this function.
    if (actions.second == kNoExpandedAction) actions.second = kActionLeaveAlone;
    return actions;
  }
  // Values stored for a category count only when its override switch is non-zero.
  if (ReadNumbered(settings, "Expanded\\TCID-%lu\\OverrideDefaultActions", category, 0) != 0) {
    actions.first = ReadNumbered(settings, "Expanded\\TCID-%lu\\FirstAction", category, kActionQuarantine);
    actions.second = ReadNumbered(settings, "Expanded\\TCID-%lu\\SecondAction", category, kActionLeaveAlone);
    return actions;
  }
  actions.first = settings("Expanded\\FirstAction", kActionQuarantine);
  actions.second = settings("Expanded\\SecondAction", kActionLeaveAlone);
  return actions;
}

// The first matching branch wins, so the clean-then-leave flag beats the macro type, and the macro
// type beats the virus id and the category.
ScanActions ChooseScanActions(const ActionChoiceInput& input, const DwordSettings& settings) {
  ScanActions actions;
  if (input.eventFlags & kEventCleanThenLeave) {
    actions = {kActionClean, kActionLeaveAlone};
  } else if ((input.virusType & kVirusTypeMacro) == kVirusTypeMacro) {
    // Both bits of 0x500 must be set to get here; a type with just 0x100 goes on to the later
    // branches.
    actions.first = settings("FirstMacroAction", kActionClean);
    actions.second = settings("SecondMacroAction", kActionQuarantine);
  } else if (input.virusId == kVirusIdOeh) {
    actions.first = settings("FirstOehAction", kActionQuarantine);
    actions.second = settings("SecondOehAction", kActionDelete);
  } else if (ThreatCategory(input.virusType) > 3) {
    actions = GetExpandedActions(settings, input.virusId, ThreatCategory(input.virusType));
  } else {
    actions.first = settings("FirstAction", kActionClean);
    actions.second = settings("SecondAction", kActionQuarantine);
  }
  // A container summary whose members are to be quarantined takes the
  // macro actions unless quarantine was chosen already.
  if (input.hasThreatDetails && input.aggregate && !input.deferred && input.quarantineRequested &&
      actions.first != kActionQuarantine && actions.second != kActionQuarantine) {
    // Replaces both actions together. A pair of clean and delete is replaced, while clean and
    // quarantine stays because quarantine is already in it.
    actions.first = settings("FirstMacroAction", kActionClean);
    actions.second = settings("SecondMacroAction", kActionQuarantine);
  }
  return actions;
}

VerdictDecision DecideVerdict(const VerdictInput& input, const DwordSettings& settings, DWORD previousVerdict) {
  VerdictDecision decision{previousVerdict, false};
  if (input.virusId == kVirusIdOeh &&
      (input.actionTaken == kActionQuarantine || input.actionTaken == kActionDelete)) {
    // Decided before DenyAccess is looked at, so a quarantined or deleted behaviour-blocking
    // detection is denied even when that setting is 0.
    decision.verdict = kVerdictDeny;
  } else if ((input.nodeAccessFlags & kAccessHeldByDevice) && (input.nodeFlags & kNodeFlagDevice)) {
    switch (settings("DenyAccess", 1)) {
      case 0:
        decision.verdict = kVerdictAllow;
        break;
      case 1:
        decision.verdict = kVerdictDeny;
        break;
      case 2:
        // Setting 2 allows the file only after a successful clean (5); clean by deletion (19) is
        // denied.
        decision.verdict = input.actionTaken == kActionClean ? kVerdictAllow : kVerdictDeny;
        break;
      default:
        break;
    }
  } else {
    // No device is waiting for this access, so DenyAccess is not read.
    decision.verdict = kVerdictAllow;
  }
  // Derived from the final verdict, so a deny kept from before also sets it.
  decision.accessDenied = decision.verdict == kVerdictDeny;
  return decision;
}

// Only a plain 0 means allow: kVerdictAllow is 0x80000000 and so gives "allow, other".
DWORD DeviceVerdict(DWORD result) {
  if (result == kVerdictDeny) return kDeviceDeny;
  if (result == 0) return kDeviceAllow;
  return kDeviceAllowOther;
}

bool IsDestructiveOutcome(DWORD outcome) {
  return outcome == kActionQuarantine || outcome == kActionRename || outcome == kActionDelete;
}

VirusRateLimiter::Settings VirusRateLimiter::ReadSettings(const DwordSettings& settings) {
  Settings s;
  // The default of 1 keeps the limit off until the setting is explicitly 0.
  s.testing = settings("Testing", 1);
  s.slotSeconds = settings("TimeOfVirusSlot", 60);
  s.maxInSlot = settings("MaxVirusesInSlot", 5);
  return s;
}

// An outcome that is not destructive, or testing mode, starts a new window. Destructive ones are
// counted while that window is open; at its end or later they return false uncounted.
bool VirusRateLimiter::Apply(DWORD outcome, const Settings& settings, time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsDestructiveOutcome(outcome) || settings.testing != 0) {
    windowStart_ = now;
    counter_ = 0;
    return false;
  }
  if (now >= windowStart_ + static_cast<time_t>(settings.slotSeconds)) return false;
  // Compares the count before this outcome. With a maximum of 5 the first six see 0 to 5 and pass,
  // and the seventh sees 6 and trips.
  const DWORD seen = counter_++;
  return seen > settings.maxInSlot;
}

void VirusRateLimiter::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  windowStart_ = 0;
  counter_ = 0;
}

// Takes the lock by itself, so a window start and a counter read one after the other may belong to
// different moments.
time_t VirusRateLimiter::WindowStart() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return windowStart_;
}

DWORD VirusRateLimiter::Counter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counter_;
}

VirusRateLimiter& CheckVirusRateLimiter() {
  static VirusRateLimiter limiter;
  return limiter;
}

VirusRateLimiter& TakeActionsRateLimiter() {
  static VirusRateLimiter limiter;
  return limiter;
}

bool IgnoresSecurityRisk(DWORD requestFlags, DWORD category, DWORD respondToThreats) {
  return (requestFlags & (kRequestScanBlock | kRequestRealTime)) && category > 3 && respondToThreats == 1;
}

const char* SettingsSubkeyOf(ThreatEventKind kind) {
  switch (kind) {
    case ThreatEventKind::Integrity:
      return "ISConfig";
    case ThreatEventKind::Checksum:
      return "ChecksumConfig";
    case ThreatEventKind::Trap:
      return "TrapConfig";
    // Null tells the caller that no subkey is to be pushed; this covers threats and events that
    // are none.
    default:
      return nullptr;
  }
}

ThreatEventKind ClassifyThreatEvent(const ThreatEventFacts& facts) {
  switch (facts.eventType) {
    case 1:
      return ThreatEventKind::Integrity;
    case 10:
      return ThreatEventKind::Checksum;
    case 11:
      return ThreatEventKind::Trap;
    case 5:
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
    case 51: {
      // Without details, or for a container summary, the name is not needed. Otherwise it must
      // hold a character other than a space, so null, "" and " " all end as NotThreat.
      if (!facts.hasThreatDetails || (facts.aggregate && !facts.deferred)) return ThreatEventKind::Threat;
      for (const char* p = facts.virusName; p && *p; ++p)
        if (*p != ' ') return ThreatEventKind::Threat;
      return ThreatEventKind::NotThreat;
    }
    default:
      return ThreatEventKind::NotThreat;
  }
}

bool ChecksVirusExceptions(bool aggregate, bool deferred) { return !(aggregate && !deferred); }

bool LoggerTakesActions(DWORD logger) { return logger <= 99; }

bool LoggerEndsAfterActions(DWORD logger) { return logger == 11 || logger == 13; }

std::vector<std::string> FileExceptionNames(const char* storageName, DWORD volume, const char* path) {
  std::vector<std::string> names;
  if (!storageName) storageName = "";
  if (!path) path = "";
  // For "FileSystem", volume 0 and "/a/b" the names are "[FileSystem,0]/a/b" and "/a/b". Letter
  // case is kept as given.
  names.push_back("[" + std::string(storageName) + "," + std::to_string(volume) + "]" + path);
  if (strcasecmp(storageName, "FileSystem") == 0) names.emplace_back(path);
  return names;
}

namespace {

ActionStepResult ActOnDetection(EventBlock* event) {
  const DWORD result = TakeActions(event);
  // The recorded action is believed only when the step returned 0; after a failure Leave Alone is
  // reported, which the limit does not count as destructive.
  return {result, event && result == 0 ? event->actionTaken : kActionLeaveAlone};
}

// Atomic, so the step can be exchanged while other threads are processing events.
std::atomic<TakeActionsHook> g_takeActions{ActOnDetection};

}  // namespace

void SetTakeActionsHook(TakeActionsHook hook) { g_takeActions.store(hook ? hook : ActOnDetection); }

ActionStepResult RunTakeActions(EventBlock* event) { return g_takeActions.load()(event); }

namespace {

// Fills each "%s" of a table text in turn; the text is never a format.
std::string FillPlaceholders(const char* text, std::initializer_list<const char*> values) {
  std::string out;
  auto next = values.begin();
  for (const char* p = text; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      // The assignment binds tighter than the comma, so the value is appended first and then the
      // next one is selected. A null value adds nothing, and a "%s" beyond the last value is
      // dropped.
      if (next != values.end()) out += *next ? *next : "", ++next;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

constexpr size_t kRateNoticeSize = 128;

}  // namespace

std::string RateLimitNotice(const char* loggerName) {
  std::string text = FillPlaceholders(GetMessageString(1441), {loggerName, GetMessageString(1442), GetMessageString(1443)});
  if (text.size() > kRateNoticeSize - 1) text.resize(kRateNoticeSize - 1);
  return text;
}

const char* RateLimitedActionValue(DWORD virusType) {
  return (virusType & kVirusTypeMacro) == kVirusTypeMacro ? "FirstMacroAction" : "FirstAction";
}
