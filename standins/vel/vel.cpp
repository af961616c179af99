// vel: the update client's stand-in, installed as <VEL Directory>/vel and run
// by wardend as "vel tidefetch --update". It appends its arguments, process
// id and open descriptors to its log, then does what the file "vel.conf"
// beside it says ("key=value" lines, all optional):
//   log=PATH        the log (default: vel.log beside the program)
//   wait_for=PATH   waits (at most a minute) until PATH exists
//   sleep_ms=N      sleeps N milliseconds
//   set=DIR         for "tidefetch --update": installs the signed set in DIR
//                   through an update of the update service's type and sets
//                   ProductControl "NewPatternFile"
//   defutils=PATH   the definitions utilities' configuration file
//                   (default /etc/korvalis/defutils.conf)
//   signal=N        kills itself with signal N
//   exit=N          exit status (default 0)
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

#include "standins/vel/setinstall.h"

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
  if (config.count("set") && argc == 3 && std::string(argv[1]) == "tidefetch" && std::string(argv[2]) == "--update") {
    log("install: " + velstandin::InstallSignedSet(config["set"], config.count("defutils")
                                                                      ? config["defutils"]
                                                                      : "/etc/korvalis/defutils.conf")
                          .text);
  }
  if (config.count("signal")) raise(atoi(config["signal"].c_str()));
  return config.count("exit") ? atoi(config["exit"].c_str()) : 0;
}
