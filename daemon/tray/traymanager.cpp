/*
 * Serves tray clients over local sockets with two long-running threads. The accept loop admits
 * connections within limits per account, and the worker polls them, reads requests, writes replies
 * and removes closed clients. trayMutex_ guards the client table, the status values and the
 * request lists, while threadMutex_ guards the thread count that Stop waits on. Setters store a
 * changed value and queue a broadcast, which the worker writes after a wake through an eventfd.
 * Definitions checks run on a thread of their own and scan commands on the worker outside
 * trayMutex_, so both look their client up again by serial before replying.
 */
#include "daemon/tray/traymanager.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "base/service/servicesocket.h"
#include "daemon/tray/trayconnection.h"
#include "daemon/tray/trayservice.h"

namespace {

// Longest wait in poll, so both loops look at the state again at least about once a second without
// any event.
constexpr int kWaitMilliseconds = 1000;
// Definitions-check requests waiting for the running check.
constexpr size_t kMaxCheckWaiters = 1024;

// The state only moves forward: Start takes kIdle to kRunning and Stop takes kRunning to
// kStopping, so a stopped manager does not start again.
enum State : int32_t { kIdle = 0, kRunning = 1, kStopping = 2 };

// Adds one to an eventfd counter. Signals sent before the next read merge into one wake-up, and a
// descriptor of -1, as before Start, is ignored.
void Signal(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

// One read resets the counter to zero, however many signals were added.
void Drain(int fd) {
  uint64_t value;
  ssize_t ignored = read(fd, &value, sizeof value);
  (void)ignored;
}

// A detached thread when the daemon gives no starter (tools and tests).
bool DefaultStartThread(void (*routine)(void*), void* argument, const char* /*name*/) {
  try {
    // The std::thread constructor throws when no thread can be made, which the catch turns into
    // false. Detaching is enough because Stop waits on a count instead of joining.
    std::thread(routine, argument).detach();
    return true;
  } catch (...) {
    return false;
  }
}

struct UpdateStart {
  void (*startUpdate)();
};

void UpdateThread(void* argument) {
  // Takes ownership of the heap argument at once, so it is freed on return. This thread does not
  // use the manager, so it is not counted and Stop does not wait for it.
  std::unique_ptr<UpdateStart> start(static_cast<UpdateStart*>(argument));
  if (start->startUpdate) start->startUpdate();
}

}  // namespace

TrayIPCManager::TrayIPCManager(std::string socketName, std::string directory)
    : socketName_(std::move(socketName)), directory_(std::move(directory)) {}

TrayIPCManager::~TrayIPCManager() { Stop(); }

void TrayIPCManager::Trace(const char* format, ...) {
  if (!services_.trace) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Cuts a line at 1023 characters plus the terminator.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  services_.trace(text);
}

// On false no thread runs, so the caller must take back its ThreadStarted count and still owns the
// argument.
bool TrayIPCManager::StartThread(void (*routine)(void*), void* argument, const char* name) {
  return (services_.startThread ? services_.startThread : DefaultStartThread)(routine, argument, name);
}

void TrayIPCManager::Wake() { Signal(wakeFd_.get()); }

bool TrayIPCManager::Running() {
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  return state_ == kRunning;
}

int TrayIPCManager::ConnectionCount() {
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  return static_cast<int>(count_);
}

bool TrayIPCManager::Start() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // Linux may give no figure; 16 KiB holds any ordinary record.
  const size_t bufferSize = size > 0 ? static_cast<size_t>(size) : 16384;
  try {
    // Working space for getpwuid_r. AddConnection passes it to Init under the tray mutex, so one
    // buffer serves every connection.
    userBuffer_.assign(bufferSize, 0);
  } catch (const std::bad_alloc&) {
    Trace("TrayIPC: failed to allocate buffer for pw operations\n");
    Stop();
    return false;
  }
  // The socket file in the runtime directory is the tray socket every
  // account may reach (the requests check the peer); the abstract name
  // beside it is bound when free, so that a user who holds it keeps no one
  // from the status. Without a directory (tests), the abstract name only.
  kor::UniqueFd listener;
  if (!directory_.empty()) {
    listener = kor::UniqueFd(kor::ServiceListen(directory_.c_str(), socketName_.c_str(), kor::kEveryAccountSocket));
    if (!listener.valid()) {
      Trace("TrayIPC: failed to bind main socket %s/%s %d (%s)\n", directory_.c_str(), socketName_.c_str(), errno,
            strerror(errno));
      Stop();
      return false;
    }
  }
  kor::UniqueFd abstractListener(kor::ServiceListenAbstract(socketName_.c_str()));
  if (!abstractListener.valid()) {
    Trace("TrayIPC: abstract name %s not bound %d (%s)\n", socketName_.c_str(), errno, strerror(errno));
    // With a directory the socket file already serves clients, so a missing abstract name is fatal
    // only when it would be the sole listener.
    if (directory_.empty()) {
      Stop();
      return false;
    }
  }
  kor::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Kept apart from the wake event because the worker drains that one. The stop event is left
  // readable, so it reaches both threads.
  kor::UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid() || !stop.valid()) {
    Trace("TrayIPC: failed to initialize main socket\n");
    Stop();
    return false;
  }
  {
    // The members are filled under the mutex after both eventfds exist, so a thread that finds
    // kRunning there also finds them in place.
    std::lock_guard<std::recursive_mutex> lock(trayMutex_);
    if (state_ != kIdle) return false;
    mainSocket_ = std::move(listener);
    abstractSocket_ = std::move(abstractListener);
    wakeFd_ = std::move(wake);
    stopFd_ = std::move(stop);
    state_ = kRunning;
  }
  // Counted before the thread starts; otherwise a Stop at this moment could see zero and return
  // while the thread was still on its way. A failed start takes the count back.
  ThreadStarted();
  if (!StartThread(AcceptThread, this, "Tray Socket Accept Thread")) ThreadEnded();
  ThreadStarted();
  if (!StartThread(WorkerThread, this, "Tray IPC Worker Thread")) ThreadEnded();
  return true;
}

// From kRunning it signals both loops and waits for them, and they clean up what they used. From
// kIdle there are no loops, so it closes the sockets and connections itself. A call during or
// after another stop returns at once.
void TrayIPCManager::Stop() {
  std::unique_lock<std::recursive_mutex> lock(trayMutex_);
  const int32_t state = state_;
  if (state == kStopping) return;
  if (state == kRunning) {
    state_ = kStopping;
    Signal(stopFd_.get());
    // Both loops need this mutex to see the new state and to clean up, so waiting with it held
    // would deadlock.
    lock.unlock();
    std::unique_lock<std::mutex> threads(threadMutex_);
    // The count includes a definitions check in progress, so Stop also waits for that to finish.
    threadCondition_.wait(threads, [this] { return activeThreads_ <= 0; });
  } else {
    if (mainSocket_.valid() || abstractSocket_.valid()) {
      Trace("TrayIPC: Main socket closing\n");
      mainSocket_.Close();
      abstractSocket_.Close();
    }
    DestroyAllConnections();
    lock.unlock();
  }
  // Done after the wait because the accept thread may still be using the buffer until it ends.
  userBuffer_.clear();
  userBuffer_.shrink_to_fit();
}

void TrayIPCManager::ThreadStarted() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  ++activeThreads_;
}

void TrayIPCManager::ThreadEnded() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  // Notifies with the mutex held, so Stop cannot go on, and the manager cannot be destroyed, while
  // this call still uses the condition.
  if (--activeThreads_ <= 0) threadCondition_.notify_all();
}

void TrayIPCManager::AcceptThread(void* argument) { static_cast<TrayIPCManager*>(argument)->AcceptLoop(); }

void TrayIPCManager::WorkerThread(void* argument) { static_cast<TrayIPCManager*>(argument)->WorkerLoop(); }

void TrayIPCManager::AcceptLoop() {
  // Read once: while the manager runs, only this thread closes the listeners.
  const int listeners[2] = {mainSocket_.get(), abstractSocket_.get()};
  if (listeners[0] < 0 && listeners[1] < 0) {
    Trace("TrayIPC: Invalid main socket provided\n");
  } else {
    for (;;) {
      {
        // Held just for the check, so setters and the worker are not blocked while this thread
        // waits in poll.
        std::lock_guard<std::recursive_mutex> lock(trayMutex_);
        if (state_ == kStopping) break;
      }
      // A listener that is not there (-1) is left out by poll.
      pollfd fds[3] = {{stopFd_.get(), POLLIN, 0}, {listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
      const int ready = poll(fds, 3, kWaitMilliseconds);
      if (ready < 0) {
        if (errno == EINTR) continue;
        Trace("TrayIPC: error in select: %d (%s)\n", errno, strerror(errno));
        break;
      }
      for (int i = 1; i < 3; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // Takes one client per listener and round; poll returns at once if more are waiting.
        // SOCK_CLOEXEC keeps the client's socket out of programs the daemon executes.
        const int client = accept4(listeners[i - 1], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) Trace("TrayIPC: socket accept failed\n");
          continue;
        }
        // AddConnection owns the descriptor from here on, refused or not.
        if (!AddConnection(client)) Trace("TrayIPC: add connection failed\n");
      }
    }
    // The listeners are closed here, once polling is over, and not by Stop while poll may still be
    // using them. After a poll error the worker goes on serving the clients already connected.
    std::lock_guard<std::recursive_mutex> lock(trayMutex_);
    if (mainSocket_.valid() || abstractSocket_.valid()) {
      Trace("TrayIPC: Main socket closing\n");
      mainSocket_.Close();
      abstractSocket_.Close();
    }
  }
  // Must be the last use of the manager: once the count reaches zero, Stop returns and the object
  // may be destroyed.
  ThreadEnded();
}

// Needs the tray mutex held. With two connections of uid 1000 and one of root open, a new one from
// uid 1000 finds mine = 2 and others = 2, because root's does not count towards the shared limit.
bool TrayIPCManager::RoomFor(uid_t uid) const {
  uint32_t mine = 0, others = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    if (!connections_[i]) continue;
    if (connections_[i]->uid() == uid) ++mine;
    if (connections_[i]->uid() != 0) ++others;
  }
  // This limit holds for root too.
  if (mine >= kConnectionsPerAccount) return false;
  // Root's own room is kept beside the other accounts' together.
  return uid == 0 || others < kMaxConnections;
}

bool TrayIPCManager::AddConnection(int fd) {
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  // An account's room is taken by its own connections only: idle ones are
  // kept (the tray program and listeners stay connected on purpose), so no
  // account may hold another's room, root's included.
  ucred peer{};
  socklen_t size = sizeof peer;
  // The slot test comes first, as count_ is later used as an index. Reading the credentials here
  // refuses a peer without room before any user record is looked up.
  if (state_ == kStopping || count_ >= kSlots ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || !RoomFor(peer.uid)) {
    close(fd);
    return false;
  }
  // The serial is fresh for each connection, while the kernel reuses descriptor numbers, so late
  // replies can tell a new client from an old one.
  std::unique_ptr<TrayIPCConnection> connection(new (std::nothrow) TrayIPCConnection(fd, this, nextSerial_++));
  if (!connection) {
    Trace("TrayIPC: Failed to create TrayIPCConnection\n");
    close(fd);
    return false;
  }
  if (!connection->Init(userBuffer_.data(), userBuffer_.size())) {
    Trace("TrayIPC: Failed to initialize TrayIPCConnection\n");
    return false;  // the connection closes the socket
  }
  connections_[count_++] = std::move(connection);
  // Ends the worker's current poll, whose set lacks the new client; without it the first request
  // could wait up to a second.
  Wake();
  return true;
}

// Each round builds the poll set under the mutex, waits without it, serves the clients under it
// again and then runs queued scan commands with it released.
void TrayIPCManager::WorkerLoop() {
  std::vector<pollfd> fds;
  for (;;) {
    size_t watched = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(trayMutex_);
      if (state_ == kStopping) break;
      fds.clear();
      fds.push_back({wakeFd_.get(), POLLIN, 0});
      fds.push_back({stopFd_.get(), POLLIN, 0});
      for (uint32_t i = 0; i < count_; ++i) {
        // Dereferenced without a null test because CloseGaps runs before the worker lets go of the
        // mutex.
        TrayIPCConnection& c = *connections_[i];
        // A client with too much waiting output is not polled for input, but poll still reports a
        // hang-up or an error on it.
        short events = c.Reading() ? POLLIN : 0;
        if (c.transport().writeWanted) events |= POLLOUT;
        fds.push_back({c.fd(), events, 0});
      }
      watched = count_;
    }
    const int ready = poll(fds.data(), fds.size(), kWaitMilliseconds);
    if (ready < 0) {
      if (errno != EINTR) Trace("TrayIPC: select failed: %d (%s)\n", errno, strerror(errno));
      continue;
    }
    // Drained before the clients are served. A signal that comes later stays pending and ends the
    // next poll; draining afterwards could lose the wake for output queued in between.
    if (fds[0].revents & POLLIN) Drain(wakeFd_.get());
    {
      std::lock_guard<std::recursive_mutex> lock(trayMutex_);
      if (state_ == kStopping) break;
      fds.resize(2 + watched);
      ServeReadyClients(fds, 2);
      CloseGaps();
    }
    RunCommandRequests();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(trayMutex_);
    DestroyAllConnections();
  }
  ThreadEnded();
}

// Connections only leave the array on this thread, so the first entries
// are still those that were polled; later ones were added meanwhile.
void TrayIPCManager::ServeReadyClients(const std::vector<pollfd>& polled, size_t first) {
  for (uint32_t i = 0; i < count_; ++i) {
    std::unique_ptr<TrayIPCConnection>& slot = connections_[i];
    if (!slot) continue;
    // The two eventfds come first in the set, so client 0 is at index 2. A client added during the
    // wait lies past the end, gets no events and is read in a later round.
    const size_t at = first + i;
    const short revents = at < polled.size() && polled[at].fd == slot->fd() ? polled[at].revents : 0;
    // A hang-up or an error is also answered with a read, whose result decides whether the
    // connection goes.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!slot->ReadFromSocket()) {
        // Leaves a null slot instead of moving another client in, because later indexes must still
        // match the poll set. CloseGaps tidies up afterwards.
        slot.reset();
        continue;
      }
    }
    // Replies queued by the read, and output queued by other threads.
    if ((revents & POLLOUT) || slot->transport().writeWanted) slot->Flush();
    // Covers a peer lost during Flush as well as a client that Send marked for having too much
    // output waiting.
    if (slot->transport().closed) slot.reset();
  }
}

// Fills each gap with the last entry, so the order may change: A, null, C, D becomes A, D, C with
// count 3. The index stays put after a move because the moved entry may itself be null, as in A,
// null, null, which ends as A with count 1.
void TrayIPCManager::CloseGaps() {
  for (uint32_t i = 0; i < count_;) {
    if (connections_[i]) {
      ++i;
      continue;
    }
    --count_;
    if (i != count_) connections_[i] = std::move(connections_[count_]);
  }
}

void TrayIPCManager::DestroyAllConnections() {
  count_ = 0;
  for (auto& slot : connections_) slot.reset();
  // The lists name clients that no longer exist, so they go too.
  checkWaiters_.clear();
  commands_.clear();
}

// The result is null once the client has gone, and is good only while the tray mutex is held,
// since the worker may destroy the connection afterwards.
TrayIPCConnection* TrayIPCManager::FindConnection(uint64_t serial) {
  for (uint32_t i = 0; i < count_; ++i)
    if (connections_[i] && connections_[i]->serial() == serial) return connections_[i].get();
  return nullptr;
}

// ---- Requests -------------------------------------------------------------

void TrayIPCManager::RequestUpdate(TrayIPCConnection* connection) {
  // Any account may ask as often as it likes: without a bound its requests
  // would write the logs full.
  uint64_t ended = 0;
  // The uid is tested first, so root's requests neither use up the shared allowance nor get
  // refused by it.
  if (connection->uid() != 0 && !otherUpdates_.Admit(&ended)) {
    Trace("TrayIPC: update request of %s not taken: other accounts' requests are taken %u a minute\n",
          connection->user(), kOtherUpdateRequestsPerMinute);
    return;
  }
  if (ended) Trace("TrayIPC: %llu update requests of other accounts not taken in the last minute\n",
                   static_cast<unsigned long long>(ended));
  // One of the two messages is logged either way, so a request made while updates are disallowed
  // still leaves an event with the user's name.
  const uint32_t message = updateAllowed_ ? 1430 : 1431;
  if (services_.logUpdateRequest) services_.logUpdateRequest(message, connection->user());
  if (!updateAllowed_) return;
  std::unique_ptr<UpdateStart> start(new (std::nothrow) UpdateStart{services_.startUpdate});
  // The new thread owns the argument only if it started; otherwise the unique_ptr frees it here.
  if (start && StartThread(UpdateThread, start.get(), "Tray-initiated Tidefetch Monitor")) start.release();
}

// Records who asked, then starts a check unless one is running. CheckThread answers the whole list
// at its end, and a request that cannot be recorded is answered straight away.
void TrayIPCManager::RequestDefsCheck(TrayIPCConnection* connection, uint32_t requestId) {
  // One account's requests never take the whole list from the others.
  size_t mine = 0;
  // Adds 1 for each waiter of the same account, the comparison being true or false.
  for (const CheckWaiter& waiter : checkWaiters_) mine += waiter.uid == connection->uid();
  bool recorded = checkWaiters_.size() < kMaxCheckWaiters && mine < kCheckWaitersPerAccount;
  if (recorded) {
    try {
      checkWaiters_.push_back({connection->serial(), connection->fd(), connection->user(), requestId, connection->uid()});
    } catch (const std::bad_alloc&) {
      recorded = false;
    }
  }
  if (!recorded) {
    const std::vector<uint8_t> payload = tray::Words({tray::kDefsCheck, tray::kCheckNoMemory});
    if (connection->Send(requestId, payload.data(), int32_t(payload.size())) != 0)
      Trace("TrayIPC: failed to send defs check response to client %d (%s)\n", 0, connection->user());
    return;
  }
  // One check at a time: a request arriving meanwhile gets that check's result.
  if (checkRunning_) return;
  // Set before the thread starts and undone below if it does not, so requests cannot start two
  // checks side by side.
  checkRunning_ = true;
  ThreadStarted();
  if (StartThread(CheckThread, this, "Tray-initiated Defs check")) return;
  ThreadEnded();
  checkRunning_ = false;
  // No check will run: every waiter learns it failed.
  const std::vector<uint8_t> payload = tray::Words({tray::kDefsCheck, 0xFFFFFFFFu});
  // Waiters whose client has gone are skipped. The 8 is the payload's size, two words of four
  // bytes.
  for (const CheckWaiter& waiter : checkWaiters_)
    if (TrayIPCConnection* c = FindConnection(waiter.serial)) c->Send(waiter.requestId, payload.data(), 8);
  checkWaiters_.clear();
}

void TrayIPCManager::CheckThread(void* argument) {
  auto* self = static_cast<TrayIPCManager*>(argument);
  self->Trace("TrayIPC: defs check thread starting\n");
  // Runs without the tray mutex, so clients are served and more waiters can join during the check.
  // Without a callback the result is 0.
  const int result = self->services_.checkDefinitions ? self->services_.checkDefinitions() : 0;
  {
    std::lock_guard<std::recursive_mutex> lock(self->trayMutex_);
    const std::vector<uint8_t> payload = tray::Words({tray::kDefsCheck, static_cast<uint32_t>(result)});
    for (const CheckWaiter& waiter : self->checkWaiters_) {
      // Only the connection that asked, still the same client.
      for (uint32_t i = 0; i < self->count_; ++i) {
        TrayIPCConnection* c = self->connections_[i].get();
        if (!c || c->serial() != waiter.serial || c->fd() != waiter.fd || waiter.user != c->user()) continue;
        if (c->Send(waiter.requestId, payload.data(), int32_t(payload.size())) != 0)
          self->Trace("TrayIPC: failed to send defs check response to client %d (%s)\n", static_cast<int>(i),
                      c->user());
      }
    }
    // The list is emptied and the flag dropped in the same lock as the replies. A request
    // therefore either joined in time to be answered here or finds no check running and starts a
    // new one.
    self->checkWaiters_.clear();
    self->checkRunning_ = false;
  }
  self->Trace("TrayIPC: defs check thread finishing\n");
  self->ThreadEnded();
}

void TrayIPCManager::RequestCommand(TrayIPCConnection* connection, uint32_t requestId, uint32_t opcode) {
  // Scans are for root alone.
  if (connection->uid() != 0) {
    // A reply's code is the request's opcode plus one. The three zeros keep the five-word layout
    // of the reply that RunCommandRequests sends.
    const std::vector<uint8_t> payload = tray::Words({opcode + 1, tray::kAccessDenied, 0, 0, 0});
    if (connection->Send(requestId, payload.data(), int32_t(payload.size())) != 0)
      Trace("TrayIPC: failed to send Command-Scan-Update response to client\n");
    return;
  }
  try {
    // Only queued here; the worker runs it after serving the clients. The serial is kept instead
    // of the pointer because the connection may be destroyed before then.
    commands_.push_back({connection->serial(), requestId, opcode});
  } catch (const std::bad_alloc&) {
    Trace("TrayIPC: failed to send Command-Scan-Update response to client\n");
  }
}

// The scan operations take the scan list's lock, under which the scan
// threads report their status to this server: they run outside the tray
// mutex so the two locks are never taken in opposite orders.
void TrayIPCManager::RunCommandRequests() {
  std::vector<CommandRequest> pending;
  {
    std::lock_guard<std::recursive_mutex> lock(trayMutex_);
    // Takes the whole list in one step and leaves an empty one for new requests, so the mutex is
    // free during the scan calls.
    pending.swap(commands_);
  }
  for (const CommandRequest& request : pending) {
    // Start and stop leave the last three at zero; only a query fills them. A missing callback
    // gives result 0.
    uint32_t result = 0, scanId = 0, status = 0, files = 0;
    if (request.opcode == tray::kStartCommandScan) {
      if (services_.startCommandScan) result = services_.startCommandScan();
    } else if (request.opcode == tray::kStopCommandScan) {
      if (services_.stopCommandScan) result = services_.stopCommandScan();
    } else if (services_.queryCommandScan) {
      result = services_.queryCommandScan(&scanId, &status, &files);
    }
    std::lock_guard<std::recursive_mutex> lock(trayMutex_);
    // The client may have been removed in the same round that queued its request, in which case
    // the reply is dropped.
    TrayIPCConnection* c = FindConnection(request.serial);
    if (!c) continue;
    const std::vector<uint8_t> payload = tray::Words({request.opcode + 1, result, scanId, status, files});
    // A reply that was queued is flushed right away, because this round's pass over the clients is
    // already over.
    if (c->Send(request.requestId, payload.data(), int32_t(payload.size())) != 0)
      Trace("TrayIPC: failed to send Command-Scan-Update response to client\n");
    else
      c->Flush();
  }
}

// ---- Status values and broadcasts -------------------------------------------

std::vector<uint8_t> TrayIPCManager::StatusPayload() {
  // Also called from BroadcastStatusLocked with the mutex already held, which works because the
  // mutex is recursive.
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  // State 1 is reported as 2 until a definitions version is stored. With protectionState_ 1,
  // clients see 2 while defsLength_ is 0 and 1 after SetDefsVersion.
  const int32_t reported = protectionState_ == 1 && defsLength_ == 0 ? 2 : protectionState_;
  return tray::Words({tray::kStatus, static_cast<uint32_t>(reported), 1, updateAllowed_ ? 1u : 0u,
                      showIcon_ ? 1u : 0u});
}

// Works in two steps: a null or too small buffer returns false with the needed size in *size, and
// a large enough one is filled and *size set to the bytes written.
bool TrayIPCManager::FillVersionPayload(uint8_t* buffer, uint32_t* size) {
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  const uint32_t needed = productLength_ + engineLength_ + defsLength_ + 32;
  if (!buffer || *size < needed) {
    *size = needed;
    return false;
  }
  uint8_t* at = buffer;
  auto word = [&at](uint32_t v) {
    WriteBe32(at, v);
    at += 4;
  };
  auto text = [&](const char* t, uint32_t length) {
    word(length);
    memcpy(at, t, length);
    at += length;
  };
  word(tray::kVersions);
  text(productText_, productLength_);
  text(engineText_, engineLength_);
  text(defsText_, defsLength_);
  word(defsDay_);
  word(defsMonth_);
  word(defsYear_);
  word(defsRevision_);
  *size = static_cast<uint32_t>(at - buffer);
  return true;
}

// The caller holds the tray mutex. Request id 0 marks a message that answers no request, and a
// failed send to one client does not keep it from the others.
void TrayIPCManager::BroadcastLocked(const std::vector<uint8_t>& payload, const char* failureFormat) {
  for (uint32_t i = 0; i < count_; ++i) {
    TrayIPCConnection* c = connections_[i].get();
    if (!c) continue;
    if (c->Send(0, payload.data(), int32_t(payload.size())) != 0) Trace(failureFormat, static_cast<int>(i));
  }
}

void TrayIPCManager::BroadcastStatusLocked() {
  BroadcastLocked(StatusPayload(), "TrayIPC: failed to send status broadcast to client %d\n");
}

void TrayIPCManager::BroadcastVersionsLocked() {
  uint32_t size = 0;
  // First call for the size, second for the content. The caller's lock covers both, so the texts
  // cannot grow in between.
  FillVersionPayload(nullptr, &size);
  std::vector<uint8_t> payload;
  try {
    payload.resize(size);
  } catch (const std::bad_alloc&) {
    Trace("TrayIPC: Failed to allocate payload buffer for version broadcast\n");
    return;
  }
  FillVersionPayload(payload.data(), &size);
  BroadcastLocked(payload, "TrayIPC: failed to send version broadcast to client %d\n");
}

// Copies at most kTextSize - 1 characters and returns the stored length with the terminator: 7
// characters give 8. A text of exactly kTextSize characters loses its last one, is traced as cut
// and returns kTextSize.
uint32_t TrayIPCManager::StoreText(char* text, const char* value, const char* truncatedLine) {
  const size_t length = strlen(value);
  const size_t kept = length < kTextSize - 1 ? length : kTextSize - 1;
  memcpy(text, value, kept);
  text[kept] = 0;
  if (length >= kTextSize) {
    Trace("%s", truncatedLine);
    return kTextSize;
  }
  return static_cast<uint32_t>(length + 1);
}

void TrayIPCManager::SetProtectionState(int32_t state) {
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  // kStateNotInstalled is final: once stored, later states are ignored. An unchanged state sends
  // nothing.
  if (protectionState_ == kStateNotInstalled || protectionState_ == state) return;
  protectionState_ = state;
  BroadcastStatusLocked();
}

void TrayIPCManager::SetUpdateAllowed(bool allowed) {
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  if (updateAllowed_ == allowed) return;
  updateAllowed_ = allowed;
  BroadcastStatusLocked();
}

void TrayIPCManager::SetShowIcon(bool show) {
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  if (showIcon_ == show) return;
  showIcon_ = show;
  BroadcastStatusLocked();
}

void TrayIPCManager::SetScanStatus(uint32_t status) {
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  // Scan threads may report the same status repeatedly; clients hear of changes only.
  if (scanStatus_ == status) return;
  scanStatus_ = status;
  BroadcastLocked(tray::Words({tray::kScanStatus, status}), "TrayIPC: failed to send scan status broadcast to client %d\n");
}

// Unpacks, from the top, 7 bits of years since 1998, 4 of month, 5 of day and 9 of revision. For
// example 6906371 is 26, 5, 17 and 3, stored as "5/17/2024 rev. 3".
void TrayIPCManager::SetDefsVersion(uint32_t packed) {
  const uint16_t year = static_cast<uint16_t>(1998 + ((packed >> 18) & 0x7F));
  const uint16_t month = static_cast<uint16_t>((packed >> 14) & 0xF);
  const uint16_t day = static_cast<uint16_t>((packed >> 9) & 0x1F);
  const uint32_t revision = packed & 0x1FF;
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  // The length test lets the first call through even if its numbers equal the stored ones.
  if (year == defsYear_ && month == defsMonth_ && day == defsDay_ && revision == defsRevision_ && defsLength_ != 0)
    return;
  defsYear_ = year;
  defsMonth_ = month;
  defsDay_ = day;
  defsRevision_ = revision;
  // Twice the field's size, so a text too long for the field arrives whole and StoreText can see
  // and trace the cut.
  char text[kTextSize * 2];
  snprintf(text, sizeof text, "%d/%d/%d rev. %lu", month, day, year, static_cast<unsigned long>(revision));
  defsLength_ = StoreText(defsText_, text, "TrayIPC: truncated defs version string\n");
  BroadcastVersionsLocked();
  // The status goes out too, because the first definitions version can change the reported state
  // from 2 to 1.
  BroadcastStatusLocked();
}

void TrayIPCManager::SetEngineVersion(uint32_t low, uint32_t high) {
  const uint64_t version = (uint64_t(high) << 32) | low;
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  if (version == engineVersion_ && engineLength_ != 0) return;
  engineVersion_ = version;
  char text[kTextSize * 2];
  snprintf(text, sizeof text, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
  engineLength_ = StoreText(engineText_, text, "TrayIPC: truncated engine version string\n");
  BroadcastVersionsLocked();
}

void TrayIPCManager::SetProductVersion(uint64_t version, const char* releaseCode) {
  const unsigned major = unsigned(version >> 48) & 0xFFFF, minor = unsigned(version >> 32) & 0xFFFF;
  const unsigned build = unsigned(version >> 16) & 0xFFFF, fix = unsigned(version) & 0xFFFF;
  const char ru = releaseCode && releaseCode[0] ? releaseCode[0] : '0';
  // Reads the second character only after the first is known not to be the terminator, so a null,
  // empty or one-character code falls back to '0'.
  const char mp = releaseCode && releaseCode[0] && releaseCode[1] ? releaseCode[1] : '0';
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  if (version == productVersion_ && productLength_ != 0) return;
  productVersion_ = version;
  char release[32] = "";
  // Only digits above '0' are shown: "1200" gives " RU1 MP2", "0200" gives " MP2" and "0000" adds
  // nothing.
  if (ru > '0' && mp > '0')
    snprintf(release, sizeof release, " RU%c MP%c", ru, mp);
  else if (ru > '0')
    snprintf(release, sizeof release, " RU%c", ru);
  else if (mp > '0')
    snprintf(release, sizeof release, " MP%c", mp);
  char text[kTextSize * 2];
  snprintf(text, sizeof text, "Korvalis %u.%u%s build %u (%u.%u.%u.%u)", major, minor, release, build, major, minor,
           build, fix);
  productLength_ = StoreText(productText_, text, "TrayIPC: truncated product version string\n");
  BroadcastVersionsLocked();
}

void TrayIPCManager::BroadcastNotification(uint32_t time, const std::vector<std::string>& texts) {
  // Built before the mutex is taken, since it needs nothing but the arguments.
  const std::vector<uint8_t> payload = tray::NotificationPayload(time, texts);
  if (payload.empty()) {
    Trace("TrayIPC: Failed to allocate payload buffer for scan notification\n");
    return;
  }
  const std::string user = tray::kNotificationUser < texts.size() ? texts[tray::kNotificationUser] : "";
  // A notification about root goes to every client; one about another user goes only to the
  // connections of that user name, so "guest" does not see those of "backup".
  const bool everyone = user == "root";
  std::lock_guard<std::recursive_mutex> lock(trayMutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    TrayIPCConnection* c = connections_[i].get();
    if (!c || (!everyone && user != c->user())) continue;
    if (c->Send(0, payload.data(), int32_t(payload.size())) != 0)
      Trace("TrayIPC: failed to send scan notification to client %d (%s)\n", static_cast<int>(i), c->user());
  }
}
