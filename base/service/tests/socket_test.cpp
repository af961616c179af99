/*
 * Runs the socket layer against real Unix-domain sockets and checks its results, errno values and
 * the descriptors it opens and closes. The first tests cover single calls and whole transfers on a
 * listener or a connected pair, the later ones the SocketSet functions that wait over several
 * descriptors. Fd owns a test's descriptors; when a call under test is to close one, the test
 * releases it first so that it is closed only once. Threads play the other end where a call must
 * wait, and a forked child plays a peer of another user.
 */
#include "base/service/socket.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/process.h"

namespace {

// Sole owner of a descriptor, with -1 for none. release gives it up without closing, for a callee
// that closes it; reset closes the one held before it takes the new one.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Abstract names live in the host's namespace here: keep them unique.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "kor-socket-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

timeval Ms(long ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// A failed assertion here returns from this helper alone and leaves both Fds as they were. Both
// ends are non-blocking, so any waiting in the tests is done by the socket layer and not inside a
// plain read or write.
void Pair(Fd* a, Fd* b) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  a->reset(fds[0]);
  b->reset(fds[1]);
}

bool NonBlockingAndCloseOnExec(int fd) {
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// F_GETFD fails only for a number that is not open. A closed number may be handed out again, so
// ask before anything else is opened.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int AcceptWithin(int listener, long ms) {
  timeval t = Ms(ms);
  if (SocketWaitReadable(listener, &t) != 0) return -1;
  return SocketAccept(listener);
}

TEST(Socket, AbstractListenConnectAccept) {
  std::string name = UniqueName();
  Fd listener(SocketListen(0, name.c_str(), true));
  ASSERT_GE(listener.get(), 0) << strerror(errno);
  EXPECT_TRUE(NonBlockingAndCloseOnExec(listener.get()));
  EXPECT_EQ(SocketAccept(listener.get()), kSocketNoConnection);

  // Bound with the whole address: a zero byte, the name, zero bytes to the end.
  sockaddr_un bound;
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(length, 110u);
  char expected[108] = {};
  memcpy(expected + 1, name.data(), name.size());
  EXPECT_EQ(memcmp(bound.sun_path, expected, sizeof expected), 0);

  timeval t = Ms(5000);
  Fd client(SocketConnect(name.c_str(), 0, &t, true));
  ASSERT_GE(client.get(), 0) << strerror(errno);
  EXPECT_TRUE(NonBlockingAndCloseOnExec(client.get()));
  Fd served(AcceptWithin(listener.get(), 5000));
  ASSERT_GE(served.get(), 0);
  EXPECT_TRUE(NonBlockingAndCloseOnExec(served.get()));

  EXPECT_EQ(SocketSendAll(client.get(), "hello", 5, &t, MSG_NOSIGNAL), 5);
  char buffer[5];
  EXPECT_EQ(SocketReceiveAll(served.get(), buffer, 5, &t, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  // Only a client that also uses the abstract form (the full address) gets there.
  EXPECT_EQ(SocketConnect(name.c_str(), 0, &t, false), kSocketError);
  // Linux compares abstract names over the whole length given, so the same name without the
  // trailing zeros is another address.
  Fd raw(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un shortAddress = {};
  shortAddress.sun_family = AF_UNIX;
  memcpy(shortAddress.sun_path + 1, name.data(), name.size());
  socklen_t shortLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_NE(connect(raw.get(), reinterpret_cast<sockaddr*>(&shortAddress), shortLength), 0);

  errno = 0;
  EXPECT_EQ(SocketConnect(UniqueName().c_str(), 0, &t, true), kSocketError);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(Socket, NamesAndFiles) {
  timeval t = Ms(1000);
  // The cast gives both entries one type, which the loop's braced list needs.
  for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
    errno = 0;
    EXPECT_EQ(SocketConnect(bad, 0, &t, true), kSocketError);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(SocketListen(0, bad, false), kSocketError);
  }
  // Longest abstract name: 106 bytes; longer names are refused, not cut short.
  std::string longest = UniqueName();
  longest.resize(kAbstractNameMax, 'n');
  Fd fits(SocketListen(0, longest.c_str(), true));
  EXPECT_GE(fits.get(), 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(SocketListen(0, (longest + "x").c_str(), true), kSocketError);
  EXPECT_EQ(errno, ENAMETOOLONG);
  std::string longPath = "/tmp/" + std::string(kSocketPathMax, 'p');
  errno = 0;
  EXPECT_EQ(SocketListen(0, longPath.c_str(), false), kSocketError);
  EXPECT_EQ(errno, ENAMETOOLONG);

  char pattern[] = "/tmp/kor-socket-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern, file = dir + "/name", sock = dir + "/sock";
  testkit::WriteFile(file, "keep me");

  // An abstract listener leaves a file of the same name alone; a file-system
  // listener never removes a file that is no socket.
  Fd abstract(SocketListen(0, file.c_str(), true));
  EXPECT_GE(abstract.get(), 0);
  EXPECT_EQ(testkit::ReadFile(file), "keep me");
  EXPECT_EQ(SocketListen(0, file.c_str(), false), kSocketError);
  EXPECT_EQ(testkit::ReadFile(file), "keep me");

  // A socket left behind by an earlier listener is replaced.
  int first = SocketListen(0, sock.c_str(), false);
  ASSERT_GE(first, 0);
  // Closing a listener leaves its socket file on disk, so the next listen on this path finds the
  // name taken.
  close(first);
  Fd second(SocketListen(0, sock.c_str(), false));
  ASSERT_GE(second.get(), 0) << strerror(errno);
  Fd client(SocketConnect(sock.c_str(), 0, &t, false));
  EXPECT_GE(client.get(), 0);
  EXPECT_EQ(SocketConnect(sock.c_str(), 0, &t, true), kSocketError);  // not abstract

  unlink(sock.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
}

TEST(Socket, ReceiveAllEndsOnCloseAndTimeOut) {
  Fd a, b;
  Pair(&a, &b);
  char buffer[8];
  EXPECT_EQ(SocketReceiveAll(a.get(), buffer, 0, nullptr, 0), 0);
  EXPECT_EQ(SocketSendAll(b.get(), buffer, 0, nullptr, 0), 0);

  timeval shortWait = Ms(50);
  EXPECT_EQ(SocketReceiveAll(a.get(), buffer, 8, &shortWait, 0), kSocketTimeout);

  // Four of the eight bytes arrive before the end of the stream: the result tells of the close,
  // not of the partial count.
  ASSERT_EQ(write(b.get(), "half", 4), 4);
  close(b.release());
  EXPECT_EQ(SocketReceiveAll(a.get(), buffer, 8, &shortWait, 0), kSocketClosed);
}

TEST(Socket, ReceiveAllTimeOutBoundsEachPause) {
  Fd a, b;
  Pair(&a, &b);
  // Six pieces 150 ms apart: the whole transfer takes longer than the
  // one-second time-out, no pause does. The clock starts before the sender,
  // whose pauses are what the transfer takes at the least.
  auto start = std::chrono::steady_clock::now();
  // The thread borrows b's descriptor by number, so it has to be joined before b goes out of scope
  // and closes it.
  std::thread sender([fd = b.get()] {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ASSERT_EQ(write(fd, "xy", 2), 2);
    }
  });
  char buffer[12];
  timeval t = Ms(1000);
  EXPECT_EQ(SocketReceiveAll(a.get(), buffer, 12, &t, 0), 12);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  sender.join();
}

TEST(Socket, SendAllPeerGoneTimeOutAndBulk) {
  {
    Fd a, b;
    Pair(&a, &b);
    close(b.release());
    // MSG_NOSIGNAL turns the broken connection into an error return; without it SIGPIPE would end
    // the test program.
    EXPECT_EQ(SocketSendAll(a.get(), "x", 1, nullptr, MSG_NOSIGNAL), kSocketClosed);
  }
  {
    Fd a, b;
    Pair(&a, &b);
    // More than the socket buffers hold, and nobody reads, so the send stalls part way. It reports
    // the time-out, not the bytes already taken.
    std::vector<char> lots(16 << 20);
    timeval t = Ms(50);
    EXPECT_EQ(SocketSendAll(a.get(), lots.data(), static_cast<int>(lots.size()), &t, MSG_NOSIGNAL),
              kSocketTimeout);
  }
  {
    Fd a, b;
    Pair(&a, &b);
    std::vector<char> data(4 << 20), got(data.size());
    // The i / 251 term keeps the pattern from repeating every 256 bytes, so a lost or shifted
    // block shows: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 as a char.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    // Reading has to go on during the send: 4 MiB do not fit the socket buffers, and neither side
    // passes a time-out that would end the wait.
    std::thread receiver([&] {
      EXPECT_EQ(SocketReceiveAll(b.get(), got.data(), static_cast<int>(got.size()), nullptr, 0),
                static_cast<int>(got.size()));
    });
    EXPECT_EQ(SocketSendAll(a.get(), data.data(), static_cast<int>(data.size()), nullptr, MSG_NOSIGNAL),
              static_cast<int>(data.size()));
    receiver.join();
    EXPECT_EQ(data, got);
  }
}

std::atomic<int> g_interrupts{0};
void CountInterrupt(int) { ++g_interrupts; }

// Gives the thread's state letter from /proc, or '?' when the text is missing or too short. The
// thread name before it stands in parentheses and may itself hold spaces and parentheses, so the
// search is for the last closing one: "42 (a) b) S 1" gives 'S'.
char ThreadState(pid_t tid) {
  std::string stat = testkit::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A signal handler (installed without restart) interrupting a pause does not
// fail the transfer.
TEST(Socket, InterruptedPauseIsResumed) {
  // Zeroed, so sa_flags lacks SA_RESTART and the signal can make a waiting system call return
  // EINTR.
  struct sigaction action = {}, old;
  action.sa_handler = &CountInterrupt;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
  g_interrupts = 0;

  Fd a, b;
  Pair(&a, &b);
  pthread_t receiverThread = pthread_self();
  pid_t receiverTid = static_cast<pid_t>(syscall(SYS_gettid));
  std::thread peer([&] {
    // The signal is held back until the receiver sleeps, and the data until the handler has run,
    // so the four bytes can only come after the interruption.
    ASSERT_TRUE(testkit::WaitUntil([&] { return ThreadState(receiverTid) == 'S'; }));
    pthread_kill(receiverThread, SIGUSR2);
    ASSERT_TRUE(testkit::WaitUntil([] { return g_interrupts > 0; }));
    ASSERT_EQ(write(b.get(), "done", 4), 4);
  });
  char buffer[4];
  timeval t = Ms(30000);
  EXPECT_EQ(SocketReceiveAll(a.get(), buffer, 4, &t, 0), 4);
  peer.join();
  EXPECT_EQ(g_interrupts, 1);
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(Socket, SingleCallsAndClose) {
  Fd a, b;
  Pair(&a, &b);
  char buffer[16];
  EXPECT_EQ(SocketRecv(a.get(), buffer, sizeof buffer, 0), 0);  // nothing yet
  EXPECT_EQ(SocketSend(b.get(), "seven!!", 7, 0), 7);
  EXPECT_EQ(SocketBytesAvailable(a.get()), 7);
  EXPECT_EQ(SocketRecv(a.get(), buffer, sizeof buffer, 0), 7);
  EXPECT_EQ(SocketBytesAvailable(-1), kSocketError);

  errno = 0;
  EXPECT_EQ(SocketClose(-1, true), kSocketError);
  EXPECT_EQ(errno, EINVAL);

  // Graceful: the peer's unread bytes are taken first, so the peer sees an
  // orderly end of stream and no reset.
  ASSERT_EQ(write(b.get(), "unread", 6), 6);
  EXPECT_EQ(SocketClose(a.release(), true), 0);
  timeval t = Ms(5000);
  EXPECT_EQ(SocketWaitReadable(b.get(), &t), 0);
  // An orderly end is kSocketClosed, since 0 from SocketRecv means that nothing has arrived yet.
  EXPECT_EQ(SocketRecv(b.get(), buffer, sizeof buffer, 0), kSocketClosed);
}

TEST(Socket, PeerCredentials) {
  Fd a, b;
  Pair(&a, &b);
  pid_t pid = 0;
  // Starting from 1 shows that the call really wrote root's 0 when the tests run as root.
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_EQ(SocketPeerCredentials(a.get(), &pid, &uid, &gid), 0);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(uid, getuid());
  EXPECT_EQ(gid, getgid());
  EXPECT_EQ(SocketPeerCredentials(-1, nullptr, nullptr, nullptr), kSocketError);
}

TEST(Socket, PeerCredentialsOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  std::string name = UniqueName();
  Fd listener(SocketListen(0, name.c_str(), true));
  ASSERT_GE(listener.get(), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit, so it runs none of the test program's own exit work, and the codes
  // 2 and 3 show in status which step failed.
  if (child == 0) {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    timeval t = Ms(5000);
    int fd = SocketConnect(name.c_str(), 0, &t, true);
    if (fd < 0) _exit(3);
    char c;
    SocketReceiveAll(fd, &c, 1, nullptr, 0);  // until the test closes
    _exit(0);
  }
  Fd served(AcceptWithin(listener.get(), 10000));
  ASSERT_GE(served.get(), 0);
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  EXPECT_EQ(SocketPeerCredentials(served.get(), &pid, &uid, &gid), 0);
  EXPECT_EQ(pid, child);
  EXPECT_EQ(uid, 65534u);
  EXPECT_EQ(gid, 65534u);
  // This ends the child's one-byte receive; waiting for the child before it would hang.
  close(served.release());
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(SocketSet, WaitReportsWritesThenHighestReadable) {
  std::string name = UniqueName();
  SocketSet set;
  int listener = SocketSetListen(&set, 0, name.c_str(), true);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(set.count, 1);
  EXPECT_EQ(set.highest, listener);
  timeval zero = Ms(0), t = Ms(5000);
  // SocketSetWait gives 0 for a time-out, 1 for a readable member, 2 for a writable one with a
  // write pending and 3 for a listener with a waiting connection; set.ready then names the
  // descriptor.
  EXPECT_EQ(SocketSetWait(&set, &zero), 0);

  Fd c1(SocketConnect(name.c_str(), 0, &t, true));
  ASSERT_GE(c1.get(), 0);
  EXPECT_EQ(SocketSetWait(&set, &t), 3);
  EXPECT_EQ(set.ready, listener);
  int a1 = SocketSetAccept(&set, listener);
  // The checks below on the highest readable member rest on accepted descriptors having numbers
  // above the listener's.
  ASSERT_GT(a1, listener);
  EXPECT_EQ(SocketSetAccept(&set, listener), kSocketNoConnection);

  // A readable member above a listener with a waiting connection: the member.
  Fd c2(SocketConnect(name.c_str(), 0, &t, true));
  ASSERT_GE(c2.get(), 0);
  ASSERT_EQ(write(c1.get(), "r", 1), 1);
  EXPECT_EQ(SocketSetWait(&set, &t), 1);
  EXPECT_EQ(set.ready, a1);
  char c;
  // Until this byte is read, a1 would stay readable and go before the listener again.
  ASSERT_EQ(read(a1, &c, 1), 1);
  EXPECT_EQ(SocketSetWait(&set, &t), 3);
  int a2 = SocketSetAccept(&set, listener);
  ASSERT_GT(a2, a1);
  EXPECT_EQ(set.highest, a2);

  // A pending write on a writable member goes before any readable one.
  ASSERT_EQ(write(c2.get(), "r", 1), 1);
  // Marking twice counts once, so one clear brings writePending to 0 and a second clear is an
  // error.
  EXPECT_EQ(SocketSetMarkWrite(&set, a1), 0);
  EXPECT_EQ(SocketSetMarkWrite(&set, a1), 0);
  EXPECT_EQ(set.writePending, 1);
  EXPECT_EQ(SocketSetWait(&set, &t), 2);
  EXPECT_EQ(set.ready, a1);
  EXPECT_EQ(SocketSetClearWrite(&set, a1), 0);
  errno = 0;
  EXPECT_EQ(SocketSetClearWrite(&set, a1), kSocketError);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(set.writePending, 0);
  EXPECT_EQ(SocketSetWait(&set, &t), 1);
  EXPECT_EQ(set.ready, a2);

  // Removing the highest member finds the next one.
  EXPECT_EQ(SocketSetRemove(&set, a2, true), 0);
  EXPECT_FALSE(IsOpen(a2));
  EXPECT_EQ(set.highest, a1);
  EXPECT_EQ(set.count, 2);
  EXPECT_EQ(SocketSetRemove(&set, listener, true), 0);
  EXPECT_FALSE(IsOpen(listener));
  EXPECT_EQ(set.count, 1);
  SocketSetCloseAll(&set);
  EXPECT_FALSE(IsOpen(a1));
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.highest, -1);
}

TEST(SocketSet, MembershipRules) {
  Fd a, b;
  Pair(&a, &b);
  // Kept outside the block so that it can be checked after the set's destructor has run.
  int member;
  {
    SocketSet set;
    errno = 0;
    EXPECT_EQ(SocketSetRemove(&set, -1, false), kSocketError);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(SocketSetMarkWrite(&set, -1), kSocketError);
    // Descriptors above the bit sets are refused, never written.
    EXPECT_EQ(SocketSetAdd(&set, SocketSet::kMaxMembers), kSocketError);
    EXPECT_EQ(SocketSetMarkWrite(&set, SocketSet::kMaxMembers), kSocketError);
    EXPECT_EQ(SocketSetClearWrite(&set, SocketSet::kMaxMembers), kSocketError);

    // Removing a descriptor that is no member still closes it.
    int outsider = a.release();
    EXPECT_EQ(SocketSetRemove(&set, outsider, false), 0);
    EXPECT_FALSE(IsOpen(outsider));

    member = b.release();
    EXPECT_EQ(SocketSetAdd(&set, member), 0);
    EXPECT_EQ(SocketSetAdd(&set, member), 0);
    EXPECT_EQ(set.count, 1);

    // A full set makes no new socket and closes a new connection.
    std::string name = UniqueName();
    Fd listener(SocketListen(0, name.c_str(), true));
    ASSERT_GE(listener.get(), 0);
    timeval t = Ms(5000);
    Fd client(SocketConnect(name.c_str(), 0, &t, true));
    ASSERT_GE(client.get(), 0);
    ASSERT_EQ(SocketWaitReadable(listener.get(), &t), 0);
    // The count is forced up to make the set look full without opening that many descriptors.
    set.count = SocketSet::kMaxMembers;
    errno = 0;
    EXPECT_EQ(SocketSetListen(&set, 0, UniqueName().c_str(), true), kSocketError);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(SocketSetConnect(&set, name.c_str(), 0, &t, true), kSocketError);
    EXPECT_EQ(errno, EMFILE);
    // The waiting connection is taken from the queue and closed, so the client sees an end of
    // stream instead of waiting on.
    EXPECT_EQ(SocketSetAccept(&set, listener.get()), kSocketError);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(SocketWaitReadable(client.get(), &t), 0);
    char c;
    EXPECT_EQ(SocketRecv(client.get(), &c, 1, 0), kSocketClosed);
    // Back to the true number, one member, before the destructor runs.
    set.count = 1;
  }
  // The set closed its member.
  EXPECT_FALSE(IsOpen(member));
}

}  // namespace
