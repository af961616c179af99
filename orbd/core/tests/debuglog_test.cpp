// The debug log: configured from a properties file or, without one, onto
// the fallback log; every IDebugLog line tagged by level and module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "orbd/core/debuglog.h"

using ::testing::HasSubstr;

namespace {

// Serves two directories under the given root, 0 for configuration and 1 for data, and an empty
// text for other indexes. The returned pointers last only as long as this object.
class Paths : public IPathProvider {
 public:
  explicit Paths(const std::string& root) : config_(root + "/etc"), data_(root + "/var") {}
  const char* GetPath(int index) override { return index == 0 ? config_.c_str() : index == 1 ? data_.c_str() : ""; }

 private:
  std::string config_, data_;
};

TEST(DebugLog, FallsBackToTheDataDirectoryAndTagsEveryLine) {
  char dir[] = "/tmp/orbdbgXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Set before Create, so that the level is already in the environment when the log is configured.
  setenv("KOR_LINK_LOG_LEVEL", "DEBUG", 1);
  Paths paths(dir);
  EXPECT_EQ(orb::DebugLogManager::Create(nullptr), nullptr);
  orb::DebugLog* log = orb::DebugLogManager::Create(&paths);
  ASSERT_NE(log, nullptr) << "no properties file: the fallback log";
  // A repeated Create hands back the existing log instead of a second one.
  EXPECT_EQ(orb::DebugLogManager::Create(&paths), log);
  log->Log(2, "ScanBroker", "scan done");
  // Level 4 is expected under the DEBUG tag, and an empty module still gets its brackets.
  log->Log(4, "", "odd level");
  // Format directives in a message must reach the file as plain text.
  log->Log(3, "kolog", "%s%n not a format");
  const std::string file = std::string(dir) + "/var/Logs/debug.log";
  // The file is read while the log is still open, so each line must have reached it by the time
  // Log returns.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("] [WARN ] [ScanBroker]scan done\n"));
  EXPECT_THAT(text.str(), HasSubstr("] [DEBUG] []odd level\n"));
  EXPECT_THAT(text.str(), HasSubstr("] [ERROR] [kolog]%s%n not a format\n"));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the debug log is private";
  orb::DebugLogManager::Destroy();
  EXPECT_EQ(orb::DebugLogManager::GetDebugLog(), nullptr);
  (void)system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
