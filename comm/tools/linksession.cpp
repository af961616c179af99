#include "comm/tools/linksession.h"

#include <boost/make_shared.hpp>

#include "comm/engine/signaturevalidator.h"
#include "comm/http/transport.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/providers.h"

namespace cvetool {

bool LinkSession::Open(const std::string& kolink, const std::string& dataDir, const std::string& caFile,
                       const std::string& tempDir) {
  if (kolink.empty() || dataDir.empty()) return false;
  cve::FileManager<cve::kolinkInfo::KolinkInfo> file([kolink] { return kolink; });
  settings = file.Load(cve::LoadParams(true));
  cve::PathSetting paths;
  paths.dataDir = dataDir;
  if (!tempDir.empty()) paths.tempDir = tempDir;
  finder = cve::ConfigDataFinder(paths);
  state = boost::make_shared<cve::SettingsStore>(boost::make_shared<cve::FileDataStore>(
      cve::CreateResolver(finder, cve::ConfigDataFinder::Data, "state.xml", "")));
  const std::string stored = state->Get("csn");
  if (!stored.empty()) csn->SetValue(static_cast<unsigned int>(std::stoul(stored)));
  http::TransportSettings transport = http::TransportSettings::Get();
  if (!caFile.empty()) transport.caBundleFile = caFile;
  http::TransportSettings::Set(transport);
  http::OpenSSLHelper::Initialize();
  certificates = boost::make_shared<http::CertProvider>();
  certificates->UpdateAdditionalCertificates(cve::CertificateTexts(settings));
  for (const auto& block : settings.commConf.serverList.blocks)
    for (const auto& entry : block.servers)
      if (!server) server = &entry;
  if (!server) throw util::IllegalStateException();
  return true;
}

void LinkSession::SaveCsn() { state->Put("csn", std::to_string(csn->GetValue())); }

LinkChannel::LinkChannel(LinkSession& link, int timeout) {
  request = link.Load<cve::registrationInfo::RegistrationInfo>(cve::registrationFileName);
  response = link.Load<cve::registrationResponseInfo::RegistrationResponseInfo>(cve::registrationResponseFileName);
  cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
  manager = std::make_unique<cve::CommChannelManager>(link.csn, agent, request, response);
  const auto& communication = link.settings.commConf.agentCommunicationSetting;
  channel = manager->CreateChannel(
      *link.server, communication.Kcs.value,
      cve::CreateSignatureValidator(link.server->VerifySignatures.value != 0,
                                    link.settings.commConf.serverCertList.certificates),
      boost::make_shared<cve::DefUserInfoProvider>(), link.certificates,
      timeout ? timeout : communication.HttpTimeoutSeconds.value);
}

}  // namespace cvetool
