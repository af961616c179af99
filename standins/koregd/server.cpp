#include "standins/koregd/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/device/devtransport.h"
#include "base/service/servicesocket.h"
#include "base/service/socket.h"

namespace koregd {

using namespace kor::dev;

namespace {

// A client that does not take its reply within this time is dropped.
constexpr long kSendTimeoutSeconds = 5;

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// A descriptor of the peer's process: the one the kernel recorded at the
// connect, else one opened now by its number (the peer has just
// connected); -1 when the kernel has no process descriptors.
int PeerProcess(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return pidfd;
  return pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
}

std::string U32(uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

}  // namespace

DescriptorPlan PlanDescriptors(uint64_t limit) {
  DescriptorPlan plan;
  plan.bounds = DeviceCore::BoundsForDescriptorLimit(limit);
  const uint64_t needed = SocketSet::kMaxMembers + plan.bounds.total + DeviceCore::kReservedDescriptors;
  plan.holdLowNumbers = limit >= needed;
  if (!plan.holdLowNumbers)
    plan.bounds = DeviceCore::BoundsForDescriptorLimit(std::min<uint64_t>(limit, SocketSet::kMaxMembers));
  return plan;
}

Server::Server(std::chrono::milliseconds timeout, uint64_t descriptorLimit)
    : core_([this](uint64_t id, const Reply& r) { SendDevice(id, r); },
            [this](const Event& e, uint32_t v, Outcome o) { Complete(e, v, o); }, timeout, getpid()),
      set_(std::make_unique<SocketSet>()) {
  SocketSetInit(set_.get());
  plan_ = PlanDescriptors(descriptorLimit);
  core_.SetBounds(plan_.bounds);
  if (plan_.bounds.total < DeviceCore::Bounds{}.total)
    syslog(LOG_WARNING, "the descriptor limit %llu holds only %zu waiting opens (%zu of one account)",
           static_cast<unsigned long long>(descriptorLimit), plan_.bounds.total, plan_.bounds.perAccount);
  core_.SetAliveCheck([this](uint64_t id) {
    Conn* conn = Find(id);
    if (!conn) return false;
    // Without a process descriptor the number is all there is to go by.
    if (!conn->pidfd.valid()) return true;
    // Readable once the process has ended.
    pollfd p{conn->pidfd.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  });
}

Server::~Server() {
  // The socket files before the abstract names: whoever waits for the
  // names to go may start the next service at once.
  for (int fd : {deviceListener_, controlListener_})
    if (fd >= 0) SocketSetRemove(set_.get(), fd, false);
  SocketSetCloseAll(set_.get());
  if (wake_[1] >= 0) close(wake_[1]);
}

bool Server::Start(const std::vector<std::string>& watch, std::string* error, std::vector<std::string>* skipped) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  SocketSetAdd(set_.get(), wake_[0]);
  // The sockets in the runtime directory are the service's; the abstract
  // names beside them are bound when free, so that a user who holds one
  // never keeps the device from its service.
  deviceListener_ = SocketSetAddListener(
      set_.get(), kor::ServiceListen(kor::kRuntimeDirectory, kServiceSocket, kor::kRootOnlySocket));
  if (deviceListener_ < 0) {
    *error = std::string("listen on ") + kor::ServiceSocketPath(kor::kRuntimeDirectory, kServiceSocket) + ": " +
             kor::ServiceListenCause(kor::kRuntimeDirectory, errno);
    return false;
  }
  controlListener_ = SocketSetAddListener(
      set_.get(), kor::ServiceListen(kor::kRuntimeDirectory, kControlSocket, kor::kRootOnlySocket));
  if (controlListener_ < 0) {
    *error = std::string("listen on ") + kor::ServiceSocketPath(kor::kRuntimeDirectory, kControlSocket) + ": " +
             kor::ServiceListenCause(kor::kRuntimeDirectory, errno);
    return false;
  }
  deviceAbstract_ = SocketSetAddListener(set_.get(), kor::ServiceListenAbstract(kServiceSocket));
  if (deviceAbstract_ < 0) syslog(LOG_NOTICE, "abstract name @%s not bound: %m", kServiceSocket);
  controlAbstract_ = SocketSetAddListener(set_.get(), kor::ServiceListenAbstract(kControlSocket));
  if (controlAbstract_ < 0) syslog(LOG_NOTICE, "abstract name @%s not bound: %m", kControlSocket);
  if (!watch.empty()) {
    if (!live_.Start(watch, error, skipped)) return false;
    // The set closes its members; the source keeps its own descriptor.
    liveWait_ = fcntl(live_.fd(), F_DUPFD_CLOEXEC, 0);
    if (liveWait_ < 0) {
      *error = std::string("dup: ") + strerror(errno);
      return false;
    }
    SocketSetAdd(set_.get(), liveWait_);
    core_.SetWatcher([this](const Event& e) {
      return e.source == Source::kLive ? live_.WatchChanges(e.origin, e.key->file) : DeviceCore::Watch::kWatched;
    });
    core_.SetWriterCheck([this](const Event& e) { return e.source == Source::kLive && live_.MayBeWritten(e.origin); });
    core_.SetUidReader(RealUid);
  }
  // Last, once the listeners and the fanotify group have theirs.
  if (plan_.holdLowNumbers && !low_.Start(SocketSet::kMaxMembers))
    syslog(LOG_WARNING, "cannot hold the low descriptor numbers for connections: %m");
  return true;
}

void Server::Stop() {
  char byte = 1;
  ssize_t n = write(wake_[1], &byte, 1);
  (void)n;
}

Server::Conn* Server::Find(uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : &it->second;
}

void Server::Run() {
  const timeval none{};
  int r = 0;  // what the last wait found: 0 nothing, -1 cut short by a signal, > 0 a ready socket
  while (!stopping_) {
    // Every socket that is ready is served before any event expires: an
    // answer written before an event's deadline counts, as the kernel's
    // device takes a response at the write, even when this loop runs late
    // (a loaded machine, a wait cut short by a signal). Bounded, so that a
    // client that never stops writing does not hold the expiry off.
    if (r == -1) r = SocketSetWait(set_.get(), &none);
    for (size_t served = 0; r > 0 && !stopping_ && served <= conns_.size() + 2; ++served) {
      Serve(r, set_->ready);
      // A peer that hung up stays readable until its descriptor is closed.
      CloseMarked();
      r = SocketSetWait(set_.get(), &none);
    }
    if (r == -2) {
      syslog(LOG_ERR, "select failed: %m");
      break;
    }
    // The wait reports the highest ready descriptor first: the kernel's
    // events get their turn every round however busy the connections are.
    if (liveWait_ >= 0 && !stopping_) {
      pollfd events{live_.fd(), POLLIN, 0};
      if (poll(&events, 1, 0) > 0) Serve(1, liveWait_);
    }
    if (stopping_) break;
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next = core_.Expire(now);
    CheckParked(now);
    CloseMarked();
    ReportBounds(now);
    if (auto report = core_.NextBoundReport(); report && (!next || *report < *next)) next = report;
    for (const Parked& p : parked_)
      if (!next || p.deadline < *next) next = p.deadline;
    timeval tv{};
    timeval* wait = nullptr;
    if (liveWait_ >= 0 && Clock::now() - liveRead_ < kLiveLinger) {
      // A look without sleeping; the round above ran the expiry and reports.
      r = SocketSetWait(set_.get(), &none);
      continue;
    }
    if (next) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*next - Clock::now()).count();
      if (us < 0) us = 0;
      tv.tv_sec = us / 1000000;
      tv.tv_usec = us % 1000000;
      wait = &tv;
    }
    // The low numbers are taken back where they are freed (a connection
    // accepted, refused or closed), not on every round: that would cost
    // two system calls an event.
    r = SocketSetWait(set_.get(), wait);
  }
  // A stand-in never leaves a process blocked: everything pending goes on.
  core_.ReleaseAll();
  low_.Stop();
  for (auto& [id, conn] : conns_) conn.closing = true;
  CloseMarked();
}

void Server::ReportBounds(Clock::time_point now) {
  for (const auto& [uid, count] : core_.TakeBoundReport(now)) {
    const std::string account = uid == kUnknownUid ? std::string("whose account could not be read")
                                                   : "of uid " + std::to_string(uid);
    syslog(LOG_WARNING, "denied %llu opens %s unscanned: past the bound of %zu opens of one account, or %zu in all, "
           "waiting for a verdict", static_cast<unsigned long long>(count), account.c_str(),
           core_.bounds().perAccount, core_.bounds().total);
  }
}

void Server::Serve(int readiness, int fd) {
  if (readiness == 3) {
    Accept(fd);
  } else if (fd == wake_[0]) {
    stopping_ = true;
  } else if (fd == liveWait_) {
    liveRead_ = Clock::now();
    live_.ReadEvents([this](Event e) { core_.Submit(std::move(e)); },
                     [this](const FileId& file) { return core_.Changed(file); });
    ReportBounds(Clock::now());
  } else {
    Readable(fd);
  }
}

void Server::Accept(int listener) {
  low_.Release();
  int fd = SocketSetAccept(set_.get(), listener);
  low_.Fill();
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  Conn conn;
  conn.fd = fd;
  conn.id = nextId_++;
  conn.device = listener == deviceListener_ || listener == deviceAbstract_;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    conn.pid = cred.pid;
    conn.uid = cred.uid;
    if (conn.device && conn.uid == 0) conn.pidfd = kor::UniqueFd(PeerProcess(fd, cred.pid));
  } else {
    conn.uid = static_cast<uid_t>(-1);
  }
  // Another account's connection is only answered with its refusal, yet
  // stays until that account sends a frame: without a bound, idle ones
  // would fill the socket set and keep root's clients from the device.
  if (conn.uid != 0) {
    size_t others = 0;
    for (const auto& [id, c] : conns_) others += c.uid != 0 && !c.closing;
    if (others >= kOtherAccountConnections) {
      SocketSetRemove(set_.get(), fd, false);
      low_.Fill();
      return;
    }
  }
  byFd_[fd] = conn.id;
  conns_[conn.id] = std::move(conn);
}

void Server::Readable(int fd) {
  auto it = byFd_.find(fd);
  if (it == byFd_.end()) {
    SocketSetRemove(set_.get(), fd, 0);
    low_.Fill();
    return;
  }
  Conn& conn = conns_[it->second];
  char buffer[4096];
  int n = SocketRecv(fd, buffer, sizeof buffer, 0);
  if (n < 0) {
    conn.closing = true;
    return;
  }
  conn.in.append(buffer, static_cast<size_t>(n));
  if (conn.device) DeviceFrames(conn);
  else ControlFrames(conn);
}

void Server::DeviceFrames(Conn& conn) {
  while (!conn.closing && conn.in.size() >= kWireRequestHeader) {
    auto* head = reinterpret_cast<const uint8_t*>(conn.in.data());
    uint32_t command = GetU32(head);
    uint32_t size = GetU32(head + 4);
    if (size > kMaxWireBlock) {
      conn.closing = true;
      return;
    }
    if (conn.in.size() < kWireRequestHeader + size) return;
    std::vector<uint8_t> block(head + kWireRequestHeader, head + kWireRequestHeader + size);
    conn.in.erase(0, kWireRequestHeader + size);
    Reply refusal;
    if (!conn.opened) {
      // The first request opens the descriptor: only root may.
      refusal.error = command != kWireOpen ? EBADF : conn.uid != 0 ? EACCES : core_.Open(conn.id, conn.pid);
      conn.opened = refusal.error == 0;
      SendDevice(conn.id, refusal);
      if (!conn.opened) conn.closing = true;
    } else if (command == kWireOpen) {
      refusal.error = EINVAL;
      SendDevice(conn.id, refusal);
    } else if (core_.Waiting(conn.id)) {
      conn.closing = true;  // a request while its GETACT waits: not our client
    } else {
      core_.Command(conn.id, command, block);
    }
  }
}

void Server::ControlFrames(Conn& conn) {
  while (!conn.closing && conn.in.size() >= 4) {
    uint32_t size = GetU32(reinterpret_cast<const uint8_t*>(conn.in.data()));
    if (size > kMaxControlFrame) {
      conn.closing = true;
      return;
    }
    if (conn.in.size() < 4 + size) return;
    std::string payload = conn.in.substr(4, size);
    conn.in.erase(0, 4 + size);
    if (conn.uid != 0) {
      SendControl(conn.id, false, "koregd serves root only\n");
      conn.closing = true;
      return;
    }
    Control(conn, DecodeWords(payload));
  }
}

void Server::Control(Conn& conn, const std::vector<std::string>& words) {
  ControlRequest request;
  std::string error;
  if (!ParseControl(words, &request, &error)) return SendControl(conn.id, false, error + "\n");
  switch (request.kind) {
    case ControlRequest::Kind::kState:
    {
      const std::string tail = "outside the trees: " + std::to_string(live_.Outside()) + "\n" +
                               "outside the trees, scanned for the verdict: " +
                               std::to_string(live_.OutsideScanned()) + "\n" +
                               "found open for writing: " + std::to_string(live_.Writers().Found()) + "\n" +
                               "writer checks refused: " + std::to_string(live_.Writers().Refused()) + "\n" +
                               "unreadable events: " + std::to_string(live_.Unreadable()) + "\n";
      // The reply's frame holds its status word and the text.
      return SendControl(conn.id, true, core_.StateText(kMaxControlFrame - 4 - tail.size()) + tail);
    }
    case ControlRequest::Kind::kFault:
      core_.SetFault(request.command, request.error, request.result, request.times);
      return SendControl(conn.id, true, "fault set\n");
    case ControlRequest::Kind::kFaultClear:
      core_.ClearFaults();
      return SendControl(conn.id, true, "faults cleared\n");
    case ControlRequest::Kind::kAccess: {
      Event event;
      event.source = Source::kScript;
      event.origin = conn.id;
      event.access = request.access;
      event.value = request.value;
      event.path = request.path;
      event.pid = request.pid ? request.pid : conn.pid;
      struct stat st;
      if (stat(request.path.c_str(), &st) == 0) {
        event.key = CacheKey{{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                             static_cast<int64_t>(st.st_size),
                             static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
      }
      // The reply goes out when the access ends (Complete).
      return core_.Submit(std::move(event));
    }
    case ControlRequest::Kind::kWait:
    case ControlRequest::Kind::kAnswer: {
      Parked parked{conn.id, request, Clock::now() + request.wait};
      if (!TryParked(parked)) parked_.push_back(parked);
      return;
    }
  }
}

bool Server::TryParked(const Parked& parked) {
  const ControlRequest& r = parked.request;
  uint32_t id = r.path.empty() ? (core_.Pending(r.id) ? r.id : 0) : core_.PendingFor(r.path);
  if (id == 0) return false;
  if (r.kind == ControlRequest::Kind::kWait) {
    SendControl(parked.conn, true, "event " + std::to_string(id) + "\n");
  } else {
    core_.Answer(id, r.verdict);
    SendControl(parked.conn, true, "answered " + std::to_string(id) + " verdict " + std::to_string(r.verdict) + "\n");
  }
  return true;
}

void Server::CheckParked(Clock::time_point now) {
  for (auto it = parked_.begin(); it != parked_.end();) {
    Conn* conn = Find(it->conn);
    if (!conn || conn->closing) {
      it = parked_.erase(it);
    } else if (TryParked(*it)) {
      it = parked_.erase(it);
    } else if (it->deadline <= now) {
      const ControlRequest& r = it->request;
      SendControl(it->conn, false, "no pending event for " + (r.path.empty() ? std::to_string(r.id) : r.path) + "\n");
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Complete(const Event& event, uint32_t verdict, Outcome outcome) {
  if (event.source == Source::kLive) {
    live_.Respond(event.origin, verdict == kVerdictDeny);
    return;
  }
  SendControl(event.origin, true,
              "verdict " + std::to_string(verdict) + " " + OutcomeName(outcome) + " event " +
                  std::to_string(event.id) + "\n");
}

void Server::SendDevice(uint64_t id, const Reply& reply) {
  Conn* conn = Find(id);
  if (!conn || conn->closing) return;
  std::string bytes = U32(static_cast<uint32_t>(reply.result)) + U32(static_cast<uint32_t>(reply.error)) +
                      U32(static_cast<uint32_t>(reply.block.size())) + U32(static_cast<uint32_t>(reply.data.size()));
  bytes.append(reply.block.begin(), reply.block.end());
  bytes += reply.data;
  SendBytes(*conn, bytes, reply.descriptor);
}

void Server::SendControl(uint64_t id, bool ok, const std::string& text) {
  Conn* conn = Find(id);
  if (!conn || conn->closing) return;
  SendBytes(*conn, U32(static_cast<uint32_t>(text.size() + 4)) + U32(ok ? 0 : 1) + text);
}

void Server::SendBytes(Conn& conn, const std::string& bytes, int descriptor) {
  timeval tv{kSendTimeoutSeconds, 0};
  if (SocketSendAllWithDescriptor(conn.fd, bytes.data(), static_cast<int>(bytes.size()), &tv, MSG_NOSIGNAL,
                                  descriptor) < 0)
    conn.closing = true;
}

void Server::CloseMarked() {
  // Closing a descriptor may end events whose replies mark more connections.
  bool closed = false;
  for (bool again = true; again;) {
    again = false;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (!it->second.closing) continue;
      Conn conn = std::move(it->second);
      conns_.erase(it);
      byFd_.erase(conn.fd);
      SocketSetRemove(set_.get(), conn.fd, 0);
      if (conn.device && conn.opened) core_.Close(conn.id);
      again = closed = true;
      break;
    }
  }
  if (closed) low_.Fill();
}

}  // namespace koregd
