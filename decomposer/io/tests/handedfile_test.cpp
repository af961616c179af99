// A descriptor handed to the walk under a name: the name's opens read it at
// offsets of their own, its status is the one handed over, and the name
// means nothing outside the scope or on another thread.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/platform/uniquefd.h"
#include "decomposer/io/handedfile.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

class HandedFileTest : public IoFixture {
 protected:
  void SetUp() override {
    IoFixture::SetUp();
    // Past the head kept in memory, so reads beyond it go to the file.
    data = Pattern(0x10000 + 5000, 3);
    path = scratch / "scanned";
    WriteDisk(path, data);
    fd = kor::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(fstat64(fd.get(), &status), 0);
  }
  std::string data, path;
  kor::UniqueFd fd;
  struct stat64 status {};
  const char* kName = "/proc/self/fd/handed-test";
};

TEST_F(HandedFileTest, TheNameReadsTheDescriptorWithoutMovingItsOffset) {
  // The caller's own reads left the descriptor somewhere.
  ASSERT_EQ(lseek(fd.get(), 100, SEEK_SET), 100);
  // A status the caller took, told apart from the file's own.
  struct stat64 handed = status;
  handed.st_mtime = 12345;
  DecHandedFileScope scope(kName, fd.get(), handed);
  struct stat64 seen {};
  ASSERT_EQ(dec_stat64(kName, &seen), 0);
  EXPECT_EQ(seen.st_mtime, 12345);
  DecFile in = dec_fopen(kName, "rb");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(dec_fstat64(in, &seen), 0);
  EXPECT_EQ(seen.st_ino, status.st_ino);
  EXPECT_EQ(seen.st_mtime, 12345);
  // The whole file in odd pieces, across the head's end, then from the end
  // backwards and again from the start.
  std::string got(data.size(), '\0');
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = dec_fread(&got[done], 1, std::min<size_t>(7001, data.size() - done), in);
    ASSERT_GT(n, 0u) << done;
    done += n;
  }
  EXPECT_EQ(got, data);
  char byte = 0;
  EXPECT_EQ(dec_fread(&byte, 1, 1, in), 0u);
  EXPECT_NE(dec_feof(in), 0);
  ASSERT_EQ(dec_fseek(in, -10, SEEK_END), 0);
  EXPECT_EQ(dec_ftell(in), static_cast<int64_t>(data.size()) - 10);
  std::string tail(10, '\0');
  ASSERT_EQ(dec_fread(&tail[0], 1, 10, in), 10u);
  EXPECT_EQ(tail, data.substr(data.size() - 10));
  ASSERT_EQ(dec_fseek(in, 3, SEEK_SET), 0);
  std::string head(5, '\0');
  ASSERT_EQ(dec_fread(&head[0], 1, 5, in), 5u);
  EXPECT_EQ(head, data.substr(3, 5));
  EXPECT_NE(dec_fseek(in, -1, SEEK_SET), 0);
  EXPECT_EQ(dec_fclose(in), 0);
  // Still open, and where the caller left it.
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 100);
}

TEST_F(HandedFileTest, TheNameIsNothingElsewhere) {
  {
    DecHandedFileScope scope(kName, fd.get(), status);
    // Opened to write, the name goes to the file system, where it is not.
    EXPECT_EQ(dec_fopen(kName, "r+b"), nullptr);
    // Another thread has no handed file.
    bool opened = true;
    std::thread other([&] {
      CDecIOAccessManager::GetInstance()->PushIO(io);
      DecFile in = dec_fopen(kName, "rb");
      opened = in != nullptr;
      if (in) dec_fclose(in);
      CDecIOAccessManager::GetInstance()->PopIO(io);
    });
    other.join();
    EXPECT_FALSE(opened);
  }
  struct stat64 seen {};
  EXPECT_NE(dec_stat64(kName, &seen), 0);
  EXPECT_EQ(dec_fopen(kName, "rb"), nullptr);
}

// A walk that writes no file leaves the count of files made where it was;
// a temporary file moves it.
TEST_F(HandedFileTest, FilesMadeOnDiskAreCounted) {
  const uint64_t before = DecDiskFilesMade();
  DecFile in = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  dec_fclose(in);
  EXPECT_EQ(DecDiskFilesMade(), before);
  char made[4096];
  ASSERT_TRUE(files->CreateTempFile(made, sizeof made));
  EXPECT_GT(DecDiskFilesMade(), before);
  unlink(made);
}

}  // namespace
