// The registration flow: the agent is registered while the data directory
// holds both the request sent ("registrationInfo.xml") and the server's
// answer ("registration.xml"). Register builds, stores and posts a new
// request when either is missing; PrepareForReRegistration throws the
// answer away (putting a backup "registration.bkup.xml" in its place).
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "comm/channel/commchannel.h"
#include "comm/http/certprovider.h"
#include "comm/store/pathfinder.h"
#include "comm/store/providers.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"

namespace cve {

using TransferCallback = boost::function<void(unsigned int, unsigned int)>;
using CsnPtr = boost::shared_ptr<util::SynchronizedNumber<unsigned int>>;

// Registers through an open channel. The request and response models are read as well as written:
// the stored login user and a fallback agent identifier come from them, and after a successful
// post they hold the new request and answer. Returns the agent identifier from the answer, or an
// empty string when nothing was posted. A failed post throws; response is then not assigned an
// answer, though request already holds the new data. The omt and userInfo pointers may be null.
std::string Register(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                     boost::shared_ptr<SettingsProvider> settingsProvider, boost::shared_ptr<OmtProvider> omt,
                     boost::shared_ptr<UserInfoProvider> userInfo, boost::shared_ptr<IDSHandler> ids,
                     CommChannel& channel, CsnPtr csn, const TransferCallback& transfer,
                     const std::string& agentType, const std::string& hostDesc, const std::string& productVersion,
                     const std::string& hardwareKey, const std::string& agentId, const std::string& computerName,
                     const std::string& text7, const std::string& text8, bool reRegisterOnUserChange,
                     registrationInfo::RegistrationInfo& request,
                     registrationResponseInfo::RegistrationResponseInfo& response);

// Channel form for callers without providers or models of their own. It never asks for
// re-registration through reRegisterOnUserChange, which it passes as false.
std::string Register(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                     boost::shared_ptr<SettingsProvider> settingsProvider, CommChannel& channel, CsnPtr csn,
                     const TransferCallback& transfer, const std::string& agentType, const std::string& hostDesc,
                     const std::string& productVersion, const std::string& hardwareKey, const std::string& agentId);

// Registers straight with one server entry, without a CommChannel. An empty agentId is replaced by
// the one in the stored answer, if that has one. The csn pointer must not be null, as the post
// dereferences it.
std::string Register(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                     boost::shared_ptr<SettingsProvider> settingsProvider,
                     boost::shared_ptr<http::CertProvider> certificates, const kolinkInfo::Server& server, CsnPtr csn,
                     const TransferCallback& transfer, const std::string& agentType, const std::string& hostDesc,
                     const std::string& productVersion, const std::string& hardwareKey, const std::string& agentId,
                     const std::string& computerName, const std::string& text7, const std::string& text8);

// Same as the form above, with empty computerName, text7 and text8.
std::string Register(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                     boost::shared_ptr<SettingsProvider> settingsProvider,
                     boost::shared_ptr<http::CertProvider> certificates, const kolinkInfo::Server& server, CsnPtr csn,
                     const TransferCallback& transfer, const std::string& agentType, const std::string& hostDesc,
                     const std::string& productVersion, const std::string& hardwareKey, const std::string& agentId);

// Afterwards response matches the files: it holds the backup's content if there was a backup, and
// is empty otherwise. The request file is not touched.
void PrepareForReRegistration(const ConfigDataFinder& finder,
                              registrationResponseInfo::RegistrationResponseInfo& response);
// Changes files only; a response model the caller has already loaded keeps its old content.
void PrepareForReRegistration(const ConfigDataFinder& finder);

// Whether the user stored in a registration request (URL-encoded) is not
// the current one.
bool LoginUserChanged(const std::string& storedLoginUser, const std::string& currentUser);

}  // namespace cve
