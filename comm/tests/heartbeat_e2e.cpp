// The link engine kept running by `cvetool run` against the test management
// server: heartbeats come on schedule (waits scaled by KOR_TIME_SCALE),
// failed heartbeats walk the back-off table, one success brings back the
// normal interval, and a trigger moves the next heartbeat forward.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using testkit::MgmtServer;

const char kKeyT[] = "8a1f0c33d29e4b7765a0e1f2c3d4b5a6";

// The waits logged by the engine, in order.
std::vector<int> LoggedWaitsT(const std::string& output) {
  std::vector<int> waits;
  static const std::regex line("Next heartbeat interval is: ([0-9]+)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    waits.push_back(std::stoi((*it)[1]));
  return waits;
}

class RunningLink : public ::testing::Test {
 protected:
  void SetUp() override {
    MgmtServer::Options options;
    options.kcs = kKeyT;
    server_ = std::make_unique<MgmtServer>(options);
    if (!server_->ok()) GTEST_SKIP() << "no test server: " << server_->error();
    config_ = dir_ / "config";
    data_ = dir_ / "data";
    testkit::MakeDirs(config_, 0700);
    testkit::MakeDirs(data_, 0700);
    testkit::WriteFile(config_ + "/kolink.xml", Kolink());
    fifo_ = dir_ / "commands";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (commands_ >= 0) close(commands_);
  }

  std::string Kolink() const {
    return "<?xml version=\"1.0\"?>\n<ServerSettings DomainId=\"dom-1\"><CommConf><ServerCertList>"
           "<Certificate Name=\"ca\">" +
           testkit::ReadFile(MgmtServer::PkiFile("ca.pem")) + "</Certificate><Certificate Name=\"sign\">" +
           testkit::ReadFile(MgmtServer::PkiFile("sign.pem")) +
           "</Certificate></ServerCertList><ServerList Name=\"l\"><ServerPriorityBlock Name=\"b\">"
           "<Server Protocol=\"HTTPS\" Address=\"127.0.0.1\" HttpsPort=\"" +
           std::to_string(server_->port()) +
           "\" HttpsVerifyCA=\"1\" VerifySignatures=\"1\"/></ServerPriorityBlock></ServerList>"
           "<AgentCommunicationSetting Kcs=\"" +
           std::string(kKeyT) +
           "\" CommunicationMode=\"PULL\" PullHeartbeatSeconds=\"60\" AlwaysConnect=\"1\"/></CommConf>"
           "</ServerSettings>\n";
  }

  // cvetool run with its commands read from the FIFO; waits 64 times shorter.
  void StartRun() {
    run_ = testkit::Process({"/bin/sh", "-c",
                             "exec \"$0\" run --config-dir \"$1\" --data-dir \"$2\" < \"$3\"",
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

  std::unique_ptr<MgmtServer> server_;
  testkit::ScratchDir dir_;
  std::string config_, data_, fifo_;
  testkit::Process run_;
  int commands_ = -1;
};

TEST_F(RunningLink, FailuresWalkTheBackOffTableAndOneSuccessBringsBackTheInterval) {
  // Every registration refused as too many requests.
  server_->SetRules("path=/hubreg => status=503\n");
  StartRun();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        const auto waits = LoggedWaitsT(run_.Output());
        return waits.size() >= 5;
      },
      std::chrono::seconds(60)))
      << run_.Output();
  std::vector<int> waits = LoggedWaitsT(run_.Output());
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 5), (std::vector<int>{60, 32, 64, 128, 256}))
      << run_.Output();
  EXPECT_GE(server_->Requests().size(), 4u);

  server_->SetRules("");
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
  Say("status");
  ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("interval=60 backoff=0 next=60") != std::string::npos; }))
      << run_.Output();
  EXPECT_EQ(Quit(), 0) << run_.Output();
  EXPECT_NE(run_.Output().find("stopped\n"), std::string::npos);
  EXPECT_TRUE(testkit::FileExists(data_ + "/registration.xml"));
}

TEST_F(RunningLink, AScheduledHeartbeatComesEveryScaledInterval) {
  StartRun();
  // Registered by the first scheduled heartbeat (60 s scaled to ~1 s), then
  // nothing more to send while registered; the schedule goes on at 60 s.
  ASSERT_TRUE(testkit::WaitUntil([&] { return LoggedWaitsT(run_.Output()).size() >= 3; }, std::chrono::seconds(30)))
      << run_.Output();
  EXPECT_EQ(LoggedWaitsT(run_.Output())[1], 60);
  EXPECT_EQ(LoggedWaitsT(run_.Output())[2], 60);
  EXPECT_EQ(server_->Requests().size(), 1u) << "one registration";
  Say("heartbeat");
  ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("heartbeat done\n") != std::string::npos; }));
  Say("context");
  ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("context managed=1 domain=dom-1 ") != std::string::npos; }))
      << run_.Output();
  EXPECT_NE(run_.Output().find(" agent=agent-"), std::string::npos) << "the registered agent";
  Say("import x.xml");
  ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("unsupported: import\n") != std::string::npos; }));
  EXPECT_EQ(Quit(), 0) << run_.Output();
}

}  // namespace
