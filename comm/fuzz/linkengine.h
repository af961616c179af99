// One link engine for a fuzz program: a private configuration and data
// directory, a command provider that keeps nothing, and no server.
#pragma once

#include <stdlib.h>

#include <boost/make_shared.hpp>
#include <memory>
#include <string>

#include "comm/communicator/communicator.h"
#include "comm/store/memstores.h"

namespace linkfuzz {

// Its empty command status means that there are no command states to post or acknowledge.
struct NullCommands : cve::CommandProvider {
  void HandleCommandGUID(const std::string&) override {}
  std::vector<std::string> GetNewGUIDs() override { return {}; }
  void HandleCommandData(const std::string&, const std::string&) override {}
  std::string GetCommandStatus() override { return ""; }
};

// The engine is built on the first call and shared by every later input in the process. State left
// by one input therefore carries over to the next, and a failure may depend on the inputs before
// it.
inline cve::Communicator& Engine() {
  static std::unique_ptr<cve::Communicator> communicator = [] {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/link-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    cve::PathSetting paths;
    paths.configDir = paths.dataDir = paths.tempDir = dir;
    cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
    return std::make_unique<cve::Communicator>(agent, boost::make_shared<cve::MemDataStore>(),
                                               boost::make_shared<NullCommands>(),
                                               boost::shared_ptr<cve::LogProvider>(),
                                               boost::make_shared<cve::SettingsProvider>(), paths);
  }();
  return *communicator;
}

}  // namespace linkfuzz
