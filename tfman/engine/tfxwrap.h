// The out-of-process update runner: runs the product tool "vel tidefetch
// --update" as a child (CExecUtil) and records the end of every successful
// run as "LastGoodSession" (seconds since 1970 followed by "000") under
// "Korvalis Bexguard\Tidefetch"; answers whether the definitions store's
// update lock file is present.
#pragma once

#include <string>

class CTfxwrap {
 public:
  // True when directory + "/virusdefs/tflock.dat" exists.
  bool isUpdateLocked(const std::string& directory);
  // 0 on success; 1 when the tool is missing; else the start error or the
  // tool's exit code (raw wait status after a signal).
  int runTidefetch(const std::string& directory);
  int getSessionTime(std::string& out);
  void storeLastGoodSession(const std::string& text);
  void getLastGoodSession(std::string& out);

  // The tool's path below the product directory.
  static std::string ProgramPath(const std::string& directory);
};
