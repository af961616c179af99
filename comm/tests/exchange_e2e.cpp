// The link engine's heartbeat against the test management server: one full
// exchange (registration, index, commands, link settings, documents, host
// identity, protection-service data), the server walk and its failures,
// and the documents kept when a server misbehaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "comm/communicator/communicator.h"
#include "comm/store/memstores.h"
#include "comm/tests/linkserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using linktest::DocsT;
using linktest::JoinT;
using linktest::KolinkT;
using linktest::LinkServerT;
using linktest::Md5HexT;

// Both are 32 characters long, which lets one header carry them back to back with no separator.
const char kGuid1T[] = "0123456789ABCDEF0123456789ABCDEF";
const char kGuid2T[] = "FEDCBA9876543210FEDCBA9876543210";

// The states the status listener heard, repeats of one state folded.
std::string StatesT(const std::string& output) {
  std::string states;
  static const std::regex line("status connected=[01] state=([0-9])");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    // A state is a single digit, so the last character of the result is the last state kept.
    // Logged states 0, 1, 1, 6 become "0 1 6": the second 1 equals the last character and is
    // dropped.
    const std::string state = (*it)[1];
    if (states.empty() || states.back() != state[0]) states += (states.empty() ? "" : " ") + state;
  }
  return states;
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so the tests can use server_ without asking
    // again.
    if (!server_.ok()) GTEST_SKIP() << "no test server: " << server_.error();
    config_ = dir_ / "config";
    data_ = dir_ / "data";
    testkit::MakeDirs(config_, 0700);
    testkit::MakeDirs(data_, 0700);
    // The same server stands in two blocks, so a heartbeat that fails on it walks to it a second
    // time. Tests that count failures expect two for this reason.
    kolink_.blocks = {{{server_.port()}}, {{server_.port()}}};
  }

  // The client's kolink.xml and the server's documents: the served link
  // settings differ from the client's (another domain) unless told.
  void Prepare(bool kolinkChanged = true) {
    // Both sides are written from kolink_ as it is now. A test that changes kolink_ later has to
    // call this again, or client and server keep the old settings.
    testkit::WriteFile(config_ + "/kolink.xml", linktest::KolinkText(kolink_));
    KolinkT served = kolink_;
    if (kolinkChanged) served.domain = "dom-2";
    docs_.kolink = linktest::KolinkText(served);
    server_.Serve(docs_);
  }

  // At the default scale a request times out after under 3 s. A test that
  // counts every request a heartbeat makes runs at a quarter of it
  // (`kCounted`): on a busy machine the test server can answer past 3 s,
  // and a request that timed out is rightly sent again.
  static constexpr const char* kCounted = "KOR_TIME_SCALE=16";
  testkit::RunResult Heartbeat(const char* scale = "KOR_TIME_SCALE=64") {
    auto result = testkit::Run({testkit::ProgramPath("cvetool"), "heartbeat", "--config-dir", config_, "--data-dir",
                                data_},
                               "", std::chrono::seconds(60), {scale, "KOR_LINK_LOG_LEVEL=DEBUG"});
    // Standard error goes after standard output, so positions in the joined text give the order of
    // lines within one stream, not between the two.
    result.out += result.err;
    return result;
  }

  LinkServerT server_;
  testkit::ScratchDir dir_;
  std::string config_, data_;
  KolinkT kolink_;
  DocsT docs_;
};

TEST_F(Exchange, OneHeartbeatRegistersFetchesEveryChangedDocumentAndCommandOnce) {
  Prepare();
  server_.PutCommand(kGuid1T, "<Command Type=\"ScanNow\"/>");
  server_.PutCommand(kGuid2T, "<Command Type=\"UpdateNow\"/>");
  // The rule puts both GUIDs on the answer to both index requests of this heartbeat. The commands
  // must still be fetched once, which the two 10s in the action list below show.
  server_.server().SetRules(std::string("action=12 => proto header=Ovr-CommandGUID:") + kGuid1T + kGuid2T + "\n");
  const auto result = Heartbeat(kCounted);
  ASSERT_EQ(result.status, 0) << result.out;
  // The commands' states go to the server in the op-state post (192).
  EXPECT_EQ(JoinT(server_.Actions()), "reg 12 10 10 6 12 4 3 5 8 192 66") << result.out;
  const size_t start = result.out.find("Starting heartbeat.");
  ASSERT_NE(start, std::string::npos) << result.out;
  EXPECT_GT(result.out.find("Heartbeat complete."), start);
  // The second 1 belongs to the restarted pass; repeats within a pass are folded by StatesT.
  EXPECT_EQ(StatesT(result.out), "0 1 6 1 3") << result.out;
  EXPECT_NE(result.out.find("Handling KoLink file change. Restarting pass."), std::string::npos);
  // Every document stored as the index lists it.
  EXPECT_EQ(testkit::ReadFile(data_ + "/Index2.xml"), linktest::IndexText(docs_));
  EXPECT_EQ(testkit::ReadFile(config_ + "/kolink.xml"), docs_.kolink);
  EXPECT_EQ(testkit::ReadFile(config_ + "/config.xml"), docs_.config);
  EXPECT_EQ(testkit::ReadFile(data_ + "/profile.xml"), docs_.profile);
  EXPECT_EQ(testkit::ReadFile(data_ + "/ids.dat"), docs_.ids);
  EXPECT_EQ(testkit::ReadFile(data_ + "/commands/" + kGuid1T + ".xml"), "<Command Type=\"ScanNow\"/>");
  EXPECT_EQ(testkit::ReadFile(data_ + "/commands/" + kGuid2T + ".xml"), "<Command Type=\"UpdateNow\"/>");
  EXPECT_EQ(linktest::CountT(result.out, std::string("command ") + kGuid1T + "\n"), 1u);
  EXPECT_NE(result.out.find("profile 1 "), std::string::npos);
  EXPECT_NE(result.out.find("omt dev-1"), std::string::npos);
  EXPECT_EQ(result.out.find("enrol-Secret-7q"), std::string::npos) << "the enrollment password is not shown";
}

TEST_F(Exchange, ASecondHeartbeatWithNothingChangedAsksOnlyTheIndexAndTheProtectionData) {
  Prepare(false);
  testkit::ScratchDir fifoDir;
  const std::string fifo = fifoDir / "in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A long interval keeps scheduled heartbeats away from the two asked for here: 3600 s at scale
  // 64 is about 56 s. The documents were written with the old interval, hence the second Prepare.
  kolink_.seconds = 3600;
  Prepare(false);
  // The arguments after the script become $0 to $3, so paths need no quoting of their own. exec
  // replaces the shell, which makes the process waited for below cvetool itself.
  testkit::Process run({"/bin/sh", "-c", "exec \"$0\" run --config-dir \"$1\" --data-dir \"$2\" < \"$3\"",
                        testkit::ProgramPath("cvetool"), config_, data_, fifo},
                       {"KOR_TIME_SCALE=64", "KOR_LINK_LOG_LEVEL=DEBUG"});
  // Opening a FIFO for writing blocks until a reader has it open, so the process must be started
  // first. The descriptor stays open over the whole exchange, since closing it would give cvetool
  // end of input.
  const int in = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  auto say = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in, text.data(), text.size()), ssize_t(text.size()));
  };
  say("heartbeat");
  ASSERT_TRUE(testkit::WaitUntil([&] { return linktest::CountT(run.Output(), "Heartbeat complete.") == 1; })) << run.Output();
  // The server's list keeps growing, so the length after the first heartbeat marks where the
  // second one begins.
  const size_t first = server_.Actions().size();
  EXPECT_EQ(JoinT(server_.Actions()), "reg 12 4 3 5 8 66") << run.Output();
  say("heartbeat");
  ASSERT_TRUE(testkit::WaitUntil([&] { return linktest::CountT(run.Output(), "Heartbeat complete.") == 2; })) << run.Output();
  // The same process still holds its registration and the index has not changed, so neither reg
  // nor the document requests 4 3 5 8 come again.
  EXPECT_EQ(JoinT(server_.Actions(), first), "12 66") << run.Output();
  say("quit");
  EXPECT_EQ(run.Wait(), 0) << run.Output();
  close(in);
}

TEST_F(Exchange, AFailingServerMovesTheRunToTheNextWhichIsTriedFirstNextTime) {
  // Two loopback addresses, not just two ports, let the log and the stored state show which server
  // was meant.
  LinkServerT first(false, "127.0.0.1"), second(false, "127.0.0.2");
  if (!first.ok() || !second.ok()) GTEST_SKIP() << "no second test server: " << second.error();
  // Both servers share one block here, so this is the walk within a block, in the listed order.
  kolink_.blocks = {{{first.port(), false, 1, "127.0.0.1"}, {second.port(), false, 1, "127.0.0.2"}}};
  testkit::WriteFile(config_ + "/kolink.xml", linktest::KolinkText(kolink_));
  docs_.kolink = linktest::KolinkText(kolink_);
  second.Serve(docs_);
  // With nothing before the arrow the rule matches any request, so the first server refuses from
  // the start and needs no documents.
  first.server().SetRules("=> status=503\n");
  auto result = Heartbeat();
  ASSERT_EQ(result.status, 0) << result.out;
  // 1 then 2 is the attempt on the first server and its failure; the next 1 is the attempt on the
  // second, which completes with 3.
  EXPECT_EQ(StatesT(result.out), "0 1 2 1 6 3") << result.out;
  EXPECT_NE(result.out.find("Failed to connect to server 127.0.0.1. ServiceUnavailableException"), std::string::npos);
  EXPECT_NE(result.out.find("comm: 0\n"), std::string::npos) << "117 after the first server, then 0";
  // The next heartbeat is a new process, so what it knows of the server that answered has to come
  // from the data directory.
  EXPECT_NE(testkit::ReadFile(data_ + "/state.xml").find("127.0.0.2"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile(data_ + "/Index2.xml"), linktest::IndexText(docs_));
  // The server that answered is tried first: the failing one hears nothing.
  const size_t before = first.Actions().size();
  result = Heartbeat();
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(first.Actions().size(), before);
  EXPECT_EQ(StatesT(result.out), "0 1 3") << result.out;
}

// A fault of the second heartbeat, with a new index served: what the first
// stored stays.
struct FaultT {
  const char* name;
  const char* rules;
  const char* log;
};

TEST_F(Exchange, ServerFaultsMoveToTheNextServerAndKeepWhatWasStored) {
  // All three faults hit the index request (12), the step that would announce the new
  // configuration. The delay is in milliseconds: 3000 is just past the time-out of under 3 s at
  // the default scale.
  const FaultT faults[] = {
      {"delay past the time-out", "action=12 => proto delay=3000\n", "Failed to connect to server"},
      {"body cut short", "action=12 => proto cut=10\n", "Failed to connect to server"},
      {"oversized body", "action=12 => huge=70000000\n", "Failed to connect to server"},
  };
  Prepare(false);
  auto result = Heartbeat();
  ASSERT_EQ(result.status, 0) << result.out;
  const std::string index = testkit::ReadFile(data_ + "/Index2.xml");
  // A new configuration also changes its digest and so the index. Without this the stored files
  // would equal the served ones, and the checks below could not tell kept from overwritten.
  docs_.config = "<Config><Item Name=\"b\" Value=\"2\"/></Config>\n";
  server_.Serve(docs_);
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    server_.server().SetRules(fault.rules);
    result = Heartbeat();
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find(fault.log), std::string::npos) << result.out;
    EXPECT_EQ(linktest::CountT(result.out, "status connected=0 state=2"), 2u) << "both servers tried: " << result.out;
    EXPECT_EQ(testkit::ReadFile(data_ + "/Index2.xml"), index);
    // The configuration on offer was not taken, even though the server had it ready.
    EXPECT_NE(testkit::ReadFile(config_ + "/config.xml"), docs_.config);
  }
}

TEST_F(Exchange, DocumentsWhoseDigestsDoNotMatchAreNotStored) {
  Prepare(true);
  // These digests go into the index in place of the real ones, so the documents arrive whole but
  // differ from what the index lists.
  docs_.profileDigest = Md5HexT("another profile");
  docs_.kolinkDigest = Md5HexT("other link settings");
  server_.Serve(docs_);
  server_.PutCommand(kGuid1T, "<Command Type=\"ScanNow\"/>", Md5HexT("tampered"));
  server_.server().SetRules(std::string("action=12 => proto header=Ovr-CommandGUID:") + kGuid1T + "\n");
  // Read before the heartbeat, because the served settings have another domain and would overwrite
  // this file if they were accepted.
  const std::string kolink = testkit::ReadFile(config_ + "/kolink.xml");
  auto result = Heartbeat();
  EXPECT_NE(result.out.find(std::string("Verify new command data checksum failed for ") + kGuid1T + "."),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(testkit::FileExists(data_ + "/commands/" + std::string(kGuid1T) + ".xml"));
  // The link settings the index does not list are refused, ours kept.
  EXPECT_NE(result.out.find("does not match expected value of"), std::string::npos) << result.out;
  EXPECT_EQ(testkit::ReadFile(config_ + "/kolink.xml"), kolink);

  // The same link settings as ours: the profile with the wrong digest is
  // refused and the listener hears it; the command, fixed, comes.
  docs_.kolink = kolink;
  // With settings equal to the client's there is nothing to refuse at that step, so the heartbeat
  // gets as far as the profile, whose digest is still wrong.
  docs_.kolinkDigest.clear();
  server_.Serve(docs_);
  server_.PutCommand(kGuid1T, "<Command Type=\"ScanNow\"/>");
  result = Heartbeat();
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("Profile.xml MD5 does not match values listed in index."), std::string::npos);
  // The leading 0 tells the listener of a refused profile; the first test sees a 1 there for an
  // accepted one.
  EXPECT_NE(result.out.find("profile 0 0\n"), std::string::npos) << result.out;
  // A refused profile does not fail the heartbeat: the status above is 0, and the file is simply
  // not written.
  EXPECT_FALSE(testkit::FileExists(data_ + "/profile.xml"));
  EXPECT_EQ(testkit::ReadFile(data_ + "/commands/" + std::string(kGuid1T) + ".xml"), "<Command Type=\"ScanNow\"/>");
}

TEST_F(Exchange, SignaturesOverPlainHttp) {
  LinkServerT plain(false);
  if (!plain.ok()) GTEST_SKIP() << plain.error();
  for (int verify : {1, 0}) {
    SCOPED_TRACE(verify);
    // New directories for both rounds, or the second would start with the registration and
    // documents left by the first.
    testkit::ScratchDir dir;
    config_ = dir / "config";
    data_ = dir / "data";
    testkit::MakeDirs(config_, 0700);
    testkit::MakeDirs(data_, 0700);
    kolink_.blocks = {{{plain.port(), false, verify}}, {{plain.port(), false, verify}}};
    testkit::WriteFile(config_ + "/kolink.xml", linktest::KolinkText(kolink_));
    docs_.kolink = linktest::KolinkText(kolink_);
    plain.Serve(docs_);
    plain.PutCommand(kGuid1T, "<Command/>");
    // The index answer is unsigned and also carries a command GUID. A client that verifies must
    // act on neither the index nor the header.
    plain.server().SetRules(std::string("action=12 => proto sign=none header=Ovr-CommandGUID:") + kGuid1T + "\n");
    // One server serves both rounds, so the actions of the first round have to be left out of the
    // second round's check.
    const size_t before = plain.Actions().size();
    const auto result = Heartbeat();
    const std::string actions = JoinT(plain.Actions(), before);
    if (verify) {
      EXPECT_EQ(result.status, 1) << result.out;
      EXPECT_EQ(actions.find("10"), std::string::npos) << "no command fetched: " << actions;
      // The unsigned index is dropped before it reaches the disk, so no later heartbeat can take
      // it for a stored one.
      EXPECT_FALSE(testkit::FileExists(data_ + "/Index2.xml"));
    } else {
      EXPECT_EQ(result.status, 0) << result.out;
      EXPECT_NE(actions.find("10"), std::string::npos) << actions;
      EXPECT_EQ(linktest::CountT(result.out, "does not sign its answers"), 1u) << result.out;
    }
  }
}

TEST_F(Exchange, RegistrationRequiredIsRepairedOnceAndGivenUpAfterThreePasses) {
  Prepare(false);
  // hit=1 limits the refusal to the first index request. The client registers again and its second
  // pass gets the index.
  server_.server().SetRules("action=12 hit=1 => status=412\n");
  auto result = Heartbeat(kCounted);
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(linktest::CountT(result.out, "Attempting re-registration"), 1u) << result.out;
  EXPECT_NE(result.out.find("CallOneServer: Heartbeat pass <2>"), std::string::npos);
  // The expected text is 13 characters long, so the comparison stops there and ignores the
  // document requests that follow.
  EXPECT_EQ(JoinT(server_.Actions()).substr(0, 13), "reg 12 reg 12") << JoinT(server_.Actions());

  // Now no index request succeeds. On each server the first two passes end in a new registration
  // and the third gives up: two attempts times two servers make the 4 counted below, and two final
  // failures.
  server_.server().SetRules("action=12 => status=412\n");
  result = Heartbeat();
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(linktest::CountT(result.out, "Re-registration failed"), 2u) << "once per server: " << result.out;
  EXPECT_EQ(linktest::CountT(result.out, "Attempting re-registration"), 4u) << result.out;
}

TEST_F(Exchange, ThreeChangedLinkSettingsInARowRestartThePassTwiceThenComplete) {
  Prepare(false);
  std::string rules;
  // A hit=1 rule is used up by one request and the next rule for the same action takes over, so
  // the nth index request gets i1, i2, i3 in turn, and likewise for the link settings.
  for (int n = 1; n <= 3; ++n) {
    KolinkT changed = kolink_;
    changed.domain = "dom-changed-" + std::to_string(n);
    DocsT docs = docs_;
    docs.kolink = linktest::KolinkText(changed);
    server_.server().PutFile("k" + std::to_string(n), docs.kolink);
    // The index must list the digest of this round's settings. With the index of another round the
    // client would refuse them and no restart would come.
    server_.server().PutFile("i" + std::to_string(n), linktest::IndexText(docs));
    rules += "action=12 hit=1 => proto doc=i" + std::to_string(n) + "\n";
    rules += "action=6 hit=1 => proto doc=k" + std::to_string(n) + "\n";
  }
  server_.server().SetRules(rules);
  const auto result = Heartbeat();
  ASSERT_EQ(result.status, 0) << result.out;
  // Three changes give two restarts: after the third the pass carries on with the new settings,
  // which bounds the loop against a server that changes them on each request.
  EXPECT_EQ(linktest::CountT(result.out, "Handling KoLink file change. Restarting pass."), 2u) << result.out;
  EXPECT_NE(result.out.find("Kolink has changed on 3 successive attempts"), std::string::npos) << result.out;
  EXPECT_NE(testkit::ReadFile(config_ + "/kolink.xml").find("dom-changed-3"), std::string::npos);
  EXPECT_EQ(linktest::CountT(result.out, "heartbeat 0 1\n"), 2u) << "the listener hears each restart";
}

// Accepts whatever it is given and counts the calls, so a refusal in the test using it comes from
// the communicator's own checks. The two lists are handed out as set and may differ in length.
struct LockdownT : cve::LockdownFilesHandler {
  std::vector<std::string> names, checksums;
  int verified = 0, applied = 0;
  bool VerifyProfile(const std::vector<unsigned char>&) override {
    ++verified;
    return true;
  }
  void GetLockdownFiles(std::vector<std::string>& n, std::vector<std::string>& c) override {
    n = names;
    c = checksums;
  }
  bool ApplyLockdownFile(const std::string&, const std::string&, const std::vector<unsigned char>&) override {
    ++applied;
    return true;
  }
};

TEST_F(Exchange, LockdownFilesThatCannotBeCheckedRefuseTheProfile) {
  Prepare(false);
  testkit::MakeDirs(server_.server().stateDir() + "/docs/7", 0755);
  server_.server().PutFile("docs/7/a.lck", "lock a");
  server_.server().PutFile("docs/7/b.lck", "lock b");
  // Files are applied one by one as they pass. Unequal lists are refused before the first file (0
  // applied); in the second case a.lck passes and is applied, b.lck fails, and the profile is
  // refused with 1 applied.
  struct CaseT {
    std::vector<std::string> names, checksums;
    bool stored;
    int applied;
  } cases[] = {
      {{"a.lck", "b.lck"}, {Md5HexT("lock a")}, false, 0},  // two names, one checksum: nothing unverified
      {{"a.lck", "b.lck"}, {Md5HexT("lock a"), Md5HexT("other")}, false, 1},
      {{"a.lck", "b.lck"}, {Md5HexT("lock a"), Md5HexT("lock b")}, true, 2},
  };
  for (const auto& c : cases) {
    // A data directory per case keeps an index or registration from one case from changing what
    // the next one requests.
    testkit::ScratchDir data;
    auto lockdown = boost::make_shared<LockdownT>();
    lockdown->names = c.names;
    lockdown->checksums = c.checksums;
    auto profile = boost::make_shared<cve::MemDataStore>();
    cve::PathSetting paths;
    paths.configDir = config_;
    paths.dataDir = data.path();
    cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
    // The communicator runs inside the test, not through cvetool, because the handler and the
    // profile store have to be inspected afterwards.
    cve::Communicator communicator(agent, profile, {}, {}, {}, {}, {}, {}, {}, {}, {}, lockdown, {}, {}, paths);
    // The counters are read straight after this call, so the test depends on the heartbeat being
    // finished when it returns.
    communicator.TriggerHeartbeat(false);
    EXPECT_EQ(lockdown->verified, 1);
    EXPECT_EQ(lockdown->applied, c.applied);
    EXPECT_EQ(profile->Exists(), c.stored);
  }
}

}  // namespace
