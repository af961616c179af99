// kortestd: the smallest daemon built on DaemonUtil, for the tests and the
// demonstration. It starts, writes its pid file, answers -k check,
// -k report (or SIGUSR1) and -k shutdown, and does nothing else.
//
// After "--", one start-up behaviour for the tests of the start-up pipe:
//   fail TEXT       tells the invoking process it failed with TEXT and ends
//   exit            ends during start-up without a word
//   slow FILE       works a while, then writes FILE and only then serves
//   children FILE   before serving, runs "ls -l /proc/self/fd" into FILE (the
//                   descriptors a program it runs inherits)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/service/daemonutil.h"

namespace {

void ReportLines(FILE* out, void* argument) {
  int* reports = static_cast<int*>(argument);
  fprintf(out, "kortestd test daemon: %d reports\n", ++*reports);
}

void RunChild(const char* output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char sh[] = "/bin/sh", c[] = "-c", command[] = "exec ls -l /proc/self/fd";
  char* argv[] = {sh, c, command, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, sh, &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
  int reports = 0;
  DaemonUtil daemon;
  int result = daemon.Init("kortestd", argc, argv);
  if (result != 0) return result == 1 ? 0 : 1;
  daemon.SetReportCallback(&ReportLines, &reports);
  result = daemon.Start(-1, -1, true);
  if (result != 0) return result == 1 ? 0 : 1;
  const std::string how = daemon.RestCount() > 0 ? daemon.RestArgs()[0] : "";
  const char* what = daemon.RestCount() > 1 ? daemon.RestArgs()[1] : "";
  if (how == "fail") {
    daemon.NotifyFailed(std::string(what) + "\n");
    return 1;
  }
  if (how == "exit") return 1;
  if (how == "slow") {
    usleep(300 * 1000);  // a start-up that takes its time
    FILE* marker = fopen(what, "we");
    if (marker) fclose(marker);
  }
  if (how == "children") RunChild(what);
  daemon.WaitForSignal();
  return 0;
}
