// The settings road from a policy document to the settings: korpolicy turns
// a server policy into GRC.DAT in wardend's home, ProcessGRCNow makes the
// running wardend import it, and `korcfg list` shows what landed: a locked
// real-time switch with its lock marker and the folder exclusions, then a
// user's unlocked value that the protected real-time key does not take.
// Numbers keep the sign the policy gave them ("D+30"): wardend reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/timer/tests/wardendtest.h"

using namespace wardendtest;
using grctest::Dword;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kRoadPolicy = producttest::kHome + "/GRC.DAT";
const std::string kRealTime = "Storages\\FileSystem\\RealTimeScan";
const std::string kListed = "Korvalis Bexguard\\AV\\" + kRealTime;

const char kLockedOn[] =
    "<Profile><AVPolicy>"
    "<LinuxAVEverGuard EnableEverGuard=\"1\" LockEnableEverGuard=\"1\" ApplyModeEnableEverGuard=\"ADMIN\">"
    "<AdvancedEGScanOptions><AutoEnablerOptions EGEnablerInterval=\"+30\"/></AdvancedEGScanOptions>"
    "<ScanOptions HaveExceptionDirs=\"1\"><ExcludedFolderList>"
    "<Path Recursive=\"true\">/srv/backup</Path><Path>/proc</Path>"
    "</ExcludedFolderList></ScanOptions>"
    "</LinuxAVEverGuard></AVPolicy></Profile>";

const char kUserOff[] =
    "<Profile><AVPolicy>"
    "<LinuxAVEverGuard EnableEverGuard=\"0\" ApplyModeEnableEverGuard=\"USER\"/>"
    "</AVPolicy></Profile>";

class PolicyRoadRun : public WardendRun {
 protected:
  // korpolicy writes the scan broker's settings text into wardend's home;
  // ProcessGRCNow has it imported, and goes back to 0 afterwards.
  void Apply(const char* profile, const std::string& name) {
    const std::string source = "/var/lib/polroad/" + name;
    testkit::MakeDirs("/var/lib/polroad", 0700);
    testkit::WriteFile(source, profile, 0600);
    testkit::RunResult made =
        testkit::Run({testkit::ProgramPath("korpolicy"), "grc", "--build", "sb", source, kRoadPolicy});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string text = testkit::ReadFile(kRoadPolicy);
    testkit::RunResult set = SetControl("ProcessGRCNow", 1);
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_TRUE(testkit::WaitUntil([] { return !testkit::FileExists(kRoadPolicy); }, 30s)) << text << DebugLog();
    EXPECT_TRUE(testkit::WaitUntil([] { return Dword("ProductControl", "ProcessGRCNow") == 0; }, 10s));
  }

  static std::string List() {
    testkit::RunResult list = testkit::Run({testkit::ProgramPath("korcfg"), "-r", "list", "-k", kListed});
    EXPECT_EQ(list.status, 0) << list.err;
    return list.out;
  }
};

TEST_F(PolicyRoadRun, ALockedSwitchStaysAgainstAUsersValue) {
  grctest::SetDword("ProductControl", "ManageThisComputer", 1);
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  grctest::SetDword(kRealTime, "OnOff", 0);

  Apply(kLockedOn, "locked-on.xml");
  std::string listed = List();
  EXPECT_THAT(listed, HasSubstr(kListed + "\\OnOff\t1\tREG_DWORD\n"));
  EXPECT_THAT(listed, HasSubstr(kListed + "\\OnOff-L\t1\tREG_DWORD\n"));
  EXPECT_THAT(listed, HasSubstr(kListed + "\\NoScanDir\\/srv/backup\t1\tREG_DWORD\n"));
  EXPECT_THAT(listed, HasSubstr(kListed + "\\NoScanDir\\/proc\t0\tREG_DWORD\n"));
  // A number written with its sign ("D+30") is read as the number.
  EXPECT_THAT(listed, HasSubstr(kListed + "\\EGESleep\t30\tREG_DWORD\n"));

  // Unlocked and the user's: the protected key keeps the administrator's
  // value, and the lock goes.
  Apply(kUserOff, "user-off.xml");
  listed = List();
  EXPECT_THAT(listed, HasSubstr(kListed + "\\OnOff\t1\tREG_DWORD\n"));
  EXPECT_THAT(listed, Not(HasSubstr("OnOff-L")));
  EXPECT_EQ(Dword(kRealTime, "OnOff"), 1u);
  EXPECT_EQ(Dword(kRealTime, "OnOff-L", 0xDEADBEEF), 0xDEADBEEFu);
}

}  // namespace
