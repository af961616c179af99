// The services' socket files in a runtime directory of the test's own, the
// clients' fall-back to the abstract name, a connect that meets a full
// backlog, and the rate of the lines others can make a daemon write.
#include "base/service/servicesocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/ratelimit.h"
#include "base/platform/uniquefd.h"
#include "base/service/socket.h"
#include "testkit/scratchdir.h"

namespace servicesocket_test {
namespace {

using namespace std::chrono_literals;
using kor::UniqueFd;

std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "kor-service-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

timeval Ms(long ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// Whatever `fd` is connected to accepts and names itself with one byte.
bool Answers(int client, int listener, char mark) {
  timeval t = Ms(2000);
  if (SocketWaitReadable(listener, &t) != 0) return false;
  UniqueFd served(SocketAccept(listener));
  if (!served.valid() || write(served.get(), &mark, 1) != 1) return false;
  char got = 0;
  return SocketReceiveAll(client, &got, 1, &t, 0) == 1 && got == mark;
}

TEST(ServiceSocket, TheFileIsTheServicesAndTheAbstractNameOnlyAFallBack) {
  testkit::ScratchDir dir;
  const std::string name = UniqueName();
  const std::string path = dir / name;
  const timeval t = Ms(2000);

  // Nobody anywhere: the connect fails.
  EXPECT_LT(kor::ServiceConnectIn(dir.path().c_str(), name.c_str(), &t), 0);

  // Only the abstract name (a service of before, or the file missing).
  UniqueFd abstract(kor::ServiceListenAbstract(name.c_str()));
  ASSERT_TRUE(abstract.valid()) << strerror(errno);
  {
    UniqueFd c(kor::ServiceConnectIn(dir.path().c_str(), ("\0" + name).c_str(), &t));
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(Answers(c.get(), abstract.get(), 'a'));
  }

  // With the file there, clients go to it, whoever holds the name.
  UniqueFd file(kor::ServiceListen(dir.path().c_str(), name.c_str(), kor::kRootOnlySocket));
  ASSERT_TRUE(file.valid()) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    UniqueFd c(kor::ServiceConnectIn(dir.path().c_str(), name.c_str(), &t));
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(Answers(c.get(), file.get(), 'f'));
  }

  // A live service on the file keeps a second one out; a file left behind
  // by one that ended is replaced, and then clients reach the new one.
  errno = 0;
  EXPECT_LT(kor::ServiceListen(dir.path().c_str(), name.c_str(), kor::kEveryAccountSocket), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  file.Close();
  {
    // A stale file: clients fall back to the abstract name meanwhile.
    UniqueFd c(kor::ServiceConnectIn(dir.path().c_str(), name.c_str(), &t));
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(Answers(c.get(), abstract.get(), 'b'));
  }
  file = UniqueFd(kor::ServiceListen(dir.path().c_str(), name.c_str(), kor::kEveryAccountSocket));
  ASSERT_TRUE(file.valid()) << strerror(errno);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(ServiceSocket, TheRuntimeDirectoryMustBeTheServicesAlone) {
  testkit::ScratchDir dir;
  const std::string made = dir / "run";
  EXPECT_EQ(kor::PrepareRuntimeDirectory(made.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    int error;
  };
  const Case cases[] = {
      {"others may write it", [](const std::string& p) { mkdir(p.c_str(), 0777), chmod(p.c_str(), 01777); }, EPERM},
      {"a link", [&](const std::string& p) { symlink(made.c_str(), p.c_str()); }, ENOTDIR},
      {"a file", [](const std::string& p) { close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / UniqueName();
    c.make(path);
    errno = 0;
    EXPECT_EQ(kor::PrepareRuntimeDirectory(path.c_str()), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_LT(kor::ServiceListen(path.c_str(), "s", kor::kRootOnlySocket), 0);
  }
  // A file that is no socket is not the service's to remove.
  const std::string plain = dir / "run/plain";
  close(open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  errno = 0;
  EXPECT_LT(kor::ServiceListen(made.c_str(), "plain", kor::kRootOnlySocket), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(access(plain.c_str(), F_OK), 0);
}

// A listener that does not accept: its backlog fills and connects meet
// EAGAIN. A client waits within its time-out for room, and gives up at
// the time-out's end.
TEST(ServiceSocket, AConnectToAFullBacklogWaitsForRoom) {
  testkit::ScratchDir dir;
  const std::string name = UniqueName();
  const std::string path = dir / name;
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    UniqueFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (connect(c.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(c));
  }

  const auto start = std::chrono::steady_clock::now();
  timeval t = Ms(300);
  EXPECT_EQ(SocketConnect(path.c_str(), 0, &t, false), kSocketTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // The server takes the queue after a while: the waiting client gets in.
  std::thread server([&] {
    std::this_thread::sleep_for(200ms);
    for (size_t i = 0; i <= queued.size(); ++i) close(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  t = Ms(5000);
  UniqueFd waited(kor::ServiceConnectIn(dir.path().c_str(), name.c_str(), &t));
  server.join();
  EXPECT_TRUE(waited.valid());
}

TEST(LogRateLimit, AFewLinesAMinuteAndTheCountOfTheRestOnce) {
  kor::LogRateLimit limit(3);
  const auto t0 = kor::LogRateLimit::Clock::now();
  uint64_t ended = 99;
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    written += limit.Admit(&ended, t0 + std::chrono::milliseconds(i * 50));
    ASSERT_EQ(ended, 0u);
  }
  EXPECT_EQ(written, 3);
  EXPECT_EQ(limit.TakeEnded(t0 + 59s), 0u);
  // The minute is over: its count once, and a new minute writes again.
  EXPECT_EQ(limit.TakeEnded(t0 + 61s), 997u);
  EXPECT_EQ(limit.TakeEnded(t0 + 200s), 0u);
  EXPECT_TRUE(limit.Admit(&ended, t0 + 201s));
  EXPECT_EQ(ended, 0u);
}

}  // namespace
}  // namespace servicesocket_test
