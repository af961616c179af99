/*
 * Resolves a program's path, checks the owner and mode of everything along it, then spawns the
 * program and turns its wait status into one number.
 */
#include "base/service/daemoncheck.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kor {

bool IsTrustedProgram(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return false;
  std::string p = resolved;
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Climbs one level per pass, for example /usr/sbin/wardend, /usr/sbin, /usr, then /, which is
  // itself checked before the answer is true.
  for (;;) {
    if (stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    if (p == "/") return true;
    size_t slash = p.rfind('/');
    // With the only slash at index 0 the parent is the root, where substr would give an empty
    // string.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

int RunDaemonCheck(const std::string& program) {
  if (!IsTrustedProgram(program)) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "wardend";
  char arg1[] = "-k";
  char arg2[] = "check";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit status is 0 to 255, so it cannot collide with the negative results.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -2;
}

}  // namespace kor
