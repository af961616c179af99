// Which files go to the decomposer: a regular file of at least 4 bytes
// outside the pseudo file systems, reached by whatever path leads to it;
// never a link at the path itself, a FIFO, a directory, a short or missing
// file, or a file of /proc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "daemon/decomp/containerscan.h"
#include "testkit/scratchdir.h"

namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ContainerClassify, OnlyRegularFilesOfFourBytesOrMoreAreCandidates) {
  testkit::ScratchDir dir;
  WriteText(dir / "four", "abcd");
  WriteText(dir / "three", "abc");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  WriteText(dir / "sub/inner", "inner bytes");
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "linked").c_str()), 0);
  ASSERT_EQ(symlink((dir / "four").c_str(), (dir / "link-to-four").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint8_t expected;
  } cases[] = {
      {dir / "four", 0x81},
      {dir / "three", 0},
      // A directory on the way may be a link; the file itself may not.
      {dir / "linked/inner", 0x81},
      {dir / "sub/../four", 0x81},
      {dir / "link-to-four", 0},
      {dir / "fifo", 0},  // answered at once: nothing waits for a writer
      {dir / "sub", 0},
      {dir / "missing", 0},
      {"/proc/self/status", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainerClassifyFile(c.path.c_str()), c.expected) << c.path;
  EXPECT_EQ(ContainerClassifyFile(nullptr), 0);
}

}  // namespace
