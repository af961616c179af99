// Gathers, once in its constructor, what the management server is told
// about this agent and this host, into a registration request model: the
// agent's identity and preferences, and the host's system, hardware and
// network data from the utility library's host information.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "comm/store/pathfinder.h"
#include "comm/store/providers.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"

namespace cve {

// Owns request_, which the two const getters expose, together with its own copy of the finder and
// a share in the ownership of each provider it keeps. The settings object has no member here: it
// is passed by reference to the helpers that need it, so nothing can reach it through this object
// afterwards.
class SVMRegistration {
 public:
  // Eight strings stand in a row, from agentType to text8, so two swapped arguments still compile.
  // Keep their order in mind at each call.
  SVMRegistration(const kolinkInfo::KolinkInfo& settings, const ConfigDataFinder& finder,
                  boost::shared_ptr<SettingsProvider> settingsProvider, boost::shared_ptr<OmtProvider> omtProvider,
                  boost::shared_ptr<UserInfoProvider> userInfoProvider, boost::shared_ptr<IDSHandler> idsHandler,
                  const std::string& agentType, const std::string& hostDesc, const std::string& productVersion,
                  const std::string& hardwareKey, const std::string& agentId, const std::string& computerName,
                  const std::string& text7, const std::string& text8, bool urlEncode);
  // Lacks six arguments of the longer form, three providers and three strings. Neither form has
  // defaults, so nine arguments select this one and fifteen the other.
  SVMRegistration(const kolinkInfo::KolinkInfo& settings, const ConfigDataFinder& finder,
                  boost::shared_ptr<SettingsProvider> settingsProvider, const std::string& agentType,
                  const std::string& hostDesc, const std::string& productVersion, const std::string& hardwareKey,
                  const std::string& agentId, bool urlEncode);
  // Deleting the copy constructor also suppresses the implicit move, so an instance has to be
  // passed by reference or held through a pointer.
  SVMRegistration(const SVMRegistration&) = delete;
  SVMRegistration& operator=(const SVMRegistration&) = delete;

  std::string GetRegistrationXML() const;
  // This getter and the next return references into request_, not copies. They are valid only
  // while this object lives, so a caller that needs the data longer must copy it.
  const registrationInfo::QRVHostInfo& GetNodeQRVHostInfo() const { return request_.qrvHostInfo; }
  const registrationInfo::RegistrationInfo& GetRegistrationInfo() const { return request_; }

  void SetAgentID(const std::string& agentId);
  void SetDomainID(const std::string& domainId);

  static std::string GetPreferredGroup(const kolinkInfo::KolinkInfo& settings,
                                       boost::shared_ptr<SettingsProvider> provider);
  // Static, so it cannot see request_ by itself: the result goes into whichever request the caller
  // passes.
  static void SetPreferredMode(const kolinkInfo::KolinkInfo& settings, boost::shared_ptr<SettingsProvider> provider,
                               registrationInfo::RegistrationInfo& request);
  static std::string ReadProductVersionFromFile(const std::string& path);

 private:
  void Init(const kolinkInfo::KolinkInfo& settings, const std::string& agentType, const std::string& hostDesc,
            const std::string& productVersion, const std::string& hardwareKey, const std::string& agentId);
  void PopulateAgentInfo(const kolinkInfo::KolinkInfo& settings, const std::string& agentType,
                         const std::string& hardwareKey, const std::string& agentId);
  void PopulateQRVHostInfo(const std::string& hostDesc, const std::string& productVersion);
  void PopulateQRVProduct(const std::string& productVersion);
  void PopulateQRVOS();
  void PopulateProcessor();
  void PopulateNetworkIdentity(const std::string& hostDesc);
  void PopulateMemory();
  void PopulateBIOSMotherboardInfo();
  void PopulateMisc();
  void PopulateDNSs();
  void PopulateDHCPServer();
  void PopulateQRVNICs();
  void PopulatePublicKey();
  std::string Enc(const std::string& text) const;

  // Members are initialised in this declared order, whatever order a constructor's initialiser
  // list uses.
  ConfigDataFinder finder_;
  registrationInfo::RegistrationInfo request_;
  boost::shared_ptr<SettingsProvider> settingsProvider_;
  boost::shared_ptr<OmtProvider> omtProvider_;
  boost::shared_ptr<UserInfoProvider> userInfoProvider_;
  boost::shared_ptr<IDSHandler> idsHandler_;
  std::string computerName_;
  std::string text7_;
  std::string text8_;
  bool urlEncode_;
};

}  // namespace cve
