// Hostile containers end to end: ten nested ZIP bombs opened at once never
// hold the device past its wait nor keep the test virus out of reach; every
// hostile file of the table ends at the limit expected at the defaults,
// which the decomposer reports as a member's result and wardend names in
// the day's log; without the decomposer's options file wardend says so once
// and still scans (and caches) what is no container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"
#include "testkit/sysloglistener.h"

using namespace testkit;
using namespace producttest;
using ::testing::HasSubstr;

namespace walkbudget_e2e {
namespace {

const std::string kDir = "/opt/protected";
const std::string kSource = KOR_SOURCE_ROOT;

std::string MkHostile() { return kSource + "/decomposer/tools/tests/mkhostile.py"; }

void Hostile(const std::string& args) { decomptest::ShellOk("python3 " + MkHostile() + " " + args); }

std::string DeviceState() { return testkit::Run({ProgramPath("koregctl"), "state"}).out; }

// The device's log lines of accesses to `path` answered from its cache.
size_t CachedOpens(const std::string& path) {
  size_t n = 0;
  const std::string state = DeviceState();
  size_t start = 0;
  while (start < state.size()) {
    size_t end = state.find('\n', start);
    if (end == std::string::npos) end = state.size();
    const std::string line = state.substr(start, end - start);
    if (line.rfind("log ", 0) == 0 && line.find(" cached ") != std::string::npos &&
        line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      ++n;
    start = end + 1;
  }
  return n;
}

// The day's log line of the file that names the limit (empty when none).
std::string LimitLine(const std::string& file, const std::string& limit) {
  for (const std::string& line : DailyLogLines(file)) {
    if (line.find("Container scan of") != std::string::npos && line.find(limit) != std::string::npos) return line;
  }
  return "";
}

class WalkBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    decomptest::InstallEicarSet();
    MakeDirs(kDir, 0755);
    WriteFile(kDir + "/eicar.com", kEicar);
    WriteFile(kDir + "/clean.txt", "nothing to see here\n");
  }
  Process config_;
};

TEST_F(WalkBudget, TenBombsAtOnceNeverStallTheDevice) {
  Hostile("bomb " + kDir + "/bomb0.zip 3 1");
  for (int i = 1; i < 10; ++i) decomptest::ShellOk("cp " + kDir + "/bomb0.zip " + kDir + "/bomb" + std::to_string(i) + ".zip");
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  std::vector<Process> opens;
  for (int i = 0; i < 10; ++i) opens.emplace_back(std::vector<std::string>{"head", "-c1", kDir + "/bomb" + std::to_string(i) + ".zip"});
  // All ten are in the checkers' hands (or already answered, on a slow
  // machine) before the other two are opened.
  ASSERT_TRUE(WaitUntil([] {
    const std::string state = DeviceState();
    for (int i = 0; i < 10; ++i) {
      const std::string file = kDir + "/bomb" + std::to_string(i) + ".zip\n";
      if (state.find("delivered " + file) == std::string::npos && state.find(" ms " + file) == std::string::npos)
        return false;
    }
    return true;
  })) << DeviceState();
  decomptest::ExpectDenied(kDir, {"eicar.com"}, scanning);
  decomptest::ExpectOpens(kDir, {"clean.txt"});
  for (Process& open : opens) EXPECT_NE(open.Wait(std::chrono::seconds(120)), -1);
  EXPECT_THAT(DeviceState(), HasSubstr("timeouts: 0\n"));
  // Each bomb's walk ended at a budget (bytes, or the time cap of a busy
  // machine: allowed), or, on a machine too busy to give it a long lane
  // before the device's wait ran out, was cut by load (denied); either is
  // named once in the day's log.
  for (int i = 0; i < 10; ++i) {
    const std::string file = kDir + "/bomb" + std::to_string(i) + ".zip";
    auto line = [&] {
      const std::string budget = LimitLine(file, "stopped early");
      if (!budget.empty()) return budget;
      for (const std::string& l : DailyLogLines(file))
        if (l.find("denied: its scan was cut short by other opens") != std::string::npos) return l;
      return std::string();
    };
    ASSERT_TRUE(WaitUntil([&] { return !line().empty(); })) << file << "\n" << DailyLog();
    EXPECT_TRUE(line().find("budget of bytes") != std::string::npos ||
                line().find("time budget") != std::string::npos || line().find("denied") != std::string::npos)
        << line();
    // 400 MiB of an 11 KB file: far past the bomb multiple.
    if (line().find("budget of bytes") != std::string::npos) {
      EXPECT_NE(line().find("decompression bomb"), std::string::npos) << line();
    }
    EXPECT_EQ(DailyLogLines(file).size(), 1u) << file << "\n" << DailyLog();
  }
}

// Each hostile file at the defaults: what the decomposer reports for it
// (dectool, walking as the daemon does on access: to depth 3, within the
// on-access budget) and the limit wardend names for it in the day's log
// after one open (empty: walked in full).
TEST_F(WalkBudget, HostileFilesTable) {
  Hostile("table " + kDir);
  struct Row {
    std::string file;
    std::vector<std::string> reported;  // lines of dectool's walk
    std::string logged;                 // the limit the day's log names
  } rows[] = {
      {"bomb3x1.zip", {"child error 0x80040231(DECERR_WALK_BYTES)"}, "budget of bytes"},
      // Deeper than 3 levels the leaves are not opened, and that is said.
      {"bomb4x1.zip", {"depth=3 name=l1-15.zip engine=CZipEngine", "result 0 action 0"}, "depth limit"},
      {"bomb3x20.zip", {"child error 0x80040231(DECERR_WALK_BYTES)"}, "budget of bytes"},
      {"bomb4x20.zip", {"child error 0x80040231(DECERR_WALK_BYTES)"}, "budget of bytes"},
      // Members that cannot be extracted: the open is allowed, and the day's
      // log says the file was not fully scanned.
      {"overlap.zip", {"depth=1 name=o0.bin engine=-", "name=o1.bin child error 0x80040223", "result 0 action 0"},
       "not fully scanned: 999 members could not be extracted"},
      {"many.zip", {"name=e10000 child error 0x80040233(DECERR_WALK_MEMBERS)"}, "budget of members"},
      {"parts.eml", {"child error 0x80040233(DECERR_WALK_MEMBERS)"}, "budget of members"},
      {"nest1025.eml", {"depth=1 name= child error 0x80040296", "result 0 action 0"}, "nesting ceiling"},
      {"nest1024.eml", {"depth=1 name=att.bin engine=-", "result 0 action 0"}, ""},
      {"names256.pdf", {"depth=1 name= child error 0x80040296", "result 0 action 0"}, "nesting ceiling"},
      {"names255.pdf", {"depth=1 name=deep.txt engine=-", "result 0 action 0"}, ""},
      {"big.tar", {"depth=1 name=big.bin child error 0x8004022e", "result 0 action 0"}, "member size limit"},
  };
  for (const Row& row : rows) {
    // The on-access budget, without the bomb bound of a scan's walk.
    RunResult walk = testkit::Run({ProgramPath("dectool"), "walk", "--cfg", "/etc/korvalis/bex/dec3.cfg", "--max-depth", "3",
                                   "--max-bytes", "419430400", "--max-members", "10000", "--opt", "1049=0",
                                   kDir + "/" + row.file},
                         "", std::chrono::seconds(300));
    for (const std::string& line : row.reported) EXPECT_THAT(walk.out, HasSubstr(line)) << row.file;
    EXPECT_THAT(walk.out, HasSubstr("memory files left 0, temporary files left 0")) << row.file;
  }
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  // The bombs' walks end at the byte budget far past the files' sizes:
  // denied as decompression bombs (allowed where the time budget of a busy
  // machine ended a walk first); every other file opens.
  for (const Row& row : rows) {
    RunResult open = testkit::Run({"head", "-c1", kDir + "/" + row.file}, "", std::chrono::seconds(120));
    if (row.logged == "budget of bytes") {
      EXPECT_TRUE(open.status == 0 || open.status == 1) << row.file << open.err;
    } else {
      EXPECT_EQ(open.status, 0) << row.file << open.err;
    }
  }
  // The virus opened last: every earlier line is in the log by then.
  decomptest::ExpectDenied(kDir, {"eicar.com"}, scanning);
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find(kDir + "/eicar.com") != std::string::npos; })) << DailyLog();
  for (const Row& row : rows) {
    const std::string file = kDir + "/" + row.file;
    if (row.logged.empty()) {
      EXPECT_EQ(LimitLine(file, ""), "") << row.file;
    } else if (row.logged.rfind("budget of ", 0) == 0) {
      // On a busy machine the on-access time budget may end the walk first.
      EXPECT_TRUE(LimitLine(file, row.logged) != "" || LimitLine(file, "time budget") != "")
          << row.file << "\n" << DailyLog();
      if (row.logged == "budget of bytes" && LimitLine(file, row.logged) != "") {
        EXPECT_NE(LimitLine(file, "decompression bomb"), "") << row.file << "\n" << DailyLog();
      }
    } else {
      EXPECT_NE(LimitLine(file, row.logged), "") << row.file << "\n" << DailyLog();
    }
  }
  EXPECT_THAT(DeviceState(), HasSubstr("timeouts: 0\n"));
}

// Without dec3.cfg: one line at the error level, files still scanned, a
// clean file that is no container cached, the test virus denied, and a
// container (not walked) neither cached nor denied.
TEST_F(WalkBudget, WithoutTheOptionsFileFilesAreStillScanned) {
  ASSERT_EQ(unlink("/etc/korvalis/bex/dec3.cfg"), 0);
  decomptest::ShellOk("cd " + kDir + " && zip -q clean.zip clean.txt");
  SyslogListener syslog;
  ASSERT_TRUE(syslog.ok());
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectOpens(kDir, {"clean.txt", "clean.zip", "clean.txt", "clean.zip"});
  decomptest::ExpectDenied(kDir, {"eicar.com"}, scanning);
  EXPECT_EQ(CachedOpens(kDir + "/clean.txt"), 1u) << DeviceState();
  EXPECT_EQ(CachedOpens(kDir + "/clean.zip"), 0u) << DeviceState();
  // Said once, at the error level, in syslog and in the day's log.
  const std::string record = syslog.WaitFor("Container scanning is off");
  ASSERT_NE(record, "");
  EXPECT_EQ(std::stoi(record.substr(1)) % 8, 3) << record;
  EXPECT_THAT(record, HasSubstr("/etc/korvalis/bex/dec3.cfg: No such file or directory"));
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find(kDir + "/eicar.com") != std::string::npos; })) << DailyLog();
  EXPECT_EQ(DailyLogLines("Container scanning is off").size(), 1u) << DailyLog();
}

}  // namespace
}  // namespace walkbudget_e2e
