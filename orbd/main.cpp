// orbd: the management-link daemon. main only wires the daemon utility, the
// device registration and the service's start-up and shutdown.
#include <clocale>
#include <cstdio>
#include <string>

#include "base/service/daemonutil.h"
#include "orbd/core/deviceregistration.h"
#include "orbd/core/orblog.h"
#include "orbd/core/service.h"
#include "orbd/ipc/ipcmanager.h"

using orb::kOrbCategory;

int main(int argc, char** argv) {
  orb::log::HoldUntilConfigured();
  if (const char* locale = setlocale(LC_ALL, ""))
    orb::log::Debug(kOrbCategory, std::string("Current locale is ") + locale);
  // orbd keeps its pid file and status report beside the system's own
  // ("/var/run/orbd.pid", "/var/log/orbd_report.log"), not in the product's
  // directories; -p and -r replace them, and the usage names them.
  DaemonUtil daemon;
  daemon.SetDefaultPaths("/var/run/orbd.pid", "/var/log/orbd_report.log");
  const int parsed = daemon.Init("orbd", argc, argv);
  if (parsed < 0) {
    orb::log::Error(kOrbCategory, "failed to initialize daemon with DaemonUtil::rc_exit_error");
    return 1;
  }
  if (parsed > 0) {
    orb::log::Error(kOrbCategory, "failed to initialize daemon with DaemonUtil::rc_exit_no_error");
    return 0;
  }
  if (daemon.RestCount() > 0) {
    // The daemon takes no arguments: a stray word ("orbd stop") must not
    // start it.
    fprintf(stderr, "orbd: unexpected argument '%s'\n", daemon.RestArgs()[0]);
    daemon.Usage();
    orb::log::Error(kOrbCategory, "failed to initialize daemon with DaemonUtil::rc_exit_error");
    return 1;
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
  std::string failure;
  if (orb::CmdStartService(&failure) != 0) {
    orb::log::Error(kOrbCategory, "Failed to start orb service: " + failure);
    daemon.NotifyFailed("orbd: Failed to start orb service: " + failure + "\n");
    return 1;
  }
  // Ready once its socket serves. Without it no tool reaches the daemon,
  // and a second orbd (another pid file) finds the name taken by the
  // first: such a start ends as a failure, not beside the first one.
  orb::OrbIPCManager* ipc = orb::OrbIPCManager::GetInstance();
  if (!ipc || ipc->GetState() != 1) {
    const std::string cause = ipc && !ipc->StartError().empty() ? ipc->StartError() : "another orbd may serve it";
    orb::log::Error(kOrbCategory, "Failed to start orb service: the IPC server does not run: " + cause);
    orb::StopService();
    daemon.NotifyFailed(std::string("orbd: cannot serve the local socket ") + orb::OrbIPCManager::kSocketName +
                        " (" + cause + ")\n");
    return 1;
  }
  daemon.NotifyReady();
  if (daemon.WaitForSignal() == 1)
    orb::log::Debug(kOrbCategory, "receive SIGTERM, SIGQUIT or SIGINT signal to exit");
  orb::log::Debug(kOrbCategory, "ORB is shutting down now...");
  if (orb::StopService()) orb::log::Error(kOrbCategory, "Stop orb service with error(s).");
  return 0;
}
