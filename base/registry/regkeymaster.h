// KeyMaster: the process-wide state of the registry client. It knows which
// key handles this process has open, holds the subscriber cookie that ties
// those handles to this process on the service, and keeps a pool of
// connections to "kor_config_ipc" so that each exchange has a socket of its
// own.
//
// The connection on which the cookie was issued is kept apart from the pool
// for the life of the process: when it ends, the service closes every handle
// of the process, so it is never used for anything else and never closed
// because of another exchange. When it is found closed (the service went
// away), the handle set is emptied, since those handles are gone on the
// service, and the next open asks a new cookie on a new connection.
//
// Connections are made only to a service whose peer credentials are root's.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/registry/regcodec.h"
#include "base/registry/registry.h"

namespace kor::reg {

class KeyMaster {
 public:
  // The process's instance, made on first use; its connections are closed
  // at process exit.
  static KeyMaster& Instance();

  // True for HKEY_LOCAL_MACHINE and for handles this process has open.
  bool IsOpen(HKEY key);
  void Record(HKEY key);
  // Ignores 0 and 0xFFFFFFFF.
  void Forget(HKEY key);

  // The path of each handle this process opened ("HKLM\\..." as it was
  // asked for), kept after its session has ended so that a reader holding
  // a handle from an earlier session can still tell which key it meant.
  // Forget and ForgetPath drop it; PathOf gives "" for a handle it does not
  // know.
  void RecordPath(HKEY key, HKEY parent, const char* subKey);
  void ForgetPath(HKEY key);
  std::string PathOf(HKEY key);

  // Exchanges of the calling thread that failed at the transport (the
  // service could not be reached, closed the connection or gave no answer
  // in time) since the thread started: a reader compares the count before
  // and after a read to tell "not reachable" from "not there".
  static uint64_t ThreadExchangeFailures();

  // The cookie to send with open and create requests (0 when the service
  // could not issue one).
  uint32_t Cookie();

  // One request and its reply on a connection of the pool: 0 with `reply`
  // filled, or the client's error number.
  uint32_t Exchange(const RequestData& request, ReplyData* reply);

  // Identifies the current cookie connection while it lives: 0 when there
  // is none or it has ended, else a number that is never reused.
  uint64_t LiveSession();

  // Idle connections in the pool (diagnostics and tests).
  size_t PooledConnections();

  // Closes every pooled connection and the cookie connection (process exit).
  void Shutdown();

 private:
  KeyMaster();
  static void Create();

  int TakeConnection();
  void ReturnConnection(int fd);
  // Requires sessionMutex_ held exclusively.
  void RenewCookieLocked();
  // Closes the cookie connection when it has ended and empties the handle
  // set; requires sessionMutex_ held exclusively.
  void RetireSessionLocked();
  bool SessionEndedLocked() const;

  std::mutex handlesMutex_;
  std::set<HKEY> handles_;
  std::map<HKEY, std::string> paths_;  // under handlesMutex_

  std::shared_mutex sessionMutex_;
  int cookieFd_ = -1;
  uint32_t cookie_ = 0;
  uint64_t session_ = 0;
  uint64_t nextSession_ = 1;

  std::mutex poolMutex_;
  std::vector<int> pool_;
};

// Connects to the service with the documented time-out and checks that it
// runs as root: the descriptor, or -1.
int ConnectToService();

// One exchange on an already connected descriptor. On failure the caller
// must close the descriptor: its stream may hold a late reply.
uint32_t ExchangeOn(int fd, const RequestData& request, ReplyData* reply);

}  // namespace kor::reg
