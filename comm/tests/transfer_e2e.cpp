// Downloads of the link engine kept running by `cvetool run --tf/--upgrade`
// against the test management server: content items resume after a cut
// with a range request and count only when length and digest are the
// announced ones, a group update provider (a second server) that sends
// wrong bytes is given up for the server, the GUP list is fetched only when
// its checksum changes, and client packages are handed over only with the
// target checksum, from the server or a plain-HTTP third-party server.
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

namespace {

using linktest::DocsT;
using linktest::KolinkT;
using linktest::LinkServerT;
using linktest::Md5HexT;

std::string RandomBytesT(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A moniker as the content-information query names it (hexadecimal).
std::string HexT(const std::string& text) {
  static const char* const kDigits = "0123456789abcdef";
  std::string hex;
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
  std::string announced;  // "Ovr-FileLength" (the size when empty)
};

class TransferRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LinkServerT>();
    if (!server_->ok()) GTEST_SKIP() << "no test server: " << server_->error();
    config_ = dir_ / "config";
    data_ = dir_ / "data";
    tf_ = dir_ / "tf";
    upgrade_ = dir_ / "upgrade";
    packages_ = dir_ / "packages";
    for (const std::string& d : {config_, data_, tf_, upgrade_, packages_}) testkit::MakeDirs(d, 0700);
    fifo_ = dir_ / "commands";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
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
      rules_ += "method=HEAD action=52 query=" + HexT(item.moniker) + "& => header=Ovr-FileLength:" +
                (item.announced.empty() ? std::to_string(item.bytes.size()) : item.announced) +
                " header=Ovr-TFPath:/content/" + item.name + " header=Ovr-TFFull:1\n";
    }
    index.insert(index.rfind("</GroupIndex>"), "<Tidefetch>" + files + "</Tidefetch>\n");
    server_->server().PutFile("docs/12", index);
    SetGupChecksum(gupChecksum);
    server_->server().PutFile("docs/320", "<GupList><Gup Address=\"10.0.0.9\"/></GupList>");
  }
  void SetGupChecksum(const std::string& checksum) {
    server_->server().PutFile("docs/310", "<GlobalIndex><GupList FileName=\"GlobalList.xml\" Checksum=\"" + checksum +
                                              "\" LastModifiedTime=\"t\"/></GlobalIndex>");
  }
  // Rules before the content-information answers.
  void Rules(const std::string& first) { server_->server().SetRules(first + rules_); }

  void StartRun(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$FIFO\"", testkit::ProgramPath("cvetool"),
                                     "run", "--config-dir", config_, "--data-dir", data_,
                                     "--ca", testkit::MgmtServer::PkiFile("ca.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    run_ = testkit::Process(argv, {"KOR_TIME_SCALE=64", "KOR_LINK_LOG_LEVEL=DEBUG", "FIFO=" + fifo_});
    commands_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(commands_, 0);
    ASSERT_TRUE(testkit::WaitUntil([&] { return run_.Output().find("running\n") != std::string::npos; }))
        << run_.Output();
    Say("heartbeat");
  }
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(commands_, text.data(), text.size()), ssize_t(text.size()));
  }
  bool WaitFor(const std::string& what, size_t count = 1) {
    return testkit::WaitUntil([&] { return linktest::CountT(run_.Output(), what) >= count; }, std::chrono::seconds(60));
  }
  int Quit() {
    Say("quit");
    return run_.Wait();
  }
  std::string Partial(const std::string& name) { return data_ + "/Partial Content/" + name; }
  size_t SizeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? size_t(info.st_size) : 0;
  }
  size_t RequestsWith(const testkit::MgmtServer& server, const std::string& what) {
    size_t n = 0;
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

const char kItemName[] = "{B1D2-77}full.bin";

// The first transfer is cut at 2 MiB and kept; the next heartbeat resumes
// it with a range request.
void TransferRun::CutAndResume(bool async) {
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
      return out.find("state=6", out.rfind("content summary")) != std::string::npos;
    })) << run_.Output();
  }
  EXPECT_EQ(Quit(), 0);
  EXPECT_TRUE(testkit::FileExists(data_ + "/Partial Upgrade"));
}

TEST_F(TransferRun, CutContentResumesWithARangeAndMatchesTheIndexDigest) { CutAndResume(false); }
TEST_F(TransferRun, QueuedContentDownloadResumesAndCountsItsBytes) { CutAndResume(true); }

TEST_F(TransferRun, WrongBytesFromTheGupAreDiscardedAndTheServerServesTheItem) {
  testkit::MgmtServer gup;
  if (!gup.ok()) GTEST_SKIP() << gup.error();
  const ItemT item{"defs", kItemName, RandomBytesT(300000, 3), ""};
  gup.PutContent(kItemName, RandomBytesT(300000, 4));
  Prepare({item});
  Rules("");
  StartRun({"--tf", tf_, "--gup", gup.Url("")});
  ASSERT_TRUE(WaitFor("content summary")) << run_.Output();
  const std::string out = run_.Output();
  EXPECT_NE(out.find("tf gupresult /content/" + std::string(kItemName) + " 4"), std::string::npos) << out;
  EXPECT_NE(out.find("content end defs success=1 bytes=300000 source=2"), std::string::npos) << out;
  EXPECT_EQ(Md5HexT(testkit::ReadFile(tf_ + "/defs")), Md5HexT(item.bytes));
  EXPECT_EQ(RequestsWith(gup, "TARGET_S: 127.0.0.1"), 1u);
  EXPECT_EQ(RequestsWith(gup, "TARGET_P: " + std::to_string(server_->port()) + "-https"), 1u);
  EXPECT_FALSE(testkit::FileExists(Partial(kItemName)));
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TransferRun, ContentFaults) {
  const ItemT first{"one", "{A-1}one.bin", RandomBytesT(1000, 1), ""};
  const ItemT second{"two", "{A-2}two.bin", RandomBytesT(1000, 2), ""};
  const ItemT third{"three", "{A-3}three.bin", RandomBytesT(1000, 3), ""};
  const ItemT longer{"four", "{A-4}four.bin", RandomBytesT(3000, 4), "1000"};
  Prepare({first, second, third, longer});
  // 503 on the second item stops the run: the third is never tried.
  Rules("path=/content/{A-2} => status=503\n");
  StartRun({"--tf", tf_});
  ASSERT_TRUE(WaitFor("content summary")) << run_.Output();
  std::string out = run_.Output();
  EXPECT_NE(out.find("content end one success=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("content end two"), std::string::npos) << out;
  EXPECT_EQ(out.find("content start three"), std::string::npos) << out;
  EXPECT_NE(out.find("content summary success=0"), std::string::npos);
  // A body past its announced length is cut and nothing kept; a failed full
  // download backs off.
  Rules("path=/content/{A-2} => status=404\n");
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("content summary", 2)) << run_.Output();
  out = run_.Output();
  EXPECT_NE(out.find("content end four success=0"), std::string::npos) << out;
  EXPECT_NE(out.find("ActuallyGetContent: Content for four"), std::string::npos) << out;
  EXPECT_FALSE(testkit::FileExists(tf_ + "/four"));
  EXPECT_FALSE(testkit::FileExists(Partial("{A-4}four.bin")));
  EXPECT_NE(out.find("content end three success=1"), std::string::npos) << out;
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("tf finished", 3)) << run_.Output();
  out = run_.Output();
  EXPECT_NE(out.find("Full recently failed for two, back off"), std::string::npos) << out;
  EXPECT_NE(out.find("Full recently failed for four, back off"), std::string::npos) << out;
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TransferRun, PendingContentAcceleratesTheHeartbeat) {
  kolink_.seconds = 600;
  const ItemT item{"defs", kItemName, RandomBytesT(100, 9), ""};
  Prepare({item});
  Rules("method=HEAD action=52 => status=469\n");
  StartRun({"--tf", tf_});
  ASSERT_TRUE(WaitFor("tf finished")) << run_.Output();
  ASSERT_TRUE(WaitFor("Next heartbeat interval is:")) << run_.Output();
  const std::string out = run_.Output();
  EXPECT_NE(out.find("The requested content for moniker <defs> is pending on BEXM"), std::string::npos) << out;
  EXPECT_NE(out.find("Next heartbeat interval is: 60"), std::string::npos) << out;
  EXPECT_EQ(out.find("content start"), std::string::npos);
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TransferRun, GupListIsFetchedOnlyWhenItsChecksumChanges) {
  Prepare({}, "A");
  Rules("");
  StartRun({"--tf", tf_});
  ASSERT_TRUE(WaitFor("tf finished")) << run_.Output();
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("tf finished", 2)) << run_.Output();
  EXPECT_EQ(linktest::CountT(run_.Output(), "tf guplist"), 1u);
  SetGupChecksum("B");
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("tf finished", 3)) << run_.Output();
  SetGupChecksum("A");
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("tf finished", 4)) << run_.Output();
  EXPECT_EQ(linktest::CountT(run_.Output(), "tf guplist"), 3u) << run_.Output();
  size_t lists = 0;
  for (const auto& action : server_->Actions()) lists += action == "320";
  EXPECT_EQ(lists, 3u);
  EXPECT_EQ(testkit::ReadFile(tf_ + "/guplist"), "<GupList><Gup Address=\"10.0.0.9\"/></GupList>");
  EXPECT_EQ(Quit(), 0);
}

class UpgradeRun : public TransferRun {
 protected:
  void Offer(const std::string& package, const std::string& target, const std::string& rules) {
    Prepare({});
    server_->server().PutContent("pkg.zip", package);
    server_->server().PutFile("docs/301", "");
    testkit::WriteFile(upgrade_ + "/target", target + " agent-pkg\n");
    Rules(rules + "action=301 => proto header=Ovr-FileLength:" + std::to_string(package.size()) +
          " header=Ovr-PackageFileName:/content/pkg.zip header=Ovr-PackageFull:full-7\n");
  }
  std::string PartialPackage(const std::string& target) {
    return data_ + "/Partial Upgrade/" + target + "_autoupgrade.tmp";
  }
};

TEST_F(UpgradeRun, ResumedPackageReachesTheProviderAndIsDeleted) {
  const std::string package = RandomBytesT(400000, 11), target = Md5HexT(package);
  Offer(package, target, "path=/content/pkg.zip hit=1 => body=@content/pkg.zip cut=150000\n");
  StartRun({"--upgrade", upgrade_, "--upgrade-dir", packages_});
  ASSERT_TRUE(WaitFor("upgrade failure")) << run_.Output();
  EXPECT_EQ(SizeOf(PartialPackage(target)), 150000u);
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("upgrade package 1")) << run_.Output();
  EXPECT_NE(run_.Output().find("upgrade package 1 bytes=400000 full=full-7 from=" + packages_ + "/autoupgrade.zip"),
            std::string::npos)
      << run_.Output();
  EXPECT_EQ(RequestsWith(server_->server(), "Range: bytes=150000-"), 1u);
  EXPECT_EQ(testkit::ReadFile(upgrade_ + "/package-1"), package);
  EXPECT_FALSE(testkit::FileExists(packages_ + "/autoupgrade.zip"));
  EXPECT_FALSE(testkit::FileExists(PartialPackage(target)));
  EXPECT_EQ(Quit(), 0);
}

TEST_F(UpgradeRun, WrongDigestIsRefusedAndNothingKept) {
  const std::string package = RandomBytesT(20000, 12), target = Md5HexT("another package");
  Offer(package, target, "");
  StartRun({"--upgrade", upgrade_, "--upgrade-dir", packages_});
  ASSERT_TRUE(WaitFor("upgrade failure")) << run_.Output();
  EXPECT_NE(run_.Output().find("does not match the target checksum"), std::string::npos);
  EXPECT_EQ(run_.Output().find("upgrade package"), std::string::npos);
  EXPECT_FALSE(testkit::FileExists(PartialPackage(target)));
  EXPECT_FALSE(testkit::FileExists(packages_ + "/autoupgrade.zip"));
  EXPECT_EQ(Quit(), 0);
}

TEST_F(UpgradeRun, NoUpgradeDirectoryMeansNoDownload) {
  const std::string package = RandomBytesT(20000, 13);
  Offer(package, Md5HexT(package), "");
  StartRun({"--upgrade", upgrade_});
  ASSERT_TRUE(WaitFor("upgrade failure")) << run_.Output();
  EXPECT_EQ(RequestsWith(server_->server(), "/content/pkg.zip"), 0u);
  EXPECT_EQ(Quit(), 0);
}

TEST_F(UpgradeRun, PlainHttpThirdPartyWithTheRightDigestAnd404KeepsThePartial) {
  testkit::MgmtServer third(testkit::MgmtServer::Options{false});
  if (!third.ok()) GTEST_SKIP() << third.error();
  const std::string package = RandomBytesT(300000, 14), target = Md5HexT(package);
  third.PutContent("pkg.zip", package);
  third.SetRules("path=/content/pkg.zip hit=1 => body=@content/pkg.zip cut=100000\n"
                 "path=/content/pkg.zip hit=1 => status=404\n");
  Offer(package, target, "");
  testkit::WriteFile(upgrade_ + "/source", "http 127.0.0.1 " + std::to_string(third.port()) + " /content/pkg.zip\n");
  StartRun({"--upgrade", upgrade_, "--upgrade-dir", packages_});
  ASSERT_TRUE(WaitFor("upgrade failure")) << run_.Output();
  EXPECT_EQ(SizeOf(PartialPackage(target)), 100000u);
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("upgrade failure", 2)) << run_.Output();
  EXPECT_NE(run_.Output().find("Client package from third-party URL failed with code 404"), std::string::npos)
      << run_.Output();
  EXPECT_EQ(SizeOf(PartialPackage(target)), 100000u) << run_.Output();
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("upgrade package 1")) << run_.Output();
  EXPECT_EQ(testkit::ReadFile(upgrade_ + "/package-1"), package);
  EXPECT_EQ(RequestsWith(third, "Range: bytes=100000-"), 2u);
  EXPECT_EQ(RequestsWith(server_->server(), "/content/pkg.zip"), 0u);
  EXPECT_EQ(Quit(), 0);
}

}  // namespace
