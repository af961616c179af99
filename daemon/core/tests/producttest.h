// What the daemon's end-to-end tests share: the settings files beside this
// header, and a product laid out in the sandbox with korcfgd running on the
// daemon's settings.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testkit/process.h"

namespace producttest {

inline const std::string kDefs = "/opt/korvalis/virusdefs";
inline const std::string kHome = "/var/log/vel";  // "Home Directory" of the settings
inline const std::string kVelDir = "/opt/Korvalis/korvalis_antivirus";

// A file of daemon/core/tests/data.
inline std::string DataFile(const std::string& name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/data/" + name;
}

// Seeds the settings database with the daemon's and the on-access settings,
// starts korcfgd into `config`, and makes the definitions store (named by
// /etc/korvalis/defutils.conf), the home and installation directories; the
// test then works in the installation directory, where a foreground
// wardend writes its debug log.
inline void PrepareProduct(testkit::Process* config) {
  testkit::MakeDirs("/etc/korvalis/bex", 0700);
  for (const char* settings : {"wardend.settings", "onaccess.settings"}) {
    testkit::RunResult seeded = testkit::Run({testkit::ProgramPath("korcfgpop"), DataFile(settings)});
    ASSERT_TRUE(seeded.status == 0 || seeded.status == 247) << seeded.out << seeded.err;
  }
  *config = testkit::Process({testkit::ProgramPath("korcfgd"), "-F"});
  ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("kor_config_ipc"); }))
      << config->Output();
  if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
    ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
  }
  testkit::WriteFile("/etc/korvalis/defutils.conf", "[Korvalis Shared]\nBaseDir=/opt/korvalis\n");
  testkit::MakeDirs(kDefs, 0770);
  testkit::MakeDirs(kHome, 0755);
  testkit::MakeDirs(kVelDir, 0755);
  ASSERT_EQ(chdir(kVelDir.c_str()), 0);
  testkit::MakeDirs("/var/tmp", 01777);
}

}  // namespace producttest
