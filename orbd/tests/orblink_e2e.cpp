// orbd against the test management server: it registers and heartbeats,
// runs a server command through a plug-in and reports its state, gets a
// command whose first fetch timed out at the next exchange, applies a
// server profile and hands its policy to the plug-ins, posts the status
// documents of the plug-ins and of the host, and takes new link settings
// over its local socket (op 21). Waits are scaled 64 times shorter.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "comm/tests/linkserver.h"
#include "orbd/profile/policystylesheet.h"
#include "orbd/tests/orbserverroad.h"
#include "orbd/tests/orbtest.h"
#include "testkit/sanitizers.h"
#include "testkit/scratchdir.h"

using namespace orbtest;
using ::testing::HasSubstr;
using linktest::CountT;
using linktest::DocsT;
using linktest::KolinkT;
using linktest::LinkServerT;

namespace {

const std::string kLinkConfigDir = "/etc/korvalis/bex";
const std::string kLinkSettings = kLinkConfigDir + "/kolink.xml";
const char kLinkGuid1[] = "0123456789ABCDEF0123456789ABCDEF";
const char kLinkGuid2[] = "FEDCBA9876543210FEDCBA9876543210";
const char kLinkGuid3[] = "00000000111111112222222233333333";
const char kLinkGuid4[] = "44444444555555556666666677777777";

const char kLinkProfile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Profile NameSpace=\"rpc\">\n"
    "  <SerialNumber>SRV-0042</SerialNumber>\n"
    "  <GroupInfo Name=\"Linux\" Path=\"Company\\Servers\"/>\n"
    "  <Version>9</Version>\n"
    "  <DefaultLocation>Office</DefaultLocation>\n"
    "  <AVPolicy><Scan On=\"1\"/></AVPolicy>\n"
    "  <Locations><Location Name=\"Office\"><LinuxTFPolicy Every=\"2\"/></Location></Locations>\n"
    "</Profile>\n";

// A reply word of an open request (23: mode then serial number).
uint32_t AskModeLink(uint32_t op) {
  Client c;
  if (!c.connected() || !c.Request(op, Client::Words({op}))) return 99;
  Client::Reply r = c.Read();
  return r.ok && r.payload.size() >= 8 && r.Word(0) == op + 1 ? r.Word(1) : 98;
}

// Op 21 with a path: the reply's result, or 99 without one.
int32_t ImportLink(const std::string& path) {
  Client c;
  std::vector<uint8_t> payload = Client::Words({21, uint32_t(path.size())});
  payload.insert(payload.end(), path.begin(), path.end());
  if (!c.connected() || !c.Request(5, payload)) return 99;
  Client::Reply r = c.Read(30000);
  return r.ok && r.payload.size() == 8 && r.Word(0) == 22 ? int32_t(r.Word(1)) : 99;
}

std::string DebugLogLink() { return FileExists(kDebugLog) ? ReadFile(kDebugLog) : "(no debug log)"; }

class OrbLink : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LinkServerT>();
    if (!server_->ok()) GTEST_SKIP() << "no test server: " << server_->error();
    kolink_.blocks = {{{server_->port()}}};
    kolink_.seconds = 60;
    MakeDirs(kLinkConfigDir, 0755);
  }
  void TearDown() override {
    if (pid_ > 1 && ProcessAlive(pid_)) StopOrbd(pid_, std::chrono::seconds(20));
  }

  // The server's documents, with the client's settings served unchanged;
  // the settings on the client too unless told otherwise.
  void Serve(bool onClient = true) {
    const std::string text = linktest::KolinkText(kolink_);
    docs_.kolink = text;
    server_->Serve(docs_);
    if (onClient) WriteFile(kLinkSettings, text);
  }
  void Start(const std::vector<std::string>& plugins = {"ScanBroker", "TFMan"}) {
    Prepare(plugins);
    pid_ = StartOrbd({"KOR_TIME_SCALE=64"});
  }
  void Stop() {
    StopOrbd(pid_, std::chrono::seconds(20));
    pid_ = 0;
  }
  size_t CountAction(const std::string& action) {
    const auto actions = server_->Actions();
    return size_t(std::count(actions.begin(), actions.end(), action));
  }
  // The stored payloads of one action, in order.
  std::vector<std::string> PayloadsLink(const std::string& action) {
    std::vector<std::string> out;
    const auto actions = server_->Actions();
    const auto requests = server_->server().Requests();
    for (size_t i = 0; i < actions.size() && i < requests.size(); ++i) {
      if (actions[i] != action) continue;
      const std::string path =
          server_->server().stateDir() + "/payloads/" + requests[i].substr(0, requests[i].find('\t'));
      if (FileExists(path)) out.push_back(ReadFile(path));
    }
    return out;
  }
  bool WaitForAction(const std::string& action, size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return WaitUntil([&] { return CountAction(action) >= n; }, limit);
  }
  // A command's line in a posted command status list, or empty.
  static std::string LineOfLink(const std::string& post, const char* guid) {
    const size_t at = post.find(std::string(guid) + "`");
    return at == std::string::npos ? std::string() : post.substr(at, post.find('\r', at) - at);
  }
  // The accepted op-state postings that carry a command's final state as
  // the ScanBroker stand-in reports it ("report=3,0,finished").
  std::vector<std::string> FinalPostsLink(const char* guid) {
    std::vector<std::string> out;
    for (const std::string& post : PayloadsLink("192"))
      if (LineOfLink(post, guid).find("`3`0`finished`") != std::string::npos) out.push_back(post);
    return out;
  }

  std::unique_ptr<LinkServerT> server_;
  KolinkT kolink_;
  DocsT docs_;
  pid_t pid_ = 0;
  testkit::ScratchDir scratch_;
};

int TrayCountLink(const std::string& file) { return FileExists(file) ? atoi(ReadFile(file).c_str()) : -1; }

TEST_F(OrbLink, RegistersHeartbeatsAndReportsTheConnectionOnce) {
  Serve();
  MakeDirs("/var/tmp", 01777);
  Process tray({ProgramPath("veltray"), "/var/tmp/tray"});
  ASSERT_TRUE(WaitUntil([] { return TrayCountLink("/var/tmp/tray") == 0; }));
  Start();
  ASSERT_TRUE(WaitForAction("12", 3)) << linktest::JoinT(server_->Actions()) << DebugLogLink();
  EXPECT_EQ(CountAction("reg"), 1u);
  ASSERT_TRUE(WaitUntil([] { return CountEvents("12070301") > 0; })) << DebugLogLink();
  int connected = 0;
  for (const auto& r : SyslogRecords())
    if (r[2] == "12070301") {
      ++connected;
      EXPECT_THAT(r[6], HasSubstr("Connected to Korvalis Bexguard Manager (127.0.0.1"));
    }
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(AskModeLink(23), 1u) << "managed";
  // The tray program hears of every status report.
  const int signalled = TrayCountLink("/var/tmp/tray");
  EXPECT_GE(signalled, 1);
  ASSERT_TRUE(WaitUntil([&] { return TrayCountLink("/var/tmp/tray") > signalled; }, std::chrono::seconds(30)));

  // The server goes away: one disconnection event, and at the tenth failed
  // heartbeat (each one asked at once over the socket, op 29) one warning.
  server_->server().SetRules("path=/ => status=503\n");
  const auto failures = [] { return CountT(DebugLogLink(), "state:4 "); };
  for (int i = 0; i < 12 && CountEvents("120b0001") == 0; ++i) {
    const size_t seen = failures();
    Client c;
    ASSERT_TRUE(c.Request(7, Client::Words({29})));
    ASSERT_TRUE(c.Read().ok);
    ASSERT_TRUE(WaitUntil([&] { return failures() > seen; }, std::chrono::seconds(30))) << DebugLogLink();
  }
  EXPECT_EQ(CountEvents("12070304"), 1);
  EXPECT_EQ(CountEvents("120b0001", "Failed to contact server for more than 10 times."), 1);
  EXPECT_GE(failures(), 10u);

  // Back: reconnected, told once.
  server_->server().SetRules("");
  Client c;
  ASSERT_TRUE(c.Request(8, Client::Words({29})));
  ASSERT_TRUE(c.Read().ok);
  ASSERT_TRUE(WaitUntil([] { return CountEvents("12070301", "Reconnected to server after server was unreachable.") > 0; },
                        std::chrono::seconds(30)))
      << DebugLogLink();
  EXPECT_EQ(CountEvents("120b0001"), 1);
  Stop();
}

TEST_F(OrbLink, ServerCommandReachesThePluginAndItsStateGoesBackOnce) {
  Serve();
  server_->PutCommand(kLinkGuid1, "<Command Id=\"" + std::string(kLinkGuid1) +
                                      "\" Feature=\"AV\" Name=\"ScanNow_Custom\" SeqNumber=\"1\"/>");
  server_->PutCommand(kLinkGuid2, "<Command Id=\"" + std::string(kLinkGuid2) +
                                      "\" Feature=\"ZZ\" Name=\"Nobody`s ]]> job\" SeqNumber=\"2\"/>");
  // A third document is no command at all; a fourth repeats the first's Id.
  server_->PutCommand(kLinkGuid3, "this is not <xml");
  server_->PutCommand(kLinkGuid4, "<Command Id=\"" + std::string(kLinkGuid1) +
                                      "\" Feature=\"AV\" Name=\"ApOn\" SeqNumber=\"4\"/>");
  server_->server().SetRules(std::string("action=12 hit=1 => proto header=Ovr-CommandGUID:") + kLinkGuid1 + kLinkGuid2 +
                             kLinkGuid3 + kLinkGuid4 + "\n");
  Prepare({"ScanBroker", "TFMan"});
  Control("ScanBroker", "report=3,0,finished\n");
  pid_ = StartOrbd({"KOR_TIME_SCALE=64"});

  // Each GUID fetched once, the command dispatched once.
  ASSERT_TRUE(WaitForAction("10", 4)) << linktest::JoinT(server_->Actions()) << DebugLogLink();
  ASSERT_TRUE(WaitUntil([] {
    for (const std::string& line : Calls())
      if (line.find("ScanBroker Reported ") == 0) return true;
    return false;
  })) << DebugLogLink();
  int arrivals = 0;
  for (const std::string& line : Calls())
    if (line.find("ScanBroker Arrival") == 0) {
      ++arrivals;
      EXPECT_THAT(line, HasSubstr("name=ScanNow_Custom"));
    }
  EXPECT_EQ(arrivals, 1);

  // An op-state posting carries each command's final state once; then the
  // command leaves the table and the status file. The plug-in reports from
  // a thread of its own, so a posting may come between the arrival and the
  // report and carry the first command at state 1: wait for its final
  // state, and take the other command from whichever posting carried it.
  const auto lineOf = &OrbLink::LineOfLink;
  const auto finalPosts = [&] { return FinalPostsLink(kLinkGuid1); };
  std::string withStatus;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> posts = finalPosts();
        if (!posts.empty()) withStatus = posts.front();
        return !withStatus.empty();
      },
      std::chrono::seconds(30)))
      << DebugLogLink();
  EXPECT_THAT(withStatus, HasSubstr("<CommandStatus"));
  // Begin and last-update times in milliseconds, then the state.
  EXPECT_THAT(lineOf(withStatus, kLinkGuid1),
              ::testing::MatchesRegex(std::string(kLinkGuid1) + "`[0-9]+`[0-9]{13}`3`0`finished`.*"));
  // Nobody registered feature "ZZ": the command ends 4/1 at its arrival;
  // its name with a backtick and "]]>" reaches the server inside the
  // document.
  std::string other;
  for (const std::string& post : PayloadsLink("192"))
    if (!lineOf(post, kLinkGuid2).empty()) other = lineOf(post, kLinkGuid2);
  ASSERT_FALSE(other.empty()) << withStatus;
  EXPECT_THAT(other, ::testing::MatchesRegex(std::string(kLinkGuid2) + "`[0-9]+`[0-9]+`4`1`.*"));
  ASSERT_TRUE(WaitUntil([] {
    return FileExists(kStatusFile) && ReadFile(kStatusFile).find("0123456789ABCDEF") == std::string::npos;
  })) << (FileExists(kStatusFile) ? ReadFile(kStatusFile) : "");
  // Heartbeats go on; the commands are not fetched again.
  const size_t indexes = CountAction("12");
  ASSERT_TRUE(WaitForAction("12", indexes + 2));
  EXPECT_EQ(CountAction("10"), 4u);
  EXPECT_EQ(finalPosts().size(), 1u) << "the final state goes back once";
  EXPECT_THAT(DebugLogLink(), HasSubstr("Add new command failed"));
  EXPECT_THAT(DebugLogLink(), HasSubstr("[WARN ] Ignore the duplicated command, ID: " + std::string(kLinkGuid1)));
  EXPECT_EQ(CountT(withStatus, "`ApOn"), 0u);
  EXPECT_EQ(withStatus.find(kLinkGuid3), std::string::npos) << "the table never held it";
  Stop();
}

// A refused op-state posting loses no final state: the command stays in
// the table, each later posting carries it, and it leaves once one of them
// is accepted.
TEST_F(OrbLink, ARefusedPostingKeepsTheFinalStateForTheNextOne) {
  Serve();
  server_->PutCommand(kLinkGuid1, "<Command Id=\"" + std::string(kLinkGuid1) +
                                      "\" Feature=\"AV\" Name=\"ScanNow_Custom\" SeqNumber=\"1\"/>");
  server_->server().SetRules(std::string("action=12 hit=1 => proto header=Ovr-CommandGUID:") + kLinkGuid1 +
                             "\naction=192 => status=500\n");
  Prepare({"ScanBroker", "TFMan"});
  Control("ScanBroker", "report=3,0,finished\n");
  // A sanitizer build on a busy machine can answer past a request's scaled
  // time, and a posting that timed out is rightly sent again: give it room.
  pid_ = StartOrbd({testkit::kUnderSanitizer ? "KOR_TIME_SCALE=16" : "KOR_TIME_SCALE=64"});

  // The final state is gathered for a posting the server refuses, then
  // again for the next posting: it was not dropped with the first.
  const std::string gathered = "Status data : " + std::string(kLinkGuid1) + "`";
  const auto finalGathers = [&] {
    size_t n = 0;
    for (const std::string& line : Lines(DebugLogLink()))
      n += line.find(gathered) != std::string::npos && line.find("`3`0`finished`") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return finalGathers() >= 2; }, std::chrono::seconds(60)))
      << linktest::JoinT(server_->Actions()) << DebugLogLink();
  EXPECT_TRUE(PayloadsLink("192").empty());
  EXPECT_NE(ReadFile(kStatusFile).find(kLinkGuid1), std::string::npos);

  server_->server().SetRules("");
  const auto accepted = [&] { return FinalPostsLink(kLinkGuid1).size(); };
  ASSERT_TRUE(WaitUntil([&] { return accepted() == 1; }, std::chrono::seconds(30))) << DebugLogLink();
  ASSERT_TRUE(WaitUntil([] { return ReadFile(kStatusFile).find(kLinkGuid1) == std::string::npos; }))
      << ReadFile(kStatusFile);
  const size_t indexes = CountAction("12");
  ASSERT_TRUE(WaitForAction("12", indexes + 2));
  EXPECT_EQ(accepted(), 1u) << "sent once accepted";
  Stop();
}

// orbd forgets an announced command once it has asked for its data file;
// a fetch that times out is made good by the server, which names the
// command in every index answer until orbd posts a state for it.
TEST(OrbLinkHeld, ACommandWhoseFetchTimesOutArrivesAtTheNextExchangeOnce) {
  const char guid[] = "89ABCDEF0123456789ABCDEF01234567";
  orbroad::ServerRoadR server;
  if (!server.Start()) GTEST_SKIP() << "no test server: " << server.error();
  // At this scale orbd gives each request one second: the first answer for
  // the data file comes too late.
  server.link().server().SetRules("action=10 hit=1 => proto delay=3000\n");
  server.Queue(guid, "AV", "ScanNow_Custom");
  Prepare({"ScanBroker", "TFMan"});
  Control("ScanBroker", "report=3,0,finished\n");
  struct StopAtEnd {
    pid_t pid;
    ~StopAtEnd() {
      if (pid > 1 && ProcessAlive(pid)) StopOrbd(pid, std::chrono::seconds(20));
    }
  } orbd{StartOrbd({"KOR_TIME_SCALE=64"})};
  const auto arrivals = [] {
    int n = 0;
    for (const std::string& line : Calls()) n += line.find("ScanBroker Arrival") == 0;
    return n;
  };
  const auto fetches = [&] {
    const auto actions = server.link().Actions();
    return size_t(std::count(actions.begin(), actions.end(), "10"));
  };
  ASSERT_TRUE(WaitUntil([&] { return arrivals() > 0; }, std::chrono::seconds(60)))
      << linktest::JoinT(server.link().Actions()) << DebugLogLink();
  EXPECT_THAT(DebugLogLink(), HasSubstr("GetCommandData: Failed to get command data"));
  ASSERT_TRUE(WaitUntil([&] { return server.Posted(guid, 3).state == 3; }, std::chrono::seconds(30)))
      << DebugLogLink();
  const size_t fetched = fetches();
  EXPECT_GE(fetched, 2u);
  // Once posted, the command is no longer announced and runs only once. An
  // exchange cut short between fetch and posting would have had it named
  // again while orbd still held it; that name is asked for once more after
  // the command left the table, and the server no longer serves it.
  const auto indexes = [&] {
    const auto actions = server.link().Actions();
    return size_t(std::count(actions.begin(), actions.end(), "12"));
  };
  const size_t seen = indexes();
  ASSERT_TRUE(WaitUntil([&] { return indexes() >= seen + 3; }, std::chrono::seconds(30)));
  EXPECT_LE(fetches(), fetched + 1);
  EXPECT_EQ(arrivals(), 1);
}

TEST_F(OrbLink, AServerProfileIsSealedAppliedAndNotFetchedAgainAfterARestart) {
  docs_.profile = kLinkProfile;
  Serve();
  Start();
  ASSERT_TRUE(WaitUntil([] { return CountEvents("12070307") > 0; }, std::chrono::seconds(30))) << DebugLogLink();
  EXPECT_EQ(CountEvents("12070306"), 1);
  EXPECT_EQ(CountEvents("12070308"), 0);
  struct stat st {};
  ASSERT_EQ(stat((kData + "/serdef.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(WaitUntil([] { return FileExists(kControlDir + "/TFMan.policy"); }));
  EXPECT_THAT(ReadFile(kControlDir + "/TFMan.policy"), HasSubstr("LinuxTFPolicy"));
  EXPECT_EQ(ReadFile(kControlDir + "/ScanBroker.policy"), ReadFile(kControlDir + "/TFMan.policy"));
  if (testkit::Run({"sh", "-c", "command -v xsltproc"}).status == 0) {
    // Byte for byte what xsltproc makes of the same stylesheet and profile.
    WriteFile(scratch_ / "policy.xsl", orb::PolicyStylesheet());
    WriteFile(scratch_ / "profile.xml", kLinkProfile);
    RunResult x = testkit::Run({"xsltproc", "--nonet", "--stringparam", orb::kLocationParameter, "Office",
                                scratch_ / "policy.xsl", scratch_ / "profile.xml"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(ReadFile(kControlDir + "/TFMan.policy"), x.out);
  }
  EXPECT_EQ(AskText(23), "SRV-0042");
  EXPECT_EQ(AskText(25), "Company\\Servers");
  EXPECT_EQ(AskText(27), "Office");
  const size_t fetched = CountAction("3");
  EXPECT_EQ(fetched, 1u);
  Stop();

  // Restarted: the stored profile is applied again and its digest matches
  // the server's, so it is not downloaded.
  const size_t indexes = CountAction("12");
  pid_ = StartOrbd({"KOR_TIME_SCALE=64"});
  ASSERT_TRUE(WaitForAction("12", indexes + 2)) << DebugLogLink();
  EXPECT_EQ(CountAction("3"), fetched);
  EXPECT_EQ(AskText(23), "SRV-0042");
  Stop();
}

TEST_F(OrbLink, APluginRefusingTheProfileKeepsItFromNoOther) {
  docs_.profile = kLinkProfile;
  Serve();
  Prepare({"ScanBroker", "TFMan"});
  Control("ScanBroker", "policy=refuse\n");
  pid_ = StartOrbd({"KOR_TIME_SCALE=64"});
  ASSERT_TRUE(WaitUntil([] { return CountEvents("12070308") > 0; }, std::chrono::seconds(30))) << DebugLogLink();
  ASSERT_TRUE(FileExists(kControlDir + "/TFMan.policy"));
  EXPECT_THAT(ReadFile(kControlDir + "/TFMan.policy"), HasSubstr("LinuxTFPolicy"));
  EXPECT_EQ(ReadFile(kControlDir + "/ScanBroker.policy"), ReadFile(kControlDir + "/TFMan.policy"));
  Stop();
}

TEST_F(OrbLink, AProfileThatIsNoProfileChangesNothing) {
  docs_.profile = "<profile><SerialNumber>X</SerialNumber></profile>";
  Serve();
  Start();
  ASSERT_TRUE(WaitUntil([] { return CountEvents("12070308") > 0; }, std::chrono::seconds(30))) << DebugLogLink();
  // Then a document that is not XML at all.
  docs_.profile = "this is not a profile <";
  Serve();
  ASSERT_TRUE(WaitUntil([] { return CountEvents("12070308") > 1; }, std::chrono::seconds(30))) << DebugLogLink();
  EXPECT_FALSE(FileExists(kData + "/serdef.dat"));
  EXPECT_FALSE(FileExists(kControlDir + "/ScanBroker.policy"));
  EXPECT_EQ(CountEvents("12070307"), 0);
  const size_t indexes = CountAction("12");
  EXPECT_TRUE(WaitForAction("12", indexes + 1)) << "heartbeats go on";
  Stop();
}

TEST_F(OrbLink, StatusDocumentsOfThePluginsAndTheHostArePosted) {
  docs_.profile = kLinkProfile;
  Serve();
  Prepare({"ScanBroker", "TFMan"});
  // TFMan has nothing to say: its document is not posted.
  Control("ScanBroker", "opstate=<SBState Scans=\"4\"/>\n");
  pid_ = StartOrbd({"KOR_TIME_SCALE=64"});
  std::string post;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& p : PayloadsLink("192"))
          if (p.find("SRV-0042") != std::string::npos) post = p;
        return !post.empty();
      },
      std::chrono::seconds(30)))
      << DebugLogLink();
  EXPECT_THAT(post, HasSubstr("<TechID Name=\"ScanBroker\">"));
  EXPECT_THAT(post, HasSubstr("SBState Scans=\"4\""));
  EXPECT_EQ(post.find("<TechID Name=\"TFMan\">"), std::string::npos) << post;
  EXPECT_THAT(post, HasSubstr("<TechID Name=\"BEX\">"));
  // The host's document: its name space, the agent's state, the one
  // installed feature, the disk and the profile in force.
  EXPECT_THAT(post, HasSubstr("NameSpace=\"rpc\""));
  EXPECT_THAT(post, HasSubstr("<AgentHIInfo Status=\"3\" ReasonCode=\"105\""));
  EXPECT_EQ(CountT(post, "<Feature "), 1u);
  EXPECT_THAT(post, HasSubstr("<Feature Id=\"256\"/>"));
  EXPECT_EQ(CountT(post, "<Disk "), 1u);
  EXPECT_THAT(post, ::testing::ContainsRegex("<QRVProfile [^>]*SRV-0042"));
  // The document itself is well-formed XML.
  const std::string open = "<![CDATA[";
  const size_t from = post.find(open, post.find("<TechID Name=\"BEX\">")), to = post.find("]]></Data>", from);
  ASSERT_NE(from, std::string::npos) << post;
  ASSERT_NE(to, std::string::npos) << post;
  WriteFile(scratch_ / "bex.xml", post.substr(from + open.size(), to - from - open.size()));
  if (testkit::Run({"sh", "-c", "command -v xmllint"}).status == 0) {
    RunResult lint = testkit::Run({"xmllint", "--noout", scratch_ / "bex.xml"});
    EXPECT_EQ(lint.status, 0) << lint.err;
  }
  Stop();
}

// The records the server has not received (op 1002), or ~0.
uint64_t RemainingLink() {
  Client c;
  if (!c.connected() || !c.Request(4, Client::Words({1002}))) return ~uint64_t(0);
  Client::Reply r = c.Read();
  if (!r.ok || r.payload.size() != 16 || r.Word(0) != 1003u) return ~uint64_t(0);
  return uint64_t(r.Word(2)) << 32 | r.Word(3);
}

const std::string kPackReaderLink = std::string(KOR_SOURCE_DIR) + "/orbd/logs/tests/orbpack_reader.py";

TEST_F(OrbLink, EventLogRecordsAreUploadedOnceAndARefusedUploadComesAgain) {
  // The upload positions live in the configuration service.
  Process settings({ProgramPath("korcfgd"), "-F"});
  ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); })) << settings.Output();
  kolink_.extra = "<LogSetting SendingLogAllowed=\"1\" UploadSystemLog=\"1\" MaxLogRecords=\"500\"/>";
  Serve();
  // The first upload is refused: its records come again with the next one.
  server_->server().SetRules("action=195 hit=1 => status=500\n");
  Start({});
  ASSERT_TRUE(WaitUntil([&] { return PayloadsLink("195").size() >= 1; }, std::chrono::seconds(30)))
      << linktest::JoinT(server_->Actions()) << DebugLogLink();
  const std::string pack = PayloadsLink("195").front();
  const std::string packFile = scratch_ / "pack";
  WriteFile(packFile, pack);
  RunResult read = testkit::Run({"python3", kPackReaderLink, packFile});
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_THAT(read.out, HasSubstr("flags 0x"));
  EXPECT_THAT(read.out, HasSubstr("sysrec " + std::to_string(0x12070202) + " Korvalis Management Client has been started."));
  ASSERT_TRUE(WaitUntil([] { return RemainingLink() == 0; })) << DebugLogLink();

  // Two new events: counted, then sent once.
  ASSERT_EQ(ImportLink(scratch_ / "missing-1.xml"), 1);
  ASSERT_EQ(ImportLink(scratch_ / "missing-2.xml"), 1);
  EXPECT_EQ(RemainingLink(), 2u);
  Client c;
  ASSERT_TRUE(c.Request(6, Client::Words({29})));
  ASSERT_TRUE(c.Read().ok);
  ASSERT_TRUE(WaitUntil([] { return RemainingLink() == 0; }, std::chrono::seconds(30))) << DebugLogLink();
  std::string all;
  for (const std::string& p : PayloadsLink("195")) {
    WriteFile(packFile, p);
    all += testkit::Run({"python3", kPackReaderLink, packFile}).out;
  }
  EXPECT_EQ(CountT(all, "sysrec " + std::to_string(0x12070202) + " "), 1u) << all;
  EXPECT_EQ(CountT(all, "missing-1.xml"), 1u) << all;
  // The configuration service keeps the last record sent.
  RunResult stored = testkit::Run({ProgramPath("korcfg"), "list", "-k", "Korvalis Bexguard\\ORB\\KoLink", "-v",
                                   "SystemEventID"});
  const auto records = SyslogRecords();
  ASSERT_FALSE(records.empty());
  // A binary value: the record number's eight bytes, least significant first.
  uint64_t last = std::stoull(records.back()[0]);
  std::string littleEndian;
  for (int i = 0; i < 8; ++i, last >>= 8) {
    char byte[3];
    snprintf(byte, sizeof byte, "%02x", unsigned(last & 0xff));
    littleEndian += byte;
  }
  EXPECT_THAT(stored.out, HasSubstr("\t" + littleEndian + "\tREG_BINARY")) << stored.out << stored.err;
  Stop();
}

TEST_F(OrbLink, NewLinkSettingsOverTheSocketMakeTheClientManaged) {
  Serve(false);
  MakeDirs("/var/tmp", 01777);
  Process tray({ProgramPath("veltray"), "/var/tmp/tray"});
  ASSERT_TRUE(WaitUntil([] { return TrayCountLink("/var/tmp/tray") == 0; }));
  Start();
  EXPECT_EQ(AskModeLink(23), 0u) << "no link settings: unmanaged";
  const std::string fresh = scratch_ / "new-kolink.xml", bad = scratch_ / "bad.xml";
  const std::string link = scratch_ / "shadow-link.xml";
  WriteFile(fresh, docs_.kolink);

  // Refused paths: nothing is read and the link keeps running as it was.
  EXPECT_EQ(ImportLink(scratch_ / "missing.xml"), 1);
  EXPECT_EQ(ImportLink(scratch_.path()), 1);
  ASSERT_EQ(symlink("/etc/shadow", link.c_str()), 0);
  EXPECT_EQ(ImportLink(link), 1);
  int refused = 0;
  for (const auto& r : SyslogRecords())
    if (r[2] == "1207021c") {
      ++refused;
      EXPECT_THAT(r[6], HasSubstr("does not exist or cannot open."));
    }
  EXPECT_EQ(refused, 3);
  WriteFile(bad, "<ServerSettings><CommConf>");
  EXPECT_EQ(ImportLink(bad), -1);
  EXPECT_EQ(CountEvents("1207021c"), 4);
  EXPECT_EQ(AskModeLink(23), 0u);
  EXPECT_EQ(CountAction("reg"), 0u);

  const int signalled = TrayCountLink("/var/tmp/tray");
  EXPECT_EQ(ImportLink(fresh), 0);
  EXPECT_EQ(AskModeLink(23), 1u);
  EXPECT_TRUE(WaitUntil([&] { return TrayCountLink("/var/tmp/tray") > signalled; })) << "told it is managed now";
  ASSERT_TRUE(WaitForAction("12", 2)) << DebugLogLink();
  EXPECT_EQ(CountEvents("1207021c"), 4);

  // Invalid settings later: -1, and the heartbeats go on with the old ones.
  EXPECT_EQ(ImportLink(bad), -1);
  const size_t indexes = CountAction("12");
  ASSERT_TRUE(WaitForAction("12", indexes + 2)) << DebugLogLink();
  Stop();
}

}  // namespace
