// What a scanned file costs in system calls, on the installed product:
// strace follows wardend while trayctl scans a tree of 200 files of 4 KiB,
// then one of 400; the calls of the thread that walked each tree, the
// second scan's less the first's, over 200, are what one more file costs
// (what a scan costs whatever its size, its start and its end, cancels
// out). The walk reaches each file once, through the directory it holds:
// the path descriptor, its status, the read open through it, the reads and
// the closes, and the directory's share of its listing; at most 12.
// Counted twice: with the settings as installed, where the container walk
// looks at each file through that same descriptor (its first bytes read
// once), and looking inside no container ("ZipFile" 0).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace scancalls_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;

const std::string kWatched = "/opt/onaccess";
const std::string kScanned = "/opt/scanthis";
const std::string kDefaults = kMainKey + "\\LocalScans\\CustomTaskDefaults";

// A tree of `count` files of 4 KiB of random bytes.
std::string Tree(int count) {
  const std::string directory = kScanned + "/t" + std::to_string(count);
  testkit::MakeDirs(directory, 0755);
  Shell("head -c " + std::to_string(count * 4096) + " /dev/urandom | (cd " + directory +
        " && split -a 5 -d -b 4096 - f)");
  return directory;
}

// Every thread of `pid` traced.
bool AllTraced(pid_t pid) {
  std::error_code error;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream status(testkit::ReadFile(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("TracerPid:", 0) != 0) continue;
      if (std::stol(line.substr(10)) == 0) return false;
      any = true;
    }
  }
  return any;
}

// The system calls of the thread that walked `directory` (the one that
// reached its first file) while wardend (`pid`) scanned it, from strace's
// record of every thread ("TID call(...)" a line).
long WalkerCalls(pid_t pid, const std::string& directory) {
  const std::string record = directory + ".calls";
  testkit::Process tracer({"strace", "-f", "-qq", "-o", record, "-p", std::to_string(pid)});
  EXPECT_TRUE(testkit::WaitUntil([&] { return AllTraced(pid); })) << tracer.Output();
  const testkit::RunResult scan = Program({"trayctl", "scan", directory, "--wait"}, 300s);
  EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
  // strace lets go of every thread at SIGINT, and ends with 128 + SIGINT.
  tracer.Signal(SIGINT);
  const int ended = tracer.Wait(60s);
  EXPECT_TRUE(ended == 0 || ended == 128 + SIGINT) << ended << tracer.Output();
  std::map<std::string, long> calls;
  std::string walker;
  std::istringstream lines(testkit::ReadFile(record));
  for (std::string line; std::getline(lines, line);) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string rest = line.substr(line.find_first_not_of(' ', blank));
    // A call strace showed in two parts counts once; signals and exits
    // are no calls.
    if (rest.rfind("<...", 0) == 0 || rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0) continue;
    const std::string thread = line.substr(0, blank);
    ++calls[thread];
    if (walker.empty() && rest.find("\"f00000\"") != std::string::npos) walker = thread;
  }
  EXPECT_FALSE(walker.empty()) << "no thread reached " << directory << "/f00000";
  return calls[walker];
}

class InstalledScanCalls : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { LayOutProduct(kWatched, "64m", kScanned); }
  void TearDown() override { ShutDownProduct(); }
};

// The parameter: whether the scans look inside containers (the installed
// default) or not ("ZipFile" 0).
TEST_P(InstalledScanCalls, AScannedFileCostsAtMostTwelveSystemCalls) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "built with a sanitizer, which makes calls of its own and intercepts the product's: the count is "
                  "the normal build's";
#endif
  ASSERT_EQ(testkit::Run({"sh", "-c", "command -v strace"}).status, 0) << "strace is missing (scripts/install.sh)";
  const std::string small = Tree(200);
  const std::string large = Tree(400);
  StartSettings();
  if (HasFatalFailure()) return;
  if (!GetParam()) SetDword(kDefaults, "ZipFile", 0);
  StartDevice(kWatched);
  if (HasFatalFailure()) return;
  StartWardend();
  if (HasFatalFailure()) return;
  const testkit::RunResult pids = testkit::Run({"pgrep", "-o", "-x", "wardend"});
  ASSERT_EQ(pids.status, 0);
  const pid_t wardend = static_cast<pid_t>(std::stol(pids.out));
  // Each tree once untraced: what a first scan faults in is no file's.
  for (const std::string& tree : {small, large})
    ASSERT_EQ(Program({"trayctl", "scan", tree, "--wait"}, 300s).status, 0);
  const long smallCalls = WalkerCalls(wardend, small);
  const long largeCalls = WalkerCalls(wardend, large);
  const double perFile = static_cast<double>(largeCalls - smallCalls) / 200.0;
  std::printf("system calls of the walking thread: %ld for 200 files, %ld for 400: %.2f a file\n", smallCalls,
              largeCalls, perFile);
  EXPECT_GT(perFile, 2.0) << "the count saw no scan";
  EXPECT_LE(perFile, 12.0);
}

INSTANTIATE_TEST_SUITE_P(Containers, InstalledScanCalls, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LookedInto") : std::string("NotLookedInto");
                         });

}  // namespace
}  // namespace scancalls_installed
