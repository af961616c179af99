// The tray server on a socket name of its own, with recording daemon
// services, against real socket clients (root, and nobody from a child).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/service/msglayer.h"
#include "base/service/servicesocket.h"
#include "daemon/tray/trayconnection.h"
#include "daemon/tray/trayservice.h"
#include "daemon/tray/traymanager.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

std::atomic<int> g_checks{0};
std::atomic<bool> g_releaseCheck{true};
std::atomic<int> g_updates{0};
std::atomic<int> g_scanStarts{0};
std::mutex g_logMutex;
std::vector<std::string> g_log;

TrayServices RecordingServices() {
  TrayServices s;
  s.checkDefinitions = [] {
    ++g_checks;
    testkit::WaitUntil([] { return g_releaseCheck.load(); });
    return 1;
  };
  s.logUpdateRequest = [](uint32_t message, const char* user) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(std::to_string(message) + " " + user);
  };
  s.startUpdate = [] { ++g_updates; };
  s.startCommandScan = [] {
    ++g_scanStarts;
    return 0u;
  };
  s.stopCommandScan = [] { return 0x20000027u; };
  s.queryCommandScan = [](uint32_t* id, uint32_t* status, uint32_t* files) {
    *id = 77, *status = 8, *files = 12;
    return 0u;
  };
  return s;
}

sockaddr_un Address(const std::string& name, socklen_t* length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, name.data(), name.size());
  *length = 110;
  return a;
}

std::vector<uint8_t> Frame(std::vector<uint8_t> payload, uint32_t requestId = 1, uint16_t version = 0,
                           int64_t announced = -1) {
  std::vector<uint8_t> f(20 + payload.size());
  f[3] = uint8_t(version);
  WriteBe32(&f[4], 2);
  WriteBe32(&f[12], requestId);
  WriteBe32(&f[16], announced < 0 ? uint32_t(payload.size()) : uint32_t(announced));
  for (size_t i = 0; i < payload.size(); ++i) f[20 + i] = payload[i];
  return f;
}

class Client {
 public:
  explicit Client(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_un a = Address(name, &length);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void Request(uint32_t opcode, uint32_t id = 1) { Send(Frame(tray::Words({opcode}), id)); }
  // The next frame's payload; empty on time-out, {0xEE} at end of file.
  std::vector<uint8_t> Next(int milliseconds = 5000) {
    std::vector<uint8_t> header(20);
    if (!ReadExactly(header.data(), 20, milliseconds)) return eof_ ? std::vector<uint8_t>{0xEE} : std::vector<uint8_t>{};
    lastId = ReadBe32(&header[12]);
    std::vector<uint8_t> payload(ReadBe32(&header[16]));
    if (!ReadExactly(payload.data(), payload.size(), milliseconds)) return {};
    return payload;
  }
  uint32_t lastId = 0;
  // Bytes wait on the socket, read nothing.
  bool Readable(int milliseconds = 5000) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, milliseconds) > 0;
  }

 private:
  bool ReadExactly(uint8_t* out, size_t size, int milliseconds) {
    for (size_t got = 0; got < size;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, milliseconds) <= 0) return false;
      ssize_t n = read(fd_, out + got, size - got);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      got += size_t(n);
    }
    return true;
  }
  int fd_;
  bool connected_ = false;
  bool eof_ = false;
};

std::vector<uint32_t> WordsOf(const std::vector<uint8_t>& payload) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= payload.size(); i += 4) out.push_back(ReadBe32(&payload[i]));
  return out;
}

class TrayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "Korvalis-trayIPC-test-" + std::to_string(getpid());
    manager_ = std::make_unique<TrayIPCManager>(name_, directory_.path());
    manager_->SetServices(RecordingServices());
    ASSERT_TRUE(manager_->Start());
    g_checks = 0;
    g_updates = 0;
    g_scanStarts = 0;
    g_releaseCheck = true;
    g_log.clear();
  }
  void TearDown() override { manager_->Stop(); }
  bool WaitForClients(int n) {
    return testkit::WaitUntil([&] { return manager_->ConnectionCount() == n; }, std::chrono::seconds(10));
  }
  testkit::ScratchDir directory_;
  std::string name_;
  std::unique_ptr<TrayIPCManager> manager_;
};

TEST_F(TrayServer, RepliesCarryTheStatusValuesAndChangesAreBroadcastOnce) {
  Client c(name_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(WaitForClients(1));
  c.Request(1, 42);
  EXPECT_EQ(WordsOf(c.Next()), (std::vector<uint32_t>{2, 0, 1, 1, 1}));
  EXPECT_EQ(c.lastId, 42u);
  // Protection on but no definitions yet reads 2; the versions reply is P + 32 bytes.
  manager_->SetProtectionState(1);
  EXPECT_EQ(WordsOf(c.Next()), (std::vector<uint32_t>{2, 2, 1, 1, 1}));
  EXPECT_EQ(c.lastId, 0u);
  c.Request(4);
  EXPECT_EQ(c.Next().size(), 32u);
  // Year bits 12, month 3, day 15, revision 7: versions, then status.
  manager_->SetDefsVersion((12u << 18) | (3u << 14) | (15u << 9) | 7u);
  std::vector<uint8_t> versions = c.Next();
  ASSERT_EQ(versions.size(), 32u + 17u);
  EXPECT_EQ(ReadBe32(&versions[12]), 17u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&versions[16])), "3/15/2010 rev. 7");
  EXPECT_EQ(WordsOf(std::vector<uint8_t>(versions.end() - 16, versions.end())),
            (std::vector<uint32_t>{15, 3, 2010, 7}));
  EXPECT_EQ(WordsOf(c.Next()), (std::vector<uint32_t>{2, 1, 1, 1, 1}));
  manager_->SetEngineVersion((3u << 16) | 4u, (1u << 16) | 2u);
  versions = c.Next();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&versions[12])), "1.2.3.4");
  // The same values again broadcast nothing; 3 is final.
  manager_->SetDefsVersion((12u << 18) | (3u << 14) | (15u << 9) | 7u);
  manager_->SetUpdateAllowed(true);
  manager_->SetScanStatus(9);
  manager_->SetProtectionState(3);
  EXPECT_EQ(WordsOf(c.Next()), (std::vector<uint32_t>{2, 3, 1, 1, 1}));
  manager_->SetProtectionState(1);
  manager_->SetShowIcon(false);
  EXPECT_EQ(WordsOf(c.Next()), (std::vector<uint32_t>{2, 3, 1, 1, 0}));
  manager_->SetScanStatus(4);
  EXPECT_EQ(WordsOf(c.Next()), (std::vector<uint32_t>{7, 4}));
  c.Request(6);
  EXPECT_EQ(WordsOf(c.Next()), (std::vector<uint32_t>{7, 4}));
}

TEST_F(TrayServer, MalformedRequestsGetNoAnswerAndOversizedHeadersCloseTheClient) {
  Client c(name_), other(name_);
  ASSERT_TRUE(WaitForClients(2));
  c.Send(Frame(tray::Words({1}), 1, 1));   // version 1
  c.Send(Frame({0, 0, 1}));                // no opcode
  c.Request(5);                            // not a request
  c.Request(1, 9);
  EXPECT_EQ(WordsOf(c.Next()), (std::vector<uint32_t>{2, 0, 1, 1, 1}));
  EXPECT_EQ(c.lastId, 9u);
  for (int64_t announced : {int64_t(0x7FFFFFFF), int64_t(65537)}) {
    Client big(name_);
    ASSERT_TRUE(WaitForClients(3));
    big.Send(Frame({}, 1, 0, announced));
    EXPECT_EQ(big.Next(), std::vector<uint8_t>{0xEE});
    ASSERT_TRUE(WaitForClients(2));
  }
  other.Request(6);
  EXPECT_EQ(WordsOf(other.Next()), (std::vector<uint32_t>{7, 9}));
}

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child of `uid` that holds `count` connections and, told to go on,
// exits with how many of them the server closed at once.
pid_t HeldConnections(const std::string& name, uid_t uid, int count, int ready[2], int go[2]) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(201);
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    socklen_t length;
    sockaddr_un a = Address(name, &length);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) _exit(202);
    fds.push_back({fd, POLLIN, 0});
  }
  char byte = 1;
  if (write(ready[1], &byte, 1) != 1) _exit(203);
  // Not for ever: a parent that failed before telling it to go.
  pollfd told{go[0], POLLIN, 0};
  if (poll(&told, 1, 20000) != 1 || read(go[0], &byte, 1) != 1) _exit(204);
  int closed = 0;
  if (poll(fds.data(), fds.size(), 2000) > 0)
    for (const pollfd& p : fds) closed += (p.revents & (POLLIN | POLLHUP)) && recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0;
  _exit(closed);
}

TEST_F(TrayServer, EachAccountHasARoomOfItsOwnThatIdleClientsOfOthersCannotTake) {
  const int room = int(TrayIPCManager::kConnectionsPerAccount);
  // Another account fills its room and holds it idle: one more of its
  // connections is closed at once.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t nobody = HeldConnections(name_, 65534, room + 1, ready, go);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_TRUE(WaitForClients(room));
  // Root's room is untouched; its next one is closed at once, and it gets
  // a place back as soon as one of its own goes.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < room; ++i) clients.push_back(std::make_unique<Client>(name_));
  ASSERT_TRUE(WaitForClients(2 * room));
  Client extra(name_);
  EXPECT_EQ(extra.Next(), std::vector<uint8_t>{0xEE});
  clients.back()->Request(1);
  EXPECT_EQ(clients.back()->Next().size(), 20u);
  clients.pop_back();
  ASSERT_TRUE(WaitForClients(2 * room - 1));
  Client late(name_);
  ASSERT_TRUE(WaitForClients(2 * room));
  late.Request(1);
  EXPECT_EQ(late.Next().size(), 20u);
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  EXPECT_EQ(WaitChild(nobody), 1);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  // A broadcast reaches all of root's.
  manager_->SetShowIcon(false);
  for (auto& c : clients) EXPECT_EQ(WordsOf(c->Next())[4], 0u);
}

TEST_F(TrayServer, TheSocketFileTakesClientsOfEveryAccount) {
  struct stat st;
  ASSERT_EQ(lstat((directory_ / name_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  const timeval timeout{5, 0};
  int fd = kor::ServiceConnectIn(directory_.path().c_str(), name_.c_str(), &timeout);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> request = Frame(tray::Words({1}));
  EXPECT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  close(fd);
}

TEST_F(TrayServer, OneDefinitionsCheckAnswersEveryoneWhoAskedMeanwhile) {
  g_releaseCheck = false;
  Client a(name_), b(name_), leaver(name_);
  ASSERT_TRUE(WaitForClients(3));
  a.Request(9, 1);
  ASSERT_TRUE(testkit::WaitUntil([] { return g_checks.load() == 1; }));
  b.Request(9, 2);
  b.Request(9, 3);
  {
    Client gone(name_);
    ASSERT_TRUE(WaitForClients(4));
    gone.Request(9, 4);
    leaver.Request(1);
    EXPECT_EQ(leaver.Next().size(), 20u);  // the server has read gone's request too
  }
  ASSERT_TRUE(WaitForClients(3));
  g_releaseCheck = true;
  EXPECT_EQ(WordsOf(a.Next()), (std::vector<uint32_t>{9, 1}));
  EXPECT_EQ(WordsOf(b.Next()), (std::vector<uint32_t>{9, 1}));
  EXPECT_EQ(b.lastId, 2u);
  EXPECT_EQ(WordsOf(b.Next()), (std::vector<uint32_t>{9, 1}));
  EXPECT_EQ(b.lastId, 3u);
  EXPECT_EQ(g_checks.load(), 1);
  a.Request(9, 5);
  EXPECT_EQ(WordsOf(a.Next()), (std::vector<uint32_t>{9, 1}));
  EXPECT_EQ(g_checks.load(), 2);
}

TEST_F(TrayServer, UpdateRequestsAreLoggedAndStartOnlyWhenAllowed) {
  Client c(name_);
  ASSERT_TRUE(WaitForClients(1));
  c.Request(8);
  ASSERT_TRUE(testkit::WaitUntil([] { return g_updates.load() == 1; }));
  manager_->SetUpdateAllowed(false);
  c.Next();  // the status broadcast
  c.Request(8);
  c.Request(1);
  c.Next();
  std::lock_guard<std::mutex> lock(g_logMutex);
  EXPECT_EQ(g_log, (std::vector<std::string>{"1430 root", "1431 root"}));
  EXPECT_EQ(g_updates.load(), 1);
}

// Forks a child that connects to `name` as nobody (exiting 201 or 202 when
// it cannot): the child's pid in the parent, 0 in the child with *fd its
// connection.
pid_t ForkConnectedAsNobody(const std::string& name, int* fd) {
  socklen_t length;
  sockaddr_un a = Address(name, &length);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(201);
  *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(*fd, reinterpret_cast<sockaddr*>(&a), length) != 0) _exit(202);
  return 0;
}

// A child that connects as nobody, sends `count` requests `opcode` and a
// status request, and exits 0 once the status reply came (every request
// before it has been read then).
pid_t NobodyRequests(const std::string& name, uint32_t opcode, int count) {
  std::vector<uint8_t> requests;
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> f = Frame(tray::Words({opcode}), uint32_t(i + 1));
    requests.insert(requests.end(), f.begin(), f.end());
  }
  const std::vector<uint8_t> status = Frame(tray::Words({1}), 999999);
  requests.insert(requests.end(), status.begin(), status.end());
  int fd = -1;
  if (pid_t pid = ForkConnectedAsNobody(name, &fd); pid != 0) return pid;
  if (write(fd, requests.data(), requests.size()) != ssize_t(requests.size())) _exit(203);
  // Frames until the status reply.
  std::vector<uint8_t> in;
  uint8_t buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    in.insert(in.end(), buffer, buffer + n);
    for (size_t at = 0; at + 20 <= in.size();) {
      const size_t size = 20 + ReadBe32(&in[at + 16]);
      if (at + size > in.size()) break;
      if (ReadBe32(&in[at + 12]) == 999999 && size == 40 && ReadBe32(&in[at + 20]) == 2) _exit(0);
      at += size;
    }
  }
  _exit(204);
}

TEST_F(TrayServer, AnotherAccountCannotFillTheDefinitionsCheckWaitList) {
  g_releaseCheck = false;
  Client root(name_);
  ASSERT_TRUE(WaitForClients(1));
  root.Request(9, 1);
  ASSERT_TRUE(testkit::WaitUntil([] { return g_checks.load() == 1; }));
  // Another account asks more often than the whole list holds while the
  // check runs; root's next request still waits for the check's result.
  EXPECT_EQ(WaitChild(NobodyRequests(name_, 9, 1100)), 0);
  root.Request(9, 2);
  root.Request(1, 3);
  EXPECT_EQ(WordsOf(root.Next()), (std::vector<uint32_t>{2, 0, 1, 1, 1}));
  g_releaseCheck = true;
  EXPECT_EQ(WordsOf(root.Next()), (std::vector<uint32_t>{9, 1}));
  EXPECT_EQ(root.lastId, 1u);
  EXPECT_EQ(WordsOf(root.Next()), (std::vector<uint32_t>{9, 1}));
  EXPECT_EQ(root.lastId, 2u);
  EXPECT_EQ(g_checks.load(), 1);
}

TEST_F(TrayServer, OtherAccountsUpdateRequestsAreTakenAFewAMinute) {
  const int taken = int(TrayIPCManager::kOtherUpdateRequestsPerMinute);
  // Under the tray mutex: the fixture's fresh records come before the
  // worker's first request.
  ASSERT_EQ(manager_->ConnectionCount(), 0);
  EXPECT_EQ(WaitChild(NobodyRequests(name_, 8, 50)), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return g_updates.load() == taken; }));
  // Root's are all taken.
  Client c(name_);
  ASSERT_TRUE(WaitForClients(1));
  for (int i = 0; i < 2; ++i) c.Request(8);
  c.Request(1);
  c.Next();
  ASSERT_TRUE(testkit::WaitUntil([&] { return g_updates.load() == taken + 2; }));
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::vector<std::string> expected(size_t(taken), "1430 nobody");
  expected.insert(expected.end(), 2, "1430 root");
  EXPECT_EQ(g_log, expected);
}

// A child that connects as nobody, sends `opcode` and exits with the
// reply's result word (or 200 + what went wrong); or, for 0, waits for one
// notification and exits 0 when it names "nobody".
pid_t NobodyClient(const std::string& name, uint32_t opcode, int ready) {
  std::vector<uint8_t> request = Frame(tray::Words({opcode}));
  int fd = -1;
  if (pid_t pid = ForkConnectedAsNobody(name, &fd); pid != 0) return pid;
  if (opcode && write(fd, request.data(), request.size()) != ssize_t(request.size())) _exit(203);
  char one = 1;
  if (write(ready, &one, 1) != 1) _exit(204);
  uint8_t buffer[4096];
  size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  while (got < 24 && poll(&p, 1, 10000) > 0) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got < 24) _exit(205);
  const uint32_t op = ReadBe32(buffer + 20);
  if (opcode == 0) {
    while (poll(&p, 1, 200) > 0) {
      ssize_t n = read(fd, buffer + got, sizeof buffer - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    _exit(op == 3 && memmem(buffer, got, "nobody", 6) ? 0 : 206);
  }
  _exit(op == opcode + 1 ? int(ReadBe32(buffer + 24)) : 207);
}

TEST_F(TrayServer, CommandScansAreForRootAlone) {
  Client root(name_);
  ASSERT_TRUE(WaitForClients(1));
  root.Request(10, 3);
  EXPECT_EQ(WordsOf(root.Next()), (std::vector<uint32_t>{11, 0, 0, 0, 0}));
  root.Request(12);
  EXPECT_EQ(WordsOf(root.Next()), (std::vector<uint32_t>{13, 0x20000027, 0, 0, 0}));
  root.Request(14);
  EXPECT_EQ(WordsOf(root.Next()), (std::vector<uint32_t>{15, 0, 77, 8, 12}));
  EXPECT_EQ(g_scanStarts.load(), 1);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  for (uint32_t op : {10u, 12u, 14u}) EXPECT_EQ(WaitChild(NobodyClient(name_, op, pipeFds[1])), 5) << op;
  EXPECT_EQ(g_scanStarts.load(), 1);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(TrayServer, NotificationsReachTheirUsersClientsOrEveryoneForRoot) {
  Client root(name_);
  ASSERT_TRUE(WaitForClients(1));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = NobodyClient(name_, 0, pipeFds[1]);
  char one;
  ASSERT_EQ(read(pipeFds[0], &one, 1), 1);
  ASSERT_TRUE(WaitForClients(2));
  auto texts = [](const std::string& user) {
    return std::vector<std::string>{"Manual", "Threat", "EICAR", "/f", "", "host", user, "Q", "", ""};
  };
  manager_->BroadcastNotification(5, texts("daemon"));
  manager_->BroadcastNotification(6, texts("nobody"));
  EXPECT_EQ(WaitChild(child), 0);
  manager_->BroadcastNotification(7, texts("root"));
  std::vector<uint8_t> note = root.Next();
  ASSERT_GE(note.size(), 8u);
  EXPECT_EQ(ReadBe32(&note[0]), 3u);
  EXPECT_EQ(ReadBe32(&note[4]), 7u);  // neither earlier notification reached root
  EXPECT_EQ(note.size(), 48u + 7 + 7 + 6 + 3 + 1 + 5 + 5 + 2 + 1 + 1);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// Sends status requests on `fd` without reading a reply, until the server
// stops taking them (the socket stays full for half a second) or `cap`
// bytes went: the number of requests sent, each whole.
size_t SendUnread(int fd, size_t cap) {
  size_t sent = 0;
  while (sent * 24 < cap) {
    const std::vector<uint8_t> frame = Frame(tray::Words({1}), uint32_t(sent + 1));
    const ssize_t n = send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == ssize_t(frame.size())) {
      ++sent;
      continue;
    }
    if (n >= 0 || errno != EAGAIN) {
      ADD_FAILURE() << "send: " << n << " " << strerror(errno);
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 500) == 0) break;
  }
  return sent;
}

TEST_F(TrayServer, AClientThatReadsNoRepliesIsNotReadUntilItDoesAndLosesNone) {
  const size_t cap = 4 << 20;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length;
  sockaddr_un a = Address(name_, &length);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
  ASSERT_TRUE(WaitForClients(1));
  // The server holds a bounded amount of replies and then leaves the rest
  // of the requests in the socket.
  const size_t sent = SendUnread(fd, cap);
  EXPECT_LT(sent * 24, cap);
  EXPECT_GT(sent, 0u);
  // Read, the client gets every reply in order.
  pollfd p{fd, POLLIN, 0};
  std::vector<uint8_t> frame(40);
  for (size_t i = 1; i <= sent; ++i) {
    for (size_t got = 0; got < frame.size();) {
      ASSERT_EQ(poll(&p, 1, 5000), 1) << i;
      const ssize_t n = read(fd, frame.data() + got, frame.size() - got);
      ASSERT_GT(n, 0) << i;
      got += size_t(n);
    }
    ASSERT_EQ(ReadBe32(&frame[12]), i);
    ASSERT_EQ(ReadBe32(&frame[20]), 2u);
  }
  EXPECT_EQ(manager_->ConnectionCount(), 1);
  close(fd);
}

TEST_F(TrayServer, AClientThatNeverReadsIsClosedOnceItsBroadcastsPassTheLimit) {
  Client idle(name_);
  ASSERT_TRUE(WaitForClients(1));
  // One broadcast reaches the socket before the flood, however the
  // worker is scheduled.
  manager_->SetScanStatus(3);
  ASSERT_TRUE(idle.Readable());
  // A scan-status broadcast is 28 bytes.
  const size_t rounds = 2 * TrayIPCConnection::kOutputLimit / 28;
  for (size_t i = 0; i < rounds && manager_->ConnectionCount() == 1; ++i) manager_->SetScanStatus(i % 2 ? 3 : 4);
  ASSERT_TRUE(WaitForClients(0));
  // What reached its socket is still there, then end of file.
  size_t frames = 0;
  for (std::vector<uint8_t> payload = idle.Next(); payload != std::vector<uint8_t>{0xEE}; payload = idle.Next()) {
    ASSERT_EQ(WordsOf(payload).size(), 2u);
    ASSERT_EQ(WordsOf(payload)[0], 7u);
    ++frames;
  }
  EXPECT_GT(frames, 0u);
}

TEST(TrayServerLife, StopWithoutStartAndASecondServerOnTheSameName) {
  testkit::ScratchDir directory;
  TrayIPCManager idle("Korvalis-trayIPC-idle", directory.path());
  idle.Stop();
  idle.Stop();
  const std::string name = "Korvalis-trayIPC-twice-" + std::to_string(getpid());
  TrayIPCManager first(name, directory.path()), second(name, directory.path());
  ASSERT_TRUE(first.Start());
  EXPECT_FALSE(second.Start());
  first.Stop();
  first.Stop();
  EXPECT_FALSE(first.Running());
}

}  // namespace
