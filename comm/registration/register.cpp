/*
 * Decides whether the agent has to register and, if so, builds the request, stores it, posts it
 * and stores the answer. The request and answer files in the data directory are the shared state:
 * a Register call returns early when both exist, and writes the answer only after a successful
 * post. A failed post therefore leaves no new answer behind. The channel form also handles forced
 * re-registration and a changed user through PrepareForReRegistration, while the server form works
 * from the files alone. The shorter overloads delegate to these two.
 */
#include "comm/registration/register.h"

#include <boost/filesystem.hpp>

#include "bexutil/util.h"
#include "comm/messages/urlcode.h"
#include "comm/registration/poster.h"
#include "comm/registration/svmregistration.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"
#include "comm/xml/filemanager.h"

namespace cve {

namespace {

using RequestFile = FileManager<registrationInfo::RegistrationInfo>;
using ResponseFile = FileManager<registrationResponseInfo::RegistrationResponseInfo>;

// Read by both PrepareForReRegistration forms, which copy it over the deleted answer; nothing in
// this flow writes it.
const char kBackupFileName[] = "registration.bkup.xml";

log4cpp::Category& RegisterLog() {
  static log4cpp::Category& category = logline::Category("cve.register");
  return category;
}

// Gives back a function that yields the path, which is what the FileManager objects below are
// constructed with.
boost::function<std::string()> DataFile(const ConfigDataFinder& finder, const char* name) {
  return CreateResolver(finder, ConfigDataFinder::Data, name, "");
}

// Steps shared by both forms: build the request from the host data and
// the link settings, store it.
void BuildAndStoreRequest(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                          boost::shared_ptr<SettingsProvider> settingsProvider, boost::shared_ptr<OmtProvider> omt,
                          boost::shared_ptr<UserInfoProvider> userInfo, boost::shared_ptr<IDSHandler> ids,
                          const std::string& agentType, const std::string& hostDesc,
                          const std::string& productVersion, const std::string& hardwareKey,
                          const std::string& agentId, const std::string& computerName, const std::string& text7,
                          const std::string& text8, registrationInfo::RegistrationInfo& request,
                          RequestFile& requestFile) {
  // The final true asks for URL-encoded text fields. The constructor already gathers the host
  // data, and throws if the settings hold no domain identifier.
  SVMRegistration builder(settings, finder, settingsProvider, omt, userInfo, ids, agentType, hostDesc,
                          productVersion, hardwareKey, agentId, computerName, text7, text8, true);
  const std::string text = builder.GetRegistrationXML();
  registrationInfo::RegistrationInfo fresh;
  // The text is parsed back into a model so that the group and mode can be set on it before it is
  // stored.
  RequestFile::Parse(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()),
                     fresh);
  // GetPreferredGroup returns plain text, so it has to be encoded here to match the other fields,
  // which the builder has encoded already.
  fresh.agentInfo.PreferredGroup.Set(UrlEncode(SVMRegistration::GetPreferredGroup(settings, settingsProvider)));
  // Replaces the fixed mode 1 that the builder put in, or marks the mode as not set when none is
  // known.
  SVMRegistration::SetPreferredMode(settings, settingsProvider, fresh);
  // Assigned only once the model is complete: if building or parsing throws, the caller's object
  // is not left half filled.
  request = fresh;
  const std::string stored = util::ToText(request);
  // Stored before any post takes place. If the post then fails, the request file exists without an
  // answer, which the callers' check for both files treats as not registered.
  requestFile.SaveRaw(reinterpret_cast<const unsigned char*>(stored.data()), static_cast<unsigned int>(stored.size()));
}

}  // namespace

// The comparison is exact, byte for byte. An empty stored name counts as changed for any user
// whose encoded name is not empty.
bool LoginUserChanged(const std::string& storedLoginUser, const std::string& currentUser) {
  // The stored name is URL-encoded: compare like with like, so a name with
  // a blank or a backslash keeps its registration.
  return storedLoginUser != UrlEncode(currentUser);
}

void PrepareForReRegistration(const ConfigDataFinder& finder,
                              registrationResponseInfo::RegistrationResponseInfo& response) {
  KOR_LINK_LOG(RegisterLog(), DEBUG, "XYXYXYXYXYXYX  rri PURGED");
  ResponseFile responseFile(DataFile(finder, registrationResponseFileName));
  // The old answer has to go first, because the copy below uses fail_if_exists and would throw on
  // an existing target.
  if (responseFile.Exists()) responseFile.Delete();
  // Clears the caller's model as well, so that without a backup no old agent identifier survives
  // in memory.
  response = registrationResponseInfo::RegistrationResponseInfo();
  ResponseFile backup(DataFile(finder, kBackupFileName));
  if (backup.Exists()) {
    boost::filesystem::copy_file(backup.GetPath(), responseFile.GetPath(),
                                 boost::filesystem::copy_option::fail_if_exists);
    // Loaded from the copy, so the model and the answer file agree again.
    response = responseFile.Load(LoadParams(false));
  }
}

// Does the same work on the files for callers that hold no response model.
void PrepareForReRegistration(const ConfigDataFinder& finder) {
  KOR_LINK_LOG(RegisterLog(), DEBUG, "XYXYXYXYXYXYX  rri PURGED");
  ResponseFile responseFile(DataFile(finder, registrationResponseFileName));
  if (responseFile.Exists()) responseFile.Delete();
  ResponseFile backup(DataFile(finder, kBackupFileName));
  if (backup.Exists())
    boost::filesystem::copy_file(backup.GetPath(), responseFile.GetPath(),
                                 boost::filesystem::copy_option::fail_if_exists);
}

std::string Register(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                     boost::shared_ptr<SettingsProvider> settingsProvider, boost::shared_ptr<OmtProvider> omt,
                     boost::shared_ptr<UserInfoProvider> userInfo, boost::shared_ptr<IDSHandler> ids,
                     CommChannel& channel, CsnPtr csn, const TransferCallback& transfer,
                     const std::string& agentType, const std::string& hostDesc, const std::string& productVersion,
                     const std::string& hardwareKey, const std::string& agentId, const std::string& computerName,
                     const std::string& text7, const std::string& text8, bool reRegisterOnUserChange,
                     registrationInfo::RegistrationInfo& request,
                     registrationResponseInfo::RegistrationResponseInfo& response) {
  // Runs before the check for both files, which would otherwise find the old answer and return
  // without registering.
  if (omt && omt->IsReRegistrationRequired()) PrepareForReRegistration(finder, response);
  RequestFile requestFile(DataFile(finder, registrationFileName));
  if (requestFile.Exists()) {
    std::string domain, user;
    util::HardwareInfo::GetCurrentUser(domain, user);
    // The stored name comes from the caller's request model, not from the file found above.
    const std::string& stored = request.agentInfo.LoginUser.value;
    // With reRegisterOnUserChange false, a non-empty stored name keeps the registration even if
    // another user is logged in now. An empty stored name is compared regardless of the flag.
    if ((stored.empty() || reRegisterOnUserChange) && LoginUserChanged(stored, user))
      PrepareForReRegistration(finder, response);
  }
  ResponseFile responseFile(DataFile(finder, registrationResponseFileName));
  // An empty result tells the caller that nothing was posted.
  if (responseFile.Exists() && requestFile.Exists()) return std::string();
  std::string agent = agentId;
  if (agent.empty()) {
    // An answer can still be there when only the request file is missing. Its identifier is then
    // reused, so the rebuilt request names the same agent.
    if (responseFile.Exists() && response.regResult.AgentId.isSet)
      agent = response.regResult.AgentId.value;
    else
      KOR_LINK_LOG(RegisterLog(), WARN, "empty agentID");
  }
  // Drops the old values first: if building the new request throws, the caller is left with an
  // empty model and not with outdated data.
  request = registrationInfo::RegistrationInfo();
  BuildAndStoreRequest(finder, settings, settingsProvider, omt, userInfo, ids, agentType, hostDesc, productVersion,
                       hardwareKey, agent, computerName, text7, text8, request, requestFile);
  // Only the request was missing: it has been rebuilt and stored, and the existing answer stays
  // valid, so no post is made.
  if (responseFile.Exists()) return std::string();
  response = RegistrationRequestPoster().Post(channel, csn, request, settings, transfer);
  // Reached only when Post did not throw. The answer is saved before omt is told, so completion is
  // not reported for an answer that could not be stored.
  responseFile.Save(response);
  if (omt) omt->RegistrationComplete();
  KOR_LINK_LOG(RegisterLog(), INFO, "Registration successful.");
  return response.regResult.AgentId.value;
}

std::string Register(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                     boost::shared_ptr<SettingsProvider> settingsProvider, CommChannel& channel, CsnPtr csn,
                     const TransferCallback& transfer, const std::string& agentType, const std::string& hostDesc,
                     const std::string& productVersion, const std::string& hardwareKey, const std::string& agentId) {
  registrationInfo::RegistrationInfo request;
  registrationResponseInfo::RegistrationResponseInfo response;
  // Passes no providers, so the user comes from the host and no public key is reported. Both
  // models are local: the caller gets only the returned identifier, and the rest stays in the
  // files.
  return Register(finder, settings, settingsProvider, {}, {}, {}, channel, csn, transfer, agentType, hostDesc,
                  productVersion, hardwareKey, agentId, "", "", "", false, request, response);
}

std::string Register(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                     boost::shared_ptr<SettingsProvider> settingsProvider,
                     boost::shared_ptr<http::CertProvider> certificates, const kolinkInfo::Server& server, CsnPtr csn,
                     const TransferCallback& transfer, const std::string& agentType, const std::string& hostDesc,
                     const std::string& productVersion, const std::string& hardwareKey, const std::string& agentId,
                     const std::string& computerName, const std::string& text7, const std::string& text8) {
  RequestFile requestFile(DataFile(finder, registrationFileName));
  ResponseFile responseFile(DataFile(finder, registrationResponseFileName));
  // This form takes no omt provider and does not compare users, so existing files alone decide
  // that there is nothing to do.
  if (responseFile.Exists() && requestFile.Exists()) return std::string();
  KOR_LINK_LOG(RegisterLog(), INFO,
               "Attempting to register with server: " +
                   (server.Address.isSet ? server.Address.value : server.AddressIpv6.value));
  std::string agent = agentId;
  if (agent.empty()) {
    // A first registration has no stored answer to take the identifier
    // from: it goes on without one, as the channel form does.
    registrationResponseInfo::RegistrationResponseInfo stored = responseFile.Load(LoadParams(false));
    // The caller passes no response model here, so the earlier identifier is taken from the answer
    // file.
    if (stored.regResult.AgentId.isSet)
      agent = stored.regResult.AgentId.value;
    else
      KOR_LINK_LOG(RegisterLog(), WARN, "empty agentID");
  }
  registrationInfo::RegistrationInfo request;
  BuildAndStoreRequest(finder, settings, settingsProvider, {}, {}, {}, agentType, hostDesc, productVersion,
                       hardwareKey, agent, computerName, text7, text8, request, requestFile);
  // As in the channel form, an existing answer means that only the request had to be restored.
  if (responseFile.Exists()) return std::string();
  registrationResponseInfo::RegistrationResponseInfo response =
      RegistrationRequestPoster().Post(server, csn, request, settings, transfer, certificates);
  const std::string text = util::ToText(response);
  responseFile.SaveRaw(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
  KOR_LINK_LOG(RegisterLog(), INFO, "Registration successful.");
  return response.regResult.AgentId.value;
}

std::string Register(const ConfigDataFinder& finder, const kolinkInfo::KolinkInfo& settings,
                     boost::shared_ptr<SettingsProvider> settingsProvider,
                     boost::shared_ptr<http::CertProvider> certificates, const kolinkInfo::Server& server, CsnPtr csn,
                     const TransferCallback& transfer, const std::string& agentType, const std::string& hostDesc,
                     const std::string& productVersion, const std::string& hardwareKey, const std::string& agentId) {
  // The empty computer name makes the builder ask the host for its name.
  return Register(finder, settings, settingsProvider, certificates, server, csn, transfer, agentType, hostDesc,
                  productVersion, hardwareKey, agentId, "", "", "");
}

}  // namespace cve
