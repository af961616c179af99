/*
 * Checks the decisions made about a detection: which actions to try, what verdict the held access
 * gets, when too many destructive outcomes trip the rate rule, and how events and loggers are
 * sorted. Settings reach the code as a callback, so an in-memory Table stands in for the registry
 * and a name it lacks shows the built-in default. Most functions depend on their arguments alone.
 * The exceptions are the limiter, which carries a window and a counter from call to call, and the
 * action step hook, which is shared by the whole process and has to be put back.
 */
#include "daemon/threats/threatevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Settings kept in a map. The callback from Reader holds a pointer to this Table, so the Table
// must outlive it and stay where it is; changes to values are seen by the next read. Each name is
// noted in asked, found or not, which lets a test prove that a setting was not read.
struct Table {
  std::map<std::string, DWORD> values;
  std::vector<std::string> asked;
  DwordSettings Reader() {
    return [this](const char* name, DWORD def) {
      asked.emplace_back(name);
      auto it = values.find(name);
      return it == values.end() ? def : it->second;
    };
  }
};

TEST(ThreatCategory, FoldsBothNibbles) {
  EXPECT_EQ(ThreatCategory(0), 0u);
  EXPECT_EQ(ThreatCategory(0x40), 4u);          // low nibble
  // Bits 20 to 23 are shifted right by 4 and by 16 and the results joined: 0x200000 becomes
  // 0x20000 and 0x20. The low nibble, bits 4 to 7, is only shifted right by 4, so 0x40 becomes 4.
  EXPECT_EQ(ThreatCategory(0x200000), 0x20020u);  // high nibble lands twice
  EXPECT_EQ(ThreatCategory(0x80000500), 0u);    // other bits ignored
}

TEST(ScanActions, ChoiceByKindOfThreatWithDefaults) {
  struct Case {
    const char* what;
    ActionChoiceInput in;
    ScanActions expected;
  } cases[] = {
      {"clean then leave alone", {.eventFlags = 0x100, .virusType = 0x500}, {5, 4}},
      {"macro virus", {.virusType = 0x500}, {5, 1}},
      {"only one macro bit is not macro", {.virusType = 0x100}, {5, 1}},
      {"behaviour detection", {.virusId = kVirusIdOeh}, {1, 3}},
      {"security risk", {.virusType = 0x40}, {1, 4}},
      {"plain virus", {.virusType = 0x30}, {5, 1}},
  };
  // The tables are empty, so these are the defaults. Event flag 0x100 wins over the macro type
  // 0x500, turning 5 then 1 into 5 then 4. Macro and plain threats share the same defaults, and
  // the two kinds part only once values are configured.
  for (const auto& c : cases) {
    Table t;
    EXPECT_EQ(ChooseScanActions(c.in, t.Reader()), c.expected) << c.what;
  }
}

TEST(ScanActions, ConfiguredValuesAreUsed) {
  Table t;
  // Each kind of threat has its own pair of names, and the six values are set so that a read from
  // the wrong pair changes the result.
  t.values = {{"FirstAction", 3}, {"SecondAction", 4}, {"FirstMacroAction", 6}, {"SecondMacroAction", 2},
              {"FirstOehAction", 4}, {"SecondOehAction", 4}};
  EXPECT_EQ(ChooseScanActions({.virusType = 0}, t.Reader()), (ScanActions{3, 4}));
  EXPECT_EQ(ChooseScanActions({.virusType = 0x500}, t.Reader()), (ScanActions{6, 2}));
  EXPECT_EQ(ChooseScanActions({.virusId = kVirusIdOeh}, t.Reader()), (ScanActions{4, 4}));
}

TEST(ScanActions, AggregateQuarantineRequestTakesMacroActions) {
  Table t;
  t.values = {{"FirstAction", 3}, {"SecondAction", 4}};
  // The configured 3 and 4 do not include quarantine (1), so the request is met by switching to
  // the macro pair, which is not configured here and falls back to 5 and 1.
  ActionChoiceInput in{.hasThreatDetails = true, .aggregate = true, .quarantineRequested = true};
  EXPECT_EQ(ChooseScanActions(in, t.Reader()), (ScanActions{5, 1}));
  // Not when quarantine is already one of the actions, nor when deferred.
  t.values = {{"FirstAction", 3}, {"SecondAction", 1}};
  EXPECT_EQ(ChooseScanActions(in, t.Reader()), (ScanActions{3, 1}));
  t.values = {{"FirstAction", 3}, {"SecondAction", 4}};
  // Only this flag differs from the first call, and the configured pair stands again.
  in.deferred = true;
  EXPECT_EQ(ChooseScanActions(in, t.Reader()), (ScanActions{3, 4}));
}

TEST(ExpandedActions, PerVirusThenPerCategoryThenGeneral) {
  Table t;
  t.values = {{"Expanded\\PVID\\77\\FirstAction", 3},
              {"Expanded\\TCID-5\\OverrideDefaultActions", 1},
              {"Expanded\\TCID-5\\FirstAction", 2},
              {"Expanded\\FirstAction", 6},
              {"Expanded\\SecondAction", 5}};
  // The first level that applies supplies both actions: the missing second one becomes 4 and is
  // not filled from the general SecondAction, 5.
  EXPECT_EQ(GetExpandedActions(t.Reader(), 77, 5), (ScanActions{3, 4}));  // per-virus second defaults to 4
  t.values["Expanded\\PVID\\77\\SecondAction"] = 0xFFFFFFFFu;
  EXPECT_EQ(GetExpandedActions(t.Reader(), 77, 5), (ScanActions{3, 4}));  // -1 also gives 4
  // Virus 78 has no entry, so category 5 answers with its override switched on. Its missing second
  // action is again 4.
  EXPECT_EQ(GetExpandedActions(t.Reader(), 78, 5), (ScanActions{2, 4}));
  // Category 6 has no entry either, so the general pair is used.
  EXPECT_EQ(GetExpandedActions(t.Reader(), 78, 6), (ScanActions{6, 5}));
  Table empty;
  EXPECT_EQ(GetExpandedActions(empty.Reader(), 1, 4), (ScanActions{1, 4}));
}

TEST(Verdict, DenyAccessSettingOnHeldAccesses) {
  struct Case {
    DWORD denyAccess;
    DWORD taken;
    DWORD expected;
  } cases[] = {
      {0, 3, kVerdictAllow}, {1, 5, kVerdictDeny}, {2, 5, kVerdictAllow},
      {2, 4, kVerdictDeny},  {7, 4, 0x1234u},
  };
  // After outcome 5 a DenyAccess of 1 denies and 2 allows, but 2 denies after 4, when the file was
  // left alone. The unknown value 7 hands back the caller's fallback, 0x1234. accessDenied must
  // follow the verdict and be set only for a deny.
  for (const auto& c : cases) {
    Table t;
    t.values["DenyAccess"] = c.denyAccess;
    // Both flags are needed for an access to count as held; with one missing, DenyAccess is not
    // consulted.
    VerdictInput in{.actionTaken = c.taken, .nodeAccessFlags = kAccessHeldByDevice, .nodeFlags = kNodeFlagDevice};
    const VerdictDecision d = DecideVerdict(in, t.Reader(), 0x1234u);
    EXPECT_EQ(d.verdict, c.expected) << "DenyAccess " << c.denyAccess << " taken " << c.taken;
    EXPECT_EQ(d.accessDenied, c.expected == kVerdictDeny);
  }
}

TEST(Verdict, BehaviourDetectionRemovedIsAlwaysDenied) {
  Table t;
  // A DenyAccess of 0 allows held accesses. The denials below show that a removed behaviour
  // detection is decided without it, and without the held flags too.
  t.values["DenyAccess"] = 0;
  for (DWORD taken : {kActionQuarantine, kActionDelete}) {
    const VerdictDecision d = DecideVerdict({.virusId = kVirusIdOeh, .actionTaken = taken}, t.Reader(), 0);
    EXPECT_EQ(d.verdict, kVerdictDeny);
    EXPECT_TRUE(d.accessDenied);
  }
  EXPECT_EQ(DecideVerdict({.virusId = kVirusIdOeh, .actionTaken = 4}, t.Reader(), 0).verdict, kVerdictAllow);
}

TEST(Verdict, AccessNotHeldByDeviceIsAllowed) {
  Table t;
  // Each call sets just one of the two flags.
  EXPECT_EQ(DecideVerdict({.nodeAccessFlags = kAccessHeldByDevice}, t.Reader(), 0).verdict, kVerdictAllow);
  EXPECT_EQ(DecideVerdict({.nodeFlags = kNodeFlagDevice}, t.Reader(), 0).verdict, kVerdictAllow);
  EXPECT_TRUE(t.asked.empty());  // "DenyAccess" only matters to held accesses
}

TEST(Verdict, DeviceAnswers) {
  EXPECT_EQ(DeviceVerdict(kVerdictDeny), 3u);
  // Zero is passed on as 0; the verdicts below that are neither zero nor a deny are answered with
  // 2.
  EXPECT_EQ(DeviceVerdict(0), 0u);
  EXPECT_EQ(DeviceVerdict(kVerdictAllow), 2u);
  EXPECT_EQ(DeviceVerdict(kVerdictUnhandled), 2u);
  EXPECT_EQ(DeviceVerdict(kVerdictExcepted), 2u);
}

TEST(RateRule, SeventhDestructiveOutcomeInTheSlotTrips) {
  VirusRateLimiter limiter;
  VirusRateLimiter::Settings s{.testing = 0};
  EXPECT_FALSE(limiter.Apply(kActionLeaveAlone, s, 1000));  // opens the window at 1000
  // The limit of 5 is passed by two before the rule trips: outcomes 1 to 6 return false and the
  // seventh, at 1030, returns true.
  for (int i = 1; i <= 6; ++i) EXPECT_FALSE(limiter.Apply(kActionQuarantine, s, 1000 + i)) << i;
  EXPECT_TRUE(limiter.Apply(kActionDelete, s, 1030));
  EXPECT_TRUE(limiter.Apply(kActionRename, s, 1059));
  EXPECT_EQ(limiter.Counter(), 8u);
  // At the end of the slot nothing is counted any more and the window stays.
  EXPECT_FALSE(limiter.Apply(kActionDelete, s, 1060));
  EXPECT_EQ(limiter.Counter(), 8u);
  EXPECT_EQ(limiter.WindowStart(), 1000);
}

TEST(RateRule, TestingOrHarmlessOutcomeRestartsTheWindow) {
  VirusRateLimiter limiter;
  // Freshly started, the window lies in the past: nothing is counted.
  EXPECT_FALSE(limiter.Apply(kActionDelete, {.testing = 0}, 5000));
  EXPECT_EQ(limiter.Counter(), 0u);
  EXPECT_FALSE(limiter.Apply(kActionDelete, {.testing = 0}, 3));  // within 60 s of 0
  EXPECT_EQ(limiter.Counter(), 1u);
  // Testing mode moves the window to the current time and clears the counter, whatever the outcome
  // was.
  EXPECT_FALSE(limiter.Apply(kActionDelete, {.testing = 1}, 5000));
  EXPECT_EQ(limiter.WindowStart(), 5000);
  EXPECT_EQ(limiter.Counter(), 0u);
  // With a limit of 0 the first outcome still passes and the second trips, the same limit plus two
  // as with 5.
  EXPECT_FALSE(limiter.Apply(kActionQuarantine, {.testing = 0, .maxInSlot = 0}, 5001));
  EXPECT_TRUE(limiter.Apply(kActionQuarantine, {.testing = 0, .maxInSlot = 0}, 5002));
  // Cleaning is not a destructive outcome, so it clears the counter, as leaving alone does.
  EXPECT_FALSE(limiter.Apply(kActionClean, {.testing = 0}, 5003));
  EXPECT_EQ(limiter.Counter(), 0u);
}

TEST(RateRule, SettingsAndDefaults) {
  Table t;
  const auto d = VirusRateLimiter::ReadSettings(t.Reader());
  // Testing is on unless configured otherwise, and in that mode each call restarts the window, so
  // the rule trips only after Testing is set to 0.
  EXPECT_EQ(d.testing, 1u);
  EXPECT_EQ(d.slotSeconds, 60u);
  EXPECT_EQ(d.maxInSlot, 5u);
  t.values = {{"Testing", 0}, {"TimeOfVirusSlot", 10}, {"MaxVirusesInSlot", 2}};
  const auto c = VirusRateLimiter::ReadSettings(t.Reader());
  EXPECT_EQ(c.testing, 0u);
  EXPECT_EQ(c.slotSeconds, 10u);
  EXPECT_EQ(c.maxInSlot, 2u);
}

// Checker threads apply the rule at once: every outcome is counted exactly
// once and exactly those beyond the limit trip it.
TEST(RateRule, ManyThreadsCountEveryOutcomeOnce) {
  VirusRateLimiter limiter;
  const VirusRateLimiter::Settings s{.testing = 0, .slotSeconds = 60, .maxInSlot = 5};
  // Opens the window at 100. The threads all report at 120, inside the slot, so no call is left
  // out of the count because of its time.
  limiter.Apply(kActionLeaveAlone, s, 100);
  constexpr int kThreads = 16, kEach = 500;
  std::atomic<int> tripped{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j)
        if (limiter.Apply(kActionQuarantine, s, 120)) ++tripped;
    });
  // Both totals are read after the join, when no thread can still add to them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(limiter.Counter(), static_cast<DWORD>(kThreads * kEach));
  // 16 threads with 500 calls each make 8000 outcomes. The first 6 pass, so 7994 trip, whatever
  // order the threads run in.
  EXPECT_EQ(tripped.load(), kThreads * kEach - 6);
}

}  // namespace

namespace {

TEST(ThreatEvent, RespondToThreatsIgnoresRisksOfScansAndOnAccessOnly) {
  // From this accepted call, changing the request to 0x4, the 4 to 3 or the last 1 to 3 is each
  // enough to turn the answer to false.
  EXPECT_TRUE(IgnoresSecurityRisk(kRequestRealTime, 4, 1));
  EXPECT_TRUE(IgnoresSecurityRisk(kRequestScanBlock, 9, 1));
  EXPECT_FALSE(IgnoresSecurityRisk(0x4, 4, 1));  // any other request
  EXPECT_FALSE(IgnoresSecurityRisk(kRequestRealTime, 3, 1));
  EXPECT_FALSE(IgnoresSecurityRisk(kRequestRealTime, 4, 3));
}

TEST(ThreatEvent, EventKinds) {
  struct Case {
    ThreatEventFacts facts;
    ThreatEventKind kind;
  } cases[] = {
      {{.eventType = 1}, ThreatEventKind::Integrity},
      {{.eventType = 10}, ThreatEventKind::Checksum},
      {{.eventType = 11}, ThreatEventKind::Trap},
      {{.eventType = 13}, ThreatEventKind::NotThreat},
      {{.eventType = 5, .virusName = nullptr}, ThreatEventKind::Threat},  // no details: no name check
      {{.eventType = 5, .hasThreatDetails = true, .virusName = "   "}, ThreatEventKind::NotThreat},
      {{.eventType = 48, .hasThreatDetails = true, .virusName = ""}, ThreatEventKind::NotThreat},
      {{.eventType = 51, .hasThreatDetails = true, .virusName = " W32 "}, ThreatEventKind::Threat},
      {{.eventType = 5, .hasThreatDetails = true, .aggregate = true, .virusName = ""}, ThreatEventKind::Threat},
      {{.eventType = 5, .hasThreatDetails = true, .aggregate = true, .deferred = true, .virusName = " "},
       ThreatEventKind::NotThreat},
  };
  // A name of nothing but spaces counts as empty. An empty name makes an event with details
  // NotThreat, except for a summary that is not deferred.
  for (const auto& c : cases) EXPECT_EQ(ClassifyThreatEvent(c.facts), c.kind) << c.facts.eventType;
  EXPECT_STREQ(SettingsSubkeyOf(ThreatEventKind::Integrity), "ISConfig");
  EXPECT_STREQ(SettingsSubkeyOf(ThreatEventKind::Trap), "TrapConfig");
  // Threat events have no subkey of their own, so callers must be ready for a null pointer.
  EXPECT_EQ(SettingsSubkeyOf(ThreatEventKind::Threat), nullptr);
}

TEST(ThreatEvent, LoggersAndExceptions) {
  EXPECT_TRUE(LoggerTakesActions(2));
  EXPECT_TRUE(LoggerTakesActions(99));
  EXPECT_FALSE(LoggerTakesActions(101));  // forwarded from another computer
  EXPECT_TRUE(LoggerEndsAfterActions(11));
  EXPECT_TRUE(LoggerEndsAfterActions(13));
  EXPECT_FALSE(LoggerEndsAfterActions(2));
  // Only this pairing skips the check; changing either argument brings it back.
  EXPECT_FALSE(ChecksVirusExceptions(true, false));
  EXPECT_TRUE(ChecksVirusExceptions(true, true));
  EXPECT_TRUE(ChecksVirusExceptions(false, false));
}

TEST(ThreatEvent, FileExceptionNames) {
  // The name qualified with storage and number comes first, then the bare path. The bare path is
  // added for the file system storage, matched without regard to case, while the mail storage gets
  // the qualified name alone.
  EXPECT_EQ(FileExceptionNames("FileSystem", 0, "/srv/a.exe"),
            (std::vector<std::string>{"[FileSystem,0]/srv/a.exe", "/srv/a.exe"}));
  EXPECT_EQ(FileExceptionNames("filesystem", 3, "/x"), (std::vector<std::string>{"[filesystem,3]/x", "/x"}));
  EXPECT_EQ(FileExceptionNames("InternetMail", 2, "/m"), (std::vector<std::string>{"[InternetMail,2]/m"}));
}

}  // namespace

namespace {

TEST(ThreatEvent, ActionStepIsTakeActionsUnlessReplaced) {
  // Without an event (and so without a scan context) TakeActions refuses.
  const ActionStepResult r = RunTakeActions(nullptr);
  EXPECT_EQ(r.result, 0x20000036u);
  EXPECT_EQ(r.outcome, kActionLeaveAlone);
  // The hook is global to the process. It is cleared below so that later tests get the real step,
  // and EXPECT failures do not stop the test before that.
  SetTakeActionsHook([](EventBlock*) { return ActionStepResult{0, kActionQuarantine}; });
  EXPECT_EQ(RunTakeActions(nullptr).outcome, kActionQuarantine);
  SetTakeActionsHook(nullptr);
  EXPECT_EQ(RunTakeActions(nullptr).outcome, kActionLeaveAlone);
}

}  // namespace

namespace {

TEST(RateRule, NoticeTextAndSwitchedValue) {
  const std::string notice = RateLimitNotice("Real Time");
  EXPECT_EQ(notice.rfind("Many viruses were detected within a short time period by Real Time Scan.  Destructive", 0), 0u)
      << notice;
  EXPECT_EQ(notice.size(), 127u);  // cut to the 128-byte buffer
  EXPECT_EQ(RateLimitNotice("%s%n").find("by %s%n Scan"), 54u);  // a logger name is text, never a format
  EXPECT_STREQ(RateLimitedActionValue(0x500), "FirstMacroAction");
  // Both bits of 0x500 are needed for the macro value; 0x100 alone selects the plain one.
  EXPECT_STREQ(RateLimitedActionValue(0x100), "FirstAction");
}

}  // namespace
