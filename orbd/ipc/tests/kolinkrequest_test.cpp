// The link settings import request on its own: which paths are read, and
// the answer when the daemon has no communication context.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/service/msglayer.h"
#include "orbd/ipc/kolinkrequest.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using orb::OrbKolinkProcessor;

// The two large files sit on either side of the limit: 1048576 bytes are read, 1048577 are
// refused.
TEST(KolinkFile, OnlyARegularFileNoLinkUpToOneMebibyteIsRead) {
  testkit::ScratchDir dir;
  const std::string good = dir / "kolink.xml";
  testkit::WriteFile(good, "<ServerSettings/>");
  const std::string empty = dir / "empty.xml";
  testkit::WriteFile(empty, "");
  const std::string big = dir / "big.xml";
  testkit::WriteFile(big, std::string(OrbKolinkProcessor::kMaxFileSize + 1, 'x'));
  const std::string limit = dir / "limit.xml";
  testkit::WriteFile(limit, std::string(OrbKolinkProcessor::kMaxFileSize, 'x'));
  const std::string link = dir / "link.xml";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  // Nothing opens the FIFO for writing, so a blocking open in ReadSettingsFile would hang the test
  // here instead of failing it.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::vector<unsigned char> bytes;
  EXPECT_TRUE(OrbKolinkProcessor::ReadSettingsFile(good, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "<ServerSettings/>");
  EXPECT_TRUE(OrbKolinkProcessor::ReadSettingsFile(empty, &bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(OrbKolinkProcessor::ReadSettingsFile(limit, &bytes));
  EXPECT_EQ(bytes.size(), OrbKolinkProcessor::kMaxFileSize);
  // The vector still holds the file of the limit case when the loop starts, so the first round
  // also shows that a refusal clears old bytes. The link, the missing file and the empty path fail
  // in open, the others in the check on the descriptor.
  for (const std::string& refused : {big, link, fifo, std::string(dir.path()), dir / "missing", std::string()}) {
    EXPECT_FALSE(OrbKolinkProcessor::ReadSettingsFile(refused, &bytes)) << refused;
    EXPECT_TRUE(bytes.empty()) << refused;
  }
}

TEST(KolinkRequest, AnswersOneWithoutACommunicationContextAndDropsAShortBody) {
  std::vector<std::vector<uint8_t>> replies;
  OrbKolinkProcessor processor([&](uint32_t id, const std::vector<uint8_t>& payload) {
    EXPECT_EQ(id, 9u);
    replies.push_back(payload);
    return true;
  });
  // The file need not exist: without a communicator the answer is 1 before the path is opened.
  const std::string path = "/etc/hostname";
  std::vector<uint8_t> body(4 + path.size());
  WriteBe32(body.data(), uint32_t(path.size()));
  std::copy(path.begin(), path.end(), body.begin() + 4);
  EXPECT_TRUE(processor.Process(9, body.data(), uint32_t(body.size())));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), 8u);
  EXPECT_EQ(ReadBe32(replies[0].data()), 22u);
  EXPECT_EQ(ReadBe32(replies[0].data() + 4), 1u);

  // Announces 14 path bytes where 13 follow the length word.
  WriteBe32(body.data(), uint32_t(path.size() + 1));
  EXPECT_FALSE(processor.Process(9, body.data(), uint32_t(body.size()))) << "path longer than the body";
  // Three bytes cannot hold even the length word.
  EXPECT_FALSE(processor.Process(9, body.data(), 3));
  // Still the one reply from the first call, so neither short body was answered.
  EXPECT_EQ(replies.size(), 1u);
}

}  // namespace
