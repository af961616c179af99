// The tray status server of wardend: the local socket
// "/run/korvalis/Korvalis-trayIPC" (and the abstract name "Korvalis-trayIPC"
// when it is free), served by an accept thread and a worker thread to at
// most 8 clients of each account (64 of all accounts but root together, and
// root's 8 beside them), and the status values that every client may ask
// for and that are broadcast to all of them when they change.
//
// One tray mutex guards the state, the connections and every status value,
// and serialises every call into a connection's processor. The worker waits
// with poll (no descriptor-number limit) on the clients, a wake-up
// descriptor that other threads signal when they queue output (broadcasts
// leave at once) and the stop descriptor.
#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/platform/ratelimit.h"
#include "base/platform/uniquefd.h"
#include "base/service/servicesocket.h"

class TrayIPCConnection;

// What the server needs from the rest of the daemon; each may be null.
struct TrayServices {
  // One diagnostic line (the daemon writes it when its debug flags ask).
  void (*trace)(const char* text) = nullptr;
  // Starts a detached thread: false when it cannot be started.
  bool (*startThread)(void (*routine)(void*), void* argument, const char* name) = nullptr;
  // Logs the update-request event: message 1430 (permitted) or 1431
  // (blocked), formatted with the peer's user name.
  void (*logUpdateRequest)(uint32_t message, const char* user) = nullptr;
  // The update itself; runs on its own thread.
  void (*startUpdate)() = nullptr;
  // The definitions check: 1 a set was loaded, 0 nothing changed, -1 failed.
  int (*checkDefinitions)() = nullptr;
  // The command scan.
  uint32_t (*startCommandScan)() = nullptr;
  uint32_t (*stopCommandScan)() = nullptr;
  uint32_t (*queryCommandScan)(uint32_t* scanId, uint32_t* status, uint32_t* files) = nullptr;
};

class TrayIPCManager {
 public:
  // Clients of one account; of every account but root together.
  static constexpr uint32_t kConnectionsPerAccount = 8;
  static constexpr uint32_t kMaxConnections = 64;
  static constexpr uint32_t kSlots = kMaxConnections + kConnectionsPerAccount;
  static constexpr int kBacklog = 64;
  static constexpr size_t kTextSize = 128;
  static constexpr int32_t kStateNotInstalled = 3;
  static constexpr char kSocketName[] = "Korvalis-trayIPC";
  // Update requests of accounts other than root taken in a minute (all of
  // them together); each is an event in the logs and may start an update.
  static constexpr uint32_t kOtherUpdateRequestsPerMinute = 3;
  // Definitions-check requests of one account waiting for the running check
  // (1024 of all accounts together).
  static constexpr size_t kCheckWaitersPerAccount = 64;

  // The socket `socketName` in `directory`; an empty directory: the
  // abstract name alone (tests).
  explicit TrayIPCManager(std::string socketName = kSocketName, std::string directory = kor::kRuntimeDirectory);
  virtual ~TrayIPCManager();
  TrayIPCManager(const TrayIPCManager&) = delete;
  TrayIPCManager& operator=(const TrayIPCManager&) = delete;

  void SetServices(const TrayServices& services) { services_ = services; }
  // Binds, listens and starts the two threads; false (everything released)
  // on failure.
  bool Start();
  // Returns when the server's threads have ended; later clients are refused.
  void Stop();
  bool Running();
  int ConnectionCount();

  // Setters: each stores the value and broadcasts when it changed.
  void SetProtectionState(int32_t state);  // 3 is final
  void SetUpdateAllowed(bool allowed);
  void SetShowIcon(bool show);
  void SetScanStatus(uint32_t status);
  // Packed date: year - 1998 in bits 18-24, month 14-17, day 9-13, revision 0-8.
  void SetDefsVersion(uint32_t packed);
  void SetEngineVersion(uint32_t low, uint32_t high);
  // Four 16-bit numbers (major, minor | build, fix) and the release code
  // (release-update digit, maintenance-pack digit, two more characters).
  void SetProductVersion(uint64_t version, const char* releaseCode);
  // Queues notification payload 3 for the clients of the User text's user,
  // or for every client when that user is "root".
  void BroadcastNotification(uint32_t time, const std::vector<std::string>& texts);

  // Payload 5 into `buffer`: false with *size set to the size needed when
  // there is no buffer or it is too small.
  bool FillVersionPayload(uint8_t* buffer, uint32_t* size);
  // Payload 2 (tray mutex held).
  std::vector<uint8_t> StatusPayload();

  // Log line through the daemon's trace.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  friend class TrayStatusService;
  friend class SocketMessageTransport;

  struct CheckWaiter {
    uint64_t serial;
    int fd;
    std::string user;
    uint32_t requestId;
    uid_t uid;
  };
  struct CommandRequest {
    uint64_t serial;
    uint32_t requestId;
    uint32_t opcode;
  };

  static void AcceptThread(void* argument);
  static void WorkerThread(void* argument);
  static void CheckThread(void* argument);
  void AcceptLoop();
  void WorkerLoop();
  bool AddConnection(int fd);
  // Whether an account may have one more connection (tray mutex held).
  bool RoomFor(uid_t uid) const;
  void ServeReadyClients(const std::vector<struct pollfd>& polled, size_t first);
  void CloseGaps();
  void DestroyAllConnections();
  void ThreadStarted();
  void ThreadEnded();
  void Wake();
  bool StartThread(void (*routine)(void*), void* argument, const char* name);

  // Requests the worker answers (tray mutex held).
  void RequestDefsCheck(TrayIPCConnection* connection, uint32_t requestId);
  void RequestUpdate(TrayIPCConnection* connection);
  void RequestCommand(TrayIPCConnection* connection, uint32_t requestId, uint32_t opcode);
  void RunCommandRequests();
  TrayIPCConnection* FindConnection(uint64_t serial);

  void BroadcastLocked(const std::vector<uint8_t>& payload, const char* failureFormat);
  void BroadcastStatusLocked();
  void BroadcastVersionsLocked();
  uint32_t StoreText(char* text, const char* value, const char* truncatedLine);

  const std::string socketName_;
  TrayServices services_;

  std::recursive_mutex trayMutex_;
  int32_t state_ = 0;  // 0 idle, 1 running, 2 stopping
  std::array<std::unique_ptr<TrayIPCConnection>, kSlots> connections_;
  uint32_t count_ = 0;
  const std::string directory_;
  kor::UniqueFd mainSocket_;      // the socket file; invalid without a directory
  kor::UniqueFd abstractSocket_;  // the abstract name, when it was free
  kor::UniqueFd wakeFd_;  // eventfd: output queued by another thread
  kor::UniqueFd stopFd_;  // eventfd: Stop was called
  uint64_t nextSerial_ = 1;
  std::vector<char> userBuffer_;
  std::vector<CheckWaiter> checkWaiters_;
  bool checkRunning_ = false;
  std::vector<CommandRequest> commands_;
  kor::LogRateLimit otherUpdates_{kOtherUpdateRequestsPerMinute};

  std::mutex threadMutex_;
  std::condition_variable threadCondition_;
  int32_t activeThreads_ = 0;

  // Status values.
  int32_t protectionState_ = 0;
  bool updateAllowed_ = true;
  bool showIcon_ = true;
  uint64_t productVersion_ = 0;
  char productText_[kTextSize] = {};
  uint32_t productLength_ = 0;
  uint64_t engineVersion_ = 0;
  char engineText_[kTextSize] = {};
  uint32_t engineLength_ = 0;
  uint16_t defsYear_ = 0, defsMonth_ = 0, defsDay_ = 0;
  uint32_t defsRevision_ = 0;
  char defsText_[kTextSize] = {};
  uint32_t defsLength_ = 0;
  uint32_t scanStatus_ = 9;
};
