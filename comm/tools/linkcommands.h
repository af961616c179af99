// cvetool's commands over the management link:
//   register --kolink K --data-dir D [--direct]   registers; prints the AgentId
//   send ACTION [--payload F] --kolink K --data-dir D [--out F] [--repeat N]
//   fetch PATH [--range N] --kolink K --data-dir D [--out F]
//   heartbeat --config-dir C --data-dir D         Start, TriggerHeartbeat, Stop
// The first server of the link settings is used, with the settings' key
// (Kcs), certificates and signature check. The request sequence number is
// kept in D/state.xml under "csn" between runs.
#pragma once

#include <string>
#include <vector>

namespace cvetool {

bool IsLinkCommand(const std::string& name);
// 0 done, 1 failed (the exception class, and its status or code, on
// stdout), 2 bad usage.
int RunLinkCommand(const std::vector<std::string>& args);
const char* LinkCommandsUsage();

}  // namespace cvetool
