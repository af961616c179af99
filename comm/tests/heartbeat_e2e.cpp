// The link engine kept running by `cvetool run` against the test management
// server: heartbeats come on schedule (waits scaled by KOR_TIME_SCALE),
// failed heartbeats walk the back-off table, one success brings back the
// normal interval, a trigger moves the next heartbeat forward, and a push
// request is held until a heartbeat with abort ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "comm/tests/linkserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using linktest::DocsT;
using linktest::KolinkT;
using linktest::LinkServerT;

// The waits logged by the engine, in order.
std::vector<int> LoggedWaitsT(const std::string& output) {
  std::vector<int> waits;
  static const std::regex line("Next heartbeat interval is: ([0-9]+)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    waits.push_back(std::stoi((*it)[1]));
  return waits;
}

size_t IndexRequestsT(const LinkServerT& server) {
  size_t n = 0;
  for (const auto& action : server.Actions()) n += action == "12";
  return n;
}

class RunningLink : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LinkServerT>();
    if (!server_->ok()) GTEST_SKIP() << "no test server: " << server_->error();
    config_ = dir_ / "config";
    data_ = dir_ / "data";
    testkit::MakeDirs(config_, 0700);
    testkit::MakeDirs(data_, 0700);
    fifo_ = dir_ / "commands";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    kolink_.blocks = {{{server_->port()}}};
  }
  void TearDown() override {
    if (commands_ >= 0) close(commands_);
  }

  // The client's settings, served unchanged with the other documents.
  void Prepare() {
    const std::string text = linktest::KolinkText(kolink_);
    testkit::WriteFile(config_ + "/kolink.xml", text);
    DocsT docs;
    docs.kolink = text;
    server_->Serve(docs);
  }

  // cvetool run with its commands read from the FIFO; waits 64 times shorter.
  void StartRun() {
    run_ = testkit::Process({"/bin/sh", "-c", "exec \"$0\" run --config-dir \"$1\" --data-dir \"$2\" < \"$3\"",
                             testkit::ProgramPath("cvetool"), config_, data_, fifo_},
                            {"KOR_TIME_SCALE=64", "KOR_LINK_LOG_LEVEL=DEBUG"});
    commands_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(commands_, 0);
    ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("running\n") != std::string::npos; }))
        << run_.Output();
  }
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(commands_, text.data(), text.size()), ssize_t(text.size()));
  }
  int Quit() {
    Say("quit");
    return run_.Wait();
  }

  std::unique_ptr<LinkServerT> server_;
  testkit::ScratchDir dir_;
  std::string config_, data_, fifo_;
  testkit::Process run_;
  int commands_ = -1;
  KolinkT kolink_;
};

TEST_F(RunningLink, TooManyRequestsWalkTheBackOffTableAndOneSuccessBringsBackTheInterval) {
  Prepare();
  server_->server().SetRules("path=/hubreg => status=429\n");
  StartRun();
  ASSERT_TRUE(testkit::WaitUntil([&] { return LoggedWaitsT(run_.Output()).size() >= 5; }, std::chrono::seconds(60)))
      << run_.Output();
  std::vector<int> waits = LoggedWaitsT(run_.Output());
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 5), (std::vector<int>{60, 32, 64, 128, 256}))
      << run_.Output();

  server_->server().SetRules("");
  const size_t before = waits.size();
  // The wait in progress is 256 s (4 s scaled); a trigger with no delay
  // brings the heartbeat forward at once.
  Say("trigger 0 1 0 guid-1");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        const auto now = LoggedWaitsT(run_.Output());
        return now.size() > before + 1 && now.back() == 60;
      },
      std::chrono::seconds(30)))
      << run_.Output();
  EXPECT_EQ(Quit(), 0) << run_.Output();
  EXPECT_NE(run_.Output().find("stopped\n"), std::string::npos);
  EXPECT_TRUE(testkit::FileExists(data_ + "/registration.xml"));
}

TEST_F(RunningLink, PullModeAsksTheIndexEveryScaledMinuteAndAStoppedServerGivesState4) {
  Prepare();
  StartRun();
  ASSERT_TRUE(testkit::WaitUntil([&] { return IndexRequestsT(*server_) >= 3; }, std::chrono::seconds(30)))
      << run_.Output();
  for (int wait : LoggedWaitsT(run_.Output())) EXPECT_EQ(wait, 60);
  Say("context");
  ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("context managed=1 domain=dom-1 ") != std::string::npos; }))
      << run_.Output();
  EXPECT_NE(run_.Output().find(" group=g1 "), std::string::npos) << "the stored index's group";
  // The server goes away: the next heartbeats fail at the same interval.
  server_.reset();
  const size_t failedBefore = linktest::CountT(run_.Output(), "state=4");
  ASSERT_TRUE(testkit::WaitUntil([&] { return linktest::CountT(run_.Output(), "state=4") >= failedBefore + 2; },
                                 std::chrono::seconds(30)))
      << run_.Output();
  for (int wait : LoggedWaitsT(run_.Output())) EXPECT_EQ(wait, 60);
  EXPECT_EQ(Quit(), 0) << run_.Output();
}

TEST_F(RunningLink, APushRequestIsHeldUntilAHeartbeatWithAbortEndsIt) {
  kolink_.mode = "PUSH";
  kolink_.seconds = 3600;  // the push request's own time-out is an hour (scaled)
  Prepare();
  // The push request is held for ten minutes.
  server_->server().SetRules("action=128 => proto delay=600000\n");
  StartRun();
  Say("heartbeat");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return run_.Output().find("Attempting to send push connection request to BEXM.") != std::string::npos; },
      std::chrono::seconds(30)))
      << run_.Output();
  const size_t indexBefore = IndexRequestsT(*server_);
  Say("heartbeat abort");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return run_.Output().find("Push connection exit with user abort.") != std::string::npos; }))
      << run_.Output();
  // The next heartbeat follows within 5 s (scaled).
  ASSERT_TRUE(testkit::WaitUntil([&] { return IndexRequestsT(*server_) > indexBefore; }, std::chrono::seconds(10)))
      << run_.Output();
  EXPECT_EQ(LoggedWaitsT(run_.Output()).back(), 5) << run_.Output();
  EXPECT_EQ(Quit(), 0) << run_.Output();
}

TEST_F(RunningLink, ATriggeredCommandHeartbeatRetriesAtMostThreeTimes) {
  kolink_.seconds = 3600;
  Prepare();
  StartRun();
  ASSERT_TRUE(testkit::WaitUntil([&] { return LoggedWaitsT(run_.Output()).size() >= 1; })) << run_.Output();
  // The command never arrives: the trigger's heartbeat comes within a
  // second, then three retries 300 s apart, then the normal rhythm.
  Say("trigger 6000 1 0 0123456789ABCDEF0123456789ABCDEF");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        const std::string out = run_.Output();
        const size_t stop = out.find("HEARTBEAT: Stop DoHeartBeat retry after 3 failures!");
        return stop != std::string::npos && out.find("Next heartbeat interval is: 3600", stop) != std::string::npos;
      },
      std::chrono::seconds(40)))
      << run_.Output();
  EXPECT_EQ(linktest::CountT(run_.Output(), "HEARTBEAT: Continue DoHeartBeat retry"), 3u) << run_.Output();
  const auto waits = LoggedWaitsT(run_.Output());
  ASSERT_GE(waits.size(), 5u);
  EXPECT_EQ(std::vector<int>(waits.end() - 5, waits.end()), (std::vector<int>{1, 300, 300, 300, 3600}))
      << run_.Output();
  EXPECT_EQ(Quit(), 0) << run_.Output();
}

TEST_F(RunningLink, ImportedAndLocationSettingsComeInForceAtTheNextHeartbeat) {
  kolink_.seconds = 3600;
  Prepare();
  StartRun();
  auto heartbeat = [&] {
    const size_t before = linktest::CountT(run_.Output(), "Heartbeat complete.");
    Say("heartbeat");
    ASSERT_TRUE(testkit::WaitUntil([&] { return linktest::CountT(run_.Output(), "Heartbeat complete.") > before; }))
        << run_.Output();
  };
  auto settingsText = [&] {
    const size_t before = linktest::CountT(run_.Output(), "\nsettings ");
    Say("settings");
    // The answer counts once its whole line has been written.
    std::string out;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      out = run_.Output();
      return linktest::CountT(out, "\nsettings ") > before && out.find('\n', out.rfind("\nsettings ") + 1) != std::string::npos;
    }));
    const size_t at = out.rfind("\nsettings ");
    return out.substr(at, out.find('\n', at + 1) - at);
  };
  // Import with a preferred group: the stored document names it and the
  // settings provider hears it at the next heartbeat.
  testkit::WriteFile(dir_ / "import.xml", linktest::KolinkText(kolink_));
  Say("import " + (dir_ / "import.xml") + " Sales");
  ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("imported\n") != std::string::npos; }))
      << run_.Output();
  EXPECT_NE(testkit::ReadFile(config_ + "/kolink.xml").find("PreferredGroup=\"Sales\""), std::string::npos);
  // The imported document carries the server key: the log shows its size
  // and digest only.
  EXPECT_NE(run_.Output().find("Importing kolink data of "), std::string::npos) << run_.Output();
  EXPECT_EQ(run_.Output().find(linktest::kKeyT), std::string::npos) << run_.Output();
  heartbeat();
  EXPECT_NE(run_.Output().find("preferred group Sales\n"), std::string::npos) << run_.Output();
  // Bytes that are not link settings change nothing.
  testkit::WriteFile(dir_ / "bad.xml", "<NotLinkSettings");
  Say("import " + (dir_ / "bad.xml"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("import failed: IllegalArgumentException") != std::string::npos; }))
      << run_.Output();

  // Location settings: in force with the group's domain; "group" goes back.
  KolinkT location = kolink_;
  location.domain = "loc-domain";
  location.seconds = 120;
  testkit::WriteFile(dir_ / "location.xml", linktest::KolinkText(location));
  Say("location " + (dir_ / "location.xml"));
  heartbeat();
  std::string text = settingsText();
  EXPECT_NE(text.find("DomainId=\"dom-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("PullHeartbeatSeconds=\"120\""), std::string::npos) << text;
  EXPECT_TRUE(testkit::FileExists(config_ + "/Location-Kolink.xml"));
  Say("group");
  heartbeat();
  text = settingsText();
  EXPECT_NE(text.find("PullHeartbeatSeconds=\"3600\""), std::string::npos) << text;
  EXPECT_FALSE(testkit::FileExists(config_ + "/Location-Kolink.xml"));
  EXPECT_EQ(Quit(), 0) << run_.Output();
}

}  // namespace
