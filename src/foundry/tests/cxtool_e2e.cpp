// cxtool against libfoundry installed in the product library directory, as
// the product loads it: by absolute path, after the ownership checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "src/cx_util/moduletrust.h"
#include "testkit/process.h"

namespace {

void Install(const std::string& dir) {
  testkit::MakeDirs(dir, 0755);
  std::filesystem::copy_file(std::string(KOR_LIB_DIR) + "/libfoundry.so", dir + "/libfoundry.so",
                             std::filesystem::copy_options::overwrite_existing);
  chmod((dir + "/libfoundry.so").c_str(), 0755);
}

}  // namespace

TEST(CxTool, InfoFromTheProductLibraryDirectory) {
  std::string dir = cx::Util::ProductLibraryDirectory();
  Install(dir);
  auto r = testkit::Run({testkit::ProgramPath("cxtool"), "info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "libfoundry 3.0.3.24\nlive objects 8\n");

  // Writable by its group: refused, with the reason in the console log.
  chmod((dir + "/libfoundry.so").c_str(), 0775);
  testkit::MakeDirs("/etc/korvalis", 0755);
  testkit::WriteFile("/etc/korvalis/cxtool.logging.conf", "logger.enabled=true\nlogger.level=error\nlogger.sink=console\n");
  r = testkit::Run({testkit::ProgramPath("cxtool"), "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cxtool: cannot load " + dir + "/libfoundry.so: the file is writable by group or others\n");
  EXPECT_NE(r.out.find("Failed to load module " + dir + "/libfoundry.so. the file is writable by group or others"),
            std::string::npos)
      << r.out;
}

TEST(CxTool, MissingLibrary) {
  auto r = testkit::Run({testkit::ProgramPath("cxtool"), "info"});
  EXPECT_EQ(r.status, 1);
  // Where it looked, and why it found nothing there.
  const std::string path = cx::Util::ProductLibraryDirectory() + "/libfoundry.so";
  EXPECT_EQ(r.err, "cxtool: cannot load " + path + ": " + path +
                       ": cannot open shared object file: No such file or directory\n");
}
