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

#include "comm/tests/linkserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using linktest::DocsT;
using linktest::JoinT;
using linktest::KolinkT;
using linktest::LinkServerT;
using linktest::Md5HexT;

const char kGuid1T[] = "0123456789ABCDEF0123456789ABCDEF";
const char kGuid2T[] = "FEDCBA9876543210FEDCBA9876543210";

// The states the status listener heard, repeats of one state folded.
std::string StatesT(const std::string& output) {
  std::string states;
  static const std::regex line("status connected=[01] state=([0-9])");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string state = (*it)[1];
    if (states.empty() || states.back() != state[0]) states += (states.empty() ? "" : " ") + state;
  }
  return states;
}

size_t CountT(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << "no test server: " << server_.error();
    config_ = dir_ / "config";
    data_ = dir_ / "data";
    testkit::MakeDirs(config_, 0700);
    testkit::MakeDirs(data_, 0700);
    kolink_.blocks = {{{server_.port()}}, {{server_.port()}}};
  }

  // The client's kolink.xml and the server's documents: the served link
  // settings differ from the client's (another domain) unless told.
  void Prepare(bool kolinkChanged = true) {
    testkit::WriteFile(config_ + "/kolink.xml", linktest::KolinkText(kolink_));
    KolinkT served = kolink_;
    if (kolinkChanged) served.domain = "dom-2";
    docs_.kolink = linktest::KolinkText(served);
    server_.Serve(docs_);
  }

  testkit::RunResult Heartbeat() {
    auto result = testkit::Run({testkit::ProgramPath("cvetool"), "heartbeat", "--config-dir", config_, "--data-dir",
                                data_},
                               "", std::chrono::seconds(60), {"KOR_TIME_SCALE=64", "KOR_LINK_LOG_LEVEL=DEBUG"});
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
  server_.server().SetRules(std::string("action=12 => proto header=Ovr-CommandGUID:") + kGuid1T + kGuid2T + "\n");
  const auto result = Heartbeat();
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(JoinT(server_.Actions()), "reg 12 10 10 6 12 4 3 5 8 66") << result.out;
  const size_t start = result.out.find("Starting heartbeat.");
  ASSERT_NE(start, std::string::npos) << result.out;
  EXPECT_GT(result.out.find("Heartbeat complete."), start);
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
  EXPECT_EQ(CountT(result.out, std::string("command ") + kGuid1T + "\n"), 1u);
  EXPECT_NE(result.out.find("profile 1 "), std::string::npos);
  EXPECT_NE(result.out.find("omt dev-1"), std::string::npos);
  EXPECT_EQ(result.out.find("pw"), std::string::npos) << "the enrollment password is not shown";
}

TEST_F(Exchange, ASecondHeartbeatWithNothingChangedAsksOnlyTheIndexAndTheProtectionData) {
  Prepare(false);
  testkit::ScratchDir fifoDir;
  const std::string fifo = fifoDir / "in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  kolink_.seconds = 3600;
  Prepare(false);
  testkit::Process run({"/bin/sh", "-c", "exec \"$0\" run --config-dir \"$1\" --data-dir \"$2\" < \"$3\"",
                        testkit::ProgramPath("cvetool"), config_, data_, fifo},
                       {"KOR_TIME_SCALE=64", "KOR_LINK_LOG_LEVEL=DEBUG"});
  const int in = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  auto say = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in, text.data(), text.size()), ssize_t(text.size()));
  };
  say("heartbeat");
  ASSERT_TRUE(testkit::WaitUntil([&] { return CountT(run.Output(), "Heartbeat complete.") == 1; })) << run.Output();
  const size_t first = server_.Actions().size();
  EXPECT_EQ(JoinT(server_.Actions()), "reg 12 4 3 5 8 66") << run.Output();
  say("heartbeat");
  ASSERT_TRUE(testkit::WaitUntil([&] { return CountT(run.Output(), "Heartbeat complete.") == 2; })) << run.Output();
  EXPECT_EQ(JoinT(server_.Actions(), first), "12 66") << run.Output();
  say("quit");
  EXPECT_EQ(run.Wait(), 0) << run.Output();
  close(in);
}

}  // namespace
