/*
 * Runs the same callback sequences on a plain file and on a container member, expecting equal
 * results except where a test branches on member_. The fixture writes a 200-byte file and installs
 * container hooks for the member case only. The last test uses no fixture and expects a member
 * open to fail without hooks.
 */
#include "daemon/filescan/filecallbacks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/engine/tests/ve_testutil.h"
#include "daemon/engine/vehooks.h"

namespace {

using vetest::StdioMembers;

class FileCallbacks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    member_ = GetParam();
    if (member_) SetContainerHooks(&hooks_);
    path_ = dir_ / "file";
    testkit::WriteFile(path_, std::string(200, 'x'));
    ctx_ = MakeDefaultFileContext(path_.c_str());
    ctx_.member = member_ ? 1 : 0;
  }
  // The hooks point into this fixture, so they must be cleared before it is destroyed.
  void TearDown() override { SetContainerHooks(nullptr); }
  // A failed expectation here does not end the test, so callers assert that the handle is not null
  // before using it.
  void* Open(uint32_t mode) {
    void* h = nullptr;
    EXPECT_TRUE(cb_->Open(&ctx_, mode, &h));
    return h;
  }
  off_t Size() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }

  StdioMembers members_;
  VeContainerHooks hooks_{nullptr, nullptr, nullptr, &members_, nullptr};
  vetest::Scratch dir_;
  std::string path_;
  VeFileContext ctx_{};
  bool member_ = false;
  const DroFileCallbacks* cb_ = EngineFileCallbacks();
};

// The 200-byte file is cut to 100 by an empty write at position 100. The size is read after
// closing, when pending changes have been written.
TEST_P(FileCallbacks, ZeroByteWriteTruncatesAtThePosition) {
  void* h = Open(DRO_FILE_MODE_READ_WRITE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cb_->Seek(h, 100, DRO_SEEK_SET), 100);
  EXPECT_EQ(cb_->Write(h, "", 0), 0);
  EXPECT_TRUE(cb_->Close(h));
  EXPECT_EQ(Size(), 100);
}

TEST_P(FileCallbacks, SeekFromTheEndAndRead) {
  testkit::WriteFile(path_, "0123456789");
  void* h = Open(DRO_FILE_MODE_READ);
  ASSERT_NE(h, nullptr);
  // Four back from the end of ten bytes is position 6. Eight bytes are then requested but four
  // remain, and the zeroed buffer ends the string for the comparison.
  EXPECT_EQ(cb_->Seek(h, -4, DRO_SEEK_END), 6);
  char buf[8] = {};
  EXPECT_EQ(cb_->Read(h, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "6789");
  EXPECT_TRUE(cb_->Close(h));
}

TEST_P(FileCallbacks, WriteModeAndDates) {
  void* h = Open(DRO_FILE_MODE_WRITE);
  ASSERT_NE(h, nullptr);
  // Outside containers the file is opened write-only, neither created nor
  // truncated; a member opened for writing starts empty.
  EXPECT_EQ(Size(), member_ ? 0 : 200);
  // Starting at 1 makes the later check for 0 show that the member's date was overwritten even
  // though the call reports failure.
  uint16_t date = 1, time = 1;
  EXPECT_EQ(cb_->GetDateTime(h, DRO_DATE_LAST_WRITE, &date, &time) != 0, !member_);
  if (member_) {
    EXPECT_EQ(date, 0);
  }
  EXPECT_FALSE(cb_->GetDateTime(h, 5, &date, &time));
  EXPECT_FALSE(cb_->SetDateTime(h, 0, 1, 1));
  EXPECT_TRUE(cb_->Close(h));
  if (!member_) {
    // Opening a missing plain file for writing must fail and leave no new file behind.
    VeFileContext missing = MakeDefaultFileContext((dir_ / "missing").c_str());
    void* m = nullptr;
    EXPECT_FALSE(cb_->Open(&missing, DRO_FILE_MODE_WRITE, &m));
    EXPECT_FALSE(testkit::FileExists(dir_ / "missing"));
  }
}

TEST_P(FileCallbacks, DeleteAndBadHandles) {
  void* h = Open(DRO_FILE_MODE_READ);
  ASSERT_NE(h, nullptr);
  // The file goes while its handle is still open, and closing that handle must still succeed.
  EXPECT_TRUE(cb_->Delete(h));
  EXPECT_FALSE(testkit::FileExists(path_));
  EXPECT_TRUE(cb_->Close(h));
  char buf[4];
  EXPECT_EQ(cb_->Read(nullptr, buf, 4), -1);
  EXPECT_EQ(cb_->Seek(nullptr, 0, 0), -1);
  EXPECT_FALSE(cb_->Close(nullptr));
  EXPECT_FALSE(cb_->Delete(nullptr));
}

INSTANTIATE_TEST_SUITE_P(PlainAndMember, FileCallbacks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Member" : "Plain"; });

TEST(FileCallbacksNoHost, MembersCannotBeOpenedWithoutTheDecomposer) {
  VeFileContext ctx = MakeDefaultFileContext("/etc/hostname");
  ctx.member = 1;
  void* h = nullptr;
  EXPECT_FALSE(EngineFileCallbacks()->Open(&ctx, DRO_FILE_MODE_READ, &h));
  EXPECT_EQ(ClassifyFile("/etc/hostname"), 0);
}

}  // namespace
