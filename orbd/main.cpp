// orbd: the management-link daemon. main only wires the daemon utility, the
// device registration and the service's start-up and shutdown.
#include <clocale>
#include <string>
#include <vector>

#include "base/service/daemonutil.h"
#include "orbd/core/deviceregistration.h"
#include "orbd/core/orblog.h"
#include "orbd/core/service.h"

using orb::kOrbCategory;

int main(int argc, char** argv) {
  orb::log::HoldUntilConfigured();
  if (const char* locale = setlocale(LC_ALL, ""))
    orb::log::Debug(kOrbCategory, std::string("Current locale is ") + locale);
  // orbd keeps its pid file and status report beside the system's own
  // ("/var/run/orbd.pid", "/var/log/orbd_report.log"); -p and -r given on
  // the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  char pidOption[] = "-p", pidFile[] = "/var/run/orbd.pid";
  char reportOption[] = "-r", reportFile[] = "/var/log/orbd_report.log";
  if (argc > 0) args.insert(args.begin() + 1, {pidOption, pidFile, reportOption, reportFile});
  args.push_back(nullptr);
  DaemonUtil daemon;
  const int parsed = daemon.Init("orbd", int(args.size() - 1), args.data());
  if (parsed < 0) {
    orb::log::Error(kOrbCategory, "failed to initialize daemon with DaemonUtil::rc_exit_error");
    return 1;
  }
  if (parsed > 0) {
    orb::log::Error(kOrbCategory, "failed to initialize daemon with DaemonUtil::rc_exit_no_error");
    return 0;
  }
  const int started = daemon.Start(-1, -1, true);
  if (started < 0) {
    orb::log::Error(kOrbCategory, "failed to start daemon with DaemonUtil::rc_exit_error");
    return 1;
  }
  if (started > 0) {
    orb::log::Error(kOrbCategory, "failed to start daemon with DaemonUtil::rc_exit_no_error");
    return 0;
  }
  orb::DeviceRegistration registration;
  orb::log::Debug(kOrbCategory, daemon.IsForeground() ? "ORB is running as foreground process now"
                                                      : "ORB is running as a daemon now");
  orb::log::Info(kOrbCategory, std::string(76, '='));
  if (orb::CmdStartService() != 0) {
    orb::log::Error(kOrbCategory, "Failed to start orb service.");
    return 1;
  }
  if (daemon.WaitForSignal() == 1)
    orb::log::Debug(kOrbCategory, "receive SIGTERM, SIGQUIT or SIGINT signal to exit");
  orb::log::Debug(kOrbCategory, "ORB is shutting down now...");
  if (orb::StopService()) orb::log::Error(kOrbCategory, "Stop orb service with error(s).");
  return 0;
}
