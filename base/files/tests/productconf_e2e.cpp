// The product configuration file at its fixed place, inside the sandbox.
#include <gtest/gtest.h>

#include <string>

#include "base/files/productconf.h"
#include "testkit/process.h"

namespace {

TEST(ProductConfFile, DefaultFileIsEtcKorvalisConf) {
  std::string value = "stale";
  testkit::WriteFile("/etc/Korvalis.conf", "# installation\nBaseDir = /opt/korvalis\n");
  EXPECT_TRUE(GetConfFileValue("BaseDir", value));
  EXPECT_EQ(value, "/opt/korvalis");
  EXPECT_TRUE(GetConfFileValue("BaseDir", value, nullptr));
  EXPECT_EQ(value, "/opt/korvalis");
  EXPECT_FALSE(GetConfFileValue("Missing", value));
  EXPECT_EQ(value, "");
}

}  // namespace
