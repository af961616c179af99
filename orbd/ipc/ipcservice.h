// The request service of every "Korvalis-OrbIPC" connection (service id 3):
// reads the op code of each request, runs its processor, which queues the
// reply on the same connection. Payloads are big-endian words and texts with
// explicit lengths; a reply's code is the op code plus 1.
//
// Requests that change something or start work (21, 29, 37, 45, 47) are
// served only to peers of user id 0; others get result 1 where the reply
// carries one, else no reply. Reads (23, 25, 27, 31, 33, 1002) are open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/service/msglayer.h"

namespace orb {

class IPCConnection;

enum OrbOpCode : uint32_t {
  ORB_MSG_KOLINK = 21,
  ORB_MSG_PROFILE = 23,
  ORB_MSG_GROUP = 25,
  ORB_MSG_LOCATION = 27,
  ORB_MSG_HEARTBEAT = 29,
  ORB_MSG_CONNECTED_SERVER = 31,
  ORB_MSG_CONNECTED_TIME = 33,
  ORB_MSG_EXPORT_SYSTEM_LOG = 37,
  ORB_MSG_TF_MSG = 45,
  ORB_MSG_TF_REQ = 47,
  ORB_MSG_UPDATE_OPSTATE = 1000,
  ORB_MSG_COUNT_REMAINED_LOGS = 1002,
};

// True for the op codes only root may send.
bool IsPrivilegedOp(uint32_t op);

// Whether a line that a peer of `uid` makes orbd write may be written now:
// always for root; for other accounts, which may send as often as they
// like, a few a minute together, the rest counted in one line.
bool AdmitPeerLine(uid_t uid);

class OrbIPCService : public MessageService {
 public:
  static constexpr int32_t kServiceId = 3;

  int32_t GetServiceId() const override { return kServiceId; }
  int32_t GetVersion() const override { return 0; }
  void OnMessage(const Message& message) override { HandleMessage(message); }
  void OnMessageSent(const Message&) override {}
  void OnSendError(const Message&, int32_t) override {}
  void OnDisconnect() override {}

  // Binds the service to its connection: 0.
  int Init(IPCConnection* connection);
  void HandleMessage(const Message& message);

 private:
  // Replies on this connection.
  std::function<bool(uint32_t, const std::vector<uint8_t>&)> Sink();

  IPCConnection* connection_ = nullptr;
};

}  // namespace orb
