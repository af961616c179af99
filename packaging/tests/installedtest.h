// What the tests of the installed product share: its programs run as an
// administrator runs them, the settings written with korcfg, the device's
// state and log, and the product laid out with a tmpfs of the test's own
// for koregd to watch (koregd marks the whole file system of what it
// watches).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/platform/wintypes.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace installedtest {

using namespace std::chrono_literals;

// The product's settings keys the suites set.
inline const std::string kMainKey = "Korvalis Bexguard\\AV";
inline const std::string kRealTime = kMainKey + "\\Storages\\FileSystem\\RealTimeScan";

// An installed program, by its name.
inline testkit::RunResult Program(std::vector<std::string> argv, std::chrono::milliseconds timeout = 120s,
                                  const std::vector<std::string>& env = {}) {
  argv[0] = testkit::InstalledProgram(argv[0]);
  return testkit::Run(argv, "", timeout, env);
}

inline testkit::RunResult Config(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"korcfg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Program(argv);
}

inline void SetDword(const std::string& key, const std::string& name, DWORD value) {
  testkit::RunResult r = Config({"add", "-k", key, "-v", name, "-d", std::to_string(value), "-t", "reg_dword"});
  ASSERT_EQ(r.status, 0) << key << "\\" << name << r.err;
}

// `argv` run as the account `uid` (no groups; no user record needed).
inline std::vector<std::string> AsAccount(uid_t uid, std::vector<std::string> argv) {
  const std::string id = std::to_string(uid);
  argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return argv;
}

inline void Shell(const std::string& line) {
  testkit::RunResult r = testkit::Run({"sh", "-c", line}, "", 300s);
  ASSERT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
}

inline std::string DeviceState() { return Program({"koregctl", "state"}).out; }

// The count of a "name: N" line of the device's state, -1 when missing.
inline long StateNumber(const std::string& state, const std::string& name) {
  const size_t at = state.find("\n" + name + ": ");
  return at == std::string::npos ? -1 : std::stol(state.substr(at + name.size() + 3));
}

// Held by a test that floods the on-access checkers, from before its
// product starts until it is shut down: such tests run one at a time, as
// one flood is what a loaded machine sees, and several at once on two
// processors leave no time to answer any open. The lock file is in /root,
// which every test's sandbox shares with the host.
class FloodLock {
 public:
  FloodLock() : fd_(open("/root/.korvalis-flood-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_.valid()) flock(fd_.get(), LOCK_EX);
  }

 private:
  kor::UniqueFd fd_;
};

// korcfgd started by its start line, and its settings answered.
inline void StartSettings() {
  const testkit::RunResult r = Program({"korcfgd"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(testkit::WaitUntil([] { return Config({"list", "-k", kMainKey}).status == 0; }));
}

// On access a file in which a threat is found is denied and left as it
// is, so that it can be opened again.
inline void LeaveThreatsAlone() {
  for (const char* action : {"FirstAction", "SecondAction"}) SetDword(kRealTime, action, 4);
}

// koregd started by its start line, watching `watched`.
inline void StartDevice(const std::string& watched) {
  const testkit::RunResult r = Program({"koregd", "--", "--watch", watched});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// wardend started by its start line, and on-access scanning served.
inline void StartWardend() {
  ASSERT_EQ(Program({"wardend"}).status, 0);
  ASSERT_TRUE(testkit::WaitUntil([] { return producttest::WardendServes(DeviceState()); }, 120s)) << DeviceState();
}

// The device's log lines of accesses to `path` that were not wardend's own
// (its verdict and outcome).
inline std::vector<std::string> DeviceLog(const std::string& path) {
  std::vector<std::string> lines;
  const std::string state = DeviceState();
  for (size_t start = 0, end; (end = state.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = state.substr(start, end - start);
    if (line.rfind("log ", 0) == 0 && line.size() > path.size() &&
        line.compare(line.size() - path.size() - 1, path.size() + 1, " " + path) == 0 &&
        line.find(" exempt ") == std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

// Reading the file fails with "Operation not permitted".
inline bool Denied(const std::string& path) {
  testkit::RunResult r = testkit::Run({"cat", path});
  return r.status != 0 && r.err.find("Operation not permitted") != std::string::npos;
}

// The packages' files laid out and configured, a tmpfs of `tmpfsSize` on
// `watched`, and `scanned` made.
inline void LayOutProduct(const std::string& watched, const std::string& tmpfsSize, const std::string& scanned) {
  std::string error;
  ASSERT_TRUE(testkit::InstallProduct(&error)) << error;
  ASSERT_TRUE(testkit::ConfigureProduct(&error)) << error;
  testkit::MakeDirs(watched, 0755);
  Shell("mount -t tmpfs -o size=" + tmpfsSize + " tmpfs " + watched);
  testkit::MakeDirs(scanned, 0755);
}

// The process's processor time (user and system) in clock ticks.
inline long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long user = 0, system = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> user >> system;
  return user + system;
}

// The share of a processor the process used over the next `over`.
inline double ProcessorShare(pid_t pid, std::chrono::milliseconds over = 2s) {
  const long before = CpuTicks(pid);
  const auto from = std::chrono::steady_clock::now();
  usleep(static_cast<useconds_t>(over.count() * 1000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  return (CpuTicks(pid) - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

// korcfgd, koregd watching `watched` and wardend, started by their units'
// start lines; `leaveAlone` first sets the on-access actions to Leave Alone
// (LeaveThreatsAlone). The caller checks HasFatalFailure.
inline void StartProduct(const std::string& watched, bool leaveAlone) {
  StartSettings();
  if (::testing::Test::HasFatalFailure()) return;
  if (leaveAlone) LeaveThreatsAlone();
  StartDevice(watched);
  if (::testing::Test::HasFatalFailure()) return;
  StartWardend();
}

inline void ShutDownProduct() {
  for (const char* daemon : {"wardend", "koregd", "korcfgd"}) Program({daemon, "-k", "shutdown"});
}

}  // namespace installedtest
