#include "base/registry/regkeymaster.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/service/ipcmessage.h"
#include "base/service/servicesocket.h"
#include "base/service/socket.h"
#include "base/platform/sharedobject.h"
#include "base/platform/waitclock.h"
#include "base/threads/threadtable.h"

namespace kor::reg {
namespace {

// The documented limit of every connect, send and receive pause.
constexpr uint32_t kExchangeTimeoutMs = 60000;

struct timeval ExchangeTimeout() {
  uint32_t ms = kor::ScaledMilliseconds(kExchangeTimeoutMs);
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

// An idle connection must have nothing to read: readable means the service
// closed it, or bytes arrived that belong to no exchange.
bool IdleConnectionUsable(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  int n = poll(&p, 1, 0);
  return n == 0;
}

// Maps a socket layer result to the client's number.
uint32_t TransferError(int code) {
  if (code == -3) return ERROR_BUSY;           // 170: no progress within the time-out
  if (code == -2) return ERROR_ACCESS_DENIED;  // 5: the service closed the connection
  return ERROR_REGISTRY_IO_FAILED;             // 1016
}

KeyMaster* instance = nullptr;

thread_local uint64_t t_exchangeFailures = 0;

// Bounds the path table: a process that leaks handles must not grow it
// without end.
constexpr size_t kMaxRecordedPaths = 65536;

void ShutdownAtExit() {
  if (instance) instance->Shutdown();
}

// In a copy of this library inside a shared object opened after start, the
// instance goes when the object is unloaded (or the process ends): after its
// statics and after ShutdownAtExit, which the object's own exit handlers run
// first, has closed the connections; unless a thread started through the
// thread table still runs and may still use it.
__attribute__((destructor(kor::kUnloadFreePriority))) void FreeKeyMasterAtUnload() {
  if (!instance || !kor::LoadedAfterStart() || GetThreadCount() > 1) return;
  delete instance;
  instance = nullptr;
}

}  // namespace

int ConnectToService() {
  struct timeval tv = ExchangeTimeout();
  int fd = kor::ServiceConnect(kServiceSocketName, &tv);
  if (fd < 0) return -1;
  // The abstract name a client may fall back to has no permissions: anyone
  // may bind it. Only root's service is trusted with root's settings.
  uid_t uid = 1;
  if (SocketPeerCredentials(fd, nullptr, &uid, nullptr) != 0 || uid != 0) {
    SocketClose(fd, false);
    return -1;
  }
  return fd;
}

uint32_t ExchangeOn(int fd, const RequestData& request, ReplyData* reply) {
  thread_local IpcMessage message;
  const uint32_t tag = ThreadRequestTag();
  uint8_t* payload = message.AllocatePayload(static_cast<int32_t>(kPayloadHead + request.size()));
  if (!payload) return ERROR_OUTOFMEMORY;
  PutBigEndian32(payload, request.op());
  PutBigEndian32(payload + 4, request.size());
  if (request.size()) memcpy(payload + kPayloadHead, request.data(), request.size());
  message.header = IpcHeader{};
  message.header.version = kServiceVersion;
  message.header.serviceId = kServiceId;
  message.header.requestTag = tag;
  int32_t frameLength = 0;
  const uint8_t* frame = message.Serialize(&frameLength);
  if (!frame) return ERROR_OUTOFMEMORY;

  struct timeval tv = ExchangeTimeout();
  int rc = SocketSendAll(fd, frame, frameLength, &tv, MSG_NOSIGNAL);
  if (rc < 0) return TransferError(rc);

  uint8_t header[IpcMessage::kHeaderSize];
  rc = SocketReceiveAll(fd, header, sizeof(header), &tv, MSG_NOSIGNAL);
  if (rc < 0) return TransferError(rc);
  int32_t length = message.ParseHeader(header, sizeof(header));
  if (length < 0) return ERROR_OUTOFMEMORY;
  if (static_cast<uint32_t>(length) > kMaxReplyPayload || message.header.serviceId != kServiceId) {
    return ERROR_REGISTRY_IO_FAILED;
  }
  if (length > 0) {
    rc = SocketReceiveAll(fd, message.Payload(), length, &tv, MSG_NOSIGNAL);
    if (rc < 0) return TransferError(rc);
  }

  if (message.header.requestTag != tag) return ERROR_INVALID_DATA;
  uint32_t status = DecodeReplyPayload(message.Payload(), static_cast<uint32_t>(length), reply);
  if (status != ERROR_SUCCESS) return status;
  if (reply->op != request.op()) return ERROR_FUNCTION_FAILED;
  return ERROR_SUCCESS;
}

void KeyMaster::Create() {
  // Never destroyed: threads may still call while the process exits. The
  // connections are closed at exit instead, by a static made here, now:
  // its destructor is bound to the object that holds this code, so in a
  // shared object it runs when that is unloaded. (A handler given to atexit
  // is not bound so under ThreadSanitizer, which then calls it at exit in
  // an object that is gone.)
  instance = new (std::nothrow) KeyMaster();
  if (!instance) _exit(1);
  struct ClosedAtExit {
    ~ClosedAtExit() { ShutdownAtExit(); }
  };
  static ClosedAtExit closer;
}

KeyMaster& KeyMaster::Instance() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, Create);
  return *instance;
}

KeyMaster::KeyMaster() {
  handles_.insert(HKEY_LOCAL_MACHINE);
  std::unique_lock lock(sessionMutex_);
  RenewCookieLocked();
}

bool KeyMaster::SessionEndedLocked() const { return cookieFd_ >= 0 && !IdleConnectionUsable(cookieFd_); }

void KeyMaster::RetireSessionLocked() {
  if (cookieFd_ < 0) return;
  SocketClose(cookieFd_, false);
  cookieFd_ = -1;
  cookie_ = 0;
  session_ = 0;
  // The service closed every handle issued under that cookie.
  std::lock_guard lock(handlesMutex_);
  handles_.clear();
  handles_.insert(HKEY_LOCAL_MACHINE);
}

void KeyMaster::RenewCookieLocked() {
  if (cookieFd_ >= 0) RetireSessionLocked();
  int fd = ConnectToService();
  if (fd < 0) return;
  RequestData request(kOpGetSubscriberCookie);
  request.Word(static_cast<uint32_t>(getpid()));
  ReplyData reply;
  uint32_t status = 1;
  uint32_t cookie = 0;
  if (ExchangeOn(fd, request, &reply) == ERROR_SUCCESS) {
    ReplyReader reader(reply);
    if (!reader.Word(&status) || !reader.Word(&cookie)) status = 1;
  }
  if (status != 0) {
    SocketClose(fd, false);
    return;
  }
  cookieFd_ = fd;
  cookie_ = cookie;
  session_ = nextSession_++;
}

bool KeyMaster::IsOpen(HKEY key) {
  if (key == 0 || key == 0xFFFFFFFFu) return false;
  {
    std::shared_lock shared(sessionMutex_);
    bool ended = SessionEndedLocked();
    shared.unlock();
    if (ended) {
      std::unique_lock lock(sessionMutex_);
      if (SessionEndedLocked()) RetireSessionLocked();
    }
  }
  std::unique_lock lock(handlesMutex_);
  if (handles_.count(key)) return true;
  if (key != HKEY_LOCAL_MACHINE) return false;
  handles_.insert(HKEY_LOCAL_MACHINE);
  lock.unlock();
  std::unique_lock session(sessionMutex_);
  RenewCookieLocked();
  return true;
}

void KeyMaster::Record(HKEY key) {
  if (key == 0 || key == 0xFFFFFFFFu || key == HKEY_LOCAL_MACHINE) return;
  std::lock_guard lock(handlesMutex_);
  handles_.insert(key);
}

void KeyMaster::Forget(HKEY key) {
  if (key == 0 || key == 0xFFFFFFFFu) return;
  std::lock_guard lock(handlesMutex_);
  handles_.erase(key);
  paths_.erase(key);
}

void KeyMaster::RecordPath(HKEY key, HKEY parent, const char* subKey) {
  if (key == 0 || key == 0xFFFFFFFFu || key == HKEY_LOCAL_MACHINE) return;
  std::lock_guard lock(handlesMutex_);
  std::string path = "HKLM";
  if (parent != HKEY_LOCAL_MACHINE) {
    auto it = paths_.find(parent);
    path = it == paths_.end() ? std::string() : it->second;
  }
  if (path.empty()) {
    paths_.erase(key);
    return;
  }
  if (subKey && *subKey) path.append("\\").append(subKey);
  if (paths_.size() >= kMaxRecordedPaths && !paths_.count(key)) return;
  paths_[key] = std::move(path);
}

void KeyMaster::ForgetPath(HKEY key) {
  std::lock_guard lock(handlesMutex_);
  paths_.erase(key);
}

std::string KeyMaster::PathOf(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKLM";
  std::lock_guard lock(handlesMutex_);
  auto it = paths_.find(key);
  return it == paths_.end() ? std::string() : it->second;
}

uint64_t KeyMaster::ThreadExchangeFailures() { return t_exchangeFailures; }

uint32_t KeyMaster::Cookie() {
  {
    std::shared_lock shared(sessionMutex_);
    if (cookieFd_ >= 0 && !SessionEndedLocked()) return cookie_;
  }
  std::unique_lock lock(sessionMutex_);
  if (cookieFd_ < 0 || SessionEndedLocked()) RenewCookieLocked();
  return cookie_;
}

uint64_t KeyMaster::LiveSession() {
  std::shared_lock shared(sessionMutex_);
  if (cookieFd_ < 0) return 0;
  if (!SessionEndedLocked()) return session_;
  shared.unlock();
  std::unique_lock lock(sessionMutex_);
  if (SessionEndedLocked()) RetireSessionLocked();
  return session_;
}

int KeyMaster::TakeConnection() {
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(poolMutex_);
      if (pool_.empty()) break;
      fd = pool_.back();
      pool_.pop_back();
    }
    if (fd < 0) break;
    if (IdleConnectionUsable(fd)) return fd;
    SocketClose(fd, false);
  }
  return ConnectToService();
}

void KeyMaster::ReturnConnection(int fd) {
  std::lock_guard lock(poolMutex_);
  pool_.push_back(fd);
}

uint32_t KeyMaster::Exchange(const RequestData& request, ReplyData* reply) {
  if (request.tooLarge()) return ERROR_OUTOFMEMORY;
  int fd = TakeConnection();
  if (fd < 0) {
    ++t_exchangeFailures;
    return ERROR_REGISTRY_IO_FAILED;
  }
  uint32_t result = ExchangeOn(fd, request, reply);
  if (result == ERROR_BUSY || result == ERROR_ACCESS_DENIED || result == ERROR_REGISTRY_IO_FAILED)
    ++t_exchangeFailures;
  // A connection whose exchange failed may still deliver a late reply or be
  // half-closed: it never goes back into the pool. A complete reply to the
  // wrong operation leaves the stream in step and the connection usable.
  if (result == ERROR_SUCCESS || result == ERROR_FUNCTION_FAILED) {
    ReturnConnection(fd);
  } else {
    SocketClose(fd, false);
  }
  return result;
}

size_t KeyMaster::PooledConnections() {
  std::lock_guard lock(poolMutex_);
  return pool_.size();
}

void KeyMaster::Shutdown() {
  Forget(HKEY_LOCAL_MACHINE);
  std::vector<int> pooled;
  {
    std::lock_guard lock(poolMutex_);
    pooled.swap(pool_);
  }
  for (int fd : pooled) SocketClose(fd, true);
  std::unique_lock lock(sessionMutex_);
  if (cookieFd_ >= 0) SocketClose(cookieFd_, true);
  cookieFd_ = -1;
  session_ = 0;
}

}  // namespace kor::reg
