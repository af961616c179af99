// The stored profile at orbd's start: "serdef.dat" sealed by an earlier run
// is opened, its location policy reaches every plug-in byte for byte as
// xsltproc makes it from the same stylesheet, the IPC requests answer its
// serial number, group path and location, and a refusing plug-in keeps the
// policy from no other.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "orbd/profile/container.h"
#include "orbd/profile/policystylesheet.h"
#include "orbd/profile/profilekeys.h"
#include "orbd/tests/orbtest.h"

using namespace orbtest;

namespace {

const std::string kStoredProfile = kData + "/serdef.dat";

// Lab holds only a link to the GEHPolicy named g in zone G, so <Rule/> can reach the output only
// if the stylesheet follows that link.
const char kProfileE2E[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Profile NameSpace=\"rpc\">\n"
    "  <SerialNumber>E2E-0007</SerialNumber>\n"
    "  <GroupInfo Name=\"Linux\" Path=\"Company\\Linux\"/>\n"
    "  <Version>5</Version>\n"
    "  <DefaultLocation>Lab</DefaultLocation>\n"
    "  <AVPolicy><Scan On=\"1\"/></AVPolicy>\n"
    "  <GlobalGroups><G><GEHPolicy Name=\"g\"><Rule/></GEHPolicy></G></GlobalGroups>\n"
    "  <Locations><Location Name=\"Lab\"><Link Zone=\"G\" Type=\"GEHPolicy\">g</Link>"
    "<LinuxTFPolicy Every=\"4\"/></Location></Locations>\n"
    "</Profile>\n";

// Seals the text with the default profile keys and must run before StartOrbd, since the profile is
// read at start. A failed ASSERT here leaves only this helper, not the calling test.
void StoreProfileE2E(const std::string& text) {
  const orb::ProfileKeys keys = orb::ProfileKeys::Defaults();
  std::vector<unsigned char> sealed;
  ASSERT_TRUE(orb::EncryptProfileData(keys.profileKey.data(), 16, text, sealed));
  MakeDirs(kData, 0755);
  WriteFile(kStoredProfile, std::string(sealed.begin(), sealed.end()), 0600);
}

// Reads the copy the test plug-in keeps in ApplyPolicy. A plug-in that was handed nothing gives
// "", the same as an empty policy, so comparing two plug-ins proves little unless one copy is also
// known to be non-empty.
std::string PolicyOf(const std::string& plugin) {
  const std::string path = kControlDir + "/" + plugin + ".policy";
  return FileExists(path) ? ReadFile(path) : "";
}

// Runs the stylesheet the orbd code itself supplies through an independent processor.
// --stringparam passes the location as a literal string, where --param would evaluate Lab as an
// XPath expression.
std::string XsltprocE2E(const std::string& location) {
  WriteFile("/run/policy.xsl", orb::PolicyStylesheet());
  WriteFile("/run/profile.xml", kProfileE2E);
  RunResult r = Run({"xsltproc", "--nonet", "--stringparam", orb::kLocationParameter, location, "/run/policy.xsl",
                     "/run/profile.xml"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(OrbdProfile, TheStoredProfilesPolicyReachesEveryPluginAsXsltprocMakesIt) {
  if (testkit::Run({"sh", "-c", "command -v xsltproc"}).status != 0) GTEST_SKIP() << "xsltproc is not installed";
  Prepare({"ScanBroker", "TFMan"});
  StoreProfileE2E(kProfileE2E);
  const pid_t pid = StartOrbd();
  // No wait is needed before the copies are read: the test expects the policy to be delivered by
  // the time StartOrbd returns.
  const std::string expected = XsltprocE2E("Lab");
  EXPECT_THAT(expected, ::testing::HasSubstr("<Rule/>"));
  EXPECT_EQ(PolicyOf("ScanBroker"), expected);
  EXPECT_EQ(PolicyOf("TFMan"), expected);
  EXPECT_EQ(AskText(23), "E2E-0007");
  EXPECT_EQ(AskText(25), "Company\\Linux");
  EXPECT_EQ(AskText(27), "Lab");
  StopOrbd(pid);
  // Without a text argument every event with this id counts, whatever its message.
  EXPECT_EQ(CountEvents("12070203"), 0);
  struct stat st {};
  ASSERT_EQ(stat(kStoredProfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(OrbdProfile, ARefusingPluginKeepsThePolicyFromNoOtherAndUnreadableFilesAreReported) {
  Prepare({"ScanBroker", "TFMan"});
  Control("ScanBroker", "policy=refuse\n");
  StoreProfileE2E(kProfileE2E);
  pid_t pid = StartOrbd();
  EXPECT_TRUE(CallSeen("TFMan ApplyPolicy bytes=" + std::to_string(PolicyOf("TFMan").size())));
  // The refusing plug-in stores the policy before it answers, so both copies exist and must match.
  EXPECT_EQ(PolicyOf("ScanBroker"), PolicyOf("TFMan"));
  EXPECT_FALSE(PolicyOf("TFMan").empty());
  StopOrbd(pid);
  EXPECT_EQ(CountEvents("12070203", "Manager cannot create target policy"), 1);

  // A file no key opens: reported, no plug-in called, the daemon runs.
  WriteFile(kStoredProfile, std::string(400, 'z'), 0600);
  // Empties the call log, or the ApplyPolicy lines of the first run would fail the loop below. The
  // system log is kept, which is why the events are told apart by their exact text.
  WriteFile(kCalls, "");
  pid = StartOrbd();
  EXPECT_EQ(CountEvents("12070203", "Manager cannot load client policy"), 1);
  for (const std::string& line : Calls()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("ApplyPolicy")));
  StopOrbd(pid);
}
