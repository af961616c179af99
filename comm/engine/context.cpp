/*
 * Gathers the identity values scattered over the settings, index, registration records and
 * hardware key into one flat structure, without checking them, so a value that is blank in its
 * source is blank here too.
 */
#include "comm/engine/context.h"

namespace cve {

CVEContext GetContext(const kolinkInfo::KolinkInfo& settings, const index2Info::Index2Info& index,
                      const registrationResponseInfo::RegistrationResponseInfo& response,
                      const registrationInfo::RegistrationInfo& request, const std::string& hardwareKey) {
  CVEContext context;
  // A block without servers does not count, so settings holding only empty blocks leave managed at
  // its default.
  for (const auto& block : settings.commConf.serverList.blocks)
    if (!block.servers.empty()) {
      context.managed = true;
      break;
    }
  const auto& result = response.regResult;
  context.serverVersion = response.qrvServerVersionInfo.ProductVersion.value;
  context.domainId = settings.DomainId.value;
  context.siteId = index.SiteID.value;
  context.serverId = index.ServerID.value;
  context.groupId = index.GroupID.value.empty() ? result.GroupId.value : index.GroupID.value;
  context.computerId = result.ComputerId.value;
  context.agentId = result.AgentId.value;
  context.hashKey = result.HashKey.value;
  context.hardwareKey = hardwareKey;
  context.computerName = request.agentInfo.ComputerName.value;
  context.reserved = 0;
  return context;
}

}  // namespace cve
