// The registry file's place comes from the product configuration file, with
// a fixed fallback when it names no base directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "definitions/compat/profile.h"
#include "definitions/compat/winreg.h"
#include "testkit/process.h"

namespace {

using namespace defcompat;

// Checks that the registry path follows the configuration file, and that creating a key really
// puts a file there. It works on fixed paths under /etc and /opt, so it needs the right to write
// them. The path is cached, so each configuration change takes effect after ResetRegistryFilePath.
constexpr char kFallback[] = "/opt/lotus/notes/korvalis/DRO/dro.ini";

bool CreateKeyAndFind(const std::string& file) {
  HKEY key = nullptr;
  if (RegCreateKey(HKEY_LOCAL_MACHINE, "Probe", &key) != kRegOk) return false;
  RegCloseKey(key);
  return access(file.c_str(), F_OK) == 0;
}

TEST(RegistryFileE2E, BaseDirOrTheFallback) {
  // A configuration left by an earlier run would hide the fallback.
  unlink("/etc/Korvalis.conf");
  testkit::MakeDirs("/opt/lotus/notes/korvalis/DRO");
  ResetRegistryFilePath();
  EXPECT_EQ(GetRegistryFilePath(), kFallback);
  EXPECT_TRUE(CreateKeyAndFind(kFallback));

  testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
  testkit::MakeDirs("/opt/Korvalis");
  EXPECT_EQ(GetRegistryFilePath(), kFallback) << "the path stays cached until reset";
  ResetRegistryFilePath();
  EXPECT_EQ(GetRegistryFilePath(), "/opt/Korvalis/korregistry.ini");
  EXPECT_TRUE(CreateKeyAndFind("/opt/Korvalis/korregistry.ini"));

  // The section is present but has no BaseDir, which counts the same as no configuration.
  testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nOther=1\n");
  ResetRegistryFilePath();
  EXPECT_EQ(GetRegistryFilePath(), kFallback);
}

}  // namespace
