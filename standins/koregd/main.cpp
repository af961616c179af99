// koregd: the device service that stands in for the real-time protection
// device "/dev/koreg" on machines without its kernel module. Programs reach
// it through the device transport of the base library when the character
// device is missing.
//
//   koregd [daemon options] [-- --watch PATH...]
//
// The daemon options are those of every product daemon (-F foreground, -k
// check|shutdown|report, -p pid file, ...). After "--", "--watch" starts the
// live mode: fanotify permission events on every file under each PATH (a
// directory at any depth, or a file), however it is reached, become device
// events; opens elsewhere on the same file systems are allowed at once.
// Without it, events come only from koregctl.
#include <sys/resource.h>
#include <syslog.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/service/daemonutil.h"
#include "base/platform/waitclock.h"
#include "standins/koregd/server.h"

int main(int argc, char** argv) {
  DaemonUtil daemon;
  daemon.SetHelpTail("       After --: --watch PATH... Check the opens of files under these directories.\n");
  int result = daemon.Init("koregd", argc, argv);
  if (result != 0) return result == 1 ? 0 : 1;

  std::vector<std::string> watch;
  bool watching = false;
  for (int i = 0; i < daemon.RestCount(); ++i) {
    const char* arg = daemon.RestArgs()[i];
    if (!strcmp(arg, "--watch")) {
      watching = true;
    } else if (watching && arg[0] != '-') {
      watch.emplace_back(arg);
    } else {
      fprintf(stderr, "koregd: unexpected argument %s\nusage: koregd [daemon options] [-- --watch PATH...]\n", arg);
      return 1;
    }
  }
  if (watching && watch.empty()) {
    fputs("koregd: --watch needs at least one path\n", stderr);
    return 1;
  }

  result = daemon.Start(-1, -1, true);
  if (result != 0) return result == 1 ? 0 : 1;

  // The clean-file cache's writer check takes read leases for an instant
  // (writers.h); a lease broken meanwhile signals koregd with SIGIO, whose
  // default would end it.
  signal(SIGIO, SIG_IGN);
  // Each open that waits for a verdict holds a descriptor: the soft limit
  // (1,024 by default) goes up to the hard one, and the bounds of waiting
  // opens are what the limit then holds, so that a flood meets them and
  // not a failing read of the kernel's events.
  rlimit files{1024, 1024};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    else syslog(LOG_WARNING, "cannot raise the descriptor limit to %llu: %m",
                static_cast<unsigned long long>(files.rlim_max));
  }
  koregd::Server server(std::chrono::milliseconds(kor::ScaledMilliseconds(koregd::kPendingTimeoutMs)),
                        files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(files.rlim_cur));
  std::string error;
  std::vector<std::string> skipped;
  if (!server.Start(watch, &error, &skipped)) {
    syslog(LOG_ERR, "cannot start: %s", error.c_str());
    // On standard error: the start command's, or the program's own in the
    // foreground.
    daemon.NotifyFailed("koregd: " + error + "\n", true);
    return 1;
  }
  // In the system log, and on the standard error of the start command, so
  // that the administrator who started it sees it too.
  std::string warnings;
  for (const std::string& reason : skipped) {
    syslog(LOG_WARNING, "not watching %s", reason.c_str());
    warnings += "koregd: not watching " + reason + "\n";
  }
  syslog(LOG_INFO, "serving the device%s", watch.empty() ? "" : " with live events");
  std::thread loop([&server] { server.Run(); });
  // Both sockets listen: device users and koregctl are served from here.
  daemon.NotifyReady(warnings);
  daemon.WaitForSignal();
  server.Stop();
  loop.join();
  return 0;
}
