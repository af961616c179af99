// main() of the end-to-end test binaries: every test process enters its own
// sandbox first, and the definition sets it writes with mkdefs are signed.
// Listing the tests (test discovery) needs no sandbox.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testkit/defsets.h"
#include "testkit/sandbox.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  testing::InitGoogleTest(&argc, argv);
  if (!listing && !testkit::InSandbox()) {
    std::string error;
    if (!testkit::EnterSandbox(&error)) {
      // Without namespaces (no privilege) nothing here can run safely.
      // CTest reports exit status 77 as a skipped test.
      printf("[  SKIPPED ] cannot enter the test sandbox: %s\n", error.c_str());
      return 77;
    }
  }
  // The daemon loads signed sets only: the sets tests write are signed.
  testkit::SignDefinitionSetsByDefault();
  return RUN_ALL_TESTS();
}
