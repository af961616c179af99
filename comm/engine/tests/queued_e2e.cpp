// Downloads queued on the asynchronous task thread (`cvetool run --async`,
// also run under ThreadSanitizer): a content item cut short resumes at the
// next heartbeat, and a client package cut short resumes and reaches the
// provider; each queued transfer adds its bytes to the counters and
// reports state 6.
#include "comm/tests/transferrun.h"

namespace {

using namespace transferrun;

// The received-byte counter of the last state-6 line after `from`, -1 when
// none came.
long long QueuedBytesAfterT(const std::string& out, size_t from) {
  const size_t at = out.rfind("state=6");
  if (at == std::string::npos || at < from) return -1;
  const size_t received = out.find("received=", at);
  return received == std::string::npos ? -1 : std::stoll(out.substr(received + 9));
}

TEST_F(TransferRun, QueuedContentDownloadResumesAndCountsItsBytes) { CutAndResume(true); }

TEST_F(UpgradeRun, QueuedPackageDownloadResumesAndCountsItsBytes) {
  const std::string package = RandomBytesT(400000, 21), target = Md5HexT(package);
  Offer(package, target, "path=/content/pkg.zip hit=1 => body=@content/pkg.zip cut=150000\n");
  StartRun({"--upgrade", upgrade_, "--upgrade-dir", packages_, "--async"});
  ASSERT_TRUE(WaitFor("upgrade failure")) << run_.Output();
  EXPECT_EQ(SizeOf(PartialPackage(target)), 150000u);
  Say("heartbeat");
  ASSERT_TRUE(WaitFor("upgrade package 1")) << run_.Output();
  // Both queued transfers (the cut one and the resumed one) are counted.
  const size_t handed = run_.Output().find("upgrade package 1");
  EXPECT_NE(run_.Output().find("upgrade package 1 bytes=400000 full=full-7 from=" + packages_ + "/autoupgrade.zip"),
            std::string::npos)
      << run_.Output();
  ASSERT_TRUE(testkit::WaitUntil([&] { return QueuedBytesAfterT(run_.Output(), handed) >= 400000; }))
      << run_.Output();
  EXPECT_EQ(RequestsWith(server_->server(), "Range: bytes=150000-"), 1u);
  EXPECT_EQ(testkit::ReadFile(upgrade_ + "/package-1"), package);
  EXPECT_FALSE(testkit::FileExists(packages_ + "/autoupgrade.zip"));
  EXPECT_FALSE(testkit::FileExists(PartialPackage(target)));
  EXPECT_EQ(Quit(), 0);
}

}  // namespace
