// vel: the update client's stand-in, installed as <VEL Directory>/vel and run
// as "vel tidefetch --update" by wardend for a tray update request and by
// the update plug-in for veltfwrap. It appends its arguments, process id
// and open descriptors to its log; for "tidefetch --update" it runs one
// definitions update the way the update engine does (the same session code
// as libtfx, standins/tfx/defs/defsession.h): the engine's working
// directory is <BaseDir>/Tidefetch/ (BaseDir from /etc/Korvalis.conf), the
// server the first one of the engine's data store there, the CA bundle the
// product's "CABundlePath" and "CABundleFile" values; each step goes to the
// log as "session: ...". The file "vel.conf" beside it scripts the rest
// ("key=value" lines, all optional):
//   log=PATH        the log (default: vel.log beside the program)
//   wait_for=PATH   waits (at most a minute) until PATH exists
//   sleep_ms=N      sleeps N milliseconds
//   session=0       runs no update
//   signal=N        kills itself with signal N
//   exit=N          exit status (default: 0 when the update installed
//                   definitions or found nothing newer, else 1)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/files/productconf.h"
#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "standins/tfx/datastore.h"
#include "standins/tfx/defs/defsession.h"

extern "C" {
int32_t __ImageBase = 0;
int32_t g_DLLObjectCount = 0;
}

namespace {

std::string ProgramDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string text = path;
  return text.substr(0, text.rfind('/'));
}

std::map<std::string, std::string> ReadConfig(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && !line.empty() && line[0] != '#') values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string OpenDescriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  const int own = dirfd(dir);
  std::map<int, bool> fds;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != own) fds[fd] = true;
  }
  closedir(dir);
  for (const auto& [fd, unused] : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
  return list;
}

// A text value directly under the product's root key ("" when absent).
std::string ProductRootText(const char* name) {
  HKEY root = 0;
  char text[4096] = "";
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard", &root) == 0) {
    GetRegStringUtf8(root, name, text, sizeof text, "");
    RegCloseKey(root);
  }
  return text;
}

// One definitions update, as the update engine runs it.
bool RunUpdate(const std::function<void(const std::string&)>& log) {
  std::string base;
  if (!GetConfFileValue("BaseDir", base)) {
    log("session: no BaseDir in /etc/Korvalis.conf");
    return false;
  }
  const std::string working = base + "/Tidefetch";
  tfxstandin::StoreContents store;
  std::string error;
  if (!tfxstandin::LoadStore(working, &store, &error) || store.servers.empty()) {
    log("session: no server in " + working + (error.empty() ? "" : ": " + error));
    return false;
  }
  tfxstandin::DefsSessionSetup setup;
  setup.server = store.servers.front();
  setup.downloadDir = working;
  setup.trust = {ProductRootText("CABundlePath"), ProductRootText("CABundleFile")};
  setup.log = [&log](const std::string& line) { log("session: " + line); };
  tfxstandin::DefsSessionOutcome outcome = tfxstandin::RunDefinitionsSession(setup);
  char result[16];
  std::snprintf(result, sizeof result, "0x%08X", static_cast<unsigned>(outcome.result));
  log(std::string("session result: ") + result);
  return outcome.result >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = ProgramDir();
  auto config = ReadConfig(dir + "/vel.conf");
  const std::string logPath = config.count("log") ? config["log"] : dir + "/vel.log";
  std::string args;
  for (int i = 0; i < argc; ++i) args += (i ? " " : "") + std::string(argv[i]);
  const std::string fds = OpenDescriptors();
  auto log = [&](const std::string& line) {
    std::ofstream out(logPath, std::ios::app);
    out << line << "\n";
  };
  log("argv: " + args);
  log("pid: " + std::to_string(getpid()));
  log("fds: " + fds);
  if (config.count("wait_for")) {
    struct stat st;
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (stat(config["wait_for"].c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (config.count("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(atol(config["sleep_ms"].c_str())));
  bool updated = true;
  if (config["session"] != "0" && argc == 3 && std::string(argv[1]) == "tidefetch" &&
      std::string(argv[2]) == "--update")
    updated = RunUpdate(log);
  if (config.count("signal")) raise(atoi(config["signal"].c_str()));
  return config.count("exit") ? atoi(config["exit"].c_str()) : updated ? 0 : 1;
}
