// Server command XML through the parameter reader for both parameters, the
// quarantine id rule and the cancel target rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scanbroker/broker/commands/sbcommands.h"
#include "scanbroker/broker/commands/xpathvalues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> ids;
  sb::GetXPathValues(xml.c_str(), sb::kVbinIdXPath, &ids);
  CQuarantineCommand command("DeleteQuarantine", "fuzz", 0, 0);
  for (const std::string& id : ids) command.AddVbinId(id.c_str());
  if (command.ids().size() > sb::kMaxVbinIds || command.requested() != ids.size()) __builtin_trap();
  for (uint32_t id : command.ids())
    if (id == 0) __builtin_trap();
  bool valid = false;
  const std::string target = sb::CancelTarget(xml.c_str(), &valid);
  if (!valid && !target.empty()) __builtin_trap();
  return 0;
}
