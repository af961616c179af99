// The harness of the download tests: `cvetool run` with the transfer test
// providers against the test management server, the index listing content
// items with their content-information answers, and client packages
// offered with their package-information answers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "comm/tests/linkserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace transferrun {

using linktest::DocsT;
using linktest::KolinkT;
using linktest::LinkServerT;
using linktest::Md5HexT;

// Starts the tool as a child process against a local server and lets a test script both sides. The
// order matters: SetUp makes the directories and the fifo, Prepare or Offer lays out the documents
// and collects answers in rules_, Rules sends them to the server, and StartRun launches the tool
// and asks for the first round. After that a test steers through the fifo and reads progress from
// the tool's output. Content is pseudo-random but fixed by its seed, so the same seed and size
// give the same bytes in every run.
inline std::string RandomBytesT(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A moniker as the content-information query names it (hexadecimal).
inline std::string HexT(const std::string& text) {
  static const char* const kDigits = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps bytes above 127 from becoming a negative index. "defs" comes out as
  // 64656673.
  for (unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

struct ItemT {
  std::string moniker;
  std::string name;  // under /content/
  std::string bytes;
  // Replaces the length in the content-information answer alone; the index still carries the real
  // size and digest, so a test can make the two disagree.
  std::string announced;  // "Ovr-FileLength" (the size when empty)
};

class TransferRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LinkServerT>();
    // A skip here also keeps the test body from running. TearDown still runs, which the initial -1
    // in commands_ allows for.
    if (!server_->ok()) GTEST_SKIP() << "no test server: " << server_->error();
    config_ = dir_ / "config";
    data_ = dir_ / "data";
    tf_ = dir_ / "tf";
    upgrade_ = dir_ / "upgrade";
    packages_ = dir_ / "packages";
    for (const std::string& d : {config_, data_, tf_, upgrade_, packages_}) testkit::MakeDirs(d, 0700);
    fifo_ = dir_ / "commands";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    // The port is known once the server is up, and it must be entered before Prepare turns kolink_
    // into text.
    kolink_.blocks = {{{server_->port()}}};
    // Heartbeats only when asked, and no channel time-out (a heartbeat of
    // an hour sets none), so a scaled clock cuts no transfer short.
    kolink_.seconds = 3600;
  }
  void TearDown() override {
    if (commands_ >= 0) close(commands_);
  }

  // The documents, the index listing the items and a GUP list checksum.
  void Prepare(const std::vector<ItemT>& items, const std::string& gupChecksum = "gup-A") {
    // The same text goes into the tool's configuration and the served document, so both sides
    // start in agreement. Later changes to kolink_ have no effect on either.
    const std::string text = linktest::KolinkText(kolink_);
    testkit::WriteFile(config_ + "/kolink.xml", text);
    DocsT docs;
    docs.kolink = text;
    server_->Serve(docs);
    std::string index = linktest::IndexText(docs), files;
    for (const ItemT& item : items) {
      files += "<File Moniker=\"" + item.moniker + "\" Seq=\"5\" DeltaFlag=\"0\" FullSize=\"" +
               std::to_string(item.bytes.size()) + "\" Checksum=\"" + Md5HexT(item.bytes) + "\"/>";
      server_->server().PutContent(item.name, item.bytes);
      // The "&" closes the hexadecimal moniker, so "one" does not also match a longer moniker that
      // begins with it. Answers are appended to rules_ and reach the server when Rules is called.
      rules_ += "method=HEAD action=52 query=" + HexT(item.moniker) + "& => header=Ovr-FileLength:" +
                (item.announced.empty() ? std::to_string(item.bytes.size()) : item.announced) +
                " header=Ovr-TFPath:/content/" + item.name + " header=Ovr-TFFull:1\n";
    }
    // The list goes in just before the last closing tag. The index text must contain that tag, as
    // insert throws when rfind finds nothing.
    index.insert(index.rfind("</GroupIndex>"), "<Tidefetch>" + files + "</Tidefetch>\n");
    server_->server().PutFile("docs/12", index);
    SetGupChecksum(gupChecksum);
    server_->server().PutFile("docs/320", "<GupList><Gup Address=\"10.0.0.9\"/></GupList>");
  }
  // May be called while the tool runs; the next heartbeat then meets the new checksum.
  void SetGupChecksum(const std::string& checksum) {
    server_->server().PutFile("docs/310", "<GlobalIndex><GupList FileName=\"GlobalList.xml\" Checksum=\"" + checksum +
                                              "\" LastModifiedTime=\"t\"/></GlobalIndex>");
  }
  // Rules before the content-information answers.
  void Rules(const std::string& first) { server_->server().SetRules(first + rules_); }

  void StartRun(std::vector<std::string> extra) {
    // The shell opens the fifo as standard input and then replaces itself with the tool, so the
    // process waited for in Quit is the tool and the exit status is its own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$FIFO\"", testkit::ProgramPath("cvetool"),
                                     "run", "--config-dir", config_, "--data-dir", data_,
                                     "--ca", testkit::MgmtServer::PkiFile("ca.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    run_ = testkit::Process(argv, {"KOR_TIME_SCALE=64", "KOR_LINK_LOG_LEVEL=DEBUG", "FIFO=" + fifo_});
    // Opening for writing blocks until the shell has opened the reading end, so the process must
    // be started first.
    commands_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(commands_, 0);
    ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("running\n") != std::string::npos; }))
        << run_.Output();
    // A started run has thus already been asked for one round, which is why tests wait for count 2
    // after their first own heartbeat.
    Say("heartbeat");
  }
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(commands_, text.data(), text.size()), ssize_t(text.size()));
  }
  bool WaitFor(const std::string& what, size_t count = 1) {
    // At least, not exactly: more lines may arrive between two looks at the output, which is
    // counted from its beginning.
    return testkit::WaitUntil([&] { return linktest::CountT(run_.Output(), what) >= count; }, std::chrono::seconds(60));
  }
  int Quit() {
    Say("quit");
    return run_.Wait();
  }
  std::string Partial(const std::string& name) { return data_ + "/Partial Content/" + name; }
  size_t SizeOf(const std::string& path) {
    struct stat info;
    // A missing file gives 0, the same as an empty one; FileExists tells them apart.
    return stat(path.c_str(), &info) == 0 ? size_t(info.st_size) : 0;
  }
  size_t RequestsWith(const testkit::MgmtServer& server, const std::string& what) {
    size_t n = 0;
    // Takes the server as an argument so that GUP and third-party servers can be counted as well
    // as the main one.
    for (const auto& line : server.Requests()) n += line.find(what) != std::string::npos;
    return n;
  }

  void CutAndResume(bool async);

  std::unique_ptr<LinkServerT> server_;
  testkit::ScratchDir dir_;
  std::string config_, data_, tf_, upgrade_, packages_, fifo_;
  testkit::Process run_;
  int commands_ = -1;
  KolinkT kolink_;
  std::string rules_;
};

inline const char kItemName[] = "{B1D2-77}full.bin";

// The first transfer is cut at 2 MiB and kept; the next heartbeat resumes
// it with a range request.
inline void TransferRun::CutAndResume(bool async) {
  // 5 << 20 is 5242880 bytes. With the cut at 2097152 the second transfer has 3145728 left, and
  // that remainder is what its end line reports.
  const ItemT item{"defs", kItemName, RandomBytesT(5u << 20, 7), ""};
  Prepare({item});
  Rules("path=/content/ hit=1 => body=@content/" + std::string(kItemName) + " cut=2097152\n");
  StartRun(async ? std::vector<std::string>{"--tf", tf_, "--async"} : std::vector<std::string>{"--tf", tf_});
  ASSERT_TRUE(WaitFor("content summary")) << run_.Output();
  EXPECT_NE(run_.Output().find("content start defs path=/content/" + std::string(kItemName)), std::string::npos);
  EXPECT_NE(run_.Output().find("content end defs success=0"), std::string::npos) << run_.Output();
  EXPECT_EQ(SizeOf(Partial(kItemName)), 2097152u);
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("content summary", 2)) << run_.Output();
  EXPECT_NE(run_.Output().find("content end defs success=1 bytes=3145728 source=2"), std::string::npos)
      << run_.Output();
  EXPECT_EQ(RequestsWith(server_->server(), "Range: bytes=2097152-"), 1u);
  EXPECT_FALSE(testkit::FileExists(Partial(kItemName)));
  EXPECT_EQ(Md5HexT(testkit::ReadFile(tf_ + "/defs")), Md5HexT(item.bytes));
  if (async) {
    // The queued download adds its bytes and reports state 6.
    ASSERT_TRUE(testkit::WaitUntil([&] {
      const std::string out = run_.Output();
      // The search starts at the last summary, so a state reported before it does not count.
      return out.find("state=6", out.rfind("content summary")) != std::string::npos;
    })) << run_.Output();
  }
  EXPECT_EQ(Quit(), 0);
  EXPECT_TRUE(testkit::FileExists(data_ + "/Partial Upgrade"));
}

class UpgradeRun : public TransferRun {
 protected:
  void Offer(const std::string& package, const std::string& target, const std::string& rules) {
    Prepare({});
    server_->server().PutContent("pkg.zip", package);
    // The rule below supplies the headers for action 301, while the body comes from this document.
    server_->server().PutFile("docs/301", "");
    // The target is passed apart from the package so that a test can offer one whose digest does
    // not match.
    testkit::WriteFile(upgrade_ + "/target", target + " agent-pkg\n");
    // The caller's rules go first, ahead of the package-information answer.
    Rules(rules + "action=301 => proto header=Ovr-FileLength:" + std::to_string(package.size()) +
          " header=Ovr-PackageFileName:/content/pkg.zip header=Ovr-PackageFull:full-7\n");
  }
  std::string PartialPackage(const std::string& target) {
    // The name contains the target checksum, so bytes kept for one target are not taken up for
    // another.
    return data_ + "/Partial Upgrade/" + target + "_autoupgrade.tmp";
  }
};

}  // namespace transferrun
