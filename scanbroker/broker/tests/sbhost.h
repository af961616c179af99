// The scan broker's end-to-end fixture: the product in the sandbox (korcfgd
// seeded, koregd, the EICAR definitions; wardend when a test starts it) and
// ScanBroker.plg loaded into this process by the test plug-in host, with
// its waits shortened 50 times (a forwarder pass every 100 ms).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/timer/tests/wardendtest.h"
#include "testkit/installed.h"
#include "testkit/pluginhost.h"
#include "testkit/sysloglistener.h"

namespace sbhost {

using namespace std::chrono_literals;

inline const std::string kScanDir = "/opt/sbscan";
inline const std::string kQuarantine = producttest::kHome + "/Quarantine";
inline const std::string kCustomOptions = "LocalScans\\Default CustomScan Options";

inline std::string ParamXml(const std::string& key, const std::vector<std::string>& values) {
  std::string xml = "<Command><UnknownContent><ParamList>";
  for (const std::string& v : values) xml += "<param key=\"" + key + "\" value=\"" + v + "\"/>";
  return xml + "</ParamList></UnknownContent></Command>";
}

class ScanBrokerRun : public wardendtest::WardendRun {
 protected:
  void SetUp() override {
    WardendRun::SetUp();
    if (HasFatalFailure()) return;
    // Read once by the plug-in's own clock.
    setenv("KOR_TIME_SCALE", "50", 1);
    testkit::MakeDirs(kScanDir, 0755);
    grctest::SetDword(kCustomOptions, "ScanAllDrives", 0);
    grctest::SetDword(kCustomOptions, "FirstAction", 1);
    grctest::SetDword(kCustomOptions, "SecondAction", 4);
    grctest::SetDword(kCustomOptions + "\\Directories", kScanDir.c_str(), 1);
    // The daemon check runs the program from "VEL Directory": the product
    // as its packages install it.
    std::string installError;
    ASSERT_TRUE(testkit::InstallProduct(&installError)) << installError;
  }

  void TearDown() override { host_.Unload(); }

  void LoadPlugin() {
    std::string error;
    ASSERT_TRUE(host_.Load(KOR_SB_PLUGIN, &error)) << error;
    ASSERT_TRUE(host_.Initialize());
  }

  // A command offered as orbd offers it; each gets its own arrive time.
  int Offer(const std::string& name, const std::string& id, const std::string& xml = "") {
    return host_.commands.Offer("AV", name, id, xml, ++arrival_);
  }

  bool WaitState(const std::string& id, int state, std::chrono::milliseconds timeout = 60s) {
    return host_.commands.WaitForState(id, state, timeout);
  }

  testkit::CommandReport Last(const std::string& id) {
    std::vector<testkit::CommandReport> reports = host_.commands.Reports(id);
    return reports.empty() ? testkit::CommandReport{} : reports.back();
  }

  std::string Trail(const std::string& id) {
    std::string text;
    for (int state : host_.commands.StateTrail(id)) text += std::to_string(state);
    return text;
  }

  void WriteEicars(int count) {
    for (int i = 0; i < count; ++i) testkit::WriteFile(kScanDir + "/eicar" + std::to_string(i) + ".com", producttest::kEicar);
  }

  // Bound before wardend starts: without a logger its syslog lines (one per
  // scanned file) go to the console, which on a serial console takes
  // milliseconds a line and holds the daemon back while the tests wait on
  // its scaled replies.
  testkit::SyslogListener syslog_;
  testkit::PluginHost host_;
  int64_t arrival_ = 132000000000000000;
};

}  // namespace sbhost
