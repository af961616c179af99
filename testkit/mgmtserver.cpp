/*
 * Starts the mgmtsrv program for a test and talks to it through files in a private state
 * directory. The constructor gets the shared keys from Pki, launches the server and waits for its
 * port file; if a step fails it records the reason in error_ and returns early. Afterwards rules
 * and content go in as files, and the request log and bodies are read back the same way. The
 * destructor stops the process before it removes the directory.
 */
#include "testkit/mgmtserver.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace testkit {

namespace {

std::string TempBase() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

std::string MgmtServer::Pki(std::string* error) {
  // Made once and shared by the test processes of one build: the directory
  // is named after mkpki's modification time and filled through a rename.
  static std::mutex lock;
  static std::string made, failure;
  std::lock_guard<std::mutex> guard(lock);
  // The first outcome, good or bad, is kept for the life of the process, so a failure is not tried
  // again. On success the caller's error string is set to empty.
  if (!made.empty() || !failure.empty()) {
    if (error) *error = failure;
    return made;
  }
  const std::string tool = ProgramPath("mkpki");
  struct stat info;
  if (stat(tool.c_str(), &info) != 0) {
    failure = "mkpki not built";
    if (error) *error = failure;
    return {};
  }
  // With the modification time in the name, a rebuilt mkpki gets a new directory instead of
  // reusing keys from the earlier build. User 1000 and time 1700000000 give
  // kor-mgmt-pki-1000-1700000000.
  const std::string final = TempBase() + "/kor-mgmt-pki-" + std::to_string(getuid()) + "-" +
                            std::to_string(static_cast<long long>(info.st_mtim.tv_sec));
  if (stat((final + "/sign.pem").c_str(), &info) == 0) return made = final;
  // The temporary directory shares its parent with the final one, so the rename stays within one
  // file system and publishes the filled directory in a single step.
  std::string temp = TempBase() + "/kor-mgmt-pki-XXXXXX";
  if (!mkdtemp(temp.data())) {
    failure = "mkdtemp failed";
  } else {
    RunResult result = Run({tool, temp});
    if (result.status != 0) {
      failure = "mkpki failed: " + result.err;
    } else if (rename(temp.c_str(), final.c_str()) != 0) {
      // Another process won the race; its directory is as good.
      std::error_code ignored;
      std::filesystem::remove_all(temp, ignored);
    }
  }
  if (failure.empty()) made = final;
  if (error) *error = failure;
  return made;
}

MgmtServer::MgmtServer(const Options& options) : options_(options) {
  std::string pki = Pki(&error_);
  if (pki.empty()) return;
  std::string dir = TempBase() + "/kor-mgmtsrv-XXXXXX";
  if (!mkdtemp(dir.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  stateDir_ = dir;
  MakeDirs(stateDir_ + "/content");
  const bool v6 = options.address.find(':') != std::string::npos;
  // Port 0 lets the kernel choose a free port, so parallel tests do not collide. The brackets keep
  // an IPv6 address apart from the port: ::1 becomes [::1]:0.
  const std::string listen = (v6 ? "[" + options.address + "]" : options.address) + ":0";
  std::vector<std::string> argv = {ProgramPath("mgmtsrv"), options.https ? "--https" : "--http", listen,
                                   "--sign-key", pki + "/sign.key", "--state", stateDir_};
  if (!options.kcs.empty()) argv.insert(argv.end(), {"--kcs", options.kcs});
  if (options.https) {
    argv.insert(argv.end(), {"--cert", pki + "/" + options.cert + ".pem", "--key", pki + "/" + options.cert + ".key"});
  }
  process_ = Process(argv);
  const std::string portFile = stateDir_ + "/port";
  // The wait also ends when the server dies, which saves sitting out the 20 seconds. The second
  // FileExists tells a started server from a dead or slow one.
  if (!WaitUntil([&] { return FileExists(portFile) || !ProcessAlive(process_.pid()); }, 20s) ||
      !FileExists(portFile)) {
    error_ = "mgmtsrv did not start: " + process_.Output();
    return;
  }
  port_ = atoi(ReadFile(portFile).c_str());
}

MgmtServer::~MgmtServer() {
  if (process_.pid() > 0) {
    process_.Signal(SIGTERM);
    process_.Wait(10s);
  }
  if (!stateDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(stateDir_, ignored);
  }
}

std::string MgmtServer::Url(const std::string& path) const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  return std::string(options_.https ? "https://" : "http://") + (v6 ? "[" + options_.address + "]" : options_.address) +
         ":" + std::to_string(port_) + path;
}

void MgmtServer::SetRules(const std::string& rules) const {
  // Renaming over the old file means a reader sees either the former rules or the complete new
  // ones, not a half-written file.
  WriteFile(stateDir_ + "/rules.new", rules);
  std::filesystem::rename(stateDir_ + "/rules.new", stateDir_ + "/rules");
}

void MgmtServer::PutFile(const std::string& name, const std::string& bytes) const {
  WriteFile(stateDir_ + "/" + name, bytes);
}

std::vector<std::string> MgmtServer::Requests() const {
  std::vector<std::string> lines;
  // Before a log exists the result is an empty list.
  std::istringstream in(FileExists(stateDir_ + "/requests.log") ? ReadFile(stateDir_ + "/requests.log") : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string MgmtServer::Body(int number) const { return ReadFile(stateDir_ + "/bodies/" + std::to_string(number)); }

}  // namespace testkit
