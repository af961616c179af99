// Threat event processing end to end: events for a real file processed
// against korcfgd's settings (file exceptions, the loggers that stop after
// the actions, forwarded events, the limit on destructive actions, the
// second request of a behaviour-blocking detection, the guard).
#include "daemon/threats/virusevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/registry/regutil.h"
#include "daemon/logs/logline.h"
#include "daemon/threats/tests/detectiontest.h"
#include "testkit/process.h"

namespace {

// Counts the runs of the substituted action step. The tests share it as a global, so SetUp sets it
// back to 0.
std::atomic<int> g_actionCalls{0};
std::atomic<DWORD> g_outcome{kActionLeaveAlone};

// Takes the place of TakeActions: it reports result 0 with the outcome the test chose and touches
// no file, so a file that disappears was removed by other processing.
ActionStepResult CountedActions(EventBlock*) {
  ++g_actionCalls;
  return {0, g_outcome.load()};
}

ActionStepResult ThrowingActions(EventBlock*) { throw std::runtime_error("action step failed"); }

class VirusEvent : public evtest::Detection {
 protected:
  // The base set-up runs first; then the globals go back to their starting values because tests in
  // one process share them.
  void SetUp() override {
    evtest::Detection::SetUp();
    g_actionCalls = 0;
    g_outcome = kActionLeaveAlone;
    SetTakeActionsHook(CountedActions);
  }

  // A detection event of the sample as the found-virus callback builds it.
  void Fill(CEventBlockWrapper& wrapper, DWORD logger, DWORD virusId = 1234) {
    EventBlock& e = wrapper.Block();
    e.event = 5;
    e.category = kCategoryThreat;
    e.source = logger;
    e.virusType = VEVIRUS_FILE;
    EventVirusId(e) = virusId;
    // The event points at the fixture's own members, so it must not be processed after the fixture
    // is gone.
    e.detail = &status_;
    e.scanContext = &request_;
    wrapper.SetDescription(path_.c_str());
    wrapper.SetVirusName(evtest::kVirusName);
    wrapper.SetSid(&node_.sid);
    // The second argument marks the key as not owned by the wrapper; the failure test reads that
    // mark back through GetKey0.
    wrapper.SetKey0(options_, true);
    // Comes last because the choice of actions depends on the virus type, the virus id and the
    // option key set above.
    GetScanActions(&e, &e.firstAction, &e.secondAction);
  }

  VESCANSTATUSPART status_{};
};

TEST_F(VirusEvent, FileExceptionsMatchTheStoragePrefixedOrThePlainPath) {
  struct Case {
    const char* name;
    std::string listed;  // value name under FileExceptions (upper-cased)
    const char* storage;
    uint32_t nodeFlags;
    DWORD expected;
  };
  // The cast keeps a negative char out of std::toupper, where it would be undefined behaviour.
  auto upper = [](std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // A prefixed name matches when its storage is the request's, while the plain path counts just
  // for FileSystem in any case. In the last row the path is listed, yet the node bits 0x3000 keep
  // it from matching.
  const Case cases[] = {
      {"storage and volume", upper("[FileSystem,0]" + path_), "FileSystem", 0, 1},
      {"plain path", upper(path_), "FileSystem", 0, 1},
      {"plain path, storage name in other case", upper(path_), "filesystem", 0, 1},
      {"plain path, other storage", upper(path_), "InternetMail", 0, 0},
      {"other storage, its prefix", upper("[InternetMail,0]" + path_), "InternetMail", 0, 1},
      {"not listed", upper(path_ + ".other"), "FileSystem", 0, 0},
      {"node with both 0x3000 bits", upper(path_), "FileSystem", 0x3000, 0},
  };
  HKEY keys[] = {options_, 0};
  const uint32_t baseFlags = node_.flags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY list = evtest::CreateKey(std::string(evtest::kProductKey) +
                                  "\\Storages\\FileSystem\\RealTimeScan\\FileExceptions");
    evtest::SetDword(list, c.listed.c_str(), 1);
    std::strcpy(storage_.name, c.storage);
    // Rebuilt from the saved flags, so the 0x3000 bits of one case do not carry over to another.
    node_.flags = baseFlags | c.nodeFlags;
    EXPECT_EQ(IsFileException(keys, "FileExceptions", &request_), c.expected);
    // The name goes away again so that the next case depends on its own entry alone.
    RegDeleteValue(list, c.listed.c_str());
    RegCloseKey(list);
  }
  // When no key of the list has the subkey, the product's Common key is asked.
  HKEY common = evtest::CreateKey(std::string(evtest::kProductKey) + "\\Common\\FileExceptions");
  evtest::SetDword(common, upper(path_).c_str(), 1);
  std::strcpy(storage_.name, "FileSystem");
  node_.flags = baseFlags;
  HKEY withoutList[] = {product_, 0};
  EXPECT_EQ(IsFileException(withoutList, "FileExceptions", &request_), 1u);
  // Without a request there is no file to look up, so the answer is 0 although the Common list
  // still holds the sample.
  EXPECT_EQ(IsFileException(withoutList, "FileExceptions", nullptr), 0u);
  RegCloseKey(common);
}

TEST_F(VirusEvent, LoggersElevenAndThirteenStopAfterTheActions) {
  for (DWORD logger : {11u, 13u}) {
    SCOPED_TRACE(logger);
    CEventBlockWrapper wrapper;
    Fill(wrapper, logger);
    EXPECT_EQ(ProcessVirusEvent(&wrapper, nullptr), 0u);
    EXPECT_EQ(EventVerdict(wrapper.Block()), 0u);
  }
  // One run per logger: the actions took place, yet the verdict stayed 0 and the node was not
  // marked as reported.
  EXPECT_EQ(g_actionCalls.load(), 2);
  EXPECT_TRUE(LogLines().empty());
  EXPECT_FALSE(node_.flags & kNodeReported);

  // The real-time logger goes on to the verdict and the log.
  CEventBlockWrapper wrapper;
  Fill(wrapper, 2);
  EXPECT_EQ(ProcessVirusEvent(&wrapper, nullptr), 0u);
  // The outcome is Leave Alone, so a DenyAccess of 1 or of 2 would lead to this deny verdict.
  EXPECT_EQ(EventVerdict(wrapper.Block()), kVerdictDeny);
  EXPECT_TRUE(wrapper.Block().flags & kEventAccessDenied);
  EXPECT_EQ(g_actionCalls.load(), 3);
  EXPECT_EQ(DetectionLines(), 1u);
  EXPECT_TRUE(node_.flags & kNodeReported);
}

TEST_F(VirusEvent, ForwardedEventIsLoggedWithoutActions) {
  CEventBlockWrapper wrapper;
  // The low word 101 marks a forwarded event and the high word holds logger 3. The whole number is
  // 196709, above the 99 up to which LoggerTakesActions allows the action step.
  Fill(wrapper, (3u << 16) | 101u);
  EXPECT_EQ(ProcessVirusEvent(&wrapper, nullptr), 0u);
  EXPECT_EQ(g_actionCalls.load(), 0);
  EXPECT_EQ(DetectionLines(), 1u);
}

// A threat line names its threat: a forwarded report without a name, or a
// container's summary that came without one, writes no line.
TEST_F(VirusEvent, AThreatWithoutANameWritesNoLine) {
  CEventBlockWrapper forwarded;
  Fill(forwarded, (3u << 16) | 101u);
  forwarded.SetVirusName("");
  EXPECT_EQ(ProcessVirusEvent(&forwarded, nullptr), 0u);
  CEventBlockWrapper summary;
  Fill(summary, 1);
  summary.SetVirusName(" ");
  summary.Block().virusType |= kVirusTypeInContainer;
  // With aggregate set and deferred clear, ClassifyThreatEvent returns Threat without looking at
  // the name, so the blank name has to be caught by a later step.
  status_.threatDetails.aggregate = 1;
  EXPECT_EQ(ProcessVirusEvent(&summary, nullptr), 0u);
  EXPECT_EQ(DetectionLines(), 0u);
}

TEST_F(VirusEvent, SeventhDestructiveOutcomeInTheSlotTripsTheLimit) {
  // The configured actions are the defaults until the limit writes one.
  RegDeleteValue(options_, "FirstAction");
  RegDeleteValue(options_, "SecondAction");
  // The limiter counts only while Testing is 0; another value would restart its window at every
  // event.
  evtest::SetDword(options_, "Testing", 0);
  evtest::SetDword(options_, "DenyAccess", 0);
  auto process = [&](DWORD outcome) {
    g_outcome = outcome;
    CEventBlockWrapper wrapper;
    Fill(wrapper, 2);
    EXPECT_EQ(ProcessVirusEvent(&wrapper, nullptr), 0u);
    return wrapper.Block().firstAction;
  };
  process(kActionLeaveAlone);  // the window starts
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(process(kActionQuarantine), kActionClean) << i;
  // 99 is none of the action codes, so getting it back shows that FirstAction is still missing
  // after six destructive outcomes.
  EXPECT_EQ(GetRegDword(options_, "FirstAction", 99), 99u);
  // With the default maximum of 5, the six quarantines see counts 0 to 5 and pass. The delete sees
  // 6, so the event's first action and the stored FirstAction both become Leave Alone.
  EXPECT_EQ(process(kActionDelete), kActionLeaveAlone);
  EXPECT_EQ(GetRegDword(options_, "FirstAction", 99), kActionLeaveAlone);

  size_t notices = 0;
  char field[16];
  for (const std::string& line : LogLines())
    if (std::string(GetLogField(line.c_str(), 1, field, sizeof field)) == "17") {
      ++notices;
      EXPECT_NE(line.find("Many viruses were detected within a short time period by"), std::string::npos) << line;
    }
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(DetectionLines(), 8u);
}

TEST_F(VirusEvent, BehaviourBlockingDetectionDeniesAndRemovesTheOuterFile) {
  // DenyAccess 0 would allow the access, so the deny below has to come from the rule for
  // kVirusIdOeh with a quarantine outcome.
  evtest::SetDword(options_, "DenyAccess", 0);
  const std::string outerPath = std::string(evtest::kScratch) + "/outer.exe";
  testkit::WriteFile(outerPath, "outer\n");
  ScanNode outerNode{};
  ASSERT_EQ(OpenNode(0, outerPath.c_str(), &outerNode), 0u);
  ScanContext outer{};
  outer.node = &outerNode;
  outer.storage = &storage_;
  outer.flags = request_.flags;

  g_outcome = kActionQuarantine;
  CEventBlockWrapper wrapper;
  Fill(wrapper, 2, kVirusIdOeh);
  EXPECT_EQ(wrapper.Block().firstAction, kActionQuarantine);  // "FirstOehAction"
  EXPECT_EQ(ProcessVirusEvent(&wrapper, &outer), 0u);
  EXPECT_EQ(EventVerdict(wrapper.Block()), kVerdictDeny);
  // Whatever context the second request used, the event must come back pointing at its own one.
  EXPECT_EQ(wrapper.Block().scanContext, &request_);
  EXPECT_TRUE(node_.flags & kNodeReported);
  EXPECT_TRUE(outerNode.flags & kNodeReported);
  // The substituted step removes nothing, so the outer file was deleted by the event processing
  // itself, and the sample has to survive.
  EXPECT_FALSE(testkit::FileExists(outerPath));
  EXPECT_TRUE(testkit::FileExists(path_));
  ReleaseNode(&outerNode);
}

TEST_F(VirusEvent, FailureInsideProcessingIsCaughtAndNothingIsLogged) {
  // A behaviour-trap event reads its settings from "TrapConfig" pushed in
  // front of the event's key; the failure must still give the key back.
  HKEY trap = evtest::CreateKey(std::string(evtest::kProductKey) + "\\Storages\\FileSystem\\RealTimeScan\\TrapConfig");
  // Closing the handle leaves the key in the registry, where the processing can find it by name.
  RegCloseKey(trap);
  SetTakeActionsHook(ThrowingActions);
  CEventBlockWrapper wrapper;
  Fill(wrapper, 2);
  // Set after Fill, which writes 5; type 11 is classified as Trap and so leads to TrapConfig.
  wrapper.Block().event = 11;
  EXPECT_EQ(ProcessVirusEvent(&wrapper, nullptr), 0x20000002u);
  EXPECT_TRUE(LogLines().empty());
  HKEY key0 = 0, key1 = 0;
  bool notOwned = false;
  wrapper.GetKey0(&key0, &notOwned);
  wrapper.GetKey1(&key1, nullptr);
  EXPECT_EQ(key0, options_);
  EXPECT_TRUE(notOwned);
  EXPECT_EQ(key1, HKEY(0));
}

TEST_F(VirusEvent, WorstInfectionTypeOnlyGoesDown) {
  CEventBlockWrapper risk;
  Fill(risk, 2);
  // ThreatCategory shifts 0x50 right by 4 and gets 5, which lies above 3 and so counts as a
  // security risk.
  risk.Block().virusType = VEVIRUS_FILE | 0x50;  // category 5
  EXPECT_EQ(ProcessVirusEvent(&risk, nullptr), 0u);
  EXPECT_EQ(GetRegDword(product_, "WorstInfectionType", 0), 5u);
  CEventBlockWrapper virus;
  Fill(virus, 2);
  EXPECT_EQ(ProcessVirusEvent(&virus, nullptr), 0u);
  EXPECT_EQ(GetRegDword(product_, "WorstInfectionType", 0), 0u);
  // The risk comes again after the virus: its 5 is higher than the stored 0, so the value stays.
  EXPECT_EQ(ProcessVirusEvent(&risk, nullptr), 0u);
  EXPECT_EQ(GetRegDword(product_, "WorstInfectionType", 0), 0u);
}

}  // namespace
