// The kologtool commands; each returns the process exit status.
#pragma once

#include <string>
#include <vector>

#include "eventlog/kolog.h"

namespace kologtool {

// Debug text of the library, to standard error.
class StderrDebugLog : public IDebugLog {
 public:
  void Log(int level, const char* module, const char* text) override;
};

int SystemLogCommand(const std::string& command, const std::vector<std::string>& args);
int ExtensionCommand(const std::vector<std::string>& args);

}  // namespace kologtool
