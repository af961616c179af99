// A request to the management server and its answer. The message holds its
// action and optional payload; its virtual operations tell the channel how to
// shape the HTTP request (query keys, encryption, compression, signature
// demand, HEAD or GET).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cve {

// Base of the requests. Left alone, it asks for encryption and compression and says that it holds
// hash keys, client name, user ID and CSN; the other questions answer false. Copying is deleted,
// so a subclass object cannot be sliced into a bare KLMessage.
class KLMessage {
 public:
  KLMessage(const std::string& actionName, int actionNum);
  KLMessage(const std::string& actionName, int actionNum, const std::string& payload);
  KLMessage(const KLMessage&) = delete;
  KLMessage& operator=(const KLMessage&) = delete;
  virtual ~KLMessage();

  // The string getters answer empty by default. Where a matching question exists, as
  // IsHoldingCommandID for GetCommandID, a subclass must override both, because neither looks at
  // the other.
  virtual std::string GetFilename() const { return {}; }
  virtual std::string GetSeq() const { return {}; }
  virtual std::string GetTfSeq() const { return {}; }
  virtual std::string GetProductName() const { return {}; }
  virtual std::vector<std::string> GetHeadersOfInterest() const { return {}; }
  virtual std::string GetAgentPackageTargetChecksum() const { return {}; }
  virtual std::string GetAgentPackageTargetMoniker() const { return {}; }
  virtual std::string GetCommandID() const { return {}; }
  virtual bool IsReturnTruncated() const { return false; }
  virtual bool IsEncrypted() const { return true; }
  virtual bool IsCompressed() const { return true; }
  virtual bool IsHoldingHashKeys() const { return true; }
  virtual bool IsHoldingClientName() const { return true; }
  virtual bool IsHoldingComputerDomain() const { return false; }
  virtual bool IsHoldingUserID() const { return true; }
  virtual bool IsHoldingHostGUID() const { return false; }
  virtual bool IsHoldingLateHostGUID() const { return false; }
  virtual bool IsHoldingComputerGUID() const { return false; }
  virtual bool IsHoldingNewId() const { return false; }
  // The base has no getter for the interval. GetIndexMessage offers it as a non-virtual method of
  // its own, so reading it needs the concrete type.
  virtual bool IsHoldingHeartbeat() const { return false; }
  virtual bool IsModeExplicit() const { return false; }
  virtual bool IsHoldingCSN() const { return true; }
  virtual bool IsCSNAppended() const { return false; }
  virtual bool IsHoldingAgentPackageMoniker() const { return false; }
  virtual bool IsHoldingCommandID() const { return false; }
  virtual bool IsExpectingNoResponseBody() const { return false; }
  virtual bool IsExpectingValidSignature() const { return false; }

  int GetActionNum() const { return actionNum_; }
  const std::string& GetActionName() const { return actionName_; }
  bool IsPayloadPresent() const { return payloadPresent_; }
  std::string GetPayload() const { return payload_; }
  // Avoids the copy that GetPayload makes, but the reference is good only while the message lives.
  const std::string& GetPayloadEx() const { return payload_; }

 private:
  std::string payload_;
  bool payloadPresent_ = false;
  int32_t actionNum_;
  std::string actionName_;
};

// Holds its own copies of body and data. Only the status stays open to change after construction.
class KLResponse {
 public:
  KLResponse(int status, const std::vector<unsigned char>& body, const std::map<std::string, std::string>& data);
  KLResponse(const std::vector<unsigned char>& body, const std::map<std::string, std::string>& data);
  virtual ~KLResponse();

  const std::vector<unsigned char>& GetBody() const { return body_; }
  // Returns a new map on each call, so iterators for a loop must come from one stored result, not
  // from two calls.
  std::map<std::string, std::string> GetAdditionalData() const { return additionalData_; }

  int32_t status;  // HTTP status, -1 when built without one

 private:
  std::vector<unsigned char> body_;
  std::map<std::string, std::string> additionalData_;
};

}  // namespace cve
