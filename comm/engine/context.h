// The communication context: the identity the link engine hands to every
// builder of a document for the server, gathered from the link settings,
// the stored index, the registration request and answer and the client's
// hardware key.
#pragma once

#include <string>

#include "comm/xml/index2info.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/records.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"

namespace cve {

// Managed when some priority block of the settings lists a server; the
// group comes from the index, else from the registration answer.
CVEContext GetContext(const kolinkInfo::KolinkInfo& settings, const index2Info::Index2Info& index,
                      const registrationResponseInfo::RegistrationResponseInfo& response,
                      const registrationInfo::RegistrationInfo& request, const std::string& hardwareKey);

}  // namespace cve
