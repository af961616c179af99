// Helpers of orbd's end-to-end tests: the installed product laid out in the
// sandbox (testkit/installed.h) with chosen test plug-ins in its plug-in
// directory, the installed orbd started and stopped, the system log read
// with kologtool, and a raw client of "Korvalis-OrbIPC".
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/service/msglayer.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace orbtest {

using namespace testkit;

inline const std::string kBase = "/opt/Korvalis";
inline const std::string kPluginDir = kBase + "/korvalis_antivirus/plugins";
inline const std::string kData = "/var/korvalis/bex";
inline const std::string kLogs = kData + "/Logs";
inline const std::string kSyslog = kLogs + "/syslog.log";
inline const std::string kDebugLog = kLogs + "/debug.log";
inline const std::string kPidFile = "/var/run/orbd.pid";
inline const std::string kControlDir = kData + "/plugintest";
inline const std::string kCalls = kControlDir + "/calls.log";
inline const std::string kStatusFile = kData + "/commandStatus.xml";

inline std::string BuiltPlugin(const std::string& name) {
  return std::string(KOR_ORB_PLUGIN_BUILD_DIR) + "/" + name + ".plg";
}

// The installed product (its /etc/Korvalis.conf names kBase), its plug-in
// directory holding these test plug-ins and, of the installed real ones
// ("ScanBroker", "TfMan"), only those named in `installed`.
inline void Prepare(const std::vector<std::string>& plugins, const std::vector<std::string>& installed = {}) {
  std::string error;
  ASSERT_TRUE(InstallProduct(&error)) << error;
  for (const auto& entry : std::filesystem::directory_iterator(kPluginDir)) {
    const std::string name = entry.path().stem().string();
    if (std::find(installed.begin(), installed.end(), name) == installed.end()) std::filesystem::remove(entry.path());
  }
  MakeDirs(kControlDir, 0755);
  for (const std::string& name : plugins) {
    WriteFile(kPluginDir + "/" + name + ".plg", ReadFile(BuiltPlugin(name)), 0755);
  }
}

inline void Control(const std::string& plugin, const std::string& text) {
  WriteFile(kControlDir + "/" + plugin + ".ctl", text);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline std::vector<std::string> Calls() { return FileExists(kCalls) ? Lines(ReadFile(kCalls)) : std::vector<std::string>{}; }

inline bool CallSeen(const std::string& line) {
  for (const std::string& l : Calls())
    if (l == line) return true;
  return false;
}

// The system log's records, one line each: number, time, event id,
// category, severity, source, text, data (kologtool dump).
inline std::vector<std::vector<std::string>> SyslogRecords() {
  std::vector<std::vector<std::string>> out;
  if (!FileExists(kSyslog)) return out;
  RunResult dump = Run({ProgramPath("kologtool"), "dump", kSyslog});
  for (const std::string& line : Lines(dump.out)) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() >= 7) out.push_back(fields);
  }
  return out;
}

inline int CountEvents(const std::string& eventId, const std::string& text = "") {
  int n = 0;
  for (const auto& r : SyslogRecords())
    if (r[2] == eventId && (text.empty() || r[6] == text)) ++n;
  return n;
}

// The installed orbd (Prepare first).
inline RunResult Orbd(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {InstalledProgram("orbd")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment = {"KOR_LINK_LOG_LEVEL=DEBUG"};
  environment.insert(environment.end(), env.begin(), env.end());
  return Run(argv, "", std::chrono::seconds(60), environment);
}

// orbd started (detached) and up: the start command returns once it serves,
// its start event written and its socket listening.
inline pid_t StartOrbd(const std::vector<std::string>& env = {}) {
  RunResult r = Orbd({}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(CountEvents("12070202") > 0 && AbstractSocketListening("Korvalis-OrbIPC"))
      << (FileExists(kDebugLog) ? ReadFile(kDebugLog) : "");
  const pid_t pid = ReadPid(kPidFile);
  // Never 0 or 1: a kill of 0 would reach the whole process group.
  EXPECT_GT(pid, 1);
  return pid > 1 ? pid : 999999;
}

// -k shutdown, then the daemon gone within `limit`. The wait for it to go
// is at least `limit` (and never under 10 s): a caller that allows a slow
// stop on a loaded machine must not have it cut short, and the next start
// must not meet the old daemon still running.
inline void StopOrbd(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Orbd({"-k", "shutdown"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto wait = std::max<std::chrono::milliseconds>(limit, std::chrono::seconds(10));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, wait));
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
}

// A raw client of "Korvalis-OrbIPC".
class Client {
 public:
  Client() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, "Korvalis-OrbIPC", 15);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // A client of the socket file at `path` (timed: the abstract name may be
  // anyone's).
  explicit Client(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  static std::vector<uint8_t> Frame(uint32_t requestId, const std::vector<uint8_t>& payload, uint32_t opField = 0x55) {
    std::vector<uint8_t> f(20 + payload.size(), 0);
    WriteBe32(&f[4], 3);
    WriteBe32(&f[8], opField);
    WriteBe32(&f[12], requestId);
    WriteBe32(&f[16], uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 20);
    return f;
  }
  static std::vector<uint8_t> Words(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) WriteBe32(&out[i * 4], words[i]);
    return out;
  }
  bool Send(const std::vector<uint8_t>& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  bool Request(uint32_t id, const std::vector<uint8_t>& payload) { return Send(Frame(id, payload)); }

  struct Reply {
    bool ok = false;
    std::vector<uint8_t> header;
    std::vector<uint8_t> payload;
    uint32_t requestId() const { return ReadBe32(&header[12]); }
    uint32_t Word(size_t i) const { return ReadBe32(&payload[i * 4]); }
  };
  // One reply frame; ok false on time-out or end of stream.
  Reply Read(int timeoutMs = 5000) {
    Reply r;
    std::vector<uint8_t> header;
    if (!ReadExactly(20, &header, timeoutMs)) return r;
    std::vector<uint8_t> payload;
    if (!ReadExactly(ReadBe32(&header[16]), &payload, timeoutMs)) return r;
    r.ok = true;
    r.header = header;
    r.payload = payload;
    return r;
  }
  // True when the server closed the connection (within the time).
  bool ClosedByServer(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char byte;
    return recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  bool ReadExactly(size_t n, std::vector<uint8_t>* out, int timeoutMs) {
    out->clear();
    while (out->size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      uint8_t buffer[4096];
      const ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, n - out->size()), 0);
      if (got <= 0) return false;
      out->insert(out->end(), buffer, buffer + got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// The text of a reply to op 23, 25 or 27 (length-prefixed after the mode),
// or "(no connection)" / "(no reply)".
inline std::string AskText(uint32_t op) {
  Client c;
  if (!c.connected() || !c.Request(op, Client::Words({op}))) return "(no connection)";
  Client::Reply r = c.Read();
  if (!r.ok || r.payload.size() < 12 || r.Word(0) != op + 1) return "(no reply)";
  std::string text(r.payload.begin() + 12, r.payload.end());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace orbtest
