// koregd's service loop: the device socket (every connection is one open
// descriptor of the device), the control socket of koregctl and, in live
// mode, the fanotify group, all in one select loop over the socket layer.
// Only peers with uid 0 are served.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/device/devtransport.h"
#include "base/platform/uniquefd.h"
#include "standins/koregd/control.h"
#include "standins/koregd/devicecore.h"
#include "standins/koregd/livesource.h"
#include "standins/koregd/lowfds.h"

struct SocketSet;

namespace koregd {

// How long an access may wait for its verdict before it is allowed (scaled
// by KOR_TIME_SCALE).
inline constexpr uint32_t kPendingTimeoutMs = kor::dev::kDeviceWaitMs;
// Connections of accounts other than root held at once (each waits only for
// its first frame to be refused); more are closed as they come.
inline constexpr size_t kOtherAccountConnections = 8;

// The bounds of waiting opens under a descriptor limit, and whether the
// low descriptor numbers are held for the connections (lowfds.h): only
// when the limit has room for the events' descriptors above them; else the
// events share the numbers the select loop can wait on with the
// connections, and the bounds leave room for those.
struct DescriptorPlan {
  DeviceCore::Bounds bounds;
  bool holdLowNumbers = false;
};
DescriptorPlan PlanDescriptors(uint64_t limit);

class Server {
 public:
  // `descriptorLimit`: the process's limit of open descriptors, which the
  // bounds of waiting opens must fit (DescriptorBounds).
  explicit Server(std::chrono::milliseconds timeout, uint64_t descriptorLimit = 1024);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on both sockets and, with paths to watch, starts the live
  // source (the paths it could not open, with their causes, in `skipped`);
  // false with a reason.
  bool Start(const std::vector<std::string>& watch, std::string* error, std::vector<std::string>* skipped);
  // Serves until Stop; then allows every pending access and closes everything.
  void Run();
  // From any thread.
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    bool device = false;
    pid_t pid = 0;
    kor::UniqueFd pidfd;  // of the process that connected, when the kernel gives one
    uid_t uid = 0;
    bool opened = false;
    bool closing = false;
    std::string in;
  };
  struct Parked {
    uint64_t conn;
    ControlRequest request;
    Clock::time_point deadline;
  };

  // One socket that select found ready, by its readiness.
  void Serve(int readiness, int fd);
  void Accept(int listener);
  void Readable(int fd);
  void DeviceFrames(Conn& conn);
  void ControlFrames(Conn& conn);
  void Control(Conn& conn, const std::vector<std::string>& words);
  bool TryParked(const Parked& parked);
  void CheckParked(Clock::time_point now);
  void SendDevice(uint64_t id, const Reply& reply);
  void SendControl(uint64_t id, bool ok, const std::string& text);
  // `descriptor` (when not -1) is passed with the first byte.
  void SendBytes(Conn& conn, const std::string& bytes, int descriptor = -1);
  void Complete(const Event& event, uint32_t verdict, Outcome outcome);
  void CloseMarked();
  // The denials at the device's bounds, in the system log: at the first,
  // then at most once a minute, with the count and the account.
  void ReportBounds(Clock::time_point now);
  Conn* Find(uint64_t id);

  DeviceCore core_;
  LiveSource live_;
  std::unique_ptr<SocketSet> set_;
  int liveWait_ = -1;  // the set's own duplicate of the fanotify descriptor
  // After the kernel's events were last read, the loop looks again without
  // sleeping for this long: an opener answered at once opens its next file
  // within a few microseconds, and waking a sleeping loop costs more than
  // that (the opener waits for both wake-ups otherwise).
  static constexpr std::chrono::microseconds kLiveLinger{50};
  Clock::time_point liveRead_{};
  int deviceListener_ = -1;
  int controlListener_ = -1;
  int deviceAbstract_ = -1;   // best effort: -1 when someone holds the name
  int controlAbstract_ = -1;
  int wake_[2] = {-1, -1};
  bool stopping_ = false;
  std::map<int, uint64_t> byFd_;
  std::map<uint64_t, Conn> conns_;
  std::list<Parked> parked_;
  DescriptorPlan plan_;
  LowDescriptors low_;
  uint64_t nextId_ = 1;
};

}  // namespace koregd
