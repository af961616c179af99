// The request family: each class fixes its action, keeps the few values its
// request needs and overrides only what differs from KLMessage.
#pragma once

#include <string>
#include <vector>

#include "comm/messages/klmessage.h"

namespace cve {

// Only declares the pair. A new request class also needs its KOR_ACTION line in requests.cpp,
// otherwise linking fails as soon as the statics are used. The macro is undefined at the end of
// this header, so such classes belong above that point.
#define KOR_REQUEST_STATICS    \
  static const int ACTION_ID;  \
  static const std::string ACTION_NAME

// Turns off encryption and compression and keeps the other defaults, so hash keys, client name,
// user ID and CSN still go with it.
class GetOMTInfoMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  GetOMTInfoMessage();
  bool IsEncrypted() const override { return false; }
  bool IsCompressed() const override { return false; }
};

// The constructor takes no values: checksum and moniker stay empty until the setters are called,
// and that must happen before the message is used. IsHoldingAgentPackageMoniker answers true
// whether or not they were set.
class GetClientPackageInfo : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  GetClientPackageInfo();
  bool IsEncrypted() const override { return false; }
  bool IsCompressed() const override { return false; }
  bool IsHoldingHashKeys() const override { return false; }
  bool IsHoldingClientName() const override { return false; }
  bool IsHoldingAgentPackageMoniker() const override { return true; }
  std::string GetAgentPackageTargetChecksum() const override { return checksum_; }
  std::string GetAgentPackageTargetMoniker() const override { return moniker_; }
  std::vector<std::string> GetHeadersOfInterest() const override;
  // Taking the text by value lets a temporary be moved in without a copy, while a named string is
  // copied once and stays intact.
  virtual void SetAgentPackageTargetChecksum(std::string checksum) { checksum_ = std::move(checksum); }
  virtual void SetAgentPackageTargetMoniker(std::string moniker) { moniker_ = std::move(moniker); }

 private:
  std::string checksum_;
  std::string moniker_;
};

// Replaces the client name by the computer domain. It answers true to IsHoldingLateHostGUID but
// leaves IsHoldingHostGUID false; these are separate questions, so code that tests one must not
// assume the other.
class GetCommandMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  GetCommandMessage(const std::string& fileName, bool expectValidSignature);
  std::string GetFilename() const override { return fileName_; }
  bool IsHoldingClientName() const override { return false; }
  bool IsHoldingComputerDomain() const override { return true; }
  bool IsHoldingLateHostGUID() const override { return true; }
  // Only reports the wish given at construction. The check itself is not done by the message.
  bool IsExpectingValidSignature() const override { return expectValidSignature_; }

 private:
  std::string fileName_;
  bool expectValidSignature_;
};

// Asks about a content file without fetching a body: IsExpectingNoResponseBody is true and
// GetHeadersOfInterest names the headers to keep. It identifies itself by host GUID and computer
// domain, and is the one request here that drops the CSN.
class GetContentFileInfoMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  GetContentFileInfoMessage(const std::string& fileName, const std::string& seq, const std::string& tfSeq);
  std::string GetFilename() const override { return fileName_; }
  std::string GetSeq() const override { return seq_; }
  std::string GetTfSeq() const override { return tfSeq_; }
  std::vector<std::string> GetHeadersOfInterest() const override;
  bool IsReturnTruncated() const override { return true; }
  bool IsHoldingHashKeys() const override { return false; }
  bool IsHoldingClientName() const override { return false; }
  bool IsHoldingComputerDomain() const override { return true; }
  bool IsHoldingHostGUID() const override { return true; }
  bool IsHoldingCSN() const override { return false; }
  bool IsExpectingNoResponseBody() const override { return true; }

 private:
  std::string fileName_;
  std::string seq_;
  std::string tfSeq_;
};

// Only the action of a content item, for log lines; no message object.
class GetContentItemPseudoMsg {
 public:
  KOR_REQUEST_STATICS;
  // There is no KLMessage base and no way to create an object; the statics are reached through the
  // class name alone.
  GetContentItemPseudoMsg() = delete;
};

// Produces a class that differs from KLMessage only in its action and overrides nothing. The
// constructor is merely declared, so a new use needs both a constructor and a KOR_ACTION line in
// requests.cpp. The closing semicolon comes from the place of use.
#define KOR_PLAIN_REQUEST(Name) \
  class Name : public KLMessage {   \
   public:                          \
    KOR_REQUEST_STATICS;            \
    Name();                         \
  }
KOR_PLAIN_REQUEST(GetConfigMessage);
KOR_PLAIN_REQUEST(GetGlobalIndexMessage);
KOR_PLAIN_REQUEST(GetGupListMessage);
KOR_PLAIN_REQUEST(GetIDSFileMessage);
KOR_PLAIN_REQUEST(GetProfileLSMessage);
KOR_PLAIN_REQUEST(GetProfileMessage);
KOR_PLAIN_REQUEST(GetKoLinkMessage);
#undef KOR_PLAIN_REQUEST

// Turns off encryption but not compression, so the two must be asked about separately. The
// signature demand is chosen per object, as in GetCommandMessage.
class GetIndexMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  GetIndexMessage(int heartbeatInterval, bool expectValidSignature);
  bool IsEncrypted() const override { return false; }
  bool IsHoldingHostGUID() const override { return true; }
  bool IsHoldingHeartbeat() const override { return true; }
  bool IsModeExplicit() const override { return true; }
  bool IsExpectingValidSignature() const override { return expectValidSignature_; }
  std::vector<std::string> GetHeadersOfInterest() const override;
  // Belongs with IsHoldingHeartbeat, but is not virtual and not in KLMessage: a caller holding a
  // base reference must first get to this type.
  int GetHeartbeatInterval() const { return heartbeatInterval_; }

 private:
  int heartbeatInterval_;
  bool expectValidSignature_;
};

// Shapes its request like GetCommandMessage, but without the late host GUID and without a
// signature demand.
class GetLockdownFilesMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  explicit GetLockdownFilesMessage(const std::string& fileName);
  std::string GetFilename() const override { return fileName_; }
  bool IsHoldingClientName() const override { return false; }
  bool IsHoldingComputerDomain() const override { return true; }

 private:
  std::string fileName_;
};

// Gives up encryption only; the uploaded payload is still marked for compression.
class LogMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  explicit LogMessage(const std::string& payload);
  bool IsEncrypted() const override { return false; }
};

// Overrides nothing, so a change to a default in KLMessage changes this upload too. The same holds
// for RegistrationMessage.
class OpstateMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  explicit OpstateMessage(const std::string& payload);
};

// Carries no payload and no user ID, and asks for neither encryption nor compression. Client name,
// hash keys and CSN remain from the defaults.
class PushMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  PushMessage();
  bool IsEncrypted() const override { return false; }
  bool IsCompressed() const override { return false; }
  bool IsHoldingUserID() const override { return false; }
  bool IsModeExplicit() const override { return true; }
};

class RegistrationMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  explicit RegistrationMessage(const std::string& payload);
};

// Sends the new identity as separate values, not as a payload. It is the only request here that
// holds a computer GUID and a new ID. IsCSNAppended comes on top of IsHoldingCSN, which stays true
// by default.
class SetHostIDMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  SetHostIDMessage(const std::string& newId, const std::string& newName, const std::string& newDomain);
  bool IsEncrypted() const override { return false; }
  bool IsCompressed() const override { return false; }
  bool IsHoldingComputerDomain() const override { return true; }
  bool IsHoldingUserID() const override { return false; }
  bool IsHoldingHostGUID() const override { return true; }
  bool IsHoldingComputerGUID() const override { return true; }
  bool IsHoldingNewId() const override { return true; }
  bool IsCSNAppended() const override { return true; }
  // The three getters are not in the base class, so whoever sees IsHoldingNewId answer true needs
  // this concrete type to read the values.
  std::string GetNewId() const { return newId_; }
  std::string GetNewName() const { return newName_; }
  std::string GetNewDomain() const { return newDomain_; }

 private:
  std::string newId_;
  std::string newName_;
  std::string newDomain_;
};

// Uploads of application logs, binaries and checksum files.
class ApplicationMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  explicit ApplicationMessage(const std::string& payload);
  // Repeats the base default, which keeps this upload encrypted even if the default in KLMessage
  // changes.
  bool IsEncrypted() const override { return true; }
};

// Asks for encryption but no compression, whatever the defaults are. The host GUID and the command
// ID go with the payload.
class BinaryUploadMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  BinaryUploadMessage(const std::string& commandId, const std::string& payload);
  std::string GetCommandID() const override { return commandId_; }
  bool IsEncrypted() const override { return true; }
  bool IsCompressed() const override { return false; }
  bool IsHoldingHostGUID() const override { return true; }
  bool IsHoldingCommandID() const override { return true; }

 private:
  std::string commandId_;
};

// Unlike BinaryUploadMessage, it takes both encryption and compression from the defaults.
class ChecksumFileUploadMessage : public KLMessage {
 public:
  KOR_REQUEST_STATICS;
  ChecksumFileUploadMessage(const std::string& commandId, const std::string& payload);
  std::string GetCommandID() const override { return commandId_; }
  bool IsHoldingHostGUID() const override { return true; }
  bool IsHoldingCommandID() const override { return true; }

 private:
  std::string commandId_;
};

#undef KOR_REQUEST_STATICS

}  // namespace cve
