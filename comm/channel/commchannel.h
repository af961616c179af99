// A channel to one management server: numbers every request with the
// shared request sequence number, builds its URL and payload frame, sends
// it, maps the server's special statuses to exceptions, resynchronises the
// number on 468, checks the answer's signature and undoes its frame.
// Fetch streams a file into the caller's sink. Stop (from any thread)
// aborts a running transfer and refuses every later request.
#pragma once

#include <log4cpp/Category.hh>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/http/sender.h"
#include "comm/messages/klmessage.h"
#include "comm/store/providers.h"
#include "comm/xml/records.h"

namespace cve {

struct ScopedName {
  std::string name;
  std::string domain;
};

struct CommConfig {
  std::string computerGuid;
  std::string hostId;
  std::string groupId;
  std::string hostGuid;
  ScopedName computer;
  ScopedName account;
  std::string clientProductVersion;
};

class CommChannelImpl;

class CommChannel {
 public:
  class ConfigSource {
   public:
    virtual ~ConfigSource() = default;
    virtual CommConfig GetConfig() const = 0;
  };
  using SignatureVerifier = boost::function<bool(const unsigned char*, unsigned int, const unsigned char*, unsigned int)>;
  using AbortCheck = boost::function<bool()>;

  CommChannel(boost::shared_ptr<ConfigSource> source, util::SynchronizedNumber<unsigned int>& csn,
              const std::string& host, int port, http::ConnectionType type, const std::string& channelKey,
              const SignatureVerifier& verifier, boost::shared_ptr<UserInfoProvider> userInfo, int defaultTimeout,
              const ImportedClientGuid& imported, boost::shared_ptr<http::CertProvider> certificates);
  virtual ~CommChannel();
  CommChannel(const CommChannel&) = delete;
  CommChannel& operator=(const CommChannel&) = delete;

  virtual KLResponse Send(const KLMessage& message, int timeout, const AbortCheck& abort);
  virtual KLResponse Fetch(const std::string& path, boost::shared_ptr<http::DataSink> sink,
                           const std::vector<std::string>* headers, uint64_t maxRecvSpeed,
                           const AbortCheck& abort, unsigned int rangeStart);
  virtual void Stop();
  virtual CommConfig GetConfig() const;
  virtual uint32_t GetBytesSent() const;
  virtual uint32_t GetBytesReceived() const;

  std::string GetUrl(const KLMessage& message, const std::string& key, unsigned int csn) const;
  virtual void CalcAgentHashKeys(std::string& chk, std::string& ck, std::string& uchk, std::string& uck) const;

  static int64_t GetCurrentTick(const boost::posix_time::ptime& time);
  static std::vector<unsigned char> WrapPayload(const std::string& payload, const std::string& key, bool compress,
                                                bool encrypt);
  static std::vector<unsigned char> EncryptPayload(const std::string& key, const unsigned char* data,
                                                   unsigned int length);
  static std::vector<unsigned char> EncryptData(const std::string& key, const unsigned char* data,
                                                unsigned int length);
  static std::string EncryptUrl(const std::string& key, const std::string& query);
  // Sets the counter from a 468 answer's body; IllegalArgumentException for
  // an empty, malformed or unprefixed body (counter unchanged).
  static void ResyncCSN(const std::string& key, const std::vector<unsigned char>& body,
                        util::SynchronizedNumber<unsigned int>& csn, log4cpp::Category*& category);

 protected:
  // For stand-in channels of tests, which override every operation above.
  CommChannel();

 private:
  std::unique_ptr<CommChannelImpl> impl_;
};

// A registration message that can build a fresh body (new session
// identifier, next sequence number) for a repeat after 468.
class RegistrationBodySource {
 public:
  virtual ~RegistrationBodySource() = default;
  virtual std::string BuildBody() const = 0;
};

// The four agent hash keys of an identity: hex MD5 of the group, a marker
// ("1" computer keys, "0" user keys) and the names.
void CalcHashKeys(const CommConfig& config, std::string& chk, std::string& ck, std::string& uchk, std::string& uck);

}  // namespace cve
