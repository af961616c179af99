// The "BEX" host status document as the link would upload it: built from a
// context, the client manager of a product installed in the sandbox and the
// profile in force, checked by xmllint.
#include <gtest/gtest.h>

#include <string>

#include "orbd/core/clientmanager.h"
#include "orbd/hoststatus/qrvopstate.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

// All three identities are filled because the builder refuses an empty one; tests that need a gap
// clear a field in their own copy.
cve::CVEContext StatusContextT() {
  cve::CVEContext c;
  c.computerId = "COMPUTER-1";
  c.agentId = "AGENT-1";
  c.hardwareKey = "0123456789ABCDEF";
  return c;
}

// A failing xmllint gives a marker with its exit status, such as "<xmllint 10>", so a broken query
// shows up as a mismatch and cannot pass for an empty result.
std::string XPathT(const std::string& file, const std::string& expression) {
  testkit::RunResult r = testkit::Run({"xmllint", "--xpath", expression, file});
  if (r.status != 0) return "<xmllint " + std::to_string(r.status) + ">";
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Writes to absolute paths under /opt and /etc, so it belongs in a sandbox. It creates no client
// manager; each test decides that for itself.
class HostStatusT : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeDirs("/opt/Korvalis", 0755);
    testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    orb::SetQRVProfileSource([](std::string* serial, std::string* version) {
      *serial = "SERIAL-7";
      *version = "12";
      return true;
    });
  }
  // The client manager and the profile source are process-wide, so both are reset to keep one test
  // from affecting the next.
  void TearDown() override {
    orb::ClientManager::Destroy();
    orb::SetQRVProfileSource(nullptr);
  }
  testkit::ScratchDir dir_;
};

TEST_F(HostStatusT, DocumentPassesXmllintWithItsFixedParts) {
  ASSERT_NE(nullptr, orb::ClientManager::Create());
  const std::string doc = orb::QRVOpstateProviderFunctor(StatusContextT());
  ASSERT_FALSE(doc.empty());
  const std::string file = dir_ / "bex.xml";
  testkit::WriteFile(file, doc);
  ASSERT_EQ(0, testkit::Run({"xmllint", "--noout", file}).status) << doc;
  EXPECT_EQ("rpc", XPathT(file, "string(/QRVInfo/@NameSpace)"));
  // The uploaded document carries the full hardware key; masking applies to log lines only.
  EXPECT_EQ("COMPUTER-1|AGENT-1|0123456789ABCDEF",
            XPathT(file, "concat(/QRVInfo/@ComputerID,'|',/QRVInfo/@AgentID,'|',/QRVInfo/@HardwareKey)"));
  // The last figure checks only that the description attribute is present, not its text.
  EXPECT_EQ("3|105|1", XPathT(file, "concat(/QRVInfo/AgentHIInfo/@Status,'|',/QRVInfo/AgentHIInfo/@ReasonCode,'|',"
                                    "count(/QRVInfo/AgentHIInfo/@ReasonDescForFailure))"));
  EXPECT_EQ("1|256", XPathT(file, "concat(count(/QRVInfo/InstalledFeatures/Feature),'|',"
                                  "/QRVInfo/InstalledFeatures/Feature/@Id)"));
  EXPECT_EQ("1", XPathT(file, "count(/QRVInfo/QRVHostInfo/Disk)"));
  // Disk figures depend on the machine running the test, so only their bounds are checked.
  EXPECT_EQ("true", XPathT(file, "/QRVInfo/QRVHostInfo/Disk/@Size > 0 and /QRVInfo/QRVHostInfo/Disk/@Free >= 0"));
  EXPECT_EQ("SERIAL-7|12", XPathT(file, "concat(/QRVInfo/QRVHostInfo/QRVProfile/@SerialNumber,'|',"
                                        "/QRVInfo/QRVHostInfo/QRVProfile/@Version)"));
  // Children in their order.
  EXPECT_EQ("AgentHIInfo", XPathT(file, "name(/QRVInfo/*[1])"));
  EXPECT_EQ("QRVHostInfo", XPathT(file, "name(/QRVInfo/*[2])"));
  EXPECT_EQ("InstalledFeatures", XPathT(file, "name(/QRVInfo/*[3])"));
}

// Covers the steps whose exceptions reach the functor.
TEST_F(HostStatusT, MissingIdentityOrProfileManagerGivesNoDocument) {
  ASSERT_NE(nullptr, orb::ClientManager::Create());
  for (int missing = 0; missing < 3; ++missing) {
    // A new context each pass leaves exactly one field empty: 0 the agent, 1 the hardware key, 2
    // the computer.
    cve::CVEContext c = StatusContextT();
    (missing == 0 ? c.agentId : missing == 1 ? c.hardwareKey : c.computerId).clear();
    EXPECT_EQ("", orb::QRVOpstateProviderFunctor(c)) << missing;
  }
  // The identities are complete again here, so the empty result comes from the profile step alone.
  orb::SetQRVProfileSource(nullptr);
  EXPECT_EQ("", orb::QRVOpstateProviderFunctor(StatusContextT()));
}

// No client manager is created, so the feature, host info and disk steps fail quietly.
TEST_F(HostStatusT, WithoutClientManagerOnlyIdentityAgentAndProfileRemain) {
  const std::string doc = orb::QRVOpstateProviderFunctor(StatusContextT());
  const std::string file = dir_ / "bare.xml";
  testkit::WriteFile(file, doc);
  ASSERT_EQ(0, testkit::Run({"xmllint", "--noout", file}).status) << doc;
  // No feature list, and one child under QRVHostInfo, which is the profile: that step writes into
  // the default host info.
  EXPECT_EQ("0|1|1", XPathT(file, "concat(count(/QRVInfo/InstalledFeatures),'|',count(/QRVInfo/QRVHostInfo/*),'|',"
                                  "count(/QRVInfo/QRVHostInfo/QRVProfile))"));
}

// "abc" covers the short case, where no character may show.
TEST(HostStatusMask, HardwareKeyShowsItsLastFourCharacters) {
  EXPECT_EQ("************CDEF", orb::MaskHardwareKey("0123456789ABCDEF"));
  EXPECT_EQ("***", orb::MaskHardwareKey("abc"));
}

}  // namespace
