// The command line of korcfg: global switches, then a command word (add,
// list or delete) whose object receives the rest of the line.
#pragma once

#include "config/korcfg/action.h"

class CActionFactory {
 public:
  CActionFactory() = default;
  CActionFactory(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // The command object (owned by the caller), or null after the usage or a
  // bad word; exitStatus() then tells the status.
  CAction* CreateAction(int argc, char** argv);
  CAction* CreateAction() { return CreateAction(argc_, argv_); }
  static void PrintUsage();
  int exitStatus() const { return exitStatus_; }

 private:
  int exitStatus_ = 0;
  int argc_ = 0;
  char** argv_ = nullptr;
};
