#include "tfman/engine/executil.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/device/devforkexempt.h"
#include "tfman/engine/tflog.h"

extern char** environ;

namespace {

constexpr char kExecModule[] = "tfman.CExecUtil";
// Where the child keeps what it passes on.
constexpr int kChildDeviceFd = 3;

// Closes every descriptor from `first` on, in the child.
void CloseFromInChild(int first, int limit) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
  for (int fd = first; fd < limit; ++fd) close(fd);
}

// Between fork and exec: system calls on what the parent prepared only.
[[noreturn]] void ExecInChild(const char* program, char* const* argv, char* const* envp,
                              kor::dev::ForkExemptPlan* plan, int errorFd, int limit) {
  int device = kor::dev::ForkExemptInChild(plan);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  // Move the two descriptors that stay above everything else first, so
  // that placing them cannot overwrite one another.
  int highError = fcntl(errorFd, F_DUPFD_CLOEXEC, 16);
  int highDevice = device >= 0 ? fcntl(device, F_DUPFD, 16) : -1;
  int keep = kChildDeviceFd;
  if (highDevice >= 0 && dup2(highDevice, kChildDeviceFd) == kChildDeviceFd) keep = kChildDeviceFd + 1;
  int error = highError >= 0 ? dup3(highError, keep, O_CLOEXEC) : -1;
  CloseFromInChild(error >= 0 ? keep + 1 : keep, limit);
  execve(program, argv, envp);
  int code = errno;
  if (error >= 0) {
    ssize_t ignored = write(error, &code, sizeof code);
    (void)ignored;
  }
  _exit(code & 0xff);
}

}  // namespace

CExecUtil::CExecUtil(const std::string& program, const std::vector<std::string>& arguments)
    : m_program(program), m_arguments(arguments) {}

int CExecUtil::run() {
  if (m_program.empty()) return 22;
  if (m_pid != -1) return 0;
  // Everything the child uses is made here, in the parent.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(m_program.c_str()));
  for (std::string& a : m_arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  kor::dev::ForkExemptPlan plan;
  kor::dev::PrepareForkExempt(&plan);
  long open = sysconf(_SC_OPEN_MAX);
  const int limit = open > 0 && open < INT_MAX ? static_cast<int>(open) : 65536;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
  char* const* envp = environ;
  pid_t pid = fork();
  if (pid < 0) {
    int code = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    return code;
  }
  if (pid == 0) ExecInChild(m_program.c_str(), argv.data(), envp, &plan, pipeFds[1], limit);
  m_pid = pid;
  close(pipeFds[1]);
  int code = 0;
  ssize_t n;
  do {
    n = read(pipeFds[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  close(pipeFds[0]);
  if (n == static_cast<ssize_t>(sizeof code))
    TfLogError(kExecModule, "%s: failed to run %s, err[%d]", "run", m_program.c_str(), code);
  return 0;
}

int CExecUtil::wait() {
  if (m_pid == -1) return 3;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  m_pid = -1;
  if (r < 0) return 3;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return status;
}
