// Downloads of the link engine kept running by `cvetool run --tf/--upgrade`
// against the test management server: content items resume after a cut
// with a range request and count only when length and digest are the
// announced ones, a group update provider (a second server) that sends
// wrong bytes is given up for the server, the GUP list is fetched only when
// its checksum changes, and client packages are handed over only with the
// target checksum, from the server or a plain-HTTP third-party server.
#include "comm/tests/transferrun.h"

namespace {

using namespace transferrun;

// Checks what the running tool does with downloads when the server cuts, refuses, delays or
// falsifies them. A case lays out documents and answers with Prepare or Offer, starts the tool,
// prompts further rounds with "heartbeat" and waits for a line of output before it looks at
// results. The output is cumulative, so the number given to WaitFor rises with the rounds.
// Evidence comes from the tool's log, the requests the servers recorded and the files left on
// disk, and cases end by expecting exit status 0.
TEST_F(TransferRun, CutContentResumesWithARangeAndMatchesTheIndexDigest) { CutAndResume(false); }

TEST_F(TransferRun, WrongBytesFromTheGupAreDiscardedAndTheServerServesTheItem) {
  testkit::MgmtServer gup;
  if (!gup.ok()) GTEST_SKIP() << gup.error();
  const ItemT item{"defs", kItemName, RandomBytesT(300000, 3), ""};
  // Same name and same length as the real item but made from another seed, so a length check
  // passes and the digest alone gives the wrong bytes away.
  gup.PutContent(kItemName, RandomBytesT(300000, 4));
  Prepare({item});
  Rules("");
  StartRun({"--tf", tf_, "--gup", gup.Url("")});
  ASSERT_TRUE(WaitFor("content summary")) << run_.Output();
  const std::string out = run_.Output();
  EXPECT_NE(out.find("tf gupresult /content/" + std::string(kItemName) + " 4"), std::string::npos) << out;
  // All 300000 bytes are counted for the server's transfer, so nothing received from the GUP was
  // kept as a head start.
  EXPECT_NE(out.find("content end defs success=1 bytes=300000 source=2"), std::string::npos) << out;
  EXPECT_EQ(Md5HexT(testkit::ReadFile(tf_ + "/defs")), Md5HexT(item.bytes));
  // The request to the GUP names the real server's host and port in headers. One match each shows
  // that the GUP was asked once and not tried again.
  EXPECT_EQ(RequestsWith(gup, "TARGET_S: 127.0.0.1"), 1u);
  EXPECT_EQ(RequestsWith(gup, "TARGET_P: " + std::to_string(server_->port()) + "-https"), 1u);
  EXPECT_FALSE(testkit::FileExists(Partial(kItemName)));
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TransferRun, ContentFaults) {
  const ItemT first{"one", "{A-1}one.bin", RandomBytesT(1000, 1), ""};
  const ItemT second{"two", "{A-2}two.bin", RandomBytesT(1000, 2), ""};
  const ItemT third{"three", "{A-3}three.bin", RandomBytesT(1000, 3), ""};
  // The index lists the true 3000 bytes while the content-information answer announces 1000, so
  // the body runs past its announced length.
  const ItemT longer{"four", "{A-4}four.bin", RandomBytesT(3000, 4), "1000"};
  Prepare({first, second, third, longer});
  // 503 on the second item stops the run: the third is never tried.
  Rules("path=/content/{A-2} => status=503\n");
  StartRun({"--tf", tf_});
  ASSERT_TRUE(WaitFor("content summary")) << run_.Output();
  std::string out = run_.Output();
  EXPECT_NE(out.find("content end one success=1"), std::string::npos) << out;
  // The item that met the 503 gets no end line either, as the run breaks off in the middle of it.
  EXPECT_EQ(out.find("content end two"), std::string::npos) << out;
  EXPECT_EQ(out.find("content start three"), std::string::npos) << out;
  EXPECT_NE(out.find("content summary success=0"), std::string::npos);
  // A body past its announced length is cut and nothing kept; a failed full
  // download backs off.
  Rules("path=/content/{A-2} => status=404\n");
  // Unlike the 503, a 404 fails just its own item, so this round goes on to three and four. New
  // rules must be in place before the heartbeat that is to meet them.
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("content summary", 2)) << run_.Output();
  out = run_.Output();
  EXPECT_NE(out.find("content end four success=0"), std::string::npos) << out;
  EXPECT_NE(out.find("ActuallyGetContent: Content for four"), std::string::npos) << out;
  EXPECT_FALSE(testkit::FileExists(tf_ + "/four"));
  EXPECT_FALSE(testkit::FileExists(Partial("{A-4}four.bin")));
  EXPECT_NE(out.find("content end three success=1"), std::string::npos) << out;
  Say("heartbeat");
  // This is the third round: StartRun sends the first heartbeat itself and this test two more.
  ASSERT_TRUE(WaitFor("tf finished", 3)) << run_.Output();
  out = run_.Output();
  EXPECT_NE(out.find("Full recently failed for two, back off"), std::string::npos) << out;
  EXPECT_NE(out.find("Full recently failed for four, back off"), std::string::npos) << out;
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TransferRun, PendingAnswerToTheDownloadMarksTheItemAndKeepsTheSummary) {
  const ItemT late{"late", "{P-1}late.bin", RandomBytesT(4000, 5), ""};
  const ItemT ready{"ready", "{P-2}ready.bin", RandomBytesT(4000, 6), ""};
  Prepare({late, ready});
  // The rule matches the download path, not the HEAD query, so the content information arrives
  // normally and the download itself is answered as pending.
  Rules("path=/content/{P-1} => status=469\n");
  StartRun({"--tf", tf_});
  ASSERT_TRUE(WaitFor("content summary")) << run_.Output();
  const std::string out = run_.Output();
  EXPECT_NE(out.find("ContentPendingException ocurred for late on channel Manager"), std::string::npos) << out;
  EXPECT_NE(out.find("content end late success=0 bytes=0 source=2 pending=1"), std::string::npos) << out;
  EXPECT_NE(out.find("content end ready success=1"), std::string::npos) << out;
  // A pending item is not a failed one: late ends with success=0 yet the summary stays at
  // success=1, whereas the 503 in ContentFaults turned it to 0.
  EXPECT_NE(out.find("content summary success=1"), std::string::npos) << out;
  EXPECT_FALSE(testkit::FileExists(Partial("{P-1}late.bin")));
  EXPECT_FALSE(testkit::FileExists(tf_ + "/late"));
  EXPECT_EQ(Quit(), 0);
}

TEST_F(TransferRun, PendingContentAcceleratesTheHeartbeat) {
  // This must be set before Prepare, which writes the interval into the configuration file and the
  // served document.
  kolink_.seconds = 600;
  const ItemT item{"defs", kItemName, RandomBytesT(100, 9), ""};
  Prepare({item});
  // Here the HEAD query is what gets the pending answer, so no download may start. The rule stands
  // ahead of the normal answer that Prepare collected for the same query.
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
  // Going back to "A" is a change too, because the comparison is with the last checksum and not
  // with all those seen before. The fetches run A, none, B, A, which makes 3.
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("tf finished", 4)) << run_.Output();
  EXPECT_EQ(linktest::CountT(run_.Output(), "tf guplist"), 3u) << run_.Output();
  size_t lists = 0;
  // The comparison adds 0 or 1, so this counts the list requests from the server's side and must
  // agree with the tool's log.
  for (const auto& action : server_->Actions()) lists += action == "320";
  EXPECT_EQ(lists, 3u);
  EXPECT_EQ(testkit::ReadFile(tf_ + "/guplist"), "<GupList><Gup Address=\"10.0.0.9\"/></GupList>");
  EXPECT_EQ(Quit(), 0);
}

TEST_F(UpgradeRun, ResumedPackageReachesTheProviderAndIsDeleted) {
  const std::string package = RandomBytesT(400000, 11), target = Md5HexT(package);
  // The cut applies to the first request alone; the resumed request is answered in full from byte
  // 150000.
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
  // The provider writes its own copy while the package is in place; afterwards the package and its
  // partial file must both be gone.
  EXPECT_EQ(testkit::ReadFile(upgrade_ + "/package-1"), package);
  EXPECT_FALSE(testkit::FileExists(packages_ + "/autoupgrade.zip"));
  EXPECT_FALSE(testkit::FileExists(PartialPackage(target)));
  EXPECT_EQ(Quit(), 0);
}

TEST_F(UpgradeRun, WrongDigestIsRefusedAndNothingKept) {
  // The target is the digest of a different text, so a complete and undamaged download still
  // cannot match it. Keeping the partial file would let the next round resume from refused bytes.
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
  // The failure has to come before any request for the package, not after a download with nowhere
  // to go.
  EXPECT_EQ(RequestsWith(server_->server(), "/content/pkg.zip"), 0u);
  EXPECT_EQ(Quit(), 0);
}

TEST_F(UpgradeRun, PlainHttpThirdPartyWithTheRightDigestAnd404KeepsThePartial) {
  testkit::MgmtServer third(testkit::MgmtServer::Options{false});
  if (!third.ok()) GTEST_SKIP() << third.error();
  const std::string package = RandomBytesT(300000, 14), target = Md5HexT(package);
  third.PutContent("pkg.zip", package);
  // The two rules are used up one after the other: the first request is cut at 100000 bytes, the
  // second gets the 404 and the third, matching neither, gets the rest.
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
  // A 404 says nothing about the bytes already held, so the partial file must keep its 100000
  // bytes for the next round.
  EXPECT_EQ(SizeOf(PartialPackage(target)), 100000u) << run_.Output();
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("upgrade package 1")) << run_.Output();
  EXPECT_EQ(testkit::ReadFile(upgrade_ + "/package-1"), package);
  // Both the request that met the 404 and the one that succeeded asked to resume.
  EXPECT_EQ(RequestsWith(third, "Range: bytes=100000-"), 2u);
  // Offer also put the package on the management server, so a fallback to it would work and would
  // show up in this count.
  EXPECT_EQ(RequestsWith(server_->server(), "/content/pkg.zip"), 0u);
  EXPECT_EQ(Quit(), 0);
}

}  // namespace
