// Sparse members of tar archives on access: a GNU sparse member (its map
// continued in a block of its own) or a pax sparse one before a ZIP that
// holds the test virus deflated no longer hides the ZIP from the walk: the
// open is denied and the member logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;

namespace sparsetar_e2e {
namespace {

const std::string kDir = "/opt/protected";
const std::string kWork = "/var/tmp/sparsework";

class SparseTar : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    decomptest::InstallEicarSet();
    MakeDirs(kDir, 0755);
  }
  Process config_;
};

TEST_F(SparseTar, OnAccessFindsTheMembersAfterASparseOne) {
  MakeDirs(kWork, 0700);
  WriteFile(kWork + "/eicar.com", kEicar);
  // 21 MiB with 20 data segments; the ZIP's member is deflated.
  decomptest::ShellOk("cd " + kWork + " && python3 -c \"\n"
                      "import os, zipfile\n"
                      "with open('sparse.bin', 'wb') as f:\n"
                      "    f.truncate(21 << 20)\n"
                      "    for i in range(20):\n"
                      "        f.seek((i << 20) + 4096)\n"
                      "        f.write(os.urandom(3000))\n"
                      "z = zipfile.ZipFile('inner.zip', 'w', zipfile.ZIP_DEFLATED)\n"
                      "z.write('eicar.com')\n"
                      "z.close()\n\" && echo after > after.txt && "
                      "tar --format=gnu -S -cf " + kDir + "/gnu.tar sparse.bin inner.zip after.txt && "
                      "tar --format=pax -S -cf " + kDir + "/pax.tar sparse.bin inner.zip after.txt && "
                      "tar --format=pax --sparse-version=1.0 -S -cf " + kDir + "/pax1.tar sparse.bin inner.zip after.txt");
  const std::vector<std::string> infected{"gnu.tar", "pax.tar", "pax1.tar"};

  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kDir, infected, scanning);
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/pax1.tar") != std::string::npos; })) << DailyLog();
  decomptest::ExpectMemberLogged(kDir, infected, "eicar.com");
}

}  // namespace
}  // namespace sparsetar_e2e
