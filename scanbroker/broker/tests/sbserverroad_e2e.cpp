// The scan road from the management server: the server announces a
// "ScanNow_Custom", orbd fetches it and hands it to ScanBroker.plg (loaded
// by orbd itself), wardend scans three EICAR copies and quarantines them,
// and the command's final state reaches the server in orbd's next op-state
// posting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "orbd/tests/orbserverroad.h"
#include "orbd/tests/orbtest.h"
#include "scanbroker/broker/tests/sbhost.h"

using namespace sbhost;
using ::testing::HasSubstr;

namespace {

const char kScanGuidS[] = "5CA10000000000000000000000000001";

class ServerScanRoad : public ScanBrokerRun {};

TEST_F(ServerScanRoad, AServerScanCommandRunsAndItsStatesGoBackToTheServer) {
  orbroad::ServerRoadR server;
  ASSERT_TRUE(server.Start()) << server.error();
  StartWardend();
  ASSERT_TRUE(WaitRunning());
  orbtest::Prepare({}, {"ScanBroker"});
  server.Queue(kScanGuidS, "AV", "ScanNow_Custom");
  WriteEicars(3);
  const pid_t orbd = orbtest::StartOrbd({"KOR_TIME_SCALE=64"});

  auto story = [&] {
    return linktest::JoinT(server.link().Actions()) + "\n" + testkit::ReadFile(orbtest::kDebugLog) + "\n" +
           wardendtest::DebugLog();
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return server.Posted(kScanGuidS, 3).state == 3; }, 180s)) << story();
  const orbroad::PostedStatusR done = server.Posted(kScanGuidS, 3);
  EXPECT_EQ(done.subState, 100);
  EXPECT_EQ(done.percent, 0);
  EXPECT_EQ(done.name, "ScanNow_Custom");
  EXPECT_TRUE(std::regex_match(done.desc, std::regex("s=[0-9]+;f=[0-9]+"))) << done.desc;
  // The postings carry its states in order (0, 2, 3, as far as the
  // heartbeats saw them).
  std::vector<int> trail;
  for (const auto& posting : server.Postings())
    for (const auto& s : posting)
      if (s.id == kScanGuidS && (trail.empty() || trail.back() != s.state)) trail.push_back(s.state);
  EXPECT_TRUE(std::is_sorted(trail.begin(), trail.end())) << ::testing::PrintToString(trail);
  EXPECT_EQ(trail.back(), 3);
  const std::string log = producttest::DailyLogWith("Scan Complete:");
  EXPECT_THAT(log, HasSubstr("Scan started on"));
  EXPECT_THAT(log, HasSubstr("Scan Complete:  Threats: 3"));
  EXPECT_EQ(std::stoi(testkit::Run({"sh", "-c", "ls " + kQuarantine + " | grep -c VBN"}).out), 3);
  orbtest::StopOrbd(orbd, 30s);
}

}  // namespace
