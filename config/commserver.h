// The configuration service korcfgd as a state machine: every state is a
// handler that does one step of work and names the next state. It accepts
// root connections on "/run/korvalis/kor_config_ipc" (and on the abstract
// name "kor_config_ipc" when it was free), reads and answers requests through
// the sessions and the request server, saves the database every 180 seconds
// when requests arrived, and reacts to signals.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/platform/ratelimit.h"
#include "base/service/daemonutil.h"
#include "base/service/socket.h"
#include "config/cfglog.h"
#include "config/regserver.h"
#include "config/session.h"

class CommServer {
 public:
  enum State {
    kEventWait = 0,
    kStart = 1,
    kShutdown = 2,
    kTerminate = 3,
    kIdleWakeup = 4,
    kSignal = 5,
    kReport = 6,
    kRestart = 7,
    kDataDump = 8,
    kCommRead = 9,
    kCommWrite = 10,
    kCommConnect = 11,
    kEndSession = 12,
    kEnd = 13,
  };

  CommServer();
  virtual ~CommServer();
  CommServer(const CommServer&) = delete;
  CommServer& operator=(const CommServer&) = delete;

  // Runs the service: -1 when the command line or the start failed, 1 when
  // the service could not be brought up (database or socket), else 0.
  int Run(const char* name, int argc, char** argv);

  // The program section of the status report.
  void WriteStatistics(FILE* out);

  static const char* StateName(int state);

 private:
  using Handler = State (CommServer::*)();
  using Clock = std::chrono::steady_clock;

  State EventWait();
  State Start();
  State Shutdown();
  State Terminate();
  State IdleWakeup();
  State Signal();
  State Report();
  State Restart();
  State DataDump();
  State CommRead();
  State CommWrite();
  State CommConnect();
  State EndSession();

  // The periodic save: when the save deadline has passed and requests
  // arrived since the last check, save; then set the next deadline.
  void SaveCheck();
  void FlushAtShutdown(ClientSession* session, Clock::time_point deadline);
  void CloseDump();
  // A refused peer's line, at most a few a minute; the rest are counted.
  void NoteRefusal(pid_t pid, uid_t uid);
  void NoteRefusalsEnded(uint64_t count);

  DaemonUtil daemon_;
  SocketSet sockets_;
  SessionList sessions_;
  std::unique_ptr<KorRegServer> server_;
  std::unique_ptr<AsyncLogger> logger_;
  ClientSession* current_ = nullptr;
  int currentFd_ = -1;
  int listenFd_ = -1;
  int abstractFd_ = -1;  // the abstract name, when it was free
  int wakeRead_ = -1;   // self-pipe: a signal handler writes, the wait wakes
  bool shutdownDone_ = false;
  bool failed_ = false;
  std::string failure_;  // why the service did not come up, for the one who started it
  Clock::time_point nextSaveCheck_{};
  uint32_t requestsAtLastCheck_ = 0;
  FILE* dump_ = nullptr;
  bool dumpIsFile_ = false;

  uint32_t requestsReceived_ = 0;
  uint32_t responsesSent_ = 0;
  uint32_t bytesIn_ = 0;
  uint32_t bytesOut_ = 0;
  int32_t maxInMessage_ = 0;
  int32_t maxOutMessage_ = 0;
  uint32_t subscribersLeft_ = 0;

  kor::LogRateLimit refusals_;

  sigset_t signalSet_;
  Handler states_[kEnd];
};
