#include "daemon/threats/virusevent.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/registry/accountnames.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "daemon/logs/eventlog.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/logs/logdetails.h"
#include "daemon/core/messages.h"
#include "daemon/core/pending.h"
#include "daemon/scan/scannode.h"
#include "daemon/threats/threatmsg.h"
#include "daemon/core/utility.h"

namespace {

constexpr size_t kListedTextSize = 4096;  // 4095 characters and the NUL
constexpr size_t kLoggerNameBuffer = 64;
constexpr DWORD kEventTypeRateNotice = 17;
constexpr DWORD kWorstInfectionDefault = 9999;
constexpr DWORD kMessageTextDefault = 1024;
constexpr DWORD kNodeFlagsBothExcluded = 0x3000;
constexpr DWORD kMsgActionSettingsUnknown = 1510;
constexpr DWORD kServiceEventType = 14;

// The "WorstInfectionType" update is a read followed by a write; detections
// on several threads must not let a milder category overwrite a worse one.
std::mutex g_worstInfectionMutex;

DWORD LoggerOf(const EventBlock& e) { return e.source & 0xFFFF; }

bool HasVisibleText(const char* text) {
  for (; text && *text; ++text)
    if (*text != ' ' && *text != '\t') return true;
  return false;
}

struct DetailFacts {
  bool present = false;
  bool aggregate = false;
  bool deferred = false;
  bool quarantine = false;
};

DetailFacts FactsOf(const EventBlock* e) {
  DetailFacts facts;
  VESCANSTATUSPART status;
  if (!ReadEventScanStatus(e, &status)) return facts;
  facts.present = true;
  facts.aggregate = status.threatDetails.aggregate != 0;
  facts.deferred = status.threatDetails.deferred != 0;
  facts.quarantine = status.threatDetails.quarantine != 0;
  return facts;
}

// A settings subkey pushed in front of the event's option keys: the subkey
// takes slot 0 and the former key 0 moves to slot 1. Leaving the scope
// closes the subkey and puts the former key back.
class PushedSubkey {
 public:
  PushedSubkey(CEventBlockWrapper& wrapper, const char* name) : wrapper_(wrapper) {
    HKEY key0 = 0;
    wrapper_.GetKey0(&key0, &key0NotOwned_);
    if (!key0 || RegOpenKey(key0, name, &subkey_) != ERROR_SUCCESS) {
      subkey_ = 0;
      return;
    }
    key0_ = key0;
    wrapper_.SetKey0(key0_, true);  // the key moves: slot 0 must not close it
    wrapper_.SetKey1(key0_, key0NotOwned_);
    wrapper_.SetKey0(subkey_, true);
  }
  ~PushedSubkey() {
    if (!subkey_) return;
    wrapper_.SetKey1(key0_, true);
    wrapper_.SetKey1(0, false);
    wrapper_.SetKey0(key0_, key0NotOwned_);
    RegCloseKey(subkey_);
  }
  PushedSubkey(const PushedSubkey&) = delete;
  PushedSubkey& operator=(const PushedSubkey&) = delete;

 private:
  CEventBlockWrapper& wrapper_;
  HKEY subkey_ = 0;
  HKEY key0_ = 0;
  bool key0NotOwned_ = false;
};

// Said once a run: the first detection that found no action setting to go by.
void NoteActionSettingsUnknown() {
  static std::once_flag once;
  std::call_once(once, [] { LogServiceEvent(kServiceEventType, GetMessageString(kMsgActionSettingsUnknown)); });
}

void LowerWorstInfectionType(DWORD category) {
  HKEY main = GetMainKey();
  if (!main) return;
  std::lock_guard<std::mutex> lock(g_worstInfectionMutex);
  if (category < GetRegDword(main, "WorstInfectionType", kWorstInfectionDefault))
    SetRegDword(main, "WorstInfectionType", category);
}

// The event's texts, its log records and its queued copy.
void LogAndNotify(EventBlock& e, const DwordSettings& settings, const HKEY* keys) {
  UserIdentityToText(e.sid);
  DWORD mask = 0;
  if (GetLogDetails(&e, &mask) != 0) mask = 0;
  struct FreeDetails {
    EventBlock& e;
    DWORD& mask;
    ~FreeDetails() {
      if (mask) FreeLogDetails(&e, mask);
    }
  } freeDetails{e, mask};
  // A threat line names its threat: one without a name is not written.
  if (e.category != kCategoryThreat || HasVisibleText(e.virusName)) LogDetectionEvent(&e);
  EventBlock* copy = nullptr;
  if (DuplicateEventBlock(&e, &copy) != 0 || !copy) return;
  if (settings("MessageBox", 1) != 0) {
    char* message = static_cast<char*>(std::calloc(1, kEventMessageTextSize));
    if (message) {
      char messageTemplate[kEventMessageTextSize];
      GetRegStringFromKeys(keys, "MessageText", messageTemplate, sizeof messageTemplate,
                           GetMessageString(kMessageTextDefault));
      // The template comes from settings: it is expanded, never formatted.
      ExpandMessageTemplate(message, kEventMessageTextSize, messageTemplate, &e, 0);
      copy->messageText = message;
    }
  }
  QueueDoEvent(copy);
}

// ---- Member lines held until their container's summary.
//
// A member acted on inside a container that is rebuilt (cleaned, deleted or
// quarantined out of it) is gone only once the rebuilt container replaced
// the file. Its line waits for the container's summary, which knows: when
// the rebuilt copy did not replace the file (a full disk, a failed check),
// the member's line says it was not removed and what became of the
// container instead.

struct HeldLine {
  ScanContext* request;
  EventBlock* event;  // a flat copy
};
thread_local std::vector<HeldLine> t_heldLines;

// Texts of a log line's column: no comma in them.
constexpr char kMemberKeptQuarantined[] = "not removed from the container: quarantined whole with it";
constexpr char kMemberKeptInPlace[] = "not removed from the container: the container was left as it was";

bool HoldsMemberLine(const EventBlock& e, const DetailFacts& facts) {
  if (e.category != kCategoryThreat || !(e.virusType & kVirusTypeInContainer) || !e.scanContext) return false;
  if (!facts.present || facts.aggregate || facts.deferred) return false;
  VESCANSTATUSPART status;
  if (!ReadEventScanStatus(&e, &status) || !status.memberFile) return false;
  return status.threatDetails.memberStatus == 1 || status.threatDetails.memberStatus == 3;
}

void HoldMemberLine(const EventBlock& e) {
  EventBlock* copy = nullptr;
  if (DuplicateEventBlock(&e, &copy) != 0 || !copy) return;
  try {
    t_heldLines.push_back({static_cast<ScanContext*>(e.scanContext), copy});
  } catch (...) {
    FreeEventBlock(copy);
  }
}

// Logs the held lines of `request`: as they stand when `summary` is null or
// says the rebuilt container replaced the file; else as members left in
// the container, which the summary's outcome tells of.
void ReleaseHeldLines(ScanContext* request, const EventBlock* summary, const DwordSettings& settings,
                      const HKEY* keys) {
  std::vector<HeldLine> mine;
  for (auto it = t_heldLines.begin(); it != t_heldLines.end();) {
    if (it->request == request) {
      mine.push_back(*it);
      it = t_heldLines.erase(it);
    } else {
      ++it;
    }
  }
  bool rebuilt = true;
  if (summary) {
    VESCANSTATUSPART status;
    rebuilt = ReadEventScanStatus(summary, &status) && status.threatDetails.memberStatus == 1;
  }
  for (HeldLine& held : mine) {
    EventBlock& e = *held.event;
    if (!rebuilt) {
      if (summary->actionTaken == kActionQuarantine) {
        e.actionTaken = kActionQuarantine;
        e.logValue18 = summary->logValue18;
        e.logText17 = const_cast<char*>(kMemberKeptQuarantined);
      } else {
        e.actionTaken = kActionLeaveAlone;
        e.logText17 = const_cast<char*>(kMemberKeptInPlace);
      }
    }
    // The copy holds keys of its own (reopened), closed when it is freed:
    // without a summary its settings come from them.
    if (summary) {
      LogAndNotify(e, settings, keys);
    } else {
      HKEY own[kEventOptionKeys + 1];
      EventOptionKeyList(&e, own);
      LogAndNotify(e, SettingsFromKeys(own), own);
    }
    FreeEventBlock(held.event);
  }
}

void MarkReported(ScanContext* request) {
  if (request && request->node && request->node->ops && request->node->ops->markReported)
    request->node->ops->markReported(request->node);
}

DWORD ProcessVirusEventBody(CEventBlockWrapper* wrapper, ScanContext* second) {
  if (!wrapper) return 0;
  EventBlock& e = wrapper->Block();

  if (e.time == 0) e.time = static_cast<DWORD>(std::time(nullptr));
  wrapper->SetKey1(0, false);

  HKEY keys[kEventOptionKeys + 1];
  EventOptionKeyList(&e, keys);
  DwordSettings settings = SettingsFromKeys(keys);
  auto refreshKeys = [&] { EventOptionKeyList(&e, keys); };

  // Security risks may be left to other products on scans and on access.
  const DWORD category = ThreatCategory(e.virusType);
  auto* request = static_cast<ScanContext*>(e.scanContext);
  if (request && (request->flags & (kRequestScanBlock | kRequestRealTime)) && category > 3 &&
      IgnoresSecurityRisk(request->flags, category, settings("RespondToThreats", 3))) {
    EventVerdict(e) = kVerdictExcepted;
    return 0;
  }

  if (e.virusName && *e.virusName) LowerWorstInfectionType(category);

  // The event type chooses the settings and whether there is anything to do.
  const DetailFacts facts = FactsOf(&e);
  const ThreatEventKind kind =
      ClassifyThreatEvent({e.event, facts.present, facts.aggregate, facts.deferred, e.virusName});
  if (kind == ThreatEventKind::NotThreat) {
    EventVerdict(e) = kVerdictNotThreat;
    return 0;
  }
  const char* subkeyName = SettingsSubkeyOf(kind);
  std::unique_ptr<PushedSubkey> pushed;
  if (subkeyName) {
    pushed = std::make_unique<PushedSubkey>(*wrapper, subkeyName);
    refreshKeys();
  }

  if (kind != ThreatEventKind::Integrity) {
    wrapper->SetKey2(0, false);
    refreshKeys();
    if (request) {
      // Viruses listed as exceptions are neither acted on nor logged.
      if (ChecksVirusExceptions(facts.aggregate, facts.deferred) && settings("HaveExceptionViruses", 1) != 0 &&
          IsListedInKey(keys, "VirusExceptions", e.virusName ? e.virusName : "")) {
        EventVerdict(e) = kVerdictExcepted;
        return 0;
      }
      ScanNode* node = request->node;
      const DWORD accessFlags = node ? node->accessFlags : 0;
      const DWORD nodeFlags = node ? node->flags : 0;
      // Forwarded events were acted on where they were found.
      if (LoggerTakesActions(LoggerOf(e))) {
        if (accessFlags & kAccessStorageActed) {
          // The storage has already acted on the object. No storage of this
          // system records an action in its event record, so the action
          // taken stays as the event brought it.
        } else {
          ActionStepResult step = RunTakeActions(&e);
          e.actionTaken = step.outcome == kActionFailed ? kActionLeaveAlone : step.outcome;
          if (step.result == 0) CheckVirusRate(&e);
          if (LoggerEndsAfterActions(LoggerOf(e))) return 0;
        }
      }
      VerdictDecision decision = DecideVerdict({EventVirusId(e), e.actionTaken, accessFlags, nodeFlags}, settings,
                                               EventVerdict(e));
      EventVerdict(e) = decision.verdict;
      if (decision.accessDenied) e.flags |= kEventAccessDenied;
    }
  }

  const DetailFacts finalFacts = FactsOf(&e);
  if (HoldsMemberLine(e, finalFacts)) {
    HoldMemberLine(e);
  } else {
    if (request && finalFacts.aggregate && !finalFacts.deferred) ReleaseHeldLines(request, &e, settings, keys);
    LogAndNotify(e, settings, keys);
  }

  // The outer request of a private copy is reported too, and its file goes
  // when the behaviour-blocking detection was quarantined or deleted.
  MarkReported(request);
  if (second) {
    void* saved = e.scanContext;
    e.scanContext = second;
    MarkReported(second);
    if (EventVirusId(e) == kVirusIdOeh && e.firstAction != kActionLeaveAlone && second->node && second->node->ops &&
        second->node->ops->truncate)
      second->node->ops->truncate(second->node);
    e.scanContext = saved;
  }
  return 0;
}

}  // namespace

void ReleaseHeldMemberLines(ScanContext* request) {
  if (t_heldLines.empty()) return;
  HKEY none[kEventOptionKeys + 1] = {};
  ReleaseHeldLines(request, nullptr, SettingsFromKeys(none), none);
}

bool ReadEventScanStatus(const EventBlock* event, VESCANSTATUSPART* out) {
  if (!event || !event->detail || !out) return false;
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  std::memcpy(static_cast<void*>(out), event->detail, kEventDetailSize);
  return true;
}

bool WriteEventScanStatus(EventBlock* event, const VESCANSTATUSPART& status) {
  if (!event || !event->detail) return false;
  std::memcpy(event->detail, static_cast<const void*>(&status), kEventDetailSize);
  return true;
}

DWORD ProcessVirusEvent(CEventBlockWrapper* event, ScanContext* second) {
  try {
    return ProcessVirusEventBody(event, second);
  } catch (...) {
    return 0x20000002;
  }
}

void GetScanActions(EventBlock* event, DWORD* first, DWORD* second) {
  if (!event) return;
  HKEY keys[kEventOptionKeys + 1];
  EventOptionKeyList(event, keys);
  const DetailFacts facts = FactsOf(event);
  ActionChoiceInput input;
  input.eventFlags = event->flags;
  input.virusType = event->virusType;
  input.virusId = EventVirusId(*event);
  input.hasThreatDetails = facts.present;
  input.aggregate = facts.aggregate;
  input.deferred = facts.deferred;
  input.quarantineRequested = facts.quarantine;
  bool unknown = false;
  ScanActions actions = ChooseScanActions(input, SettingsFromKeys(keys, &unknown));
  // No setting read yet and korcfgd away: nothing is done that cannot be
  // undone (on access the verdict still denies, DenyAccess being unknown
  // too).
  if (unknown) {
    actions = {kActionLeaveAlone, kActionLeaveAlone};
    NoteActionSettingsUnknown();
  }
  if (first) *first = actions.first;
  if (second) *second = actions.second;
}

DWORD IsListedInKey(const HKEY* keys, const char* subkey, const char* text) {
  if (!subkey || !text) return 0;
  char name[kListedTextSize];
  SafeStrCopy(name, text, sizeof name);
  _mbsupr(name);

  HKEY listKey = 0;
  bool opened = false;
  if (keys && keys[0]) {
    opened = RegOpenKey(keys[0], subkey, &listKey) == ERROR_SUCCESS;
    if (!opened && keys[1]) opened = RegOpenKey(keys[1], subkey, &listKey) == ERROR_SUCCESS;
  }
  if (!opened) {
    HKEY common = GetCommonKey();
    opened = common && RegOpenKey(common, subkey, &listKey) == ERROR_SUCCESS;
  }
  if (!opened) return 0;
  struct CloseKey {
    HKEY key;
    ~CloseKey() { RegCloseKey(key); }
  } closeKey{listKey};

  BYTE data[kListedTextSize];
  DWORD length = sizeof data;
  DWORD type = 0;
  LONG result = QueryRegValueChecked(listKey, name, nullptr, &type, data, &length);
  return result == ERROR_SUCCESS || result == ERROR_MORE_DATA ? 1 : 0;
}

DWORD IsFileException(const HKEY* keys, const char* subkey, ScanContext* request) {
  if (!request || !request->node) return 0;
  ScanNode* node = request->node;
  if ((node->flags & kNodeFlagsBothExcluded) == kNodeFlagsBothExcluded) return 0;
  if (!node->io || !node->io->getPath) return 0;
  char path[kNodePathSize];
  if (node->io->getPath(node, path, sizeof path) != 0) return 0;
  const char* storageName = request->storage ? request->storage->name : "";
  for (const std::string& name : FileExceptionNames(storageName, node->volume, path))
    if (IsListedInKey(keys, subkey, name.c_str())) return 1;
  return 0;
}

bool ApplyVirusRateRule(EventBlock* event, VirusRateLimiter& limiter) {
  if (!event) return false;
  HKEY keys[kEventOptionKeys + 1];
  EventOptionKeyList(event, keys);
  const auto rules = VirusRateLimiter::ReadSettings(SettingsFromKeys(keys));
  if (!limiter.Apply(event->actionTaken, rules, std::time(nullptr))) return false;

  event->firstAction = kActionLeaveAlone;
  if (event->optionKeys[0]) SetRegDword(event->optionKeys[0], RateLimitedActionValue(event->virusType), kActionLeaveAlone);

  char loggerName[kLoggerNameBuffer];
  GetLoggerName(loggerName, sizeof loggerName, event->source);
  std::string description = RateLimitNotice(loggerName);
  EventBlock notice{};
  notice.size = kEventBlockSize;
  notice.event = kEventTypeRateNotice;
  notice.category = kCategoryScan;
  notice.source = event->source;
  notice.optionKeys[0] = event->optionKeys[0];
  notice.description = description.data();
  LogEvent(&notice);
  return true;
}

DWORD CheckVirusRate(EventBlock* event) {
  ApplyVirusRateRule(event, CheckVirusRateLimiter());
  return 0;
}
