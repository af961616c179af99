// The child launcher, the out-of-process runner's paths and the session's
// argument checks, without the engine library.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tfman/engine/bextfx.h"
#include "tfman/engine/executil.h"
#include "tfman/engine/tflog.h"
#include "tfman/engine/tfxwrap.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct EngineLogT : IDebugLog {
  void Log(int level, const char* module, const char* text) override {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(std::to_string(level) + " " + module + " " + text);
  }
  std::string All() {
    std::lock_guard<std::mutex> hold(lock);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

std::string ScratchT() {
  char dir[] = "/tmp/tfengineXXXXXX";
  return mkdtemp(dir);
}

std::string ReadLinkT(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

TEST(ExecUtil, ResultsOfRunAndWait) {
  EngineLogT log;
  SetTfDebugLog(&log);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int run;
    int wait;
  } cases[] = {
      {"", {}, 22, 3},                              // empty path: no process
      {"/bin/sh", {"-c", "exit 7"}, 0, 7},          // exit status
      {"/bin/sh", {"-c", "kill -9 $$"}, 0, 9},      // raw wait status of a signal
      {"/no/such/program", {}, 0, 2},               // exec error as exit status
  };
  for (const Case& c : cases) {
    CExecUtil exec(c.program, c.args);
    EXPECT_EQ(exec.run(), c.run) << c.program;
    EXPECT_EQ(exec.wait(), c.wait) << c.program;
    EXPECT_EQ(exec.wait(), 3) << "the child is forgotten";
  }
  EXPECT_THAT(log.All(), HasSubstr("3 tfman.CExecUtil run: failed to run /no/such/program, err[2]"));
  SetTfDebugLog(nullptr);
}

TEST(ExecUtil, SecondRunStartsNoSecondChild) {
  const std::string dir = ScratchT();
  CExecUtil exec("/bin/sh", {"-c", "echo x >> " + dir + "/runs"});
  ASSERT_EQ(exec.run(), 0);
  pid_t first = exec.childPid();
  EXPECT_EQ(exec.run(), 0);
  EXPECT_EQ(exec.childPid(), first);
  EXPECT_EQ(exec.wait(), 0);
  std::ifstream in(dir + "/runs");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "x\n");
  fs::remove_all(dir);
}

// The child keeps only 0 to 2 (on /dev/null) and the host's environment,
// even when the host holds a descriptor that is not close-on-exec.
TEST(ExecUtil, ChildHasNullStdioNoOtherDescriptorAndHostEnvironment) {
  int leaked = open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  setenv("TFENGINE_TEST_MARK", "kept", 1);
  CExecUtil exec("/bin/sleep", {"30"});
  ASSERT_EQ(exec.run(), 0);
  const std::string proc = "/proc/" + std::to_string(exec.childPid());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The program has started once it sleeps (nanosleep or clock_nanosleep,
  // by their x86-64 numbers):
  // by then the loader has closed the libraries it opened to map them.
  auto loading = [&] {
    std::ifstream call(proc + "/syscall");
    std::string number;
    call >> number;
    return number != "35" && number != "230";
  };
  while (loading() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  // 0 to 2, and 3 only as the device connection: a koregd that another
  // test runs at the same time makes the child register there.
  if (fds.size() == 4) {
    const std::string device = ReadLinkT(proc + "/fd/3");
    EXPECT_TRUE(device.rfind("socket:", 0) == 0 || device == "/dev/koreg") << device;
    fds.pop_back();
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) EXPECT_EQ(ReadLinkT(proc + fd), "/dev/null");
  std::ifstream env(proc + "/environ");
  std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  EXPECT_THAT(all, HasSubstr("TFENGINE_TEST_MARK=kept"));
  kill(exec.childPid(), SIGKILL);
  EXPECT_EQ(exec.wait(), SIGKILL);
  close(leaked);
  unsetenv("TFENGINE_TEST_MARK");
}

TEST(Tfxwrap, PathsLockAndMissingTool) {
  EXPECT_EQ(CTfxwrap::ProgramPath("/opt/Korvalis"), "/opt/Korvalis/korvalis_antivirus/vel");
  EXPECT_EQ(CTfxwrap::ProgramPath("/opt/Korvalis/"), "/opt/Korvalis/korvalis_antivirus/vel");
  EXPECT_EQ(CTfxwrap::ProgramPath(""), "/korvalis_antivirus/vel");
  const std::string dir = ScratchT();
  CTfxwrap wrap;
  EXPECT_FALSE(wrap.isUpdateLocked(dir));
  fs::create_directories(dir + "/virusdefs");
  std::ofstream(dir + "/virusdefs/tflock.dat") << "anything";
  EXPECT_TRUE(wrap.isUpdateLocked(dir));
  EXPECT_TRUE(wrap.isUpdateLocked(dir + "/"));
  EngineLogT log;
  SetTfDebugLog(&log);
  EXPECT_EQ(wrap.runTidefetch(dir), 1);
  EXPECT_THAT(log.All(), HasSubstr("runTidefetch: " + dir + "/korvalis_antivirus/vel doesn't exist"));
  SetTfDebugLog(nullptr);
  std::string now;
  EXPECT_EQ(wrap.getSessionTime(now), 0);
  ASSERT_GE(now.size(), 4u);
  EXPECT_EQ(now.substr(now.size() - 3), "000");
  fs::remove_all(dir);
}

TEST(TfLog, LevelsModuleAndCut) {
  EngineLogT log;
  SetTfDebugLog(&log);
  TfLogDebug("tfman.X", "%s: %d", "op", 5);
  TfLogInfo("tfman.X", "i");
  TfLogError("tfman.X", "e");
  TfLogError("", "not written");
  TfLogError("tfman.X", "%s", std::string(2000, 'a').c_str());
  SetTfDebugLog(nullptr);
  TfLogError("tfman.X", "no log");
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[0], "0 tfman.X op: 5");
  EXPECT_EQ(log.lines[1], "1 tfman.X i");
  EXPECT_EQ(log.lines[2], "3 tfman.X e");
  EXPECT_EQ(log.lines[3].size(), std::string("3 tfman.X ").size() + 1023);
}

// Argument errors end the run before any library is opened.
TEST(Bextfx, ArgumentErrors) {
  struct Case {
    std::string working, library, download;
    uint32_t flag;
    std::string message;
  } cases[] = {
      {"", "/l", "/d", 0, "m_VeltfxWorkingPath is empty!"},
      {"/w", "", "/d", 0, "m_VeltfxLibraryPath is empty!"},
      {"/w", "/l", "", 0, "m_VeltfxDownloadPath is empty!"},
      {"/w", "/l", "/d", 3, "Invalid control flag: 3"},
  };
  for (const Case& c : cases) {
    EngineLogT log;
    bex::tfx::Cbextfx session(c.working, c.library, c.download, &log, "", "");
    EXPECT_EQ(session.RunSession(c.flag), static_cast<int32_t>(0x80010203u)) << c.message;
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "3 bex::tfx::Cbextfx " + c.message);
    bex::tfx::Cbextfx silent(c.working, c.library, c.download, nullptr, "", "");
    EXPECT_EQ(silent.RunSession(c.flag), static_cast<int32_t>(0x80010203u)) << "same result without a log";
  }
}

}  // namespace
