// Request URLs: the registration address, or the request path with the
// query keys in their fixed order, the whole query encrypted as "h=<hex>"
// when the channel has a key.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "comm/channel/commchannel.h"

namespace cve {

extern const char* const kRequestPath;       // "/hubrcv/hubrcv.dll"
extern const char* const kRegistrationUrl;   // "/hubreg/hubreg.dll?l=2"

struct UrlInputs {
  CommConfig config;
  const ImportedClientGuid* imported = nullptr;  // set when its four keys are all present
  boost::shared_ptr<UserInfoProvider> userInfo;  // may be empty
};

// The plain query, starting with "action=". util::Exception for a message
// whose class does not match its new-identity or heartbeat flag.
std::string AppendUrlCommon(const KLMessage& message, unsigned int csn, const UrlInputs& inputs);
std::string BuildUrl(const KLMessage& message, const std::string& key, unsigned int csn, const UrlInputs& inputs);
std::string EncryptQuery(const std::string& key, const std::string& query);
// "[hex]" and the hexadecimal text of the bytes.
std::string HexName(const std::string& text);

}  // namespace cve
