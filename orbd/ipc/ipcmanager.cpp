/*
 * Runs the local socket server on one worker thread and finds and signals the tray processes
 * through /proc. Start opens the sockets and launches Serve, which polls the listeners and the
 * clients, lets AddConnection apply the limits, and drives each connection's reading and writing.
 * Stop sets state 2, wakes the loop through an eventfd, joins the thread and only then closes the
 * descriptors. connectionLock_ guards the client list and stateLock_ the state; where both are
 * needed, connectionLock_ is taken first.
 */
#include "orbd/ipc/ipcmanager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/service/servicesocket.h"
#include "orbd/core/orblog.h"
#include "orbd/ipc/ipcconnection.h"

namespace orb {

namespace {

const char kIpcManagerCategory[] = "orb.OrbIPCManager";
std::mutex instanceLock;
OrbIPCManager* ipcManagerInstance = nullptr;
// Counts for the whole process, so the figure outlives a released manager.
std::atomic<uint64_t> delivered{0};

// The process name as pidof sees it: the command name, or argv[0] after its
// last "/".
bool ProcessNamed(const std::string& pidDir, const char* name) {
  char buffer[4096];
  int fd = open((pidDir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One byte is kept back for the terminator written below.
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n > 0) {
      buffer[n] = '\0';
      if (buffer[n - 1] == '\n') buffer[n - 1] = '\0';
      if (strcmp(buffer, name) == 0) return true;
    }
  }
  // The kernel cuts comm to 15 characters, so a longer name can match only through the command
  // line.
  fd = open((pidDir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // Arguments in cmdline are separated by NUL bytes, so the buffer read as a C string is argv[0]
  // alone: "/usr/bin/foo" followed by its options compares as "foo".
  const char* argv0 = buffer;
  const char* slash = strrchr(argv0, '/');
  return strcmp(slash ? slash + 1 : argv0, name) == 0;
}

}  // namespace

OrbIPCManager* OrbIPCManager::GetInstance() {
  std::lock_guard<std::mutex> hold(instanceLock);
  if (!ipcManagerInstance) ipcManagerInstance = new (std::nothrow) OrbIPCManager();
  return ipcManagerInstance;
}

// Pointers obtained earlier from GetInstance are dead after this. The delete joins the worker
// while instanceLock is held, so code on the worker thread must not call GetInstance or Release
// during it, or both would wait for ever.
void OrbIPCManager::Release() {
  std::lock_guard<std::mutex> hold(instanceLock);
  delete ipcManagerInstance;
  ipcManagerInstance = nullptr;
}

OrbIPCManager::~OrbIPCManager() {
  Stop();
}

void OrbIPCManager::SetState(int state) {
  std::lock_guard<std::mutex> hold(stateLock_);
  state_ = state;
}

int OrbIPCManager::GetState() {
  std::lock_guard<std::mutex> hold(stateLock_);
  return state_;
}

// Refuses while a worker exists. The descriptors of a failed start are closed and set to -1, so a
// later Stop does not close them twice.
bool OrbIPCManager::Start() {
  if (thread_.joinable()) return false;
  // The socket file in the runtime directory, which every account may
  // reach (the requests check the peer), is orbd's address; the abstract
  // name beside it is bound when free, and a user who holds it keeps no one
  // from orbd.
  listenFd_ = kor::ServiceListen(kor::kRuntimeDirectory, kSocketName, kor::kEveryAccountSocket);
  if (listenFd_ < 0) {
    startError_ = kor::ServiceSocketPath(kor::kRuntimeDirectory, kSocketName) + ": " +
                  kor::ServiceListenCause(kor::kRuntimeDirectory, errno);
    log::Error(kIpcManagerCategory, "failed to listen on " + startError_);
    return false;
  }
  log::Debug(kIpcManagerCategory, "Create mainSocket " + std::to_string(listenFd_) + " successfully.");
  abstractFd_ = kor::ServiceListenAbstract(kSocketName);
  if (abstractFd_ < 0)
    log::Info(kIpcManagerCategory, std::string("abstract name ") + kSocketName + " not bound: " + strerror(errno));
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    close(listenFd_);
    if (abstractFd_ >= 0) close(abstractFd_);
    listenFd_ = abstractFd_ = -1;
    return false;
  }
  // Set before the thread starts: after an earlier Stop the state is still 2, and Serve would
  // leave its loop at once.
  SetState(1);
  try {
    thread_ = std::thread([this] { Serve(); });
  } catch (const std::exception&) {
    SetState(0);
    close(listenFd_);
    close(wakeFd_);
    if (abstractFd_ >= 0) close(abstractFd_);
    listenFd_ = wakeFd_ = abstractFd_ = -1;
    return false;
  }
  return true;
}

// Works without a running worker and may be repeated, since each descriptor is tested and then
// reset. It must not run on the worker thread, which cannot join itself.
void OrbIPCManager::Stop() {
  SetState(2);
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      // The loop still sees the state within its one-second poll.
    }
  }
  // The worker polls these descriptors, so they stay open until it has ended.
  if (thread_.joinable()) thread_.join();
  CloseAll();
  if (listenFd_ >= 0) close(listenFd_);
  if (abstractFd_ >= 0) close(abstractFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  listenFd_ = wakeFd_ = abstractFd_ = -1;
}

void OrbIPCManager::CloseAll() {
  std::lock_guard<std::mutex> hold(connectionLock_);
  connections_.clear();
}

// Takes over the descriptor whatever the result: a refusal closes it, an accepted client's
// connection closes it later.
bool OrbIPCManager::AddConnection(int fd) {
  std::lock_guard<std::mutex> hold(connectionLock_);
  if (GetState() == 2) {
    close(fd);
    return false;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    log::Error(kIpcManagerCategory, "cannot read the peer's credentials; connection refused");
    close(fd);
    return false;
  }
  // An account's room is taken by its own connections only; idle ones are
  // kept (the tray program stays connected on purpose), so no account may
  // hold another's room, root's included.
  size_t mine = 0, others = 0;
  // mine counts the connections of this peer's account, others those of all accounts but root.
  for (const auto& c : connections_) {
    if (c->peerUid() == peer.uid) ++mine;
    if (c->peerUid() != 0) ++others;
  }
  // Root is held to the per-account limit alone. Once others reaches kMaxConnections, a user with
  // no connection yet is refused, while root can still connect.
  if (mine >= kConnectionsPerAccount || (peer.uid != 0 && others >= kMaxConnections)) {
    close(fd);
    return false;
  }
  std::unique_ptr<IPCConnection> connection(new (std::nothrow) IPCConnection(fd, peer.uid));
  if (!connection) {
    log::Error(kIpcManagerCategory, "failed to create IPCConnection");
    close(fd);
    return false;
  }
  // No close on this failure: the connection already owns the descriptor and closes it when
  // destroyed. A second close could hit a number reused elsewhere.
  if (!connection->InitService()) {
    log::Error(kIpcManagerCategory, "failed to init IPCConnection");
    return false;
  }
  connections_.push_back(std::move(connection));
  return true;
}

void OrbIPCManager::Serve() {
  log::Info(kIpcManagerCategory, "WorkThread: start working now.");
  std::vector<pollfd> fds;
  while (GetState() != 2) {
    fds.clear();
    // The first three slots are fixed: wake-up, listener, abstract listener. Clients start at slot
    // 3, in the order of connections_.
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({abstractFd_, POLLIN, 0});  // left out by poll when -1
    {
      std::lock_guard<std::mutex> hold(connectionLock_);
      // A client with too much unread output is not polled for input, but hang-ups and errors are
      // still reported, as poll does so unasked.
      for (const auto& c : connections_)
        fds.push_back({c->fd(), short((c->Reading() ? POLLIN : 0) | (c->wantsWrite() ? POLLOUT : 0)), 0});
    }
    const int ready = poll(fds.data(), fds.size(), 1000);
    // A timeout, an interrupted poll or a wake-up all lead back to the state check. The eventfd is
    // not read, as only Stop writes to it.
    if (ready <= 0 || GetState() == 2) continue;
    for (size_t l = 1; l <= 2; ++l) {
      if (!(fds[l].revents & POLLIN)) continue;
      // Takes one client per listener and pass; others waiting make the next poll return at once.
      const int client = accept4(fds[l].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // Must come before the lock below, because AddConnection takes the same non-recursive mutex.
      if (client >= 0) AddConnection(client);
    }
    std::lock_guard<std::mutex> hold(connectionLock_);
    // Connections added by the accept above are not in fds; they are polled
    // from the next pass on.
    size_t index = 0;
    // Both lists keep the same order, so one forward walk matches them by descriptor. With clients
    // 7, 8 and 9, dropping 8 moves 9 into its place and index stays put.
    for (size_t f = 3; f < fds.size() && index < connections_.size(); ++f) {
      while (index < connections_.size() && connections_[index]->fd() != fds[f].fd) ++index;
      if (index >= connections_.size()) break;
      IPCConnection& c = *connections_[index];
      bool drop = false;
      // Hang-ups and errors go through OnReadable too, where the read finds the end or the error
      // and the client is dropped.
      if (fds[f].revents & (POLLIN | POLLHUP | POLLERR)) drop = !c.OnReadable();
      if (!drop && (fds[f].revents & POLLOUT)) c.OnWritable();
      // Requests just handled may have queued replies; they are sent now instead of after another
      // poll.
      if (!drop && c.wantsWrite()) c.OnWritable();
      if (drop || c.broken()) connections_.erase(connections_.begin() + long(index));
      else ++index;
    }
  }
  CloseAll();
  log::Info(kIpcManagerCategory, "WorkThread exit.");
}

// Gives 22 for a null or empty name, -1 when /proc cannot be opened or nothing matches, else 0
// with at least one id.
int OrbIPCManager::FindProcessIds(const char* name, std::vector<int>* ids) {
  ids->clear();
  if (!name || !*name) return 22;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    // Keeps purely numeric entries: "1234" passes, while "self" yields 0 and "12a" stops before
    // its end.
    if (pid <= 0 || !end || *end != '\0') continue;
    if (ProcessNamed(std::string("/proc/") + entry->d_name, name)) ids->push_back(int(pid));
  }
  closedir(proc);
  return ids->empty() ? -1 : 0;
}

uint64_t OrbIPCManager::SignalsDelivered() { return delivered.load(); }

// The returned value is the search error, or the kill result for the last process found.
int OrbIPCManager::SignalTray() {
  std::vector<int> ids;
  const int found = FindProcessIds(kTrayName, &ids);
  if (found != 0) {
    log::Error(kIpcManagerCategory, "Could not contact veltray. err: " + std::to_string(found));
    return found;
  }
  int result = 0;
  for (int pid : ids) {
    // SIGUSR2 ends a process that has no handler for it, so the receiver must install one.
    result = kill(pid_t(pid), SIGUSR2);
    if (result == 0) ++delivered;
    // On failure nothing runs between kill and the errno tests below, so they see the error kill
    // set. ESRCH is possible because a process can exit after the scan.
    if (result == 0) log::Debug(kIpcManagerCategory, "succeed to send sig to veltray: " + std::to_string(pid));
    else if (errno == EPERM) log::Error(kIpcManagerCategory, "no permission to access veltray: " + std::to_string(pid));
    else if (errno == ESRCH) log::Error(kIpcManagerCategory, "veltray is not running.");
    else log::Error(kIpcManagerCategory, "unable to access veltray: " + std::to_string(pid));
  }
  return result;
}

}  // namespace orb
