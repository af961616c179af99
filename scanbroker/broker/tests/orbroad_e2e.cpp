// A scan command on orbd's road: a pending "ScanNow_Custom" in orbd's
// command table reaches ScanBroker.plg loaded by orbd itself, wardend scans,
// and every state lands in "commandStatus.xml".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orbd/tests/orbtest.h"
#include "scanbroker/broker/tests/sbhost.h"

using namespace sbhost;
using ::testing::HasSubstr;

namespace {

class OrbRoad : public ScanBrokerRun {};

// The scanning daemon must be running before orbd hands out the command, and the status file is
// written before orbd starts, so the command is already pending when orbd comes up.
TEST_F(OrbRoad, APendingScanCommandRunsThroughOrbd) {
  WriteEicars(3);
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  orbtest::Prepare({}, {"ScanBroker"});
  testkit::MakeDirs(orbtest::kData, 0755);
  testkit::WriteFile(orbtest::kStatusFile,
                     "<?xml version=\"1.0\"?>\n<CommandStatusList>"
                     "<CommandStatus StateID=\"0\" CommandID=\"road-1\" Feature=\"AV\" Name=\"ScanNow_Custom\" "
                     "Command=\"&lt;Command/&gt;\" ArriveTime=\"133000000000000000\"/>"
                     "</CommandStatusList>\n",
                     0644);
  // Shortens the plug-in's 5-second wait to 100 ms, so the 120 s limit below is left almost wholly
  // to the scan itself.
  const pid_t orbd = orbtest::StartOrbd({"KOR_TIME_SCALE=50"});
  ASSERT_TRUE(testkit::WaitUntil(
      [] {
        return testkit::ReadFile(orbtest::kStatusFile).find("StateID=\"3\" SubStateID=\"100\"") != std::string::npos;
      },
      120s))
      << testkit::ReadFile(orbtest::kStatusFile) << testkit::ReadFile(orbtest::kDebugLog);
  // Read once, so that both checks look at the same state of the table.
  const std::string table = testkit::ReadFile(orbtest::kStatusFile);
  EXPECT_THAT(table, HasSubstr("PercentComplete=\"0\" CommandID=\"road-1\""));
  EXPECT_THAT(table, ::testing::ContainsRegex("SubStateDesc=\"s=[0-9]+;f=[0-9]+\""));
  // The daemon's own log must agree: three test files were written, so three threats are expected.
  EXPECT_THAT(producttest::DailyLogWith("Scan Complete:"), HasSubstr("Scan Complete:  Threats: 3"));
  orbtest::StopOrbd(orbd, 30s);
}

}  // namespace
