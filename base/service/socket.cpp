/*
 * Opens and drives non-blocking stream sockets and keeps a select-based set of them. The connect
 * and listen paths build an address first, then create a socket of that address's family. The
 * transfer loops try the system call at once and poll only after it would block, so poll is
 * skipped while data flows. The set functions wrap the plain ones: a descriptor made for a set is
 * either recorded in its bit sets or closed. `readSet` defines membership, and `count`, `highest`
 * and `writePending` must change together with the bits. None of the set functions takes a lock.
 */
#include "base/service/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <thread>

// The abstract form uses the whole address: family and the 108-byte path.
static_assert(sizeof(sockaddr_un) == 110, "local socket address must be 110 bytes");
// select is called with `highest + 1`, at most 1023 + 1 = 1024, so the bit sets must have exactly
// that many places.
static_assert(FD_SETSIZE == SocketSet::kMaxMembers, "descriptor sets must cover 1024 descriptors");

namespace {

constexpr int kBacklog = 128;
constexpr int kDrainBlock = 1024;

// Milliseconds for poll: rounded up so a short time-out never becomes 0; -1
// without limit.
int TimeoutMilliseconds(const struct timeval* timeout) {
  // poll takes a negative number as "no limit", which is why a negative timeval must become 0
  // below and not be passed on.
  if (!timeout) return -1;
  if (timeout->tv_sec < 0 || (timeout->tv_sec == 0 && timeout->tv_usec <= 0)) return 0;
  // Adding 999 before the division rounds up: 2 s and 1500 us give 2000 + 2499 / 1000 = 2002 ms,
  // and 1 us alone gives 1 ms. The sum is made in long long so that a large `tv_sec` reaches the
  // clamp below instead of overflowing an int.
  long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One descriptor's wait. poll rather than select: it has no limit on the
// descriptor number.
int WaitFor(int fd, short events, const struct timeval* timeout) {
  struct pollfd p = {fd, events, 0};
  int n = poll(&p, 1, TimeoutMilliseconds(timeout));
  if (n < 0) return kSocketError;
  if (n == 0) return kSocketTimeout;
  // poll counts a descriptor that is not open as a ready one (n is 1, not -1) and sets no errno,
  // so the case is turned into an ordinary EBADF failure here.
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return kSocketError;
  }
  return 0;  // ready, or an error or hang-up that the next call reports
}

// Fills `*out` in network byte order. The dotted form is tried first, so a numeric address never
// causes a name lookup, which may block for longer than any time-out given to SocketConnect. Of
// several addresses for a host name only the first is used.
bool ResolveIPv4(const char* name, in_addr_t* out) {
  struct in_addr dotted;
  if (inet_aton(name, &dotted)) {
    *out = dotted.s_addr;
    return true;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return false;
  *out = reinterpret_cast<struct sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return true;
}

// The address of a TCP or local socket; false with errno set when the name
// cannot be used. A name longer than the address holds is refused: cut
// short it would name another socket (or, for a listener, another file).
bool MakeAddress(const char* name, int port, bool abstract, struct sockaddr_storage* out,
                 socklen_t* length) {
  // Port 0 is valid here: it selects the local form below. The upper bound keeps the cast to 16
  // bits from turning 65536 into 0.
  if (!name || !*name || port < 0 || port > 65535) {
    errno = EINVAL;
    return false;
  }
  // The abstract form depends on this clearing: its leading zero byte and the zero bytes after the
  // name are part of the address and are not written again.
  memset(out, 0, sizeof *out);
  if (port != 0) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    if (!ResolveIPv4(name, &in->sin_addr.s_addr)) {
      errno = ENODATA;
      return false;
    }
    *length = sizeof(struct sockaddr_in);
    return true;
  }
  auto* un = reinterpret_cast<struct sockaddr_un*>(out);
  un->sun_family = AF_UNIX;
  size_t n = strlen(name);
  if (abstract) {
    // First path byte 0, the name, zero bytes to the end of the path: both
    // ends must use the full address for the names to match.
    if (n > kAbstractNameMax) {
      errno = ENAMETOOLONG;
      return false;
    }
    // For "abc" the letters fill path bytes 1 to 3, byte 0 and bytes 4 to 107 stay zero, and the
    // length is the full 110.
    memcpy(un->sun_path + 1, name, n);
    *length = sizeof(struct sockaddr_un);
  } else {
    // The limit of 107 leaves the last path byte zero. The length covers the family and the name
    // only: "/run/a" gives 2 + 6 = 8.
    if (n > kSocketPathMax) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(un->sun_path, name, n);
    *length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n);
  }
  return true;
}

// Both flags are set in the call that creates the socket, so a program started by another thread
// at the same moment cannot inherit it.
int NewStreamSocket(int family) { return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// close may overwrite errno, and callers up the chain still need the reason for the first failure.
void CloseKeepErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Must hold before any FD_ macro is used: a number outside 0 to 1023 would touch memory beyond the
// bit set.
bool InRange(int fd) { return fd >= 0 && fd < SocketSet::kMaxMembers; }

bool IsMember(const SocketSet* set, int fd) { return InRange(fd) && FD_ISSET(fd, &set->readSet); }

// Walks down from the old highest to the next member, ending at -1 when none is left. With members
// 5 and 9, taking out 9 steps through 8, 7 and 6 to 5. The bit of the removed member must already
// be clear, or the walk stops where it began.
void RecomputeHighest(SocketSet* set) {
  int fd = set->highest < SocketSet::kMaxMembers ? set->highest : SocketSet::kMaxMembers - 1;
  while (fd >= 0 && !FD_ISSET(fd, &set->readSet)) --fd;
  set->highest = fd;
}

// Takes a member out of every bit set; false when it was no member.
bool TakeOut(SocketSet* set, int fd) {
  if (!IsMember(set, fd)) return false;
  FD_CLR(fd, &set->readSet);
  FD_CLR(fd, &set->listenSet);
  if (FD_ISSET(fd, &set->writeSet)) {
    FD_CLR(fd, &set->writeSet);
    if (set->writePending > 0) --set->writePending;
  }
  --set->count;
  // The closed number may soon be given to a new socket, so it must not linger as the last
  // reported descriptor.
  if (set->ready == fd) set->ready = -1;
  if (fd == set->highest) RecomputeHighest(set);
  return true;
}

// Adds a descriptor made for the set, closing it when the set cannot hold it.
int AddOrClose(SocketSet* set, int fd) {
  // A negative code passes through unchanged, so the time-out of a connect or the "nothing to
  // accept" of an accept reaches the set's caller as it is.
  if (fd < 0) return fd;
  if (SocketSetAdd(set, fd) != 0) {
    CloseKeepErrno(fd);
    // Replaces the EINVAL that SocketSetAdd gives for a descriptor above 1023: to the caller both
    // cases mean the set has no room for it.
    errno = EMFILE;
    return kSocketError;
  }
  return fd;
}

}  // namespace

// errno is written on failure only, so after a success it may still hold an older value.
in_addr_t ResolveHostAddress(const char* name) {
  in_addr_t address;
  if (name && ResolveIPv4(name, &address)) return address;
  errno = ENODATA;
  return INADDR_NONE;
}

int SocketConnect(const char* name, int port, const struct timeval* timeout, bool abstract) {
  struct sockaddr_storage address;
  socklen_t length;
  if (!MakeAddress(name, port, abstract, &address, &length)) return kSocketError;
  int fd = NewStreamSocket(address.ss_family);
  if (fd < 0) return kSocketError;
  // A local listener whose backlog is full answers EAGAIN at once, and
  // there is nothing to wait on: try again after a short pause, growing to
  // 50 ms, until the time-out is spent. Other peers' connects (a flood of
  // them) must not make a client give up while the server is serving.
  const auto deadline = timeout ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout->tv_sec) +
                                      std::chrono::microseconds(timeout->tv_usec)
                                : std::chrono::steady_clock::time_point::max();
  // The pauses run 1, 2, 4, 8, 16, 32, then 50 ms each. The last one is cut to the time left, so
  // one more connect is tried at about the deadline before the time-out is returned. Without a
  // time-out the deadline is the clock's maximum and the loop goes on until connect gives another
  // answer.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), length) == 0) return fd;
    if (errno == EINTR) continue;
    // Only a local socket is tried again on EAGAIN; for TCP that errno falls through to the error
    // return below.
    if (errno != EAGAIN || address.ss_family != AF_UNIX) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      CloseKeepErrno(fd);
      return kSocketTimeout;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (errno == EALREADY) return fd;
  if (errno != EINPROGRESS) {
    CloseKeepErrno(fd);
    return kSocketError;
  }
  // The usual path for TCP: the handshake runs on in the background, and the socket becomes
  // writable when it has succeeded or failed.
  int waited = SocketWaitWritable(fd, timeout);
  if (waited != 0) {
    CloseKeepErrno(fd);
    return waited;
  }
  // Writable also means "failed": a refused connection must not pass for
  // a made one.
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
    // SO_ERROR delivers the connect's result as a value, not through errno, so it is copied there
    // for the caller.
    if (failure != 0) errno = failure;
    CloseKeepErrno(fd);
    return kSocketError;
  }
  return fd;
}

int SocketListen(int port, const char* name, bool abstract) {
  struct sockaddr_storage address;
  socklen_t length;
  if (!MakeAddress(name, port, abstract, &address, &length)) return kSocketError;
  if (port == 0 && !abstract) {
    // A socket left behind by an earlier listener; an abstract name has no
    // file, and a file that is no socket is not ours to remove.
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is not taken for the socket it points to
    // and stays in place. Without the unlink, bind would fail with EADDRINUSE on the leftover
    // file. The check does not ask whether a listener still uses the socket: a running one loses
    // its name.
    if (lstat(name, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(name);
  }
  int fd = NewStreamSocket(address.ss_family);
  if (fd < 0) return kSocketError;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0 || listen(fd, kBacklog) != 0) {
    CloseKeepErrno(fd);
    return kSocketError;
  }
  return fd;
}

int SocketAccept(int listener) {
  for (;;) {
    // An accepted socket does not inherit the listener's non-blocking mode on Linux, so both flags
    // are asked for again.
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kSocketNoConnection;
    return kSocketError;
  }
}

int SocketSend(int fd, const void* data, int length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return kSocketError;
  }
  for (;;) {
    ssize_t n = send(fd, data, static_cast<size_t>(length), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return kSocketError;
  }
}

int SocketRecv(int fd, void* buffer, int size, int flags) {
  if (size < 0) {
    errno = EINVAL;
    return kSocketError;
  }
  for (;;) {
    ssize_t n = recv(fd, buffer, static_cast<size_t>(size), flags);
    if (n > 0) return static_cast<int>(n);
    // recv returns 0 both for a closed peer and for a request of 0 bytes; the size tells them
    // apart, so an empty read is not reported as a close.
    if (n == 0) return size == 0 ? 0 : kSocketClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return kSocketError;
  }
}

// Sends from `done` onward until all is out, waiting for room whenever the socket is full. On a
// failure the count already sent is not returned: if 40 of 100 bytes went out before a time-out,
// the caller sees only -3 and cannot resume the frame on this connection.
int SocketSendAll(int fd, const void* data, int length, const struct timeval* timeout, int flags) {
  if (length == 0) return 0;
  if (length < 0 || !data) {
    errno = EINVAL;
    return kSocketError;
  }
  const char* p = static_cast<const char*>(data);
  int done = 0;
  while (done < length) {
    ssize_t n = send(fd, p + done, static_cast<size_t>(length - done), flags);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return kSocketClosed;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kSocketError;
    int waited = SocketWaitWritable(fd, timeout);
    // A signal that cuts the pause short is no failure of the transfer.
    if (waited == kSocketError && errno == EINTR) continue;
    if (waited != 0) return waited;
  }
  return length;
}

// Mirrors SocketSendAll, with a return of 0 meaning the peer closed before the buffer was full.
// The bytes received until then are in the buffer, but their number is not returned.
int SocketReceiveAll(int fd, void* buffer, int size, const struct timeval* timeout, int flags) {
  if (size == 0) return 0;
  if (size < 0 || !buffer) {
    errno = EINVAL;
    return kSocketError;
  }
  char* p = static_cast<char*>(buffer);
  int done = 0;
  while (done < size) {
    ssize_t n = recvfrom(fd, p + done, static_cast<size_t>(size - done), flags, nullptr, nullptr);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n == 0) return kSocketClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kSocketError;
    int waited = SocketWaitReadable(fd, timeout);
    if (waited == kSocketError && errno == EINTR) continue;
    if (waited != 0) return waited;
  }
  return size;
}

int SocketSendAllWithDescriptor(int fd, const void* data, int length, const struct timeval* timeout, int flags,
                                int pass) {
  if (pass < 0) return SocketSendAll(fd, data, length, timeout, flags);
  // Unlike the plain send, a length of 0 is refused: on a stream socket the descriptor needs at
  // least one byte of data to travel with.
  if (length <= 0 || !data) {
    errno = EINVAL;
    return kSocketError;
  }
  // Repeats until one sendmsg takes at least one byte. A call that was interrupted or would block
  // has sent nothing, so passing the descriptor again does not duplicate it.
  for (;;) {
    iovec iov{const_cast<void*>(data), static_cast<size_t>(length)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &pass, sizeof pass);
    ssize_t n = sendmsg(fd, &message, flags);
    if (n > 0) {
      // The descriptor went with the first byte; the rest goes plainly.
      if (n == length) return length;
      // If 40 of 100 bytes went with the descriptor, the other 60 go here. Their count is not the
      // result: the caller is promised the full length.
      int rest = SocketSendAll(fd, static_cast<const char*>(data) + n, length - static_cast<int>(n), timeout, flags);
      return rest < 0 ? rest : length;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return kSocketClosed;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kSocketError;
    int waited = SocketWaitWritable(fd, timeout);
    if (waited == kSocketError && errno == EINTR) continue;
    if (waited != 0) return waited;
  }
}

int SocketReceiveAllWithDescriptor(int fd, void* buffer, int size, const struct timeval* timeout, int flags,
                                   int* received) {
  *received = -1;
  if (size <= 0 || !buffer) {
    errno = EINVAL;
    return kSocketError;
  }
  char* p = static_cast<char*>(buffer);
  int done = 0;
  while (done < size) {
    iovec iov{p + done, static_cast<size_t>(size - done)};
    // Room for a few: a peer that sends more gets them closed, not leaked.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The flag makes a passed descriptor close-on-exec as it arrives, which leaves no moment when
    // a program started by another thread could inherit it.
    ssize_t n = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
    if (n > 0) {
      for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        // The header's own size comes off first. On a 64-bit system CMSG_LEN(0) is 16, so a
        // cmsg_len of 24 means (24 - 16) / 4 = 2 descriptors.
        const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int passed;
          memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof passed);
          if (*received < 0) *received = passed;
          else close(passed);
        }
      }
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int failed = n == 0 ? kSocketClosed : kSocketError;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The wait's result replaces the error code: 0 resumes reading, and a time-out leaves
      // through the clean-up below like the other failures.
      failed = SocketWaitReadable(fd, timeout);
      if (failed == kSocketError && errno == EINTR) continue;
      if (failed == 0) continue;
    }
    // A descriptor that came with a message cut short is the caller's to
    // forget: it goes here.
    if (*received >= 0) {
      const int saved = errno;
      close(*received);
      *received = -1;
      errno = saved;
    }
    return failed;
  }
  return size;
}

int SocketWaitWritable(int fd, const struct timeval* timeout) { return WaitFor(fd, POLLOUT, timeout); }

int SocketWaitReadable(int fd, const struct timeval* timeout) { return WaitFor(fd, POLLIN, timeout); }

int SocketBytesAvailable(int fd) {
  int available = 0;
  if (ioctl(fd, FIONREAD, &available) != 0) return kSocketError;
  return available;
}

// Closing a TCP socket with unread input makes the kernel reset the connection, which can destroy
// the last reply before the peer has read it; emptying the input first lowers that risk. On a
// non-blocking socket the loop ends as soon as nothing is waiting, so it does not wait for the
// peer to close.
void SocketDrain(int fd) {
  if (shutdown(fd, SHUT_WR) != 0) return;
  char block[kDrainBlock];
  for (;;) {
    ssize_t n = recv(fd, block, sizeof block, MSG_NOSIGNAL);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

int SocketClose(int fd, bool graceful) {
  if (fd < 0) {
    errno = EINVAL;
    return kSocketError;
  }
  if (graceful) SocketDrain(fd);
  close(fd);
  return 0;
}

int SocketPeerCredentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid) {
  struct ucred credentials;
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return kSocketError;
  if (pid) *pid = credentials.pid;
  if (uid) *uid = credentials.uid;
  if (gid) *gid = credentials.gid;
  return 0;
}

SocketSet::SocketSet() { SocketSetInit(this); }

SocketSet::~SocketSet() { SocketSetCloseAll(this); }

// Forgets the members without closing them, so on a set in use it belongs after the closing, as in
// SocketSetCloseAll.
void SocketSetInit(SocketSet* set) {
  set->count = 0;
  set->highest = -1;
  set->ready = -1;
  set->writePending = 0;
  FD_ZERO(&set->readSet);
  FD_ZERO(&set->writeSet);
  FD_ZERO(&set->listenSet);
}

int SocketSetAdd(SocketSet* set, int fd) {
  if (!InRange(fd)) {
    errno = EINVAL;
    return kSocketError;
  }
  // Adding a member twice succeeds and leaves `count` alone; it must not be counted again because
  // TakeOut subtracts it only once.
  if (FD_ISSET(fd, &set->readSet)) return 0;
  if (set->count >= SocketSet::kMaxMembers) {
    errno = EMFILE;
    return kSocketError;
  }
  FD_SET(fd, &set->readSet);
  ++set->count;
  if (fd > set->highest) set->highest = fd;
  return 0;
}

// Tests the range but not membership. Mark members only: SocketSetWait looks no further than the
// highest member.
int SocketSetMarkWrite(SocketSet* set, int fd) {
  if (!InRange(fd)) {
    errno = EINVAL;
    return kSocketError;
  }
  // Counted once per descriptor, so the count stays "how many are marked".
  if (!FD_ISSET(fd, &set->writeSet)) {
    FD_SET(fd, &set->writeSet);
    ++set->writePending;
  }
  return 0;
}

int SocketSetClearWrite(SocketSet* set, int fd) {
  if (!InRange(fd) || !FD_ISSET(fd, &set->writeSet)) {
    errno = EINVAL;
    return kSocketError;
  }
  FD_CLR(fd, &set->writeSet);
  if (set->writePending > 0) --set->writePending;
  return 0;
}

// Reports one descriptor per call; others that are ready stay so and show up in a later call. On a
// time-out or error `ready` keeps its earlier value, so read it only after a result of 1 to 3. The
// codes are this function's own: -1 and -2 do not mean what kSocketError and kSocketClosed mean.
int SocketSetWait(SocketSet* set, const struct timeval* timeout) {
  // select overwrites the sets it is given, and on Linux the timeval too, so it works on copies
  // and the set and the caller's time-out stay usable for the next round.
  fd_set readable = set->readSet;
  fd_set writable = set->writeSet;
  bool writes = set->writePending > 0;
  struct timeval pause;
  if (timeout) pause = *timeout;
  int n = select(set->highest + 1, &readable, writes ? &writable : nullptr, nullptr, timeout ? &pause : nullptr);
  if (n < 0) return errno == EINTR ? -1 : -2;
  if (n == 0) return 0;
  if (writes) {
    for (int fd = set->highest; fd >= 0; --fd) {
      if (FD_ISSET(fd, &writable)) {
        set->ready = fd;
        return 2;
      }
    }
  }
  for (int fd = set->highest; fd >= 0; --fd) {
    if (FD_ISSET(fd, &readable)) {
      set->ready = fd;
      return FD_ISSET(fd, &set->listenSet) ? 3 : 1;
    }
  }
  return -2;
}

int SocketSetListen(SocketSet* set, int port, const char* name, bool abstract) {
  // Tested before the socket is made, because SocketListen may already have replaced a socket file
  // by the time AddOrClose finds no room.
  if (set->count >= SocketSet::kMaxMembers) {
    errno = EMFILE;
    return kSocketError;
  }
  int fd = AddOrClose(set, SocketListen(port, name, abstract));
  if (fd >= 0) FD_SET(fd, &set->listenSet);
  return fd;
}

int SocketSetAddListener(SocketSet* set, int fd) {
  if (fd < 0) return kSocketError;
  fd = AddOrClose(set, fd);
  if (fd >= 0) FD_SET(fd, &set->listenSet);
  return fd;
}

// There is no test for room beforehand: a connection the set cannot hold is taken off the
// listener's queue and closed, so it does not keep the listener ready.
int SocketSetAccept(SocketSet* set, int listener) { return AddOrClose(set, SocketAccept(listener)); }

int SocketSetConnect(SocketSet* set, const char* name, int port, const struct timeval* timeout,
                     bool abstract) {
  if (set->count >= SocketSet::kMaxMembers) {
    errno = EMFILE;
    return kSocketError;
  }
  return AddOrClose(set, SocketConnect(name, port, timeout, abstract));
}

int SocketSetRemove(SocketSet* set, int fd, bool graceful) {
  if (fd < 0) {
    errno = EINVAL;
    return kSocketError;
  }
  // Must be read before TakeOut, which clears the listening mark.
  bool listening = IsMember(set, fd) && FD_ISSET(fd, &set->listenSet);
  TakeOut(set, fd);
  if (graceful && !listening) SocketDrain(fd);
  // Reached for non-members as well, so the caller gives up the descriptor in either case.
  close(fd);
  return 0;
}

// Members are closed without draining. The reset afterwards leaves `highest` at -1, so the
// destructor finds nothing to close a second time.
void SocketSetCloseAll(SocketSet* set) {
  for (int fd = set->highest; fd >= 0; --fd) {
    if (FD_ISSET(fd, &set->readSet)) close(fd);
  }
  SocketSetInit(set);
}
