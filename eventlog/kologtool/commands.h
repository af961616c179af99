// The kologtool commands; each returns the process exit status.
#pragma once

#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "eventlog/kolog.h"

namespace kologtool {

// The tool's name and usage, for its messages.
extern const kor::cli::Tool kTool;

// Debug text of the library, to standard error.
class StderrDebugLog : public IDebugLog {
 public:
  // withoutSecurityLog: the log object was given no security log, so its
  // notice about that log is not worth showing.
  explicit StderrDebugLog(bool withoutSecurityLog = false) : withoutSecurityLog_(withoutSecurityLog) {}
  void Log(int level, const char* module, const char* text) override;

 private:
  bool withoutSecurityLog_;
};

int SystemLogCommand(const std::string& command, const std::vector<std::string>& args);
int ExtensionCommand(const std::vector<std::string>& args);

}  // namespace kologtool
