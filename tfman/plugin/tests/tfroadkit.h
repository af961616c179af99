// Pieces the update plug-in's end-to-end tests share: the engine libraries
// where the plug-in loads them, the two signed definitions sets (A, and B
// with a marker signature), and a plain HTTP server that serves set B as
// the engine's first stored server.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "daemon/core/tests/producttest.h"
#include "testkit/defsets.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"

namespace tfroadkit {

// libfoundry.so and libtfx.so in the product library directory.
inline void InstallEngineLibs() {
  namespace fs = std::filesystem;
  testkit::MakeDirs("/opt/Korvalis/lib", 0755);
  for (const char* lib : {"libfoundry.so", "libtfx.so"}) {
    const std::string to = std::string("/opt/Korvalis/lib/") + lib;
    fs::copy_file(std::string(KOR_LIB_DIR) + "/" + lib, to, fs::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
  }
}

// Set A in /run/A and the newer set B in /run/B, whose signature `sigName`
// detects files holding `marker`.
inline void MakeSetsAB(const std::string& sigName, const std::string& marker, std::string* dateA,
                       std::string* dateB) {
  *dateA = testkit::DateMonthsAgo(1, 1);
  *dateB = testkit::DateMonthsAgo(1, 2);
  testkit::WriteFile("/run/marker.list", "200 " + sigName + " 1 - " + producttest::Hex(marker) + "\n");
  testkit::RunResult made = testkit::MakeSignedDefs("/run/A", *dateA, 1);
  ASSERT_EQ(made.status, 0) << made.err;
  made = testkit::MakeSignedDefs("/run/B", *dateB, 1, {"--list", "/run/marker.list"});
  ASSERT_EQ(made.status, 0) << made.err;
}

// Puts /run/B's files under /content of `server` and stores the server
// first in the engine's store below `tidefetch` (then a closed port, when
// asked); *fetch becomes the control file's line that fetches them.
inline void ServeSetB(testkit::MgmtServer& server, const std::string& tidefetch, bool closedPortSecond,
                      std::string* fetch) {
  namespace fs = std::filesystem;
  std::string names;
  for (const auto& e : fs::directory_iterator("/run/B")) {
    server.PutContent(e.path().filename().string(), testkit::ReadFile(e.path()));
    names += (names.empty() ? "" : " ") + e.path().filename().string();
  }
  std::vector<std::string> ports{std::to_string(server.port())};
  if (closedPortSecond) ports.push_back("9");
  for (const std::string& port : ports) {
    testkit::RunResult added = testkit::Run(
        {testkit::ProgramPath("tfxctl"), "add-server", tidefetch, "127.0.0.1", port, "--path", "/content"});
    ASSERT_EQ(added.status, 0) << added.err;
  }
  *fetch = "fetch=" + names + "\n";
}

}  // namespace tfroadkit
