// Collects, for the span of a test, the daemon's debug output: Print and
// Logging on, the debug log in a directory of the test's own.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"

class DebugText {
 public:
  DebugText() {
    char pattern[] = "/tmp/scanlist-debug.XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
    SetDebugLogDirectory(dir_.c_str());
    SetDebugFlags({kDebugPrint | kDebugLogging | kDebugScan, 0});
  }
  ~DebugText() {
    SetDebugFlags({});
    DebugLogFile[0] = 0;
    unlink((dir_ + "/qvdebug.log").c_str());
    unlink((dir_ + "/qvdebug.bak").c_str());
    rmdir(dir_.c_str());
  }
  DebugText(const DebugText&) = delete;
  DebugText& operator=(const DebugText&) = delete;

  std::string Text() const {
    std::ifstream in(dir_ + "/qvdebug.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string dir_;
};
