// dectool's io commands, run as the program itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {



std::string Dectool() { return testkit::ProgramPath("dectool"); }

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Random(size_t n) {
  std::string s(n, 0);
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

TEST(DectoolIoTest, CopyThroughASpillingMemoryFile) {
  testkit::ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst", temp = dir / "temp";
  Write(src, Random(1 << 20));
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  auto r = testkit::Run({Dectool(), "io", "copy", "--via", "mem://x", "--budget", "1000", "--limit", "100", "--tempdir", temp,
                src, dst});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "spills: 1\ntemporary files left: 0\n");
  EXPECT_EQ(testkit::Run({"cmp", src, dst}).status, 0);

  // Without a temporary directory a private one is used and left empty.
  r = testkit::Run({Dectool(), "io", "copy", "--via", "MEM://y", "--limit", "100", src, dst + "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "spills: 1\ntemporary files left: 0\n");
  EXPECT_EQ(Read(dst + "2"), Read(src));

  r = testkit::Run({Dectool(), "io", "copy", src, dst + "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "spills: 0\ntemporary files left: 0\n");
  EXPECT_EQ(Read(dst + "3"), Read(src));
}

TEST(DectoolIoTest, SpillRefusedInADirectoryWritableByOthers) {
  testkit::ScratchDir dir;
  std::string src = dir / "src", temp = dir / "temp";
  Write(src, Random(5000));
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  ASSERT_EQ(chmod(temp.c_str(), 0777), 0);
  auto r = testkit::Run({Dectool(), "io", "copy", "--via", "mem://x", "--limit", "100", "--tempdir", temp, src, dir / "dst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mem://x"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "spills: 0\ntemporary files left: 0\n");
}

TEST(DectoolIoTest, RangeEqualsTail) {
  testkit::ScratchDir dir;
  std::string file = dir / "f";
  Write(file, Random(100000));
  auto range = testkit::Run({Dectool(), "io", "range", file, "100"});
  ASSERT_EQ(range.status, 0) << range.err;
  auto tail = testkit::Run({"tail", "-c", "+101", file});
  ASSERT_EQ(tail.status, 0);
  EXPECT_EQ(range.out, tail.out);
  EXPECT_EQ(range.out.size(), 100000u - 100);
}

TEST(DectoolIoTest, StatOfAFileOfFiveGiB) {
  testkit::ScratchDir dir;
  std::string file = dir / "sparse";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 5ll << 30), 0);
  close(fd);
  auto r = testkit::Run({Dectool(), "io", "stat", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dec_stat: -1 size 0\ndec_stat64: 0 size 5368709120\n");
}

TEST(DectoolIoTest, BadArgumentsGiveUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"io"}, {"io", "copy", "a"},
                                        {"io", "copy", "--budget", "x", "a", "b"},
                                        {"io", "copy", "--via", "plain", "a", "b"},
                                        {"io", "range", "f", "-1"}, {"nope", "x"}}) {
    args.insert(args.begin(), Dectool());
    auto r = testkit::Run(args);
    EXPECT_EQ(r.status, 2) << args[2];
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
