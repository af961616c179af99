// Eight threads, each with its own decomposer as the daemon's slots have,
// over one shared IO object and file system, walk toy containers whose
// members spill to temporary files: every thread sees what one thread
// alone sees, and nothing is left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"
#include "decomposer/tools/walktext.h"
#include "testkit/scratchdir.h"

namespace {

std::string Bytes(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + seed) & 0xFF);
  return s;
}

// Toy containers whose members spill to temporary files past a 32 KiB
// memory-file limit.
std::vector<std::string> SpillingToys(const testkit::ScratchDir& dir, int count) {
  std::vector<std::pair<std::string, std::string>> toys;
  for (int i = 0; i < count; ++i) {
    std::string inner = ToyContainer({{"x", Bytes(40000, i)}, {"y", Bytes(100, i)}});
    toys.push_back({"t" + std::to_string(i) + ".toy",
                    ToyContainer({{"a", Bytes(50000, i)}, {"inner.toy", inner}, {"b", Bytes(10, i)}})});
  }
  return WriteNamedFiles(dir.path(), toys);
}

TEST(DecomposerThreadsTest, SlotsShareTheFileSystem) {
  testkit::ScratchDir dir;
  std::vector<std::string> files = SpillingToys(dir, 4);
  ASSERT_EQ(files.size(), 4u);
  HostIO shared;
  ASSERT_TRUE(shared.ok());
  HostOptions options;
  options.cfg = DecSourceOptionsFile();
  options.toy = true;
  options.configureFiles = false;
  shared.files()->SetMemoryBudget(256 * 1024);
  shared.files()->SetMemFileLimit(32 * 1024);

  std::string alone;
  {
    Host host;
    std::string error;
    ASSERT_TRUE(host.Start(shared, options, &error)) << error;
    alone = WalkFilesToText(host, files);
  }
  ASSERT_NE(alone.find("depth=2 name=x engine=- type=0 action=0 result=0"), std::string::npos) << alone;
  uint32_t spillsBefore = shared.base()->SpillCount();
  EXPECT_GT(spillsBefore, 0u);

  std::vector<std::string> seen =
      WalkOnThreads(8, 5, shared, options, files, nullptr, [&](int, const std::string& walked) { return walked == alone; });
  for (int t = 0; t < 8; ++t) EXPECT_EQ(seen[t], "") << "thread " << t;
  EXPECT_GT(shared.base()->SpillCount(), spillsBefore);
  EXPECT_EQ(shared.MemoryFilesLeft(), 0u);
  EXPECT_EQ(shared.TempFilesLeft(), 0u);
}

TEST(DecomposerThreadsTest, AbortFlagStopsEveryMember) {
  testkit::ScratchDir dir;
  std::string path = dir / "t.toy";
  std::string data = ToyContainer({{"a", "1"}, {"b", "2"}});
  FILE* f = fopen(path.c_str(), "wbe");
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  HostIO shared;
  Host host;
  HostOptions options;
  options.cfg = DecSourceOptionsFile();
  options.toy = true;
  // The text engine, ahead of the toy engine, stops at the abort flag
  // before it reads a block; without its lexers the toy engine answers.
  options.options.emplace_back(1011, 0);
  options.options.emplace_back(1012, 0);
  options.options.emplace_back(1013, 0);
  options.options.emplace_back(1023, 0);
  std::string error;
  ASSERT_TRUE(host.Start(shared, options, &error)) << error;
  ASSERT_EQ(host.decomposer()->AbortProcess(1), 0);
  std::string walked = WalkFilesToText(host, {path});
  EXPECT_NE(walked.find("depth=1 name=a child error 0x80040264(DECERR_USER_CANCEL)\n"
                        "depth=1 name=b child error 0x80040264(DECERR_USER_CANCEL)\n"),
            std::string::npos)
      << walked;
  host.decomposer()->AbortProcess(0);
  walked = WalkFilesToText(host, {path});
  EXPECT_NE(walked.find("depth=1 name=b engine=-"), std::string::npos) << walked;
}

// A budget is the walking thread's alone: threads out of theirs stop at
// once while the others, walking the same files beside them, see exactly
// what a walk without a budget sees.
TEST(DecomposerThreadsTest, BudgetsBelongToOneThread) {
  testkit::ScratchDir dir;
  std::vector<std::string> files = SpillingToys(dir, 2);
  ASSERT_EQ(files.size(), 2u);
  HostIO shared;
  HostOptions options;
  options.cfg = DecSourceOptionsFile();
  options.toy = true;
  options.configureFiles = false;
  std::string free;
  {
    Host host;
    std::string error;
    ASSERT_TRUE(host.Start(shared, options, &error)) << error;
    host.SetLimits({});
    free = WalkFilesToText(host, files);
  }
  ASSERT_NE(free.find("depth=2 name=y engine=-"), std::string::npos) << free;
  // Odd threads: 1,000 bytes, the first member is already too many.
  std::vector<std::string> seen = WalkOnThreads(
      6, 5, shared, options, files,
      [](int t, Host& host) { host.SetLimits(t % 2 ? DecBudgetLimits{1000, 0, 0} : DecBudgetLimits{}); },
      [&](int t, const std::string& walked) {
        if (t % 2 == 0) return walked == free;
        return walked.find("depth=1 name=a child error 0x80040231(DECERR_WALK_BYTES)") != std::string::npos &&
               walked.find("name=inner.toy") == std::string::npos;
      });
  for (int t = 0; t < 6; ++t) EXPECT_EQ(seen[t], "") << "thread " << t;
  EXPECT_EQ(shared.MemoryFilesLeft(), 0u);
  EXPECT_EQ(shared.TempFilesLeft(), 0u);
}

}  // namespace
