// The scan broker with wardend running: a server scan through the daemon's
// tray socket ends complete with its threats quarantined, a second scan
// waits for the first, a cancel stops the running and the waiting scans,
// and the status document follows the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "scanbroker/broker/tests/sbhost.h"

using namespace sbhost;
using ::testing::HasSubstr;

namespace {

class ScanRoad : public ScanBrokerRun {
 protected:
  static int QuarantineItems() {
    return std::stoi(testkit::Run({"sh", "-c", "ls " + kQuarantine + " 2>/dev/null | grep -c VBN"}).out);
  }
};

TEST_F(ScanRoad, ServerScansRunOneAtATimeAndQuarantineThreats) {
  WriteEicars(3);
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  LoadPlugin();
  ASSERT_EQ(Offer("ScanNow_Custom", "scan-1"), 0);
  ASSERT_EQ(Offer("ScanNow_Custom", "scan-2"), 0);
  ASSERT_TRUE(WaitState("scan-1", 3, 120s)) << wardendtest::DebugLog();
  const testkit::CommandReport done = Last("scan-1");
  EXPECT_EQ(done.subState, 100);
  EXPECT_EQ(done.percent, 0);
  EXPECT_TRUE(std::regex_match(done.desc, std::regex("s=[0-9]+;f=[0-9]+"))) << done.desc;
  EXPECT_EQ(Trail("scan-1"), "023");
  // The second waited (state 0 only) until the first ended, then ran.
  ASSERT_TRUE(WaitState("scan-2", 3, 120s));
  EXPECT_EQ(Trail("scan-2"), "023");
  // ... and started only after the first had ended.
  const std::vector<testkit::CommandReport> all = host_.commands.Reports();
  size_t firstEnded = all.size();
  size_t secondStarted = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].id == "scan-1" && all[i].state == 3 && firstEnded == all.size()) firstEnded = i;
    if (all[i].id == "scan-2" && all[i].state == 2 && secondStarted == all.size()) secondStarted = i;
  }
  EXPECT_LT(firstEnded, secondStarted);
  const std::string log = producttest::DailyLogWith("Scan Complete:");
  EXPECT_THAT(log, HasSubstr("Scan Complete:  Threats: 3"));
  EXPECT_EQ(QuarantineItems(), 3);
  // The forwarder's next passes read the daily log and hand each detection
  // to the host's event log as a "ScanBroker" extension record, one for
  // each of the three files.
  auto detections = [&] {
    int found = 0;
    for (const auto& event : host_.kolog.Events()) {
      if (event.technology == "ScanBroker" && event.data.find("eicar") != std::string::npos) ++found;
    }
    return found;
  };
  EXPECT_TRUE(testkit::WaitUntil([&] { return detections() >= 3; }, 60s)) << wardendtest::DebugLog();
  EXPECT_EQ(detections(), 3);
}

TEST_F(ScanRoad, CancelStopsTheRunningScanAndDropsTheWaitingOne) {
  for (int d = 0; d < 60; ++d) {
    const std::string dir = kScanDir + "/d" + std::to_string(d);
    testkit::MakeDirs(dir, 0755);
    for (int i = 0; i < 100; ++i) testkit::WriteFile(dir + "/f" + std::to_string(i), "data\n");
  }
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  LoadPlugin();
  ASSERT_EQ(Offer("ScanNow_Custom", "run-1"), 0);
  ASSERT_TRUE(WaitState("run-1", 2, 60s));
  ASSERT_EQ(Offer("ScanNow_Custom", "wait-1"), 0);
  ASSERT_EQ(Offer("CancelScan", "cancel-1", ParamXml("other", {})), 0);
  ASSERT_TRUE(WaitState("cancel-1", 3, 120s));
  EXPECT_EQ(Last("cancel-1").percent, 100);
  EXPECT_EQ(Trail("wait-1"), "05");
  // The aborted scan reports its end at a pass of its own.
  ASSERT_TRUE(WaitState("run-1", 5, 60s));
  EXPECT_EQ(host_.commands.StateTrail("run-1").back(), 5);
  EXPECT_EQ(Last("run-1").subState, 103);
}

TEST_F(ScanRoad, StatusFollowsTheDaemon) {
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  LoadPlugin();
  const std::string first = host_.Opstate(true);
  const std::vector<std::string> order = {"WDNScanRunning", "OnOff", "PatternFileRevision", "UsingPattern",
                                          "PatternFileSequence", "PatternFileDate", "TimeOfLastVirus",
                                          "TimeOfLastScan", "WorstInfectionType", "VelProductVersion", "DecAbiVer"};
  ASSERT_EQ(first.rfind("<avstate version=\"1.0\"><WDNScanRunning>1</WDNScanRunning>", 0), 0u) << first;
  size_t at = 0;
  for (const std::string& element : order) {
    const size_t found = first.find("<" + element + ">", at);
    ASSERT_NE(found, std::string::npos) << element << " in " << first;
    at = found;
  }
  EXPECT_EQ(host_.Opstate(true), "");
  // Only TimeOfLastScan changes.
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &key), 0);
  const BYTE when[8] = {0x7A, 0x0B, 0x0F, 0x0C, 0x1E, 0x00, 0, 0};
  ASSERT_EQ(RegSetValueExUtf8(key, "TimeOfLastScan", 0, REG_BINARY, when, 8), 0);
  RegCloseKey(key);
  EXPECT_EQ(host_.Opstate(true), "<avstate version=\"1.0\"><TimeOfLastScan>7A0B0F0C1E00</TimeOfLastScan></avstate>");
  // The daemon stops.
  Stop();
  EXPECT_EQ(host_.Opstate(true), "<avstate version=\"1.0\"><WDNScanRunning>0</WDNScanRunning><OnOff>4</OnOff></avstate>");
}

TEST_F(ScanRoad, RealTimeOffByPolicyThenOnByCommand) {
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  LoadPlugin();
  ASSERT_TRUE(host_.plugin()->ApplyPolicy(
      "<Profile><AVPolicy><LinuxAVEverGuard EnableEverGuard=\"0\" ApplyModeEnableEverGuard=\"ADMIN\"/>"
      "</AVPolicy></Profile>"));
  ASSERT_TRUE(testkit::WaitUntil([] { return grctest::Dword("ProductControl", "ProcessGRCNow") == 0; }, 60s));
  ASSERT_TRUE(testkit::WaitUntil(
      [] { return grctest::Dword("Storages\\FileSystem\\RealTimeScan", "OnOff") == 0; }, 60s));
  testkit::RunResult listed = testkit::Run(
      {testkit::ProgramPath("korcfg"), "-r", "list", "-k", "Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan"});
  EXPECT_THAT(listed.out, HasSubstr("RealTimeScan\\OnOff\t0\tREG_DWORD\n"));
  EXPECT_TRUE(testkit::WaitUntil([] { return DeviceState().find("mode: 0\n") != std::string::npos; }, 60s))
      << DeviceState();
  ASSERT_EQ(Offer("ApOn", "on-1"), 0);
  ASSERT_TRUE(WaitState("on-1", 3));
  EXPECT_EQ(grctest::Dword("Storages\\FileSystem\\RealTimeScan", "OnOff"), 1u);
  EXPECT_TRUE(testkit::WaitUntil([] { return DeviceState().find("mode: 1\n") != std::string::npos; }, 60s))
      << DeviceState();
}

}  // namespace
