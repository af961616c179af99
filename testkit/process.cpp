/*
 * Starts programs for the tests, waits for their end and looks at the traces they leave in files
 * and under /proc. Run and Process both go through Spawn and WaitPid, and both send output to
 * temporary files, so a child never blocks on a pipe nobody reads. Run waits and cleans up before
 * it returns, while Process keeps the child and its file until destruction. Waiting is done by
 * polling with growing pauses up to a deadline.
 */
#include "testkit/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

#ifndef KOR_BIN_DIR
#error "KOR_BIN_DIR must name the directory of the built programs"
#endif

namespace testkit {
namespace {

// Folds both kinds of ending into one number as shells do: exit 3 gives 3, death by SIGKILL (9)
// gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The result points into the given strings, which must outlive it unchanged. The closing null ends
// the list for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& add : extra) {
    std::string key = add.substr(0, add.find('='));
    // Drops inherited and earlier entries of the same key, so the last one given wins. Comparing
    // with the equals sign included keeps PATHX=1 when PATH is replaced.
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, key.size() + 1, key + "=") == 0; });
    env.push_back(add);
  }
  return env;
}

std::string TempPath(const char* tag) {
  std::string pattern = std::string("/tmp/kor-") + tag + "-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}

pid_t Spawn(const std::vector<std::string>& argvIn, const std::vector<std::string>& extraEnv,
            int in, int out, int err) {
  std::vector<std::string> argv = argvIn, env = Environment(extraEnv);
  auto argp = Pointers(argv);
  auto envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The callers open their descriptors with O_CLOEXEC; the copies made by dup2 lack that flag, so
  // the child keeps just these as 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Start the child with every signal unblocked and default, whatever the test did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argvIn[0] + ": " + strerror(rc));
  return pid;
}

// Waits for `pid` to end; `cpuSeconds`, when given, receives the user and
// system time it used.
int WaitPid(pid_t pid, std::chrono::milliseconds timeout, double* cpuSeconds = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int status = 0;
    struct rusage usage {};
    pid_t r = wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) {
      if (cpuSeconds) {
        *cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      }
      return DecodeStatus(status);
    }
    if (r < 0 && errno != EINTR) return -1;
    // Tested after wait4, so even a zero time-out notices a child that has already ended. The
    // pause doubles from 200 microseconds until it reaches 12.8 milliseconds: short runs return
    // quickly and long ones cost little.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

}  // namespace

std::string ProgramPath(const std::string& name) { return std::string(KOR_BIN_DIR) + "/" + name; }

RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds timeout, const std::vector<std::string>& extraEnv) {
  std::string inPath = TempPath("in"), outPath = TempPath("out"), errPath = TempPath("err");
  WriteFile(inPath, input);
  int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(outPath.c_str(), O_WRONLY | O_CLOEXEC);
  int err = open(errPath.c_str(), O_WRONLY | O_CLOEXEC);
  RunResult result;
  pid_t pid = Spawn(argv, extraEnv, in, out, err);
  close(in);
  close(out);
  close(err);
  result.status = WaitPid(pid, timeout, &result.cpuSeconds);
  // The second WaitPid reaps the killed child; its result is dropped, so the status stays -1.
  // Output written before the kill is still returned.
  if (result.status == -1) {
    kill(pid, SIGKILL);
    WaitPid(pid, std::chrono::seconds(10));
  }
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  unlink(inPath.c_str());
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return result;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  outputPath_ = TempPath("proc");
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(outputPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  pid_ = Spawn(argv, extraEnv, in, out, out);
  close(in);
  close(out);
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's former process to the other one, whose destructor then ends it and
// removes its file.
Process& Process::operator=(Process&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(status_, other.status_);
  std::swap(outputPath_, other.outputPath_);
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    WaitPid(pid_, std::chrono::seconds(10));
  }
  if (!outputPath_.empty()) unlink(outputPath_.c_str());
}

// A status other than -1 means the child has been reaped. The system may then give its pid to
// another process, so no signal is sent any more.
bool Process::Signal(int sig) const { return pid_ > 0 && status_ == -1 && kill(pid_, sig) == 0; }

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // A time-out leaves -1, so the caller may wait again; a real status is kept and returned by
  // later calls.
  if (status_ == -1) status_ = WaitPid(pid_, timeout);
  return status_;
}

std::string Process::Output() const { return outputPath_.empty() ? "" : ReadFile(outputPath_); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return true;
}

bool AbstractSocketListening(const std::string& name) {
  // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path"; a
  // listening socket has the flag __SO_ACCEPTCON (0x10000) and the path "@name".
  std::istringstream table(ReadFile("/proc/net/unix"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, inode, path;
    fields >> num >> refs >> proto >> flags >> type >> state >> inode >> path;
    // The socket layer binds the whole padded address, so the name may be
    // followed by NUL bytes, which the table shows as '@'.
    std::string want = "@" + name;
    // For the name bex, the path @bex@@ matches but @bexd does not, since only padding may follow
    // the name.
    bool same = path.compare(0, want.size(), want) == 0 &&
                path.find_first_not_of('@', want.size()) == std::string::npos;
    if (same && (std::stoul(flags, nullptr, 16) & 0x10000)) return true;
  }
  return false;
}

pid_t ReadPid(const std::string& pidFile) {
  std::string text = ReadFile(pidFile);
  return text.empty() ? 0 : static_cast<pid_t>(atoi(text.c_str()));
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The program name stands in parentheses and may itself hold blanks or a closing one, so the
  // last is sought: in "42 (a) b) S 1" the state S is two characters after it.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  // Reads to the end without asking for the size, because files under /proc report a size of 0.
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
  size_t done = 0;
  // write may take only part of the data or be interrupted, so it goes on from the bytes done.
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != content.size()) throw std::runtime_error("short write to " + path);
}

void MakeDirs(const std::string& path, mode_t mode) {
  // Makes each parent before its child: /a/b gives /a, then /a/b. Starting at 1 skips the leading
  // slash, and existing directories are accepted.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + part + ": " + strerror(errno));
    }
  }
}

}  // namespace testkit
