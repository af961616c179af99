// wardend's storage manager in the running daemon, without a real-time
// protection device: the FileSystem storage loads, protection cannot be
// switched on, and no checker thread runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"

using namespace testkit;

namespace {

using producttest::DataFile;

const std::string kWorkDir = "/opt/Korvalis/work";

DWORD StorageDword(const char* name) {
  HKEY key = 0;
  // 0xDEAD stands for a key that cannot be opened, and differs from the 1 and 0 expected below.
  if (RegOpenKey(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\Storages\\FileSystem", &key) != 0) return 0xDEAD;
  DWORD value = 0xDEAD;
  QueryRegDword(key, name, &value);
  RegCloseKey(key);
  return value;
}

TEST(StorageInWardend, WithoutDeviceTheStorageLoadsWithoutCheckers) {
  MakeDirs("/etc/korvalis/bex", 0700);
  // The settings are seeded before korcfgd starts, and wardend starts only once korcfgd listens on
  // its socket.
  RunResult seeded = testkit::Run({ProgramPath("korcfgpop"), DataFile("wardend.settings")});
  ASSERT_TRUE(seeded.status == 0 || seeded.status == 247) << seeded.out << seeded.err;
  Process config({ProgramPath("korcfgd"), "-F"});
  ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); })) << config.Output();
  MakeDirs(kWorkDir, 0755);
  // wardend inherits this working directory, and its qvdebug.log is looked for here.
  ASSERT_EQ(chdir(kWorkDir.c_str()), 0);

  Process wardend({ProgramPath("wardend"), "-F", "/debug=logging,EG,EGCFGOptions", "english"},
                  {"KOR_TIME_SCALE=20"});
  const std::string log = kWorkDir + "/qvdebug.log";
  // The log and the registry values are checked only after this line appears, since the storage is
  // still loading before it.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("Storage Manager now active") != std::string::npos; }))
      << wardend.Output();
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("Successful load of Storage FileSystem"), std::string::npos) << text;
  EXPECT_NE(text.find("Unable to connection to EG, code "), std::string::npos) << text;
  // The storage counts as loaded, with start code 0, even though the log reports that the device
  // connection failed.
  EXPECT_EQ(StorageDword("ServiceStatus"), 1u);
  EXPECT_EQ(StorageDword("ServiceStorageStartCode"), 0u);

  ASSERT_TRUE(wardend.Signal(SIGTERM));
  EXPECT_EQ(wardend.Wait(60s), 0) << wardend.Output();
  // The log is read again after the process has ended, so the lines written during shutdown are in
  // it.
  text = ReadFile(log);
  EXPECT_NE(text.find("Calling Deinit for storage FileSystem"), std::string::npos) << text;
  EXPECT_NE(text.find("Released storage FileSystem"), std::string::npos);
}

}  // namespace
