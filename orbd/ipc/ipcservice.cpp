/*
 * Answers the requests of one connection. HandleMessage reads the op code from the first word of
 * the payload, turns away privileged ops from peers other than root, and then either builds a
 * Reply in place or passes the body to a processor that answers through the function from Sink.
 * Body lengths are checked before the fields are read, in the switch or in the processor itself. A
 * case that finds its body too short breaks out to the log line after the switch, while the others
 * return. Init has to come first, since a service without a connection ignores its messages.
 */
#include "orbd/ipc/ipcservice.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/platform/ratelimit.h"
#include "orbd/core/clientmanager.h"
#include "orbd/core/orblog.h"
#include "orbd/core/tfmanager.h"
#include "orbd/commlink/cvemanager.h"
#include "orbd/ipc/ipcconnection.h"
#include "orbd/ipc/kolinkrequest.h"
#include "orbd/ipc/logrequests.h"
#include "orbd/logs/kologmanager.h"
#include "orbd/profile/profilemanager.h"

namespace orb {

namespace {

const char kIpcServiceCategory[] = "orb.OrbMessageProcessor";
constexpr uint32_t kTfSessionEvent = 0x12070800;

// Builds a reply payload of big-endian words and texts.
class Reply {
 public:
  explicit Reply(uint32_t code) { Word(code); }
  Reply& Word(uint32_t value) {
    uint8_t b[4];
    WriteBe32(b, value);
    bytes_.insert(bytes_.end(), b, b + 4);
    return *this;
  }
  // The length word counts the NUL when one is added: "abc" goes out as 4 and four bytes with it,
  // as 3 and three bytes without. An empty text still sends its length word, 1 or 0.
  Reply& Text(const std::string& text, bool withNul) {
    Word(uint32_t(text.size() + (withNul ? 1 : 0)));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    if (withNul) bytes_.push_back(0);
    return *this;
  }
  void Send(IPCConnection* connection, uint32_t requestId) {
    connection->SendPayload(OrbIPCService::kServiceId, requestId, int32_t(bytes_.size()), bytes_.data());
  }

 private:
  std::vector<uint8_t> bytes_;
};

uint32_t ManageMode() {
  ClientManager* client = ClientManager::GetInstance();
  return client ? client->GetManageMode() : 0;
}

// Ops 31 and 33 get the same fields and differ in the reply code alone, 32 or 34. Without a client
// nothing is answered.
void ConnectionReply(IPCConnection* connection, uint32_t requestId, uint32_t code) {
  ClientManager* client = ClientManager::GetInstance();
  if (!client) return;
  const uint32_t mode = client->GetManageMode();
  std::string server;
  uint32_t connected = 0, time = 0;
  client->GetConnectionInfo(&server, &connected, &time);
  Reply(code).Word(mode).Word(connected).Word(time).Text(server, false).Send(connection, requestId);
}

// The result word tells whether there was an event log to write to, not how the session went: a
// session word of 5 is logged as an error and still answered with 0. The caller has checked that
// the body holds four bytes.
void TfMessage(IPCConnection* connection, uint32_t requestId, const uint8_t* body) {
  const uint32_t session = ReadBe32(body);
  const bool success = session == 0;
  uint32_t result = 1;
  if (IKoLog* eventLog = KoLogManager::GetKoLog()) {
    eventLog->WriteSystemEvent(kTfSessionEvent, 2, "Tidefetch Manager", success ? 0 : 2,
                               success ? "A Tidefetch session ran successfully." : "Tidefetch encountered an error.",
                               nullptr, 0);
    result = 0;
  }
  Reply(ORB_MSG_TF_MSG + 1).Word(result).Send(connection, requestId);
}

void TfRequestMessage(IPCConnection* connection, uint32_t requestId, const uint8_t* body, uint32_t nameLength) {
  TfRequest request{};
  request.requestCode = ReadBe32(body);
  request.callerPid = ReadBe32(body + 4);
  const char* name = reinterpret_cast<const char*>(body + 12);
  // The copy ends at the first NUL, at the announced length or at one byte less than the buffer,
  // whichever comes first, which leaves room for the terminator. The caller has checked that
  // nameLength bytes follow the 12 bytes of fixed fields.
  const size_t copy = strnlen(name, nameLength < sizeof request.callerName - 1 ? nameLength
                                                                               : sizeof request.callerName - 1);
  memcpy(request.callerName, name, copy);
  request.callerName[copy] = '\0';
  int32_t result = 1;
  // Without an instance the result stays 1. An exception ends here too, because letting it out
  // would skip the reply.
  if (TfManager* relay = TfManager::PeekInstance()) {
    try {
      result = relay->RequestUpdate(&request);
    } catch (...) {
      log::Error(kIpcServiceCategory, "Exception from the update handler; the request failed");
      result = 1;
    }
  }
  Reply(ORB_MSG_TF_REQ + 1).Word(uint32_t(result)).Send(connection, requestId);
}

}  // namespace

bool AdmitPeerLine(uid_t uid) {
  // Root returns before the shared limit is touched, so its lines use up nothing of the other
  // accounts' allowance. Each further call counts as one line, so ask once for each line or group
  // of lines.
  if (uid == 0) return true;
  static kor::LogRateLimit lines;
  uint64_t ended = 0;
  const bool write = lines.Admit(&ended);
  if (ended)
    log::Info(kIpcServiceCategory,
              "left out " + std::to_string(ended) + " more lines of other users' requests in the last minute");
  return write;
}

// An op that is not listed here is served to every account, so a new one that changes something
// has to be added.
bool IsPrivilegedOp(uint32_t op) {
  return op == ORB_MSG_KOLINK || op == ORB_MSG_HEARTBEAT || op == ORB_MSG_EXPORT_SYSTEM_LOG ||
         op == ORB_MSG_TF_MSG || op == ORB_MSG_TF_REQ;
}

PayloadSink OrbIPCService::Sink() {
  // The function captures the connection pointer and not the service. It does not own the
  // connection, so it must not be called after the connection is gone.
  IPCConnection* connection = connection_;
  return [connection](uint32_t requestId, const std::vector<uint8_t>& payload) {
    return connection->SendPayload(kServiceId, requestId, int32_t(payload.size()), payload.data());
  };
}

int OrbIPCService::Init(IPCConnection* connection) {
  connection_ = connection;
  return 0;
}

void OrbIPCService::HandleMessage(const Message& message) {
  if (!connection_) return;
  const uid_t peer = connection_->peerUid();
  // This also keeps the subtraction of 4 below from going under zero.
  if (message.payloadLength < 4) {
    if (AdmitPeerLine(peer))
      log::Error(kIpcServiceCategory, "dropped a request without an op code, length " + std::to_string(message.payloadLength));
    return;
  }
  const uint32_t op = ReadBe32(message.payload());
  const uint8_t* body = message.payload() + 4;
  const uint32_t length = uint32_t(message.payloadLength - 4);
  const uint32_t id = message.requestId;

  // The refusal comes before any field of the body is read. It has a limit of its own, so a flood
  // of refused requests does not use up the lines that AdmitPeerLine grants.
  if (IsPrivilegedOp(op) && connection_->peerUid() != 0) {
    // Another account may ask as often as it likes: a few lines a minute,
    // and the count of the rest.
    static kor::LogRateLimit refusals;
    uint64_t ended = 0;
    const bool write = refusals.Admit(&ended);
    if (ended)
      log::Error(kIpcServiceCategory, "refused " + std::to_string(ended) +
                                          " more requests of other users in the last minute: only root may send them");
    if (write)
      log::Error(kIpcServiceCategory, "refused op code " + std::to_string(op) + " from uid " +
                                          std::to_string(connection_->peerUid()) + ": only root may send it");
    if (op == ORB_MSG_KOLINK || op == ORB_MSG_TF_MSG || op == ORB_MSG_TF_REQ) Reply(op + 1).Word(1).Send(connection_, id);
    return;
  }
  switch (op) {
    case ORB_MSG_PROFILE: {
      log::Debug(kIpcServiceCategory, "Requested for Profile information");
      const uint32_t mode = ManageMode();
      // One admission covers both lines of this request.
      const bool logged = AdmitPeerLine(peer);
      if (logged && ClientManager::GetInstance())
        log::Info(kIpcServiceCategory, "GetManageMode =  " + std::to_string(mode));
      ProfileManager* profile = ProfileManager::GetInstance();
      const std::string serial = profile ? profile->GetProfileSerialNumber() : "";
      if (logged) log::Info(kIpcServiceCategory, "Profile serial number =  " + serial);
      Reply(op + 1).Word(mode).Text(serial, true).Send(connection_, id);
      return;
    }
    case ORB_MSG_GROUP:
    case ORB_MSG_LOCATION: {
      const uint32_t mode = ManageMode();
      ProfileManager* profile = ProfileManager::GetInstance();
      const std::string text = !profile                  ? ""
                               : op == ORB_MSG_GROUP ? profile->GetProfileGroupPathName()
                                                         : profile->GetCurrentLocation();
      Reply(op + 1).Word(mode).Text(text, false).Send(connection_, id);
      return;
    }
    case ORB_MSG_HEARTBEAT: {
      // Answered also when there is no communication context to trigger.
      if (commlink::CommunicationContext* context = CVEManager::GetClientContext()) {
        // The local shared pointer keeps the communicator alive during the call.
        if (boost::shared_ptr<cve::Communicator> communicator = context->GetCommunicator())
          communicator->TriggerHeartbeat(false);
      }
      Reply(op + 1).Send(connection_, id);
      return;
    }
    case ORB_MSG_KOLINK:
      // False means a short body and no reply yet. A failed import returns true, because it has
      // been answered already.
      if (!OrbKolinkProcessor(Sink()).Process(id, body, length)) break;
      return;
    case ORB_MSG_CONNECTED_SERVER:
    case ORB_MSG_CONNECTED_TIME:
      ConnectionReply(connection_, id, op + 1);
      return;
    case ORB_MSG_TF_MSG:
      if (length < 4) break;
      TfMessage(connection_, id, body);
      return;
    case ORB_MSG_TF_REQ: {
      if (length < 12) break;
      const uint32_t nameLength = ReadBe32(body + 8);
      // Compared by subtraction, since nameLength + 12 could wrap: 0xFFFFFFFF + 12 is 11 in 32
      // bits and would pass.
      if (nameLength > length - 12) break;
      TfRequestMessage(connection_, id, body, nameLength);
      return;
    }
    case ORB_MSG_UPDATE_OPSTATE:
      return;
    case ORB_MSG_EXPORT_SYSTEM_LOG:
      if (length < 16) break;
      OrbExportSystemLogProcessor(Sink()).Process(id, body, length, KoLogManager::GetKoLog());
      return;
    case ORB_MSG_COUNT_REMAINED_LOGS:
      OrbCountRemainedLogsProcessor(Sink(), UploadPositions::Registry(), PendingExtRecords::Process())
          .Process(id, KoLogManager::GetKoLog());
      return;
    default:
      log::Debug(kIpcServiceCategory, "no processor for op code " + std::to_string(op));
      return;
  }
  // Reached only by the breaks above, with no reply sent.
  if (AdmitPeerLine(peer))
    log::Error(kIpcServiceCategory, "dropped op code " + std::to_string(op) + ": its body is shorter than its fields (" +
                                        std::to_string(length) + " bytes)");
}

}  // namespace orb
