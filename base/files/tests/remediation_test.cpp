/*
 * Follows a marker file through its life: building its path, creating it, finding it and removing
 * it. Creation and removal return 0 or an errno value.
 */
#include "base/files/remediation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "testkit/scratchdir.h"

TEST(RemediationMarker, PathWithAndWithoutTrailingSlash) {
  EXPECT_EQ(BuildTfRemediateRequestPath("/opt/k"), "/opt/k/Tidefetch/TfRemediateReq");
  EXPECT_EQ(BuildTfRemediateRequestPath("/opt/k/"), "/opt/k/Tidefetch/TfRemediateReq");
  EXPECT_EQ(BuildTfRemediateRequestPath(""), "");
}

TEST(RemediationMarker, CreateExistsRemove) {
  testkit::ScratchDir dir;
  const std::string path = BuildTfRemediateRequestPath(dir.path());
  // Creation does not make the parent directory.
  EXPECT_EQ(CreateTfRemediateRequest(path), ENOENT) << "no Tidefetch directory";
  std::filesystem::create_directory(dir.path() + "/Tidefetch");
  EXPECT_FALSE(TfRemediateRequestExists(path));
  // Under this mask a plain create with mode 0644 would give 0600, so the check below proves that
  // the mode does not depend on the caller's umask. The mask is process-wide and is put back at
  // once.
  mode_t old = umask(077);
  EXPECT_EQ(CreateTfRemediateRequest(path), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(TfRemediateRequestExists(path));
  EXPECT_EQ(CreateTfRemediateRequest(path), EEXIST);
  EXPECT_EQ(RemoveTfRemediateRequest(path), 0);
  EXPECT_EQ(RemoveTfRemediateRequest(path), 0) << "a missing marker counts as removed";
  EXPECT_EQ(CreateTfRemediateRequest(""), ENOENT);
  EXPECT_FALSE(TfRemediateRequestExists(""));
}
