// The answer-signature check a channel gets: against the link settings'
// certificates for a server whose VerifySignatures is set, else a check
// that accepts everything.
#pragma once

#include <vector>

#include "comm/channel/commchannel.h"
#include "comm/xml/kolinkinfo.h"

namespace cve {

CommChannel::SignatureVerifier CreateSignatureValidator(bool verify,
                                                        const std::vector<kolinkInfo::Certificate>& certificates);

// The certificate texts of the link settings, for the TLS trust store.
std::vector<std::string> CertificateTexts(const kolinkInfo::KolinkInfo& settings);

}  // namespace cve
