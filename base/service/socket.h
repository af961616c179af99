// Free functions over non-blocking stream sockets (TCP and AF_UNIX, file
// system or abstract names) for the configuration service's select loop and
// for clients that send a frame and receive the reply within a time-out.
// EINTR and EAGAIN are handled inside; every socket made here is
// non-blocking and close-on-exec.
//
// Results: a descriptor (0 or above) or a code; errno is left as the failing
// call set it unless stated.
//   -1 error, -2 the peer closed, -3 time-out, -4 nothing to accept now.
// A time-out is a timeval passed by address (null: no limit); inside the
// send and receive loops every pause gets the full time-out again.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

inline constexpr int kSocketError = -1;
inline constexpr int kSocketClosed = -2;
inline constexpr int kSocketTimeout = -3;
inline constexpr int kSocketNoConnection = -4;

// Local names: abstract names hold at most 106 bytes, file-system paths 107.
inline constexpr size_t kAbstractNameMax = 106;
inline constexpr size_t kSocketPathMax = 107;

// A port other than 0: TCP to host `name` (dotted address or host name).
// Port 0: a local stream connection to `name`, abstract when `abstract`.
// A null or empty name, or one too long for the address: -1 with EINVAL or
// ENAMETOOLONG. A local listener with a full backlog is tried again until
// the time-out is spent (then -3).
int SocketConnect(const char* name, int port, const struct timeval* timeout, bool abstract);
// A port other than 0 binds TCP to the interface address `name`; port 0 a
// local socket named `name`. Backlog 128. The listening descriptor or -1.
int SocketListen(int port, const char* name, bool abstract);
// New descriptor, -4 when none is pending, -1 on error.
int SocketAccept(int listener);
// Bytes sent, 0 when the socket would block, -1 on error.
int SocketSend(int fd, const void* data, int length, int flags);
// Bytes received, 0 when nothing is available, -2 when the peer closed, -1.
int SocketRecv(int fd, void* buffer, int size, int flags);
// `length` when all is sent, or -1, -2, -3. Give MSG_NOSIGNAL in `flags` to
// get -2 rather than SIGPIPE from a closed peer.
int SocketSendAll(int fd, const void* data, int length, const struct timeval* timeout, int flags);
// `size` when the buffer is full, or -1, -2, -3.
int SocketReceiveAll(int fd, void* buffer, int size, const struct timeval* timeout, int flags);
// SocketSendAll that passes the descriptor `pass` (SCM_RIGHTS) with the
// first byte; the caller keeps its own copy.
int SocketSendAllWithDescriptor(int fd, const void* data, int length, const struct timeval* timeout, int flags,
                                int pass);
// SocketReceiveAll that also takes a descriptor passed with the bytes
// (received close-on-exec): the first one goes to *received (-1 when none
// came; the caller owns it, even when the call then fails), any further
// ones are closed.
int SocketReceiveAllWithDescriptor(int fd, void* buffer, int size, const struct timeval* timeout, int flags,
                                   int* received);
// 0 ready, -3 time-out, -1 the wait failed.
int SocketWaitWritable(int fd, const struct timeval* timeout);
int SocketWaitReadable(int fd, const struct timeval* timeout);
// Bytes readable now, or -1.
int SocketBytesAvailable(int fd);
// Shuts down the sending side and discards what the peer has already sent.
void SocketDrain(int fd);
// 0, or -1 with EINVAL for a negative descriptor; drains first when graceful.
int SocketClose(int fd, bool graceful);
// Network-order IPv4 address of a dotted address or a host name; the
// all-ones address with errno ENODATA when neither works.
in_addr_t ResolveHostAddress(const char* name);
// The peer's process, user and group ids (SO_PEERCRED; any pointer may be
// null): 0, or -1.
int SocketPeerCredentials(int fd, pid_t* pid, uid_t* uid, gid_t* gid);

// The descriptor set of a select loop; it owns its members and closes them
// when destroyed. Descriptors 0 to 1023 only: the sets refuse higher ones.
struct SocketSet {
  static constexpr int kMaxMembers = 1024;

  SocketSet();
  ~SocketSet();
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  int count;         // members
  int highest;       // highest member, -1 when empty
  int ready;         // descriptor the last wait reported, -1 initially
  int writePending;  // members marked as having output waiting
  fd_set readSet;    // the members
  fd_set writeSet;   // members with output waiting
  fd_set listenSet;  // members that are listening sockets
};

void SocketSetInit(SocketSet* set);
// 0; -1 with EINVAL for a descriptor the set cannot hold, EMFILE when full.
int SocketSetAdd(SocketSet* set, int fd);
// 0, or -1 with EINVAL.
int SocketSetMarkWrite(SocketSet* set, int fd);
// 0 when the write mark was set, else -1 with EINVAL.
int SocketSetClearWrite(SocketSet* set, int fd);
// -2 error, -1 interrupted, 0 time-out, 1 a member is readable, 2 a member
// is writable, 3 a listening member has a connection; for 1 to 3 the
// descriptor is in `ready`. Writable members are reported before readable
// ones, and the highest ready descriptor first.
int SocketSetWait(SocketSet* set, const struct timeval* timeout);
int SocketSetListen(SocketSet* set, int port, const char* name, bool abstract);
// Adds a listening descriptor made elsewhere as a listening member (closed
// when the set cannot hold it): the descriptor, or -1.
int SocketSetAddListener(SocketSet* set, int fd);
int SocketSetAccept(SocketSet* set, int listener);
int SocketSetConnect(SocketSet* set, const char* name, int port, const struct timeval* timeout,
                     bool abstract);
// Takes `fd` out of the set (when a member) and closes it; a listening
// member is closed at once, any other descriptor drained first when
// graceful. 0, or -1 with EINVAL for a negative descriptor.
int SocketSetRemove(SocketSet* set, int fd, bool graceful);
// Closes every member, highest first, and empties the set.
void SocketSetCloseAll(SocketSet* set);
