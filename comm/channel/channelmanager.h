// Creates the channels of the link engine, one per server entry, all fed
// by one configuration source built from the current registration; keeps
// them weakly so that Stop stops every live one, and refuses new channels
// while stopped.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "comm/channel/commchannel.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"

namespace cve {

class CommChannelManagerImpl;

class CommChannelManager {
 public:
  CommChannelManager(boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn, const AgentInfo& agent,
                     const registrationInfo::RegistrationInfo& request,
                     const registrationResponseInfo::RegistrationResponseInfo& response);
  ~CommChannelManager();
  CommChannelManager(const CommChannelManager&) = delete;
  CommChannelManager& operator=(const CommChannelManager&) = delete;

  void Start();
  void Stop();
  boost::shared_ptr<CommChannel> CreateChannel(const kolinkInfo::Server& server, const std::string& key,
                                               const CommChannel::SignatureVerifier& verifier,
                                               boost::shared_ptr<UserInfoProvider> userInfo,
                                               boost::shared_ptr<http::CertProvider> certificates, int timeout);
  void UpdateRegistrationData(const registrationInfo::RegistrationInfo& request,
                              const registrationResponseInfo::RegistrationResponseInfo& response);
  boost::shared_ptr<util::SynchronizedNumber<unsigned int>> GetCSN() const;
  // Live channels in the list (expired ones are pruned first).
  size_t ChannelCount();

 private:
  std::unique_ptr<CommChannelManagerImpl> impl_;
};

// Connection of a server entry: "HTTPS" (any letter case) is HTTPS on
// HttpsPort, verified when HttpsVerifyCA is non-zero; "HTTP" (any case)
// and an empty protocol are plain HTTP on HttpPort; any other text is
// plain HTTP with a WARN. The host is Address when set, else AddressIpv6.
struct ServerEndpoint {
  std::string host;
  int port = 0;
  http::ConnectionType type = http::CONNECTION_HTTP;
};
ServerEndpoint EndpointOf(const kolinkInfo::Server& server, log4cpp::Category& category);

// The configuration a registration gives a channel (names URL-decoded).
CommConfig ConfigFromRegistration(const registrationInfo::RegistrationInfo& request,
                                  const registrationResponseInfo::RegistrationResponseInfo& response);

}  // namespace cve
