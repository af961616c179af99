#include "config/commserver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/platform/debugprint.h"
#include "base/platform/waitclock.h"
#include "base/service/servicesocket.h"
#include "config/configdb.h"
#include "config/dbfile.h"
#include "config/protocol.h"

namespace {

constexpr uint32_t kEventWaitMs = 15000;    // idle wake-up
constexpr uint32_t kSaveIntervalMs = 180000;  // between save checks
// How long Shutdown keeps offering queued replies to peers that do not read.
constexpr auto kShutdownFlush = std::chrono::seconds(2);
constexpr int kReceiveBuffer = 4096;
// Connections taken from the backlog at one wake-up.
constexpr int kAcceptsPerWake = 256;

// Written only by the signal handlers, read and cleared by Signal.
volatile sig_atomic_t g_terminate = 0;
volatile sig_atomic_t g_hangup = 0;
volatile sig_atomic_t g_report = 0;
volatile sig_atomic_t g_dump = 0;
volatile sig_atomic_t g_pending = 0;
int g_wakeWrite = -1;

void Raise(volatile sig_atomic_t* flag) {
  int saved = errno;
  *flag = 1;
  g_pending = 1;
  // Wakes the wait even when the signal arrived just before it began.
  if (g_wakeWrite >= 0) {
    char byte = 1;
    ssize_t ignored = write(g_wakeWrite, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void OnTerminate(int) { Raise(&g_terminate); }

// `text` (lines ended by newlines) with `prefix` before each line.
std::string EveryLinePrefixed(const char* prefix, const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += prefix + text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}
void OnHangup(int) { Raise(&g_hangup); }
void OnReport(int) { Raise(&g_report); }
void OnDump(int) { Raise(&g_dump); }

void Install(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the signal interrupts the wait
  sigaction(sig, &sa, nullptr);
}

void ReportCallback(FILE* out, void* argument) {
  static_cast<CommServer*>(argument)->WriteStatistics(out);
}

std::string TimeText() {
  time_t now = time(nullptr);
  char buffer[64];
  if (ctime_r(&now, buffer) == nullptr) return "";
  std::string text(buffer);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

CommServer::CommServer() {
  sigemptyset(&signalSet_);
  for (int sig : {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signalSet_, sig);
  states_[kEventWait] = &CommServer::EventWait;
  states_[kStart] = &CommServer::Start;
  states_[kShutdown] = &CommServer::Shutdown;
  states_[kTerminate] = &CommServer::Terminate;
  states_[kIdleWakeup] = &CommServer::IdleWakeup;
  states_[kSignal] = &CommServer::Signal;
  states_[kReport] = &CommServer::Report;
  states_[kRestart] = &CommServer::Restart;
  states_[kDataDump] = &CommServer::DataDump;
  states_[kCommRead] = &CommServer::CommRead;
  states_[kCommWrite] = &CommServer::CommWrite;
  states_[kCommConnect] = &CommServer::CommConnect;
  states_[kEndSession] = &CommServer::EndSession;
}

CommServer::~CommServer() {
  CloseDump();
  // Closes what clients left open and saves the database.
  server_.reset();
  SetProcessLogger(nullptr);
  logger_.reset();
  if (g_wakeWrite >= 0) {
    close(g_wakeWrite);
    g_wakeWrite = -1;
  }
}

const char* CommServer::StateName(int state) {
  static const char* const names[] = {"EventWait", "Start",     "Shutdown",  "Terminate", "IdleWakeup",
                                      "Signal",    "Report",    "Restart",   "DataDump",  "CommRead",
                                      "CommWrite", "CommConnect", "EndSession", "End"};
  return state >= 0 && state <= kEnd ? names[state] : "unknown";
}

int CommServer::Run(const char* name, int argc, char** argv) {
  // Until the handlers are in place a report or stop request would meet the
  // default action and end the service; the pid file appears before that,
  // so the signals wait, blocked, from here to the end of Start (the mask
  // survives the forks of daemonising).
  pthread_sigmask(SIG_BLOCK, &signalSet_, nullptr);
  int result = daemon_.Init(name, argc, argv);
  if (result == 0) daemon_.SetReportCallback(ReportCallback, this);
  if (result == 0 && daemon_.RestCount() > 0) {
    // The service takes no arguments: a stray word ("korcfgd stop") must
    // not start it.
    fprintf(stderr, "%s: unexpected argument '%s'\n", daemon_.Name().c_str(), daemon_.RestArgs()[0]);
    daemon_.Usage();
    return -1;
  }
  if (result == 0) {
    result = daemon_.Start(DaemonUtil::kFacilityDaemon, DaemonUtil::kMaskDebug, false);
  }
  if (result == -1) return -1;
  if (result == 1) return 0;

  logger_ = std::make_unique<AsyncLogger>();
  SetProcessLogger(logger_.get());
  SetHostDebugPrint(Real_dprintf);

  int state = kStart;
  while (state < kEnd) {
    if (daemon_.IsDebug() && state != kEventWait && state != kIdleWakeup)
      LogMessage(LOG_DEBUG, "entering %s", StateName(state));
    state = (this->*states_[state])();
  }
  if (failed_) {
    // The database is closed (and, when it was open, saved) before the one
    // who started the service hears of the failure and may start it again.
    server_.reset();
    // Every cause was logged where it was found.
    daemon_.NotifyFailed(failure_, true);
  }
  return failed_ ? 1 : 0;
}

CommServer::State CommServer::Start() {
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    if (SocketSetAdd(&sockets_, wake[0]) == 0) {
      wakeRead_ = wake[0];
      g_wakeWrite = wake[1];
    } else {
      close(wake[0]);
      close(wake[1]);
    }
  }
  Install(SIGHUP, OnHangup);
  Install(SIGTERM, OnTerminate);
  Install(SIGQUIT, OnTerminate);
  Install(SIGINT, OnTerminate);
  Install(SIGUSR1, OnReport);
  Install(SIGUSR2, OnDump);
  pthread_sigmask(SIG_UNBLOCK, &signalSet_, nullptr);

  try {
    server_ = std::make_unique<KorRegServer>();
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_EMERG, "out of memory");
    failed_ = true;
    failure_ = "korcfgd: out of memory\n";
    return kTerminate;
  }
  if (!server_->DatabaseOpen()) {
    failed_ = true;
    failure_ = "korcfgd: cannot open the settings database " + DbDirectory() + kor::config::kDatabaseFile + ":\n" +
               EveryLinePrefixed("korcfgd: ", server_->LoadNotes());
    return kTerminate;
  }
  nextSaveCheck_ = Clock::now() + std::chrono::milliseconds(kor::ScaledMilliseconds(kSaveIntervalMs));
  server_->SetDebug(daemon_.IsDebug());

  // The socket file in the root-owned runtime directory, root's alone, is
  // the service's address: no user can take it or reach it. The abstract
  // name beside it is bound when free (older clients, a fall-back); a user
  // who holds it does not keep the service from starting.
  const std::string path = kor::ServiceSocketPath(kor::kRuntimeDirectory, regproto::kSocketName);
  listenFd_ = SocketSetAddListener(
      &sockets_, kor::ServiceListen(kor::kRuntimeDirectory, regproto::kSocketName, kor::kRootOnlySocket));
  if (listenFd_ < 0) {
    int error = errno;
    const std::string cause = kor::ServiceListenCause(kor::kRuntimeDirectory, error);
    LogMessage(LOG_ERR, "unable to create server socket %s: %s", path.c_str(), cause.c_str());
    failed_ = true;
    failure_ = "korcfgd: unable to create server socket " + path + ": " + cause +
               (error == EADDRINUSE ? " (another korcfgd serves it)" : "") + "\n";
    return kTerminate;
  }
  LogMessage(LOG_INFO, "listening on local socket %s", path.c_str());
  abstractFd_ = SocketSetAddListener(&sockets_, kor::ServiceListenAbstract(regproto::kSocketName));
  if (abstractFd_ >= 0)
    LogMessage(LOG_INFO, "listening on local socket %s: %s", "(abstract)", regproto::kSocketName);
  else
    LogMessage(LOG_NOTICE, "abstract name %s not bound: %m", regproto::kSocketName);
  // Connections are queued from here on and answered by the machine: a
  // client started as soon as the start command returns is served.
  // The administrator who starts the service hears of a database that had
  // to be replaced by its copy.
  daemon_.NotifyReady(EveryLinePrefixed("korcfgd: ", server_->LoadNotes()));
  return kEventWait;
}

CommServer::State CommServer::EventWait() {
  if (g_pending) return kSignal;
  current_ = nullptr;
  currentFd_ = -1;
  uint32_t ms = kor::ScaledMilliseconds(kEventWaitMs);
  struct timeval timeout;
  timeout.tv_sec = ms / 1000;
  timeout.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  int r = SocketSetWait(&sockets_, &timeout);
  switch (r) {
    case 0:
      return kIdleWakeup;
    case -1:
      return kSignal;
    case 3:
      currentFd_ = sockets_.ready;
      return kCommConnect;
    case 1:
    case 2:
      break;
    default:
      LogMessage(LOG_ERR, "error waiting for IPC: %m");
      return kEventWait;
  }
  currentFd_ = sockets_.ready;
  if (currentFd_ == wakeRead_) return kSignal;
  current_ = sessions_.Find(currentFd_);
  if (current_ == nullptr) {
    LogMessage(LOG_CRIT, "error: client has no sesion");
    SocketSetRemove(&sockets_, currentFd_, true);
    currentFd_ = -1;
    return kEventWait;
  }
  return r == 1 ? kCommRead : kCommWrite;
}

CommServer::State CommServer::Signal() {
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signalSet_, &previous);
  if (wakeRead_ >= 0) {
    char drain[64];
    while (read(wakeRead_, drain, sizeof drain) > 0) {
    }
  }
  State next = kEventWait;
  if (g_terminate) {
    g_terminate = 0;
    LogMessage(LOG_DEBUG, "received SIGTERM");
    next = kShutdown;
  } else if (g_hangup) {
    g_hangup = 0;
    LogMessage(LOG_DEBUG, "received SIGHUP");
    next = kRestart;
  } else if (g_report) {
    g_report = 0;
    LogMessage(LOG_DEBUG, "received SIGUSR1");
    next = kReport;
  } else if (g_dump) {
    g_dump = 0;
    LogMessage(LOG_DEBUG, "received SIGUSR2");
    next = kDataDump;
  }
  if (!g_terminate && !g_hangup && !g_report && !g_dump) g_pending = 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return next;
}

CommServer::State CommServer::Restart() {
  LogMessage(LOG_WARNING, "reload settings not implemented");
  return kEventWait;
}

CommServer::State CommServer::Report() {
  server_->RegisterWithDevice();
  daemon_.WriteReport();
  return kEventWait;
}

void CommServer::CloseDump() {
  if (dump_ != nullptr && dumpIsFile_) fclose(dump_);
  dump_ = nullptr;
  dumpIsFile_ = false;
}

CommServer::State CommServer::DataDump() {
  server_->RegisterWithDevice();
  const std::string& name = daemon_.Name();
  if (dump_ != nullptr) {
    fprintf(dump_, "***** %s data dump disabled: %s\n", name.c_str(), TimeText().c_str());
    fflush(dump_);
    CloseDump();
    return kEventWait;
  }
  if (daemon_.IsDaemon()) {
    std::string path = "/var/log/korvalis/" + name + ".dump";
    dump_ = fopen(path.c_str(), "ae");
    if (dump_ == nullptr) {
      LogMessage(LOG_ERR, "failed to open dump file %s: %m", path.c_str());
    } else {
      dumpIsFile_ = true;
    }
  } else {
    dump_ = stdout;
  }
  if (dump_ != nullptr) {
    fprintf(dump_, "***** %s data dump enabled: %s\n", name.c_str(), TimeText().c_str());
    fflush(dump_);
  }
  return kEventWait;
}

void CommServer::SaveCheck() {
  if (Clock::now() < nextSaveCheck_) return;
  if (requestsReceived_ != requestsAtLastCheck_) {
    if (server_->SaveDatabase()) LogMessage(LOG_DEBUG, "updated database file");
  }
  requestsAtLastCheck_ = requestsReceived_;
  nextSaveCheck_ = Clock::now() + std::chrono::milliseconds(kor::ScaledMilliseconds(kSaveIntervalMs));
}

CommServer::State CommServer::IdleWakeup() {
  SaveCheck();
  if (uint64_t ended = refusals_.TakeEnded()) NoteRefusalsEnded(ended);
  return kEventWait;
}

CommServer::State CommServer::CommConnect() {
  // Every connection waiting is taken now, so that refused peers (a flood
  // of them) never hold the backlog against root's clients; a bound keeps
  // the sessions' requests from waiting behind an endless queue. Both
  // listeners each time: the wait names one ready member, and a flood on
  // one must not starve the other.
  for (int listener : {listenFd_, abstractFd_}) {
    if (listener < 0) continue;
    for (int round = 0; round < kAcceptsPerWake; ++round) {
      int fd = SocketSetAccept(&sockets_, listener);
      if (fd < 0) {
        if (fd != kSocketNoConnection) LogMessage(LOG_ERR, "failed to create session: %m");
        break;
      }
      pid_t pid = 0;
      uid_t uid = 0;
      gid_t gid = 0;
      if (SocketPeerCredentials(fd, &pid, &uid, &gid) != 0) {
        int saved = errno;
        SocketSetRemove(&sockets_, fd, false);
        errno = saved;
        LogMessage(LOG_ERR, "failed to get peer credentials from socket: %m");
        continue;
      }
      if (uid != 0) {
        SocketSetRemove(&sockets_, fd, false);
        NoteRefusal(pid, uid);
        continue;
      }
      current_ = sessions_.Create(fd, pid);
      currentFd_ = fd;
      if (daemon_.IsDebug())
        LogMessage(LOG_DEBUG, "created session %lu (sock: %d) for client %d",
                   static_cast<unsigned long>(current_->sessionId), fd, static_cast<int>(pid));
    }
  }
  return kEventWait;
}

void CommServer::NoteRefusal(pid_t pid, uid_t uid) {
  uint64_t ended = 0;
  const bool write = refusals_.Admit(&ended);
  if (ended) NoteRefusalsEnded(ended);
  if (write)
    LogMessage(LOG_NOTICE, "access denied to proces %d (user id: %d)", static_cast<int>(pid), static_cast<int>(uid));
}

void CommServer::NoteRefusalsEnded(uint64_t count) {
  LogMessage(LOG_NOTICE, "access denied to %llu more connections of other users in the last minute",
             static_cast<unsigned long long>(count));
}

CommServer::State CommServer::CommRead() {
  uint8_t buffer[kReceiveBuffer];
  int n = SocketRecv(currentFd_, buffer, sizeof buffer, MSG_NOSIGNAL);
  if (n == 0) return kEventWait;
  if (n == kSocketClosed) {
    if (daemon_.IsDebug()) LogMessage(LOG_DEBUG, "client closed socket");
    return kEndSession;
  }
  if (n == kSocketError) {
    LogMessage(LOG_CRIT, "error reading socket");
    return kEndSession;
  }
  if (n < 0) {
    LogMessage(LOG_ALERT, "unknown IPC error");
    return kEndSession;
  }
  current_->bytesIn += static_cast<uint32_t>(n);
  bytesIn_ += static_cast<uint32_t>(n);
  if (daemon_.IsDebug())
    LogMessage(LOG_DEBUG, "<%lu> recv %d bytes from client",
               static_cast<unsigned long>(current_->sessionId), n);
  if (current_->stream.Feed(buffer, static_cast<size_t>(n)) == 0) return kEventWait;

  while (IpcMessage* request = current_->stream.PopRequest()) {
    ++current_->messagesIn;
    ++requestsReceived_;
    maxInMessage_ = std::max(maxInMessage_, request->PayloadLength() + IpcMessage::kHeaderSize);
    IpcMessage* reply = server_->Dispatch(request, current_);
    if (reply == nullptr) continue;
    maxOutMessage_ = std::max(maxOutMessage_, reply->PayloadLength() + IpcMessage::kHeaderSize);
    if (daemon_.IsDebug())
      LogMessage(LOG_DEBUG, "<%lu> recv message from client",
                 static_cast<unsigned long>(current_->sessionId));
    current_->stream.PushReply(reply);
  }
  // A service that never stays idle for a whole wait still saves on time.
  SaveCheck();
  return current_->stream.HasReplies() ? kCommWrite : kEventWait;
}

CommServer::State CommServer::CommWrite() {
  SocketSetClearWrite(&sockets_, currentFd_);
  uint32_t completed = 0;
  for (;;) {
    size_t count = 0;
    const uint8_t* bytes = current_->stream.NextBytes(&count);
    if (bytes == nullptr) break;
    int sent = SocketSend(currentFd_, bytes, static_cast<int>(count), MSG_NOSIGNAL);
    if (sent < 0) {
      LogMessage(LOG_ERR, "<%lu> error writing to client",
                 static_cast<unsigned long>(current_->sessionId));
      responsesSent_ += completed;
      current_->messagesOut += completed;
      return kEndSession;
    }
    if (daemon_.IsDebug())
      LogMessage(LOG_DEBUG, "<%lu> send %d of %d bytes to client",
                 static_cast<unsigned long>(current_->sessionId), sent, static_cast<int>(count));
    if (current_->stream.Consume(static_cast<size_t>(sent))) ++completed;
    current_->bytesOut += static_cast<uint32_t>(sent);
    bytesOut_ += static_cast<uint32_t>(sent);
    if (static_cast<size_t>(sent) < count) {
      SocketSetMarkWrite(&sockets_, currentFd_);
      break;
    }
  }
  responsesSent_ += completed;
  current_->messagesOut += completed;
  return kEventWait;
}

CommServer::State CommServer::EndSession() {
  if (daemon_.IsDebug())
    LogMessage(LOG_DEBUG, "ended session %lu (sock: %d)",
               static_cast<unsigned long>(current_->sessionId), currentFd_);
  SocketSetRemove(&sockets_, currentFd_, true);
  if (current_->IsSubscriber()) {
    ++subscribersLeft_;
    int closed = server_->CloseSubscriberHandles(static_cast<uint32_t>(currentFd_));
    LogMessage(LOG_INFO, "subscriber %lu has left -- closed %d remaining handles",
               static_cast<unsigned long>(current_->subscriberId), closed);
  }
  sessions_.Destroy(current_);
  current_ = nullptr;
  currentFd_ = -1;
  return kEventWait;
}

void CommServer::FlushAtShutdown(ClientSession* session, Clock::time_point deadline) {
  for (;;) {
    size_t count = 0;
    const uint8_t* bytes = session->stream.NextBytes(&count);
    if (bytes == nullptr) return;
    int sent = SocketSend(session->socket, bytes, static_cast<int>(count), MSG_NOSIGNAL);
    if (sent < 0) {
      LogMessage(LOG_ERR, "error writing to client: %m");
      return;
    }
    if (session->stream.Consume(static_cast<size_t>(sent))) {
      ++responsesSent_;
      ++session->messagesOut;
    }
    session->bytesOut += static_cast<uint32_t>(sent);
    bytesOut_ += static_cast<uint32_t>(sent);
    if (static_cast<size_t>(sent) < count) {
      // A peer that does not read is given until the deadline, no longer.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      struct timeval timeout;
      timeout.tv_sec = static_cast<time_t>(left.count() / 1000000);
      timeout.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
      if (SocketWaitWritable(session->socket, &timeout) != 0) return;
    }
  }
}

CommServer::State CommServer::Shutdown() {
  // The socket file before the abstract name: whoever waits for the name
  // to go may start the next service at once.
  if (listenFd_ >= 0) {
    SocketSetRemove(&sockets_, listenFd_, false);
    listenFd_ = -1;
  }
  if (abstractFd_ >= 0) {
    SocketSetRemove(&sockets_, abstractFd_, false);
    abstractFd_ = -1;
  }
  Clock::time_point deadline = Clock::now() + kShutdownFlush;
  while (ClientSession* session = sessions_.Front()) {
    FlushAtShutdown(session, deadline);
    SocketSetRemove(&sockets_, session->socket, true);
    sessions_.Destroy(session);
  }
  current_ = nullptr;
  currentFd_ = -1;
  shutdownDone_ = true;
  return kTerminate;
}

CommServer::State CommServer::Terminate() { return kEnd; }

void CommServer::WriteStatistics(FILE* out) {
  fprintf(out, "requests received: %lu\n", static_cast<unsigned long>(requestsReceived_));
  fprintf(out, "responses sent:    %lu\n", static_cast<unsigned long>(responsesSent_));
  fprintf(out, "total bytes in:  %lu\n", static_cast<unsigned long>(bytesIn_));
  fprintf(out, "total bytes out: %lu\n", static_cast<unsigned long>(bytesOut_));
  fprintf(out, "max in message size:  %d\n", maxInMessage_);
  fprintf(out, "max out message size: %d\n", maxOutMessage_);
  fprintf(out, "current open handles: %d\n", server_ ? server_->OpenHandles() : 0);
  uint32_t subscribers = server_ ? server_->Subscribers() : 0;
  fprintf(out, "total subscribers:   %lu\n", static_cast<unsigned long>(subscribers));
  fprintf(out, "current subscribers: %lu\n", static_cast<unsigned long>(subscribers - subscribersLeft_));
  fprintf(out, "\n----- Session Data -----\n");
  sessions_.WriteReport(out);
}
