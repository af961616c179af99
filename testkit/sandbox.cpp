#include "testkit/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testkit {
namespace {

constexpr const char* kMarker = "KOR_SANDBOX";
constexpr const char* kScratch = "/run/.sandbox";

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

int WaitStatusToExit(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Waits for `child`, forwarding the usual termination signals to it.
[[noreturn]] void WaitAndExit(pid_t child, bool reapAll) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(reapAll ? -1 : child, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (pid == child) _exit(WaitStatusToExit(status));
  }
}

bool MountTmpfs(const char* target, std::string* error) {
  if (mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    *error = Errno(std::string("mount tmpfs on ") + target);
    return false;
  }
  return true;
}

// Lays an overlay on `dir` whose upper layer lives under the scratch tmpfs.
bool OverlayDirectory(const char* dir, const char* tag, std::string* error) {
  std::string base = std::string(kScratch) + "/" + tag;
  std::string upper = base + "/upper", work = base + "/work";
  if (mkdir(base.c_str(), 0700) != 0 || mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0700) != 0) {
    *error = Errno("mkdir " + base);
    return false;
  }
  // The merged directory takes the upper layer's owner and mode: the lower
  // one's (a sticky /tmp stays sticky).
  struct stat lower;
  if (stat(dir, &lower) != 0 || chmod(upper.c_str(), lower.st_mode & 07777) != 0 ||
      chown(upper.c_str(), lower.st_uid, lower.st_gid) != 0) {
    *error = Errno("copy the mode of " + std::string(dir));
    return false;
  }
  std::string options = std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", dir, "overlay", 0, options.c_str()) != 0) {
    *error = Errno(std::string("mount overlay on ") + dir);
    return false;
  }
  return true;
}

bool LoopbackUp(std::string* error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return false;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) *error = Errno("bring up lo");
  close(fd);
  return ok;
}

bool PrepareMounts(const SandboxOptions& options, std::string* error) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = Errno("make / private");
    return false;
  }
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    *error = Errno("mount /proc");
    return false;
  }
  // /run first: it holds the upper layers of every overlay below.
  if (!MountTmpfs("/run", error)) return false;
  if (mkdir(kScratch, 0700) != 0) {
    *error = Errno(std::string("mkdir ") + kScratch);
    return false;
  }
  // /dev as an overlay, so a test may create /dev/log; the host's device
  // nodes stay usable. Its submounts are hidden by the overlay: give the
  // sandbox a fresh /dev/shm (POSIX semaphores) and its own pseudo-terminals.
  if (!OverlayDirectory("/dev", "dev", error) || !MountTmpfs("/dev/shm", error)) return false;
  if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") == 0)
    mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr);
  for (const char* dir : {"/etc", "/var", "/opt", "/usr"}) {
    if (!OverlayDirectory(dir, dir + 1, error)) return false;
  }
  if (options.privateTmp && !OverlayDirectory("/tmp", "tmp", error)) return false;
  if (!LoopbackUp(error)) return false;
  // The directories an installation provides for pid files and reports.
  for (const char* dir : {"/run/korvalis", "/var/log/korvalis"}) {
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      *error = Errno(std::string("mkdir ") + dir);
      return false;
    }
  }
  return true;
}

}  // namespace

bool InSandbox() { return getenv(kMarker) != nullptr; }

bool EnterSandbox(std::string* error, const SandboxOptions& options) {
  std::string ignored;
  if (!error) error = &ignored;
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
    *error = Errno("unshare");
    return false;
  }
  // Report set-up failures from inside through a pipe, so the caller can
  // still decide to skip.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = Errno("pipe");
    return false;
  }
  pid_t init = fork();
  if (init < 0) {
    *error = Errno("fork");
    return false;
  }
  if (init > 0) {
    close(report[1]);
    char buffer[512];
    ssize_t n = read(report[0], buffer, sizeof buffer - 1);
    close(report[0]);
    if (n > 0) {
      buffer[n] = '\0';
      *error = buffer;
      int status;
      waitpid(init, &status, 0);
      return false;
    }
    WaitAndExit(init, false);
  }

  // PID 1 of the sandbox.
  close(report[0]);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string failure;
  if (!PrepareMounts(options, &failure)) {
    ssize_t ignoredWrite = write(report[1], failure.data(), failure.size());
    (void)ignoredWrite;
    _exit(1);
  }
  setenv(kMarker, "1", 1);
  pid_t worker = fork();
  if (worker < 0) {
    failure = Errno("fork");
    ssize_t ignoredWrite = write(report[1], failure.data(), failure.size());
    (void)ignoredWrite;
    _exit(1);
  }
  if (worker > 0) {
    close(report[1]);  // success: the caller's read sees end of file
    // As PID 1, ignore the terminal's signals ourselves; the worker gets them.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    WaitAndExit(worker, true);
  }
  close(report[1]);
  return true;
}

}  // namespace testkit
