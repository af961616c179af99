// Sends one registration request to the management server, through a
// channel or straight to a server entry, and reads the answer into a
// registration response model. The body is three header lines (document
// length, session identifier, sequence number) and the request document,
// encrypted with the link's Kcs key when it has one; every send builds a
// fresh body.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "comm/channel/commchannel.h"
#include "comm/http/certprovider.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"

namespace cve {

class RegistrationRequestPoster {
 public:
  using TransferCallback = boost::function<void(unsigned int, unsigned int)>;

  registrationResponseInfo::RegistrationResponseInfo Post(
      CommChannel& channel, boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn,
      const registrationInfo::RegistrationInfo& request, const kolinkInfo::KolinkInfo& settings,
      const TransferCallback& transfer);
  registrationResponseInfo::RegistrationResponseInfo Post(
      const kolinkInfo::Server& server, boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn,
      const registrationInfo::RegistrationInfo& request, const kolinkInfo::KolinkInfo& settings,
      const TransferCallback& transfer, boost::shared_ptr<http::CertProvider> certificates);

  // One body: takes the next sequence number from the counter.
  static std::string BuildBody(util::SynchronizedNumber<unsigned int>& csn,
                               const registrationInfo::RegistrationInfo& request,
                               const kolinkInfo::KolinkInfo& settings);
  // MD5 of the hardware key and 4 random bytes, as hexadecimal text.
  static std::string SessionId(const std::string& hardwareKey);
};

}  // namespace cve
