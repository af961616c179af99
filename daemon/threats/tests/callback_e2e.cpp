// The found-virus callback end to end: an engine report for a real file,
// processed against korcfgd's settings, down to the scan request's verdict,
// the daily log, the last-detection records and the user broadcast.
#include "daemon/threats/callback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/registry/regutil.h"
#include "daemon/enginedefs/defload.h"
#include "definitions/compat/profile.h"
#include "daemon/logs/logline.h"
#include "daemon/patterns/patternlock.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/scan/scanblock.h"
#include "daemon/scan/scanfile.h"
#include "daemon/threats/tests/detectiontest.h"
#include "daemon/engine/tests/ve_testutil.h"
#include "daemon/engine/vebind.h"
#include "daemon/threats/virusevent.h"
#include "daemon/runtime/vtime.h"
#include "testkit/process.h"

namespace {

// A marker outside the values 0 to 2 that the cases use; it makes the loop delete the setting
// instead of writing it.
constexpr DWORD kNoDenyAccessValue = 0xFFFFFFFF;

// Takes the place of the real action step and reports a clean, so the case needs no file that can
// really be cleaned.
ActionStepResult Cleaned(EventBlock*) { return {0, kActionClean}; }

// Adds nothing to the shared fixture, which supplies the report, request, node and settings keys;
// the class only gives these tests a suite name of their own.
class DetectionCallBack : public evtest::Detection {};

// The table shows that 0 allows and 1 denies while the threat is left alone, that a missing value
// acts like 1, and that 2 follows the outcome: allowed after a clean, denied when the file was
// left alone.
TEST_F(DetectionCallBack, OnAccessVerdictFollowsDenyAccessAndTheOutcome) {
  struct Case {
    DWORD denyAccess;  // kNoDenyAccessValue: not set (default 1)
    TakeActionsHook actions;
    DWORD verdict;
  };
  const Case cases[] = {
      {kNoDenyAccessValue, nullptr, kVerdictDeny},
      {1, nullptr, kVerdictDeny},
      {0, nullptr, kVerdictAllow},
      {2, Cleaned, kVerdictAllow},
      {2, nullptr, kVerdictDeny},  // left alone
  };
  // Runs on across the cases because the log is not emptied between them: after the third case
  // three detection lines are expected.
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "DenyAccess " << c.denyAccess << (c.actions ? " cleaned" : ""));
    if (c.denyAccess == kNoDenyAccessValue)
      RegDeleteValue(options_, "DenyAccess");
    else
      evtest::SetDword(options_, "DenyAccess", c.denyAccess);
    SetTakeActionsHook(c.actions);
    // The status and the last infected file are reset for each case, so an infected count of 1
    // below belongs to this case alone.
    RtsResetStatus();
    ClearLastInfectedFile();
    request_.result = 0;

    EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
    EXPECT_EQ(request_.result, c.verdict);
    EXPECT_STREQ(request_.virusName, evtest::kVirusName);
    EXPECT_EQ(DetectionLines(), ++logged);

    char last[kLastInfectedFileSize];
    GetLastInfectedFile(last, sizeof last);
    EXPECT_EQ(last, path_);
    const RtsStatusSnapshot status = RtsStatus();
    EXPECT_EQ(status.infectedFiles, 1u);
    EXPECT_STREQ(status.lastVirusName, evtest::kVirusName);
    EXPECT_EQ(status.lastInfectedFile, path_);
    EXPECT_EQ(status.lastActionTaken, c.actions ? kActionClean : kActionLeaveAlone);
  }
  // The node was marked reported, and the time of the last detection kept.
  EXPECT_TRUE(node_.flags & kNodeReported);
  VTIME stored{};
  DWORD length = sizeof stored;
  ASSERT_EQ(QueryRegBinary(product_, "TimeOfLastVirus", reinterpret_cast<BYTE*>(&stored), &length), 0);
  EXPECT_EQ(length, 8u);
  // The stored time may lie up to one second before the start of the test.
  EXPECT_GE(VTimeToTime(stored), start_ - 1);
}

// Each of these reports must end the callback early with its verdict set and nothing else changed.
// The first two are settled by the event processing, the last before an event is built.
TEST_F(DetectionCallBack, EndsWithoutTraceForExceptedDeniedAndNonThreatReports) {
  // A listed virus is an exception; its name is looked up upper-cased.
  HKEY exceptions = evtest::CreateKey(std::string(evtest::kProductKey) + "\\Storages\\FileSystem\\RealTimeScan\\VirusExceptions");
  evtest::SetDword(exceptions, "LISTED VIRUS", 1);
  RegCloseKey(exceptions);

  struct Case {
    const char* name;
    const char* virusName;
    DWORD requestFlags;
    DWORD verdict;
  };
  const Case cases[] = {
      {"excepted", "Listed Virus", kRequestRealTime | kRequestKindFile, kVerdictExcepted},
      {"blank name", "   ", kRequestRealTime | kRequestKindFile, kVerdictNotThreat},
      {"deny at once", evtest::kVirusName, kRequestRealTime | kRequestKindFile | kRequestDenyNow, kVerdictDeny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The report is shared by the cases, so each one writes its name anew; the last case would
    // otherwise still carry the blank name.
    std::strcpy(info_.szVirusName, c.virusName);
    request_.flags = c.requestFlags;
    request_.result = 0;
    EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
    EXPECT_EQ(request_.result, c.verdict);
  }
  // Checked once after the loop, since none of the cases may leave a log line, a last infected
  // file, a count or a mark on the node.
  EXPECT_TRUE(LogLines().empty());
  char last[kLastInfectedFileSize];
  GetLastInfectedFile(last, sizeof last);
  EXPECT_STREQ(last, "");
  EXPECT_EQ(RtsStatus().infectedFiles, 0u);
  EXPECT_FALSE(node_.flags & kNodeReported);
}

// The same report is sent twice with different request flags: the on-access request gets an
// exception and no log line, the plain file request is allowed and logged.
TEST_F(DetectionCallBack, RespondToThreatsOneIgnoresRisksOnlyForScansAndOnAccess) {
  evtest::SetDword(common_, "RespondToThreats", 1);
  info_.dwVirusType = VEVIRUS_FILE | 0x40;  // category 4: a security risk

  request_.flags = kRequestRealTime | kRequestKindFile;
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  EXPECT_EQ(request_.result, kVerdictExcepted);
  EXPECT_EQ(DetectionLines(), 0u);

  // Any other request: the system scan's settings, and the verdict allows.
  request_.flags = kRequestKindFile;
  node_.flags &= ~kNodeFlagDevice;
  // Cleared so that the verdict of the first call cannot be taken for that of the second.
  request_.result = 0;
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  EXPECT_EQ(request_.result, kVerdictAllow);
  EXPECT_EQ(DetectionLines(), 1u);
}

// A request with a scan block counts in that block and not in the real-time status. The allow
// verdict comes from DenyAccess 0 in the scan's own key, and the logger 1 and scan id 77 set here
// are looked for again in the log line.
TEST_F(DetectionCallBack, ScanBlockDetectionCountsAndUsesTheScansSettings) {
  ScanBlock* block = NewScanBlock();
  ASSERT_NE(block, nullptr);
  block->logger = 1;
  block->scanId = 77;
  block->optionsKey = evtest::CreateKey("\\Test\\Scans\\Manual");
  evtest::SetDword(block->optionsKey, "DenyAccess", 0);
  request_.flags = kRequestScanBlock | kRequestKindFile;
  request_.scanBlock = block;
  node_.accessFlags = 0;
  node_.flags &= ~kNodeFlagDevice;

  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  EXPECT_EQ(request_.result, kVerdictAllow);
  EXPECT_EQ(block->threats.load(), 1);
  EXPECT_EQ(block->infected.load(), 1);
  char name[kVirusNameSize], infection[kScanTextSize];
  GetLastDetection(block, name, sizeof name, infection, sizeof infection);
  EXPECT_STREQ(name, evtest::kVirusName);
  EXPECT_EQ(infection, path_);
  EXPECT_EQ(RtsStatus().infectedFiles, 0u);  // only on-access detections count there
  ASSERT_EQ(DetectionLines(), 1u);
  char field[32];
  for (const std::string& line : LogLines()) {
    // Only lines that name the scanned file are checked, as the log may hold others.
    if (line.find(path_) == std::string::npos) continue;
    EXPECT_STREQ(GetLogField(line.c_str(), 3, field, sizeof field), "1");    // the scan's logger
    EXPECT_STREQ(GetLogField(line.c_str(), 14, field, sizeof field), "77");  // its ScanID
  }
  FreeScanBlock(block);
}

// The two keys hold opposite values, 1 for the storage and 0 for the trap settings, so an allow
// verdict can only come from TrapConfig.
TEST_F(DetectionCallBack, TrapSettingsApplyWhileTheEventIsProcessed) {
  // Behaviour-trap reports read "TrapConfig" in front of the storage's key.
  evtest::SetDword(options_, "DenyAccess", 1);
  HKEY trap = evtest::CreateKey(std::string(evtest::kProductKey) + "\\Storages\\FileSystem\\RealTimeScan\\TrapConfig");
  evtest::SetDword(trap, "DenyAccess", 0);
  RegCloseKey(trap);
  request_.flags = kRequestRealTime | kRequestKindTrap;
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  EXPECT_EQ(request_.result, kVerdictAllow);
  EXPECT_EQ(DetectionLines(), 1u);
}

// The id sends the report through CopyVirusInfoForRisk, which finds no usable storage for the
// path. The callback then returns the code before it writes a result or builds an event, so the
// request's result stays 0.
TEST_F(DetectionCallBack, BehaviourBlockingReportWithoutAStorageFails) {
  info_.dwVirusID = kVirusIdOeh;
  EXPECT_EQ(CallBack(0, &info_, "", 0), kCallBackNoStorage);
  EXPECT_EQ(request_.result, 0u);
  EXPECT_TRUE(LogLines().empty());
}

// Covers both early exits: a report with no request behind it, and no report at all.
TEST_F(DetectionCallBack, ReportWithoutARequestIsIgnored) {
  info_.appContext = 0;
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  EXPECT_EQ(CallBack(0, nullptr, "", 0), 0u);
  EXPECT_TRUE(LogLines().empty());
}

// ---- A detection made by the engine while a file is scanned.

class EngineDetection : public evtest::Detection {
 protected:
  // Sets up a definitions store, then binds the engine, initialises it with the real CallBack and
  // loads the patterns. The order matters, since each step uses what the one before has made.
  void SetUp() override {
    evtest::Detection::SetUp();
    // A definitions store the way the definitions utilities lay it out.
    if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
      ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
    }
    testkit::WriteFile("/etc/korvalis/defutils.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    testkit::MakeDirs("/opt/Korvalis");
    {
      CBexDefUtils utils;
      // Shows that the configuration written above is the one in use before a definitions set is
      // put below that directory.
      ASSERT_STREQ(utils.DefsDir(), "/opt/Korvalis/virusdefs");
    }
    testkit::MakeDirs("/run/vt", 0700);
    vetest::MakeSet("/opt/Korvalis/virusdefs", "20240131", 3, false, "/run/vt");
    // Names the set made above as the current one: date 20240131 and revision 3 give
    // "20240131.003".
    ASSERT_TRUE(defcompat::WritePrivateProfileString("DefDates", "CurDefs", "20240131.003",
                                                     "/opt/Korvalis/virusdefs/definfo.dat"));
    ASSERT_EQ(BindVirusEngine(), 0);
    ASSERT_EQ(VEInit(&VEhan, vetest::NotifyWithTrace, CallBack), VEOK);
    VEPATTINFO pattern{};
    pattern.wSize = kVePattInfoSize;
    std::strcpy(pattern.szPattern, "/opt/Korvalis/virusdefs");
    std::strcpy(pattern.szTempParent, "/run/vt");
    pattern.dwFlags = VEPATT_FIND | VEPATT_LOAD;
    VELOADPATTERNSTATUS status{};
    ASSERT_EQ(VELoadPatternFile(VEhan, &pattern, &status), VEOK) << status.dwDuResult;
    ASSERT_EQ(VEGetInfo(VEhan, &VeInfo), VEOK);
    // Loaded by hand: marked as the daemon's loader marks it, so scans take
    // the definitions lock and reach the engine.
    g_bEngineLoaded = true;
  }
  // Also runs when SetUp stopped at a failed assertion, hence the test of the handle. The loaded
  // mark is cleared before the engine is taken down, so that the daemon state no longer claims a
  // usable engine.
  void TearDown() override {
    g_bEngineLoaded = false;
    if (VEhan) {
      VEFreePatternFiles(VEhan, 0);
      VEDeInit(VEhan);
      VEhan = 0;
      VeInfo = nullptr;
    }
    evtest::Detection::TearDown();
  }
};

// Goes through ScanFileNode, so here the engine itself calls the callback and supplies the threat
// name.
TEST_F(EngineDetection, OnAccessScanOfAThreatIsDeniedAndLogged) {
  testkit::WriteFile(path_, vetest::Eicar());
  EXPECT_EQ(ScanFileNode(&request_, 0), 0);
  EXPECT_EQ(request_.result, kVerdictDeny);
  EXPECT_STREQ(request_.virusName, "EICAR-Test-File");
  size_t lines = 0;
  for (const std::string& line : LogLines())
    if (line.find(path_) != std::string::npos && line.find("EICAR-Test-File") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(RtsStatus().infectedFiles, 1u);

  // A clean file gives no verdict.
  testkit::WriteFile(path_, "clean\n");
  // The request still holds the deny verdict of the first scan; a result of 0 shows that the scan
  // clears it.
  EXPECT_EQ(ScanFileNode(&request_, 0), 0);
  EXPECT_EQ(request_.result, 0u);
}

// ---- The user broadcast.

std::mutex g_sentMutex;
std::vector<std::string> g_sent;

// Stands in for the real delivery. It runs on the worker thread while the test thread reads the
// list, so both go through the mutex.
DWORD RecordMessage(const Sid*, const char* text) {
  std::lock_guard<std::mutex> lock(g_sentMutex);
  g_sent.emplace_back(text);
  return 0;
}

// Returns a copy, so the caller can compare it without holding the lock.
std::vector<std::string> Sent() {
  std::lock_guard<std::mutex> lock(g_sentMutex);
  return g_sent;
}

class UserBroadcast : public evtest::Detection {
 protected:
  void SetUp() override {
    evtest::Detection::SetUp();
    SetUserMessageSender(RecordMessage);
    gtConfigOptions.ClientNotify = 1;
    // A template from settings: "%" stays text, "~P" is the file.
    std::strcpy(gtConfigOptions.ClientReportFormat, "Denied ~P %s%n");
  }
  void TearDown() override {
    // The worker is stopped before the sender is put back, so no queued test message can reach the
    // real delivery routine.
    StopUserBroadcastWorker();
    SetUserMessageSender(nullptr);
    evtest::Detection::TearDown();
  }
};

TEST_F(UserBroadcast, DeniedAccessQueuesTheReportAndTheWorkerSendsIt) {
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  ASSERT_EQ(request_.result, kVerdictDeny);
  // No worker runs yet, so the queued copy is still there to be counted.
  ASSERT_EQ(PendingUserBroadcasts(), 1u);

  // Must come before the start, as the worker ends at once while this is false.
  SystemRunning = true;
  ASSERT_TRUE(StartUserBroadcastWorker());
  ASSERT_TRUE(testkit::WaitUntil([] { return !Sent().empty(); }));
  // The file replaces ~P, while %s and %n arrive unchanged: the template is not treated as a
  // printf format.
  EXPECT_EQ(Sent(), std::vector<std::string>{"Denied " + path_ + " %s%n"});
  // The worker resets the count when it takes the batch, before it sends, so the count is already
  // 0 once a message has arrived.
  EXPECT_EQ(PendingUserBroadcasts(), 0u);
}

// Four threads report five detections each, and exactly 20 must turn up in the status, the log,
// the queue and the sent messages. A lost update in any of them would show as a smaller number.
TEST_F(UserBroadcast, DetectionsOnSeveralThreadsAreAllCountedQueuedAndSent) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  struct Scan {
    ScanNode node{};
    ScanContext request{};
    _VEVIRUSINFO info{};
  };
  std::vector<std::unique_ptr<Scan>> scans;
  for (int i = 0; i < kThreads; ++i) {
    auto scan = std::make_unique<Scan>();
    // The callback writes into its node and request, so every thread gets its own pair.
    ASSERT_EQ(OpenNode(0, path_.c_str(), &scan->node), 0u);
    scan->node.accessFlags = node_.accessFlags;
    scan->node.flags = node_.flags;
    scan->request = request_;
    scan->request.node = &scan->node;
    scan->info = info_;
    // The copied report still points at the fixture's request; without this all threads would
    // write their verdicts into that one.
    scan->info.appContext = reinterpret_cast<uintptr_t>(&scan->request);
    scans.push_back(std::move(scan));
  }
  std::vector<std::thread> threads;
  for (auto& scan : scans)
    threads.emplace_back([&scan] {
      for (int n = 0; n < kEach; ++n) {
        scan->request.result = 0;
        CallBack(0, &scan->info, "", 0);
        EXPECT_EQ(scan->request.result, kVerdictDeny);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(RtsStatus().infectedFiles, uint32_t(kThreads * kEach));
  EXPECT_EQ(DetectionLines(), size_t(kThreads * kEach));
  // Counted before the worker starts, as it would otherwise already be taking events away.
  ASSERT_EQ(PendingUserBroadcasts(), size_t(kThreads * kEach));

  SystemRunning = true;
  ASSERT_TRUE(StartUserBroadcastWorker());
  ASSERT_TRUE(testkit::WaitUntil([] { return Sent().size() == size_t(kThreads * kEach); }));
  StopUserBroadcastWorker();
  for (auto& scan : scans) ReleaseNode(&scan->node);
}

// Each half switches off one condition alone: first a denied access with notification off, then
// notification on with an allowed access.
TEST_F(UserBroadcast, NothingIsQueuedWithClientNotifyOffOrWhenAllowed) {
  gtConfigOptions.ClientNotify = 0;
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  EXPECT_EQ(request_.result, kVerdictDeny);
  EXPECT_EQ(PendingUserBroadcasts(), 0u);

  gtConfigOptions.ClientNotify = 1;
  evtest::SetDword(options_, "DenyAccess", 0);
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  EXPECT_EQ(request_.result, kVerdictAllow);
  EXPECT_EQ(PendingUserBroadcasts(), 0u);
}

TEST_F(UserBroadcast, StopFreesWhatIsQueuedAndSendsNothing) {
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  ASSERT_EQ(PendingUserBroadcasts(), 2u);
  // No worker was started, so the stop has nothing to wait for and only empties the queue.
  StopUserBroadcastWorker();
  EXPECT_EQ(PendingUserBroadcasts(), 0u);
  // After the stop nothing more is kept.
  EXPECT_EQ(CallBack(0, &info_, "", 0), 0u);
  // The callback ran as usual, but QueueUserBroadcast freed its copy at once because the queue is
  // stopped.
  EXPECT_EQ(PendingUserBroadcasts(), 0u);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
