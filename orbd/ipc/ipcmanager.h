// The server of the local socket "/run/korvalis/Korvalis-OrbIPC" (and of
// the abstract name "Korvalis-OrbIPC" when it is free): one thread accepts
// clients (at most 8 of each account, 64 of all accounts but root together)
// and serves every connection in a poll
// loop, one request at a time. Stop closes every connection within about a
// second, whatever the clients do.
//
// The same object carries the tray notification: SIGUSR2 to every process
// named "veltray" (found by scanning /proc), which then asks over the socket.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orb {

class IPCConnection;

class OrbIPCManager {
 public:
  static constexpr char kSocketName[] = "Korvalis-OrbIPC";
  static constexpr int kBacklog = 64;
  // Clients of one account; of every account but root together (root's
  // own room is beside them).
  static constexpr size_t kConnectionsPerAccount = 8;
  static constexpr size_t kMaxConnections = 64;
  static constexpr char kTrayName[] = "veltray";

  // Created on the first call (also concurrently: one instance).
  static OrbIPCManager* GetInstance();
  // Destroys the instance (after Stop).
  static void Release();

  bool Start();
  void Stop();
  void SetState(int state);
  int GetState();
  // Why the server did not start, in words (empty when it did).
  std::string StartError() const { return startError_; }
  // Keeps an accepted descriptor (closed here when refused).
  bool AddConnection(int fd);

  bool NotifyConnectionChanged() { return SignalTray() == 0; }
  bool NotifyPolicyChanged() { return SignalTray() == 0; }
  // The lookup's non-zero result when no tray runs, else the result of the
  // last signal (0 delivered, -1 failed).
  int SignalTray();
  // 0 when at least one process of this name runs (ids filled), 22 for a
  // null or empty name, -1 when none was found.
  static int FindProcessIds(const char* name, std::vector<int>* ids);
  // Signals delivered to tray programs since the process started (a
  // process that gets two signals in a row may see one: they do not queue).
  static uint64_t SignalsDelivered();

  ~OrbIPCManager();

 private:
  OrbIPCManager() = default;
  void Serve();
  void CloseAll();

  std::mutex stateLock_;
  int state_ = 0;  // 0 created, 1 running, 2 stopping
  int listenFd_ = -1;    // the socket file
  std::string startError_;
  int abstractFd_ = -1;  // the abstract name, when it was free
  int wakeFd_ = -1;
  std::thread thread_;
  std::mutex connectionLock_;
  std::vector<std::unique_ptr<IPCConnection>> connections_;
};

}  // namespace orb
