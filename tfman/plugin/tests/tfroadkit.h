// Pieces the update road's end-to-end tests share: the engine, callback and
// patch libraries where they are loaded from, the two signed definitions
// sets (A, and B with a marker signature), a plain HTTP server whose content
// the engine is offered (tfxctl publish) as the engine's first stored
// server, and wardend guarding a directory whose marker file only set B
// detects.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"

#include "daemon/core/tests/producttest.h"
#include "testkit/defsets.h"
#include "testkit/installed.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"

namespace tfroadkit {

// The installed product (testkit/installed.h): libfoundry.so and libtfx.so
// in the product library directory among the rest.
inline void InstallEngineLibs() {
  std::string error;
  ASSERT_TRUE(testkit::InstallProduct(&error)) << error;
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

// A plain HTTP server in *server, stored first in the engine's store below
// `tidefetch` (then a closed port, when asked) with the path /content: its
// content directory holds what the engine is offered.
inline void StartContentServer(std::unique_ptr<testkit::MgmtServer>* server, const std::string& tidefetch,
                               bool closedPortSecond) {
  *server = std::make_unique<testkit::MgmtServer>(testkit::MgmtServer::Options{false});
  ASSERT_TRUE((*server)->ok()) << (*server)->error();
  testkit::MakeDirs((*server)->stateDir() + "/content", 0755);
  std::vector<std::string> ports{std::to_string((*server)->port())};
  if (closedPortSecond) ports.push_back("9");
  for (const std::string& port : ports) {
    testkit::RunResult added = testkit::Run(
        {testkit::InstalledProgram("tfxctl"), "add-server", tidefetch, "127.0.0.1", port, "--path", "/content"});
    ASSERT_EQ(added.status, 0) << added.err;
  }
}

// The set in `setDir` offered as a full set.
inline void PublishFull(const testkit::MgmtServer& server, const std::string& setDir) {
  testkit::RunResult published =
      testkit::Run({testkit::InstalledProgram("tfxctl"), "publish", server.stateDir() + "/content", "full", setDir});
  ASSERT_EQ(published.status, 0) << published.err;
}

// A micro-definitions package from `fromSet` to `toSet` written by mdwrite
// (hub deltas, which start from the binary hub, or direct deltas, which
// start from the current set), made from `baseSet`: fromSet, unless a patch
// for another base set is wanted.
inline void PublishMicro(const testkit::MgmtServer& server, const std::string& fromSet, const std::string& toSet,
                         bool hubDeltas, const std::string& baseSet = "") {
  const std::string patch = "/run/patch-" + std::to_string(std::hash<std::string>()(fromSet + toSet + baseSet));
  std::vector<std::string> argv = {testkit::ProgramPath("mdwrite"), "--engine", "mixed"};
  if (hubDeltas) argv.push_back("--hub");
  for (const std::string& dir : {baseSet.empty() ? fromSet : baseSet, toSet, patch}) argv.push_back(dir);
  testkit::RunResult written = testkit::Run(argv);
  ASSERT_EQ(written.status, 0) << written.err;
  testkit::RunResult published = testkit::Run(
      {testkit::InstalledProgram("tfxctl"), "publish", server.stateDir() + "/content", "micro", fromSet, toSet, patch});
  ASSERT_EQ(published.status, 0) << published.err;
}

// The content server with set B offered as a full set.
inline void ServeSetB(std::unique_ptr<testkit::MgmtServer>* server, const std::string& tidefetch,
                      bool closedPortSecond) {
  StartContentServer(server, tidefetch, closedPortSecond);
  if (::testing::Test::HasFatalFailure()) return;
  PublishFull(**server, "/run/B");
}

// The product below `base` (/etc/Korvalis.conf names it), its registry
// daemon in *config, the engine libraries, `base`/Tidefetch (mode
// `tidefetchMode`) and the product directory, and the sets of MakeSetsAB.
inline void PrepareRoad(const std::string& base, mode_t tidefetchMode, const std::string& sigName,
                        const std::string& marker, testkit::Process* config, std::string* dateA,
                        std::string* dateB) {
  InstallEngineLibs();
  if (::testing::Test::HasFatalFailure()) return;
  producttest::PrepareProduct(config, testkit::InstalledProgram);
  if (::testing::Test::HasFatalFailure()) return;
  testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=" + base + "\n");
  testkit::MakeDirs(base + "/Tidefetch", tidefetchMode);
  testkit::MakeDirs(base + "/korvalis_antivirus", 0755);
  MakeSetsAB(sigName, marker, dateA, dateB);
}

// Set A installed into the definitions store.
inline void InstallSetA() {
  testkit::RunResult installed = testkit::Run({testkit::InstalledProgram("dutool"), "install", "-a", "/run/A"});
  ASSERT_EQ(installed.out, "DU_S_NEW_DEFS_INSTALLED\n") << installed.err;
}

using producttest::PatternName;

// koregd watching `watched`, whose marker.txt holds `marker`, and wardend
// with the debug switches `debug` and the time scale `timeScale`, started
// once the device is in mode 1 (with `allReaders`, once all ten of its
// readers wait, too).
inline void StartWardend(const std::string& watched, const std::string& marker, const std::string& debug,
                         bool allReaders, testkit::Process* device, testkit::Process* wardend,
                         const std::string& timeScale = "20") {
  testkit::MakeDirs(watched, 0755);
  testkit::WriteFile(watched + "/marker.txt", marker + "\n");
  // The device keeps its own 30 s wait, not the test's time scale: these
  // tests are about which set decides, and an open let through because a
  // slow (sanitized, loaded) scan missed a scaled wait would decide nothing.
  *device = testkit::Process({testkit::InstalledProgram("koregd"), "-F", "--", "--watch", watched}, {"KOR_TIME_SCALE=1"});
  ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("Korvalis-koregctl"); }))
      << device->Output();
  *wardend = testkit::Process({testkit::InstalledProgram("wardend"), "-F", debug, "english"},
                              {"KOR_TIME_SCALE=" + timeScale});
  ASSERT_TRUE(testkit::WaitUntil(
      [allReaders] {
        std::string s = testkit::Run({testkit::InstalledProgram("koregctl"), "state"}).out;
        return s.find("mode: 1\n") != std::string::npos &&
               (!allReaders || s.find("waiting readers: 10\n") != std::string::npos);
      },
      std::chrono::seconds(60)))
      << wardend->Output();
}

// StartWardend with all readers, then set A (dated `dateA`) loaded and the
// marker file still readable.
inline void StartWardendOnA(const std::string& watched, const std::string& marker, const std::string& debug,
                            const std::string& dateA, testkit::Process* device, testkit::Process* wardend,
                            const std::string& timeScale = "20") {
  StartWardend(watched, marker, debug, true, device, wardend, timeScale);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(testkit::WaitUntil([&] { return PatternName() == dateA + ".001"; }, std::chrono::seconds(30)));
  // Until its start-up ends wardend asks for no remediation: a rollback a
  // test brings about before then would never ask for one.
  ASSERT_TRUE(testkit::WaitUntil(producttest::WardendInitialised, std::chrono::seconds(30))) << wardend->Output();
  ASSERT_EQ(testkit::Run({"cat", watched + "/marker.txt"}).status, 0);
}

// Set B (dated `dateB`) in the store and loaded by wardend: the marker file
// below `watched` is now denied.
inline void ExpectWardendOnB(const std::string& watched, const std::string& dateB, const testkit::Process& wardend) {
  EXPECT_EQ(testkit::StoreCurDefs(producttest::kDefs), dateB + ".001");
  EXPECT_TRUE(testkit::WaitUntil([&] { return PatternName() == dateB + ".001"; }, std::chrono::seconds(60)))
      << PatternName() << "\n" << wardend.Output();
  testkit::RunResult denied = testkit::Run({"cat", watched + "/marker.txt"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, ::testing::HasSubstr("Operation not permitted"));
}

}  // namespace tfroadkit
