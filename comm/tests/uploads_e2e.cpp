// The upload side against the test management server, driven through
// `cvetool run`: op-state posts, log blocks, binaries; and the library's
// self-test entry over the default directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "comm/tests/linkserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

// Declared by hand with C linkage. The linker matches the name alone, so a changed signature in
// the library would not be noticed here.
extern "C" int doSomething();

namespace {

using linktest::DocsT;
using linktest::JoinT;
using linktest::KolinkT;
using linktest::LinkServerT;

// Runs cvetool as a child process against the test server. Commands go in as lines through a FIFO,
// and progress is read by polling the child's collected output. A test fills kolink_ and its input
// files first, calls Start once, then alternates Say with a wait.
class Uploads : public ::testing::Test {
 protected:
  // When the server is unavailable the skip returns early. in_ then stays -1 and TearDown has no
  // child to stop.
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << "no test server: " << server_.error();
    config_ = dir_ / "config";
    data_ = dir_ / "data";
    testkit::MakeDirs(config_, 0700);
    testkit::MakeDirs(data_, 0700);
    // Both priority blocks name the same test server, so the client sees two servers. That is why
    // one refused post shows up as two requests.
    kolink_.blocks = {{{server_.port()}}, {{server_.port()}}};
    kolink_.seconds = 3600;
  }
  // Writes the same link settings to the client's config directory and to the server's documents,
  // so the client starts with what the server offers. Changes made to kolink_ after this call
  // reach neither.
  void Start(const std::vector<std::string>& extra) {
    testkit::WriteFile(config_ + "/kolink.xml", linktest::KolinkText(kolink_));
    docs_.kolink = linktest::KolinkText(kolink_);
    server_.Serve(docs_);
    fifo_ = fifoDir_ / "in";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    // The shell takes the FIFO as its first argument, shifts it away and runs the rest with the
    // FIFO as standard input. Using exec keeps the process id, so Wait reports the exit code of
    // cvetool itself.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "f=$1; shift; exec \"$@\" < \"$f\"", "sh", fifo_,
                                     testkit::ProgramPath("cvetool"), "run", "--config-dir", config_, "--data-dir",
                                     data_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    run_ = std::make_unique<testkit::Process>(argv, std::vector<std::string>{"KOR_TIME_SCALE=64",
                                                                             "KOR_LINK_LOG_LEVEL=DEBUG"});
    // Opening for writing blocks until the shell has opened the reading end, which makes the two
    // meet. Close-on-exec keeps later child processes from inheriting the write end.
    in_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in_, 0);
    AwaitLine("running");
  }
  // The descriptor is closed only after Wait, so the child has to end because of "quit" and not
  // because its input ran out.
  void TearDown() override {
    if (in_ >= 0) {
      Say("quit");
      EXPECT_EQ(run_->Wait(), 0) << run_->Output();
      close(in_);
    }
  }
  // The text goes out in one write; a short write fails the check and is not continued. As with
  // the other helpers, a failed assertion leaves this helper but does not stop the calling test.
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size()));
  }
  // One heartbeat asked and awaited (the n-th of the run).
  void Heartbeat(size_t n) {
    // The count must equal n exactly and runs from the start of the process. A number that has
    // already been passed would wait until the timeout. A failed heartbeat prints another message
    // and does not count.
    Say("heartbeat");
    ASSERT_TRUE(testkit::WaitUntil([&] { return linktest::CountT(run_->Output(), "Heartbeat complete.") == n; }))
        << run_->Output();
  }
  // The added newline keeps "upload 1" from matching "upload 12". Occurrences count from the start
  // of the run, so a line that was printed before needs a higher n, or the wait returns at once.
  void AwaitLine(const std::string& line, size_t n = 1) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return linktest::CountT(run_->Output(), line + "\n") >= n; })) << run_->Output();
  }
  // The stored (accepted, decoded) payloads of one action, in order.
  std::vector<std::string> Payloads(const std::string& action) {
    // Actions and requests are parallel lists, and entry i of both is the same request. They are
    // fetched one after the other and may differ in length, so the loop stops at the shorter one.
    std::vector<std::string> out;
    const auto actions = server_.Actions();
    const auto requests = server_.server().Requests();
    for (size_t i = 0; i < actions.size() && i < requests.size(); ++i) {
      if (actions[i] != action) continue;
      // The first tab-separated field of a request line is also the name of its payload file. A
      // request without such a file is passed over.
      const std::string path = server_.server().stateDir() + "/payloads/" + requests[i].substr(0, requests[i].find('\t'));
      if (testkit::FileExists(path)) out.push_back(testkit::ReadFile(path));
    }
    return out;
  }
  // Counts the requests made, refused ones included, whereas Payloads returns those whose body was
  // stored.
  size_t Count(const std::string& action) {
    const auto actions = server_.Actions();
    return size_t(std::count(actions.begin(), actions.end(), action));
  }

  LinkServerT server_;
  testkit::ScratchDir dir_, fifoDir_;
  std::string config_, data_, fifo_;
  KolinkT kolink_;
  DocsT docs_;
  std::unique_ptr<testkit::Process> run_;
  int in_ = -1;
};

// Covers four exchanges: all items posted, nothing changed, a changed item refused and then sent
// again, and a post without an index fetch.
TEST_F(Uploads, OpstateGoesOnceInOrderAndAFailedPostIsSentAgain) {
  const std::string first = dir_ / "first.xml", second = dir_ / "second.xml";
  testkit::WriteFile(first, "<First v=\"1\"/>");
  testkit::WriteFile(second, "<Second><![CDATA[a]]></Second>");
  testkit::MakeDirs(data_ + "/commands", 0700);
  // The status text contains the characters that end a CDATA section, so copying it unchanged
  // would break the posted document.
  testkit::WriteFile(data_ + "/commands/status.txt", "GUID-1 2 done ]]> here\n");
  Start({"--opstate", "First=" + first, "--opstate", "Second=" + second});
  Heartbeat(1);
  auto posts = Payloads("192");
  ASSERT_EQ(posts.size(), 1u) << JoinT(server_.Actions());
  const std::string& post = posts[0];
  EXPECT_NE(post.find("<HALAgentOpState AgentID=\""), std::string::npos) << post;
  // Items follow the order of the command line, and the command status comes last.
  const size_t a = post.find("<TechID Name=\"First\">"), b = post.find("<TechID Name=\"Second\">"),
               c = post.find("<CommandStatus Version=\"1.0\"");
  ASSERT_NE(a, std::string::npos) << post;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(post.find("Timestamp=\""), std::string::npos);
  EXPECT_NE(post.find("ComputerID=\""), std::string::npos);
  // "]]>" of the provider's section and of the status survive, split.
  EXPECT_NE(post.find("<![CDATA[a]]]]><![CDATA[></Second>"), std::string::npos) << post;
  // The text is cut after the two brackets: one section ends with them and the next begins with
  // the angle bracket. A parser that joins the sections gets the original characters back.
  EXPECT_NE(post.find("GUID-1 2 done ]]]]><![CDATA[> here"), std::string::npos) << post;
  EXPECT_TRUE(testkit::FileExists(data_ + "/sent/Firstopstate.xml"));

  Heartbeat(2);
  EXPECT_EQ(Payloads("192").size(), 1u) << "nothing changed: nothing posted";

  const std::string sentBefore = testkit::ReadFile(data_ + "/sent/Firstopstate.xml");
  testkit::WriteFile(first, "<First v=\"2\"/>");
  server_.server().SetRules("action=192 => status=500\n");
  const size_t refusedBefore = Count("192");
  Say("heartbeat");
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return linktest::CountT(run_->Output(), "Failed to complete a full heartbeat") == 1;
  })) << run_->Output();
  EXPECT_EQ(Count("192"), refusedBefore + 2) << "one refused post per server";
  // The copy under "sent" must keep the last accepted version. Had the refused post replaced it,
  // version 2 would look already delivered and the next heartbeat would skip it.
  EXPECT_EQ(testkit::ReadFile(data_ + "/sent/Firstopstate.xml"), sentBefore);
  server_.server().SetRules("");
  Heartbeat(3);
  posts = Payloads("192");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].find("v=\"2\""), std::string::npos) << posts[1];
  EXPECT_EQ(posts[1].find("Second"), std::string::npos) << "only the changed item";

  // The op-state-only exchange: one post, no index.
  testkit::WriteFile(second, "<Second n=\"3\"/>");
  const size_t indexBefore = Count("12");
  Say("opstate");  // runs on the heartbeat thread: the answer is "not yet"
  // The op-state exchange also ends with "Heartbeat complete.", so this is the fourth after three
  // heartbeats.
  ASSERT_TRUE(testkit::WaitUntil([&] { return linktest::CountT(run_->Output(), "Heartbeat complete.") == 4; }))
      << run_->Output();
  EXPECT_EQ(Count("12"), indexBefore);
  posts = Payloads("192");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[2].find("<Second n=\"3\"/>"), std::string::npos) << posts[2];
}

TEST_F(Uploads, LogBlocksByTypeAreAcceptedOnceAndAFailedBlockComesAgain) {
  kolink_.extra =
      "<LogSetting SendingLogAllowed=\"1\" UploadSystemLog=\"1\" UploadSecurityLog=\"1\" UploadTrafficLog=\"1\" "
      "UploadRawLog=\"1\" UploadProcessLog=\"1\" MaxLogRecords=\"100\"/>";
  const std::string logs = dir_ / "logs";
  testkit::MakeDirs(logs, 0700);
  // Each file is named after its log type in hex and holds one record that names the type.
  for (const char* type : {"1", "2", "20", "40", "80"}) testkit::WriteFile(logs + "/" + type, std::string("r-") + type + "\n");
  Start({"--logs", logs});
  Heartbeat(1);
  // The mask adds up the types asked for: 0x80 + 0x40 + 0x02 + 0x01 = 0xC3. Type 0x20 is missing
  // although its file exists.
  EXPECT_NE(run_->Output().find("logs get 0xC3 "), std::string::npos) << run_->Output();
  auto blocks = Payloads("195");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NE(blocks[0].find("r-1"), std::string::npos);
  EXPECT_NE(blocks[0].find("r-80"), std::string::npos);
  EXPECT_EQ(blocks[0].find("r-20"), std::string::npos) << "not in LAN-sensor mode";
  EXPECT_EQ(Count("196"), 0u);

  testkit::WriteFile(logs + "/2", "r-2\nr-2b\n");
  server_.server().SetRules("action=195 => status=500\n");
  Say("heartbeat");
  // Waits for two failures before the rule is lifted; lifting it after the first could let the
  // second attempt through.
  AwaitLine("logs failed", 2);
  server_.server().SetRules("");
  Heartbeat(2);
  blocks = Payloads("195");
  ASSERT_EQ(blocks.size(), 2u);
  // The file still holds r-2, but that record was accepted in the first block. The new block has
  // just r-2b behind its type and a tab.
  EXPECT_EQ(blocks[1], "0x2\tr-2b\n") << "each record accepted once";

  Say("immediate");
  AwaitLine("immediate asked");
  // The immediate request asks for 0x80 + 0x40 + 0x02 = 0xC2, the same types without 0x01.
  ASSERT_TRUE(testkit::WaitUntil([&] { return run_->Output().find("logs get 0xC2 ") != std::string::npos; }))
      << run_->Output();
}

TEST_F(Uploads, ABinaryIsSentOnceWithItsCommandIdAndThreeRefusalsExhaustIt) {
  Start({});
  testkit::MakeDirs(data_ + "/BinUpload", 0700);
  // The length is given because the zero byte would otherwise end the string after "MZ".
  testkit::WriteFile(data_ + "/BinUpload/cmd-7.bin", std::string("MZ\x00\xff", 4));
  Say("upload " + data_ + "/BinUpload/cmd-7.bin");
  AwaitLine("upload 1");
  Say("upload-status nothing");
  // A name that was never queued answers 0; the sent file below answers 2.
  AwaitLine("upload-status 0");
  Heartbeat(1);
  const auto posts = Payloads("323");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], std::string("MZ\x00\xff", 4)) << "the file's bytes";
  const auto queries = testkit::ReadFile(server_.server().stateDir() + "/queries.log");
  EXPECT_NE(queries.find("cmd-7"), std::string::npos);
  EXPECT_EQ(queries.find("cmd-7.bin"), std::string::npos) << "the name up to its last dot";
  Say("upload-status cmd-7.bin");
  AwaitLine("upload-status 2");

  testkit::WriteFile(data_ + "/BinUpload/refused.bin", "x");
  Say("upload " + data_ + "/BinUpload/refused.bin");
  AwaitLine("upload 1", 2);
  server_.server().SetRules("action=323 => status=500\n");
  // The heartbeats still complete while the upload is refused. The first two refusals leave status
  // 3; the third gives status 5, and the file is removed.
  for (size_t n = 2; n <= 4; ++n) {
    Heartbeat(n);
    Say("upload-status refused.bin");
  }
  AwaitLine("upload-status 3", 2);
  AwaitLine("upload-status 5");
  EXPECT_FALSE(testkit::FileExists(data_ + "/BinUpload/refused.bin"));
}

// Works on the fixed directory under /etc, so it needs the right to write there, and its settings
// file stays behind. The file is removed first because the first call must find no link settings.
TEST(SelfTest, DoSomethingRunsOverTheDefaultDirectories) {
  ::unlink("/etc/korvalis/bex/kolink.xml");
  EXPECT_EQ(doSomething(), -1) << "no link settings";
  testkit::MakeDirs("/etc/korvalis/bex", 0700);
  testkit::WriteFile("/etc/korvalis/bex/kolink.xml",
                     "<ServerSettings DomainId=\"d\"><CommConf><ServerList><ServerPriorityBlock>"
                     "<Server Address=\"127.0.0.1\" HttpPort=\"1\" Protocol=\"HTTP\"/></ServerPriorityBlock>"
                     "</ServerList><AgentCommunicationSetting CommunicationMode=\"PULL\" "
                     "PullHeartbeatSeconds=\"3600\" AlwaysConnect=\"1\"/></CommConf></ServerSettings>");
  // The settings name port 1 on the local host, where normally nothing listens. The 0 therefore
  // does not show that an exchange with a server took place.
  EXPECT_EQ(doSomething(), 0);
}

}  // namespace
