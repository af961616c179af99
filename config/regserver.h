// The registry request server of korcfgd: owns the configuration database
// while the service runs, keeps the table of key handles that clients hold,
// turns each request into a database operation, creates the change
// notification semaphores on demand and keeps the service registered with
// the real-time protection device.
//
// Every handle is bound to the process that opened it: the peer process of
// the connection that got the cookie sent with the open request (or, with
// a cookie no live subscriber holds, of the requesting connection). A
// handle used from any other process designates no key, so one root client
// can never read, change or close the keys another process has open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/service/ipcmessage.h"
#include "config/korcfgd/devicelink.h"
#include "config/protocol.h"

struct ClientSession;

class KorRegServer {
 public:
  explicit KorRegServer(std::unique_ptr<DeviceLink> device = MakeDeviceLink());
  virtual ~KorRegServer();
  KorRegServer(const KorRegServer&) = delete;
  KorRegServer& operator=(const KorRegServer&) = delete;

  // Checks and serves one request and writes the answer or refusal into
  // the same message; the message, or null when the reply could not be
  // allocated (nothing is sent then).
  IpcMessage* Dispatch(IpcMessage* message, ClientSession* session);

  // Closes every handle opened with this cookie; the number closed.
  int CloseSubscriberHandles(uint32_t cookie);

  void RegisterWithDevice();
  // True only when the database file was written.
  bool SaveDatabase();

  bool DatabaseOpen() const { return dbOpen_; }
  // What the administrator who starts the service must hear of the load:
  // lines naming each file refused and why, and the copy used in its
  // place (empty after a clean load). When the database could not be
  // opened, the lines say why.
  const std::string& LoadNotes() const { return loadNotes_; }
  bool DeviceRegistered() const { return registered_; }
  void SetDebug(bool debug) { debug_ = debug; }
  // Handles that clients hold (the root entry not counted).
  int OpenHandles() const { return static_cast<int>(handles_.size() - initialEntries_); }
  uint32_t Subscribers() const { return subscribers_; }

  // Exposed for tests: the next handle that would be given out after `last`.
  void SetLastHandle(uint32_t last) { lastHandle_ = last; }

 private:
  struct HandleEntry {
    uint32_t key;     // database key: record index or the root handle
    uint32_t cookie;  // owner cookie (socket of the subscriber connection)
    pid_t pid;        // owner process
    bool everyone;    // the root entry: any process may use it
  };
  using Handler = uint32_t (KorRegServer::*)(const regproto::Request&, regproto::AnswerWriter&);

  uint32_t Serve(const regproto::Request& q, regproto::AnswerWriter& out);
  uint32_t KeyOf(uint32_t handle) const;
  uint32_t AllocateHandle(uint32_t key, uint32_t cookie);
  uint32_t NewHandle(uint32_t status, uint32_t key, uint32_t cookie, regproto::AnswerWriter& out);
  void LogStatus(uint32_t status);

  uint32_t GetSubscriberCookie(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegOpenKey(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegCreateKey(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegOpenKeyEx(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegDeleteKey(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegDeleteValue(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegCloseKey(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegSetValueEx(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegQueryValueEx(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegEnumValue(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t IpcRegEnumKeyEx(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegEnumKey(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t RegisterDevice(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t IpcRegNotifyChangeKeyValue(const regproto::Request&, regproto::AnswerWriter&);
  uint32_t NotImplemented(const regproto::Request&, regproto::AnswerWriter&);

  std::map<uint32_t, HandleEntry> handles_;
  size_t initialEntries_ = 0;
  // Cookie handed out -> process of the connection that asked for it.
  std::map<uint32_t, pid_t> cookieOwners_;
  uint32_t lastHandle_ = 0;
  uint32_t subscribers_ = 0;
  bool debug_ = false;
  bool dbOpen_ = false;
  std::string loadNotes_;
  std::unique_ptr<DeviceLink> device_;
  bool registered_ = false;
  ClientSession* current_ = nullptr;
  Handler ops_[15] = {};
};
