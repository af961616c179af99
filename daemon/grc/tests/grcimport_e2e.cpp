// The policy import in the running wardend: ProcessGRCNow applies a
// dropped GRC.DAT (settings, lock markers, the device's flag word, the
// archive copy and a virus sweep), and on a client the timer applies it
// within ten ticks and leaves the administrator's moved scans alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemon/timer/tests/wardendtest.h"

using namespace wardendtest;
using grctest::Dword;
using grctest::SetDword;
using ::testing::HasSubstr;

namespace {

const std::string kPolicy = producttest::kHome + "/GRC.DAT";

// The device's flag word ("flags: 0x...").
unsigned long DeviceFlags(const std::string& state) {
  size_t at = state.find("flags: 0x");
  return at == std::string::npos ? ~0ul : strtoul(state.c_str() + at + 9, nullptr, 16);
}

class PolicyImportRun : public WardendRun {};

TEST_F(PolicyImportRun, ProcessGrcNowAppliesTheFile) {
  SetDword("ProductControl", "ManageThisComputer", 1);
  SetDword("", "ArchiveGRC", 1);
  ScanOptions("LocalScans\\VirusSweep");
  StartWardend();
  ASSERT_TRUE(testkit::WaitUntil([this] { return (DeviceFlags(DeviceState()) & 1u) == 1u; }, 30s)) << DeviceState();
  grctest::WritePolicy(kPolicy,
                       "# policy\n[KEYS]\n"
                       "!KEY!=$REGROOT$\\Storages\\FileSystem\\RealTimeScan\n!Writes=D0\n"
                       "!KEY!=$REGROOT$\nVirusSweep=D5\n"
                       "!KEY!=$REGROOT$\\LocalScans\\ManualScan\nMarker=SApplied\n");
  testkit::RunResult set = SetControl("ProcessGRCNow", 1);
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_TRUE(testkit::WaitUntil([] { return !testkit::FileExists(kPolicy); }, 30s)) << DebugLog();
  EXPECT_TRUE(testkit::FileExists(producttest::kHome + "/GRC-0000000000000000.DAT"));
  EXPECT_TRUE(testkit::WaitUntil([] { return Dword("ProductControl", "ProcessGRCNow") == 0; }, 10s));

  testkit::RunResult list = testkit::Run({testkit::ProgramPath("korcfg"), "list", "-k",
                                          "Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan"});
  EXPECT_THAT(list.out, HasSubstr("Writes-L"));
  EXPECT_EQ(Dword("Storages\\FileSystem\\RealTimeScan", "Writes"), 0u);
  EXPECT_EQ(Dword("Storages\\FileSystem\\RealTimeScan", "Writes-L"), 1u);
  EXPECT_EQ(grctest::String("LocalScans\\ManualScan", "Marker"), "Applied");
  // The options watcher re-reads the real-time options once the import ended.
  EXPECT_TRUE(testkit::WaitUntil([this] { return (DeviceFlags(DeviceState()) & 1u) == 0u; }, 30s)) << DeviceState();

  // A new sweep number starts the virus sweep.
  EXPECT_EQ(Dword("", "LastVirusSweep"), 5u);
  EXPECT_EQ(grctest::String("LocalScans\\VirusSweep", "TransmanStatusDialogTitle"), "VirusSweep");
  EXPECT_TRUE(testkit::WaitUntil([] { return Count(producttest::DailyLog(), "Scan started on") == 1; }, 30s))
      << producttest::DailyLog();
}

TEST_F(PolicyImportRun, AClientAppliesADroppedFileWithinTenTicks) {
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  grctest::WritePolicy(kPolicy,
                       "[KEYS]\n"
                       "!KEY!=$REGROOT$\\LocalScans\\ClientServerScheduledScan_1\nAdminDefined=D1\n"
                       "!KEY!=$REGROOT$\\LocalScans\\ClientServerScheduledScan_1\\Schedule\nType=D1\nMinOfDay=D1\n");
  const size_t before = Count(DebugLog(), "GRC: CheckGRC: Entered function.");
  // Counted up to the removal's own line: checks that begin after it (the
  // timer goes on while this process waits) are not the one that applied it.
  const std::string removed = "GRC: Delete: " + kPolicy;
  ASSERT_TRUE(testkit::WaitUntil([&] { return DebugLog().find(removed) != std::string::npos; }, 30s)) << DebugLog();
  EXPECT_FALSE(testkit::FileExists(kPolicy));
  const std::string log = DebugLog();
  EXPECT_LE(Count(log.substr(0, log.find(removed)), "GRC: CheckGRC: Entered function."), before + 1);
  // The file goes before the administrator's scans are moved: wait for the move.
  EXPECT_TRUE(testkit::WaitUntil(
      [] {
        return grctest::KeyExists("Custom Tasks\\ClientServerScheduledScan_1\\Schedule") &&
               !grctest::KeyExists("LocalScans\\ClientServerScheduledScan_1");
      },
      30s))
      << DebugLog();
  // Two more checks of the timer without a file leave it there.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return Count(DebugLog(), "GRC: CheckGRC: Entered function.") >= before + 3; }, 60s));
  EXPECT_TRUE(grctest::KeyExists("Custom Tasks\\ClientServerScheduledScan_1\\Schedule"));
}

}  // namespace
