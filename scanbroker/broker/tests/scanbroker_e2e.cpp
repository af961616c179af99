// The scan broker plug-in loaded by the test host against the real
// korcfgd: commands that need no scanning daemon, or find none, the policy
// hand-over and the status document without a daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "scanbroker/broker/tests/sbhost.h"

using namespace sbhost;
using ::testing::HasSubstr;

namespace {

class ScanBrokerAlone : public ScanBrokerRun {};

TEST_F(ScanBrokerAlone, RegistersItsCommandsAndRefusesWhatItCannotDo) {
  LoadPlugin();
  EXPECT_STREQ(host_.information().name, "ScanBroker");
  EXPECT_EQ(host_.information().version, 1u);
  EXPECT_EQ(host_.commands.RegisteredNames("AV"),
            (std::set<std::string>{"ApOn", "DeleteQuarantine", "ScanNow_Custom", "Update_ScanNow_Custom", "CancelScan"}));
  // Unknown name, deletion without ids, cancel with two targets or
  // unreadable XML: host state 4, nothing queued.
  EXPECT_EQ(host_.commands.OfferUnchecked("AV", "Reboot", "u1"), 3);
  EXPECT_EQ(Offer("DeleteQuarantine", "d0", ParamXml("other", {"1"})), 3);
  EXPECT_EQ(Offer("CancelScan", "c2", ParamXml("command_guid", {"a", "b"})), 3);
  EXPECT_EQ(Offer("CancelScan", "c3", "<Command><Unknown"), 3);
  for (const char* id : {"u1", "d0", "c2", "c3"}) {
    EXPECT_EQ(host_.commands.HostState(id), 4) << id;
    EXPECT_TRUE(host_.commands.Reports(id).empty()) << id;
  }
  EXPECT_TRUE(host_.debug.Contains("ScanBroker: Ignoring unrecognized command: Reboot."));
  // The next command still runs: a cancel without target completes at once.
  EXPECT_EQ(Offer("CancelScan", "c4", ParamXml("command_guid", {"nobody"})), 0);
  ASSERT_TRUE(WaitState("c4", 3));
  EXPECT_EQ(Last("c4").percent, 100);
}

TEST_F(ScanBrokerAlone, DeleteQuarantineRemovesOnlyWhatTheIdsName) {
  testkit::MakeDirs(kQuarantine, 0700);
  for (const char* name : {"00000001.VBN", "000000FF.VBN", "FFFFFFFF.VBN", "4876E7FF.VBN"})
    testkit::WriteFile(kQuarantine + "/" + name, "item");
  LoadPlugin();
  ASSERT_EQ(Offer("DeleteQuarantine", "q1", ParamXml("vbin_id", {"1", "0", "255"})), 0);
  ASSERT_TRUE(WaitState("q1", 3));
  EXPECT_EQ(Last("q1").subState, 132);
  EXPECT_EQ(Last("q1").desc, "c=2");
  EXPECT_FALSE(testkit::FileExists(kQuarantine + "/00000001.VBN"));
  EXPECT_FALSE(testkit::FileExists(kQuarantine + "/000000FF.VBN"));

  ASSERT_EQ(Offer("DeleteQuarantine", "q2", ParamXml("vbin_id", {"-1", "99999999999", "abc"})), 0);
  ASSERT_TRUE(WaitState("q2", 3));
  EXPECT_EQ(Last("q2").subState, 131);
  EXPECT_EQ(Last("q2").desc, "c=0");
  EXPECT_TRUE(testkit::FileExists(kQuarantine + "/FFFFFFFF.VBN"));
  EXPECT_TRUE(testkit::FileExists(kQuarantine + "/4876E7FF.VBN"));

  // Quarantine swapped for a link: nothing is removed at its target.
  testkit::MakeDirs("/var/lib/sbother", 0700);
  testkit::WriteFile("/var/lib/sbother/00000005.VBN", "not ours");
  ASSERT_EQ(rename(kQuarantine.c_str(), "/var/lib/sbquar"), 0);
  ASSERT_EQ(symlink("/var/lib/sbother", kQuarantine.c_str()), 0);
  ASSERT_EQ(Offer("DeleteQuarantine", "q3", ParamXml("vbin_id", {"5"})), 0);
  ASSERT_TRUE(WaitState("q3", 3));
  EXPECT_EQ(Last("q3").subState, 131);
  EXPECT_TRUE(testkit::FileExists("/var/lib/sbother/00000005.VBN"));
}

TEST_F(ScanBrokerAlone, WithoutDaemonOrUpdatePluginCommandsEndInError) {
  // The installed update plug-in taken away.
  std::filesystem::remove(testkit::kInstalledPlugins + "/TfMan.plg");
  LoadPlugin();
  // No listener on the tray socket.
  ASSERT_EQ(Offer("ScanNow_Custom", "s1"), 0);
  ASSERT_TRUE(WaitState("s1", 6));
  EXPECT_EQ(Last("s1").subState, 106);
  EXPECT_EQ(Last("s1").desc, "Error 0x20000000 occured starting scan.");
  EXPECT_EQ(Trail("s1"), "06");
  // The scan's options were copied for the daemon all the same.
  EXPECT_EQ(grctest::Dword("LocalScans\\ScanNowManualScan\\Current Scan Options", "FirstAction"), 1u);
  EXPECT_EQ(grctest::Dword("LocalScans\\ScanNowManualScan\\Current Scan Options", "Status"), 9u);
  // No TfMan.plg: the update fails and no scan starts.
  ASSERT_EQ(Offer("Update_ScanNow_Custom", "u1"), 0);
  ASSERT_TRUE(WaitState("u1", 6));
  EXPECT_EQ(Trail("u1"), "026");
  EXPECT_FALSE(host_.debug.Contains("ScanBroker: setting cmdState=INPROGRESS"));
  // Real time on.
  grctest::SetDword("Storages\\FileSystem\\RealTimeScan", "OnOff", 0);
  ASSERT_EQ(Offer("ApOn", "a1"), 0);
  ASSERT_TRUE(WaitState("a1", 3));
  EXPECT_EQ(Last("a1").subState, 0);
  EXPECT_EQ(grctest::Dword("Storages\\FileSystem\\RealTimeScan", "OnOff"), 1u);
}

TEST_F(ScanBrokerAlone, SlowOrForeignListenersFailTheScan) {
  LoadPlugin();
  // A listener owned by nobody is refused at once.
  const std::string listen =
      "import socket,time\n"
      "s=socket.socket(socket.AF_UNIX); s.bind('\\0Korvalis-trayIPC'); s.listen(8)\n"
      "c=[]\n"
      "while True: c.append(s.accept()[0])\n";
  {
    testkit::Process foreign({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", listen});
    ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("Korvalis-trayIPC"); }, 10s))
        << foreign.Output();
    ASSERT_EQ(Offer("ScanNow_Custom", "f1"), 0);
    ASSERT_TRUE(WaitState("f1", 6, 30s));
    EXPECT_EQ(Last("f1").subState, 106);
  }
  ASSERT_TRUE(testkit::WaitUntil([] { return !testkit::AbstractSocketListening("Korvalis-trayIPC"); }));
  // Root's listener that never answers: each wait ends after its scaled
  // 60 s (1.2 s here) and the scan fails.
  testkit::Process silent({"/usr/bin/python3", "-c", listen});
  ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("Korvalis-trayIPC"); }));
  ASSERT_EQ(Offer("ScanNow_Custom", "f2"), 0);
  ASSERT_TRUE(WaitState("f2", 6, 30s));
  EXPECT_EQ(Last("f2").subState, 106);
  EXPECT_EQ(Last("f2").desc, "Error 0x20000000 occured starting scan.");
}

const char kRealTimeOff[] =
    "<Profile><AVPolicy><LinuxAVEverGuard EnableEverGuard=\"0\" LockEnableEverGuard=\"1\" "
    "ApplyModeEnableEverGuard=\"ADMIN\"/></AVPolicy></Profile>";

TEST_F(ScanBrokerAlone, PolicyBecomesGrcDatAndRaisesTheFlag) {
  LoadPlugin();
  const std::string dat = producttest::kHome + "/GRC.DAT";
  EXPECT_FALSE(host_.plugin()->ApplyPolicy(nullptr));
  EXPECT_TRUE(host_.debug.Contains("policy is NULL"));
  ASSERT_TRUE(host_.plugin()->ApplyPolicy(kRealTimeOff));
  EXPECT_TRUE(testkit::FileExists(dat));
  EXPECT_FALSE(testkit::FileExists(producttest::kHome + "/GRC.AVP"));
  EXPECT_EQ(grctest::Dword("ProductControl", "ProcessGRCNow"), 1u);
  const std::string text = testkit::ReadFile(dat);
  EXPECT_THAT(text, HasSubstr("[KEYS]"));
  EXPECT_THAT(text, HasSubstr("OnOff"));
  // Malformed XML leaves file and flag as they were; a stale temporary file
  // does not stop the next hand-over.
  grctest::SetDword("ProductControl", "ProcessGRCNow", 0);
  EXPECT_FALSE(host_.plugin()->ApplyPolicy("<Profile><AVPolicy>"));
  EXPECT_EQ(testkit::ReadFile(dat), text);
  EXPECT_EQ(grctest::Dword("ProductControl", "ProcessGRCNow"), 0u);
  EXPECT_FALSE(testkit::FileExists(producttest::kHome + "/GRC.AVP"));
  ASSERT_EQ(symlink("/etc/passwd", (producttest::kHome + "/GRC.AVP").c_str()), 0);
  ASSERT_TRUE(host_.plugin()->ApplyPolicy(kRealTimeOff));
  EXPECT_EQ(grctest::Dword("ProductControl", "ProcessGRCNow"), 1u);
  EXPECT_THAT(testkit::ReadFile("/etc/passwd"), HasSubstr("root:"));
}

TEST_F(ScanBrokerAlone, StatusWithoutDaemon) {
  LoadPlugin();
  // The first document is complete whatever the host asks.
  EXPECT_EQ(host_.Opstate(true), "<avstate version=\"1.0\"><WDNScanRunning>0</WDNScanRunning><OnOff>4</OnOff></avstate>");
  EXPECT_EQ(host_.Opstate(true), "");
}

}  // namespace
