// File and memory streams.
#include <fcntl.h>
#include <unistd.h>

#include "src/foundry/tests/foundrytest.h"
#include "testkit/scratchdir.h"

using foundrytest::F;
using namespace cx::Foundation;

namespace {
cx::CKorPtr<cx::IFileStream> NewFile() { return F().Make<cx::IFileStream>(OBJID_FILESTREAM, cx::IID_FileStream); }
cx::CKorPtr<cx::IMemoryStream> NewMemory() {
  return F().Make<cx::IMemoryStream>(OBJID_MEMORYSTREAM, cx::IID_MemoryStream);
}
// The start value of all ones keeps a GetSize that succeeds without writing its result from
// passing for an empty stream.
uint64_t SizeOf(cx::IStream* s) {
  uint64_t v = ~0ull;
  EXPECT_TRUE(s->GetSize(v));
  return v;
}
uint64_t PositionOf(cx::IStream* s) {
  uint64_t v = ~0ull;
  EXPECT_TRUE(s->GetPosition(v));
  return v;
}
}  // namespace

TEST(FileStream, OpenReadWriteAndEnd) {
  testkit::ScratchDir dir;
  auto fs = NewFile();
  // OpenFile answers with an errno value and 0 for success: an empty or null path gives 22
  // (EINVAL), a missing file 2 (ENOENT).
  EXPECT_EQ(fs->OpenFile("", 0), 22);
  EXPECT_EQ(fs->OpenFile(static_cast<const char*>(nullptr), 0), 22);
  EXPECT_EQ(fs->OpenFile((dir / "missing").c_str(), 0), 2);
  uint64_t v = 0;
  EXPECT_FALSE(fs->GetSize(v)) << "closed";

  ASSERT_EQ(fs->OpenFile((dir / "a").c_str(), O_RDWR | O_CREAT), 0);
  ASSERT_TRUE(fs->Write("hello world", 11));
  EXPECT_EQ(SizeOf(fs.get()), 11u);
  ASSERT_TRUE(fs->SetPosition(6));
  char buf[16] = {};
  EXPECT_TRUE(fs->Read(buf, 5));
  EXPECT_STREQ(buf, "world");
  EXPECT_FALSE(fs->Read(buf, 1)) << "reading past the end fails";
  // From position 8 only 3 of the 11 bytes remain, so a request for 5 must fail as a whole.
  ASSERT_TRUE(fs->SetPosition(8));
  EXPECT_FALSE(fs->Read(buf, 5)) << "a short read fails";
  EXPECT_EQ(fs->OpenFile(L"", 0), 22);
  ASSERT_EQ(fs->OpenFile((dir / "b").c_str(), O_RDWR | O_CREAT), 0) << "the first file is closed first";
  EXPECT_EQ(SizeOf(fs.get()), 0u);
  // Copying byte by byte into wide characters gives the right path only while the scratch path is
  // ASCII.
  std::wstring wide(dir.path().begin(), dir.path().end());
  ASSERT_EQ(fs->OpenFile((wide + L"/a").c_str(), O_RDONLY), 0);
  EXPECT_EQ(SizeOf(fs.get()), 11u);
  EXPECT_TRUE(fs->CloseFile());
  // Closing a stream that is already closed counts as success.
  EXPECT_TRUE(fs->CloseFile());
}

TEST(FileStream, AttachDetach) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "f", std::string(200, 'x'));
  int fd = open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The offset at the time of Attach becomes the stream's position 0. With the descriptor at 100,
  // SetPosition(10) therefore leaves it at 110, while the size is still that of the whole file,
  // 200.
  ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
  auto fs = NewFile();
  EXPECT_FALSE(fs->Attach(-1));
  ASSERT_TRUE(fs->Attach(fd));
  EXPECT_EQ(PositionOf(fs.get()), 0u);
  ASSERT_TRUE(fs->SetPosition(10));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 110);
  EXPECT_EQ(SizeOf(fs.get()), 200u);
  // Detach hands the descriptor back to the caller, so the CloseFile after it must leave the
  // descriptor alone. The lseek proves it is still open, and the test has to close it itself.
  EXPECT_EQ(fs->Detach(), fd);
  EXPECT_TRUE(fs->CloseFile());
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 110) << "still open";
  close(fd);
}

TEST(FileStream, SixtyFourBitSizesAndPositions) {
  testkit::ScratchDir dir;
  auto fs = NewFile();
  ASSERT_EQ(fs->OpenFile((dir / "sparse").c_str(), O_RDWR | O_CREAT), 0);
  // Both numbers need more than 32 bits. Cut to 32 bits the position would become 10, which the
  // PositionOf check would catch. SetSize leaves the file sparse, so the test does not write 5
  // GiB.
  const uint64_t big = 5ull << 30;
  const uint64_t at = (4ull << 30) + 10;
  ASSERT_TRUE(fs->SetSize(big));
  EXPECT_EQ(SizeOf(fs.get()), big);
  EXPECT_EQ(PositionOf(fs.get()), 0u);
  ASSERT_TRUE(fs->SetPosition(at));
  EXPECT_EQ(PositionOf(fs.get()), at);
  ASSERT_TRUE(fs->Write("z", 1));
  ASSERT_TRUE(fs->SetPosition(at));
  char c = 0;
  ASSERT_TRUE(fs->Read(&c, 1));
  EXPECT_EQ(c, 'z');
}

TEST(MemoryStream, Table) {
  auto ms = NewMemory();
  ASSERT_TRUE(ms->Write("abcd", 4));
  ASSERT_TRUE(ms->SetPosition(2));
  // Writing 5 bytes at position 2 replaces "cd" and extends the stream to 2 + 5 = 7 bytes, giving
  // "ab12345".
  ASSERT_TRUE(ms->Write("12345", 5));
  EXPECT_EQ(SizeOf(ms.get()), 7u);
  EXPECT_EQ(PositionOf(ms.get()), 7u);
  size_t mark = F().Mark();
  // The position may equal the size, here 7, but not exceed it. A refused move or read leaves the
  // position where it was.
  EXPECT_FALSE(ms->SetPosition(8));
  EXPECT_NE(F().LogSince(mark).find("Cannot set stream position beyond stream size."), std::string::npos);
  EXPECT_TRUE(ms->SetPosition(7));
  char buf[8] = {};
  mark = F().Mark();
  EXPECT_FALSE(ms->Read(buf, 1));
  EXPECT_NE(F().LogSince(mark).find("Cannot read 1 bytes - only 0 bytes remain"), std::string::npos);
  EXPECT_EQ(PositionOf(ms.get()), 7u);
  ASSERT_TRUE(ms->SetPosition(0));
  ASSERT_TRUE(ms->Read(buf, 7));
  EXPECT_EQ(std::string(buf, 7), "ab12345");

  // SetSize on a memory stream does not keep the old text: the position returns to 0 and all eight
  // bytes read as zero.
  ASSERT_TRUE(ms->SetSize(8));
  EXPECT_EQ(SizeOf(ms.get()), 8u);
  EXPECT_EQ(PositionOf(ms.get()), 0u);
  ASSERT_TRUE(ms->Read(buf, 8));
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));

  auto fresh = NewMemory();
  // Reserve sets the size as well as the memory, so a new stream reports 16 bytes before anything
  // is written.
  ASSERT_TRUE(fresh->Reserve(16));
  EXPECT_EQ(SizeOf(fresh.get()), 16u);
  EXPECT_EQ(PositionOf(fresh.get()), 0u);
  mark = F().Mark();
  EXPECT_FALSE(fresh->Reserve(0));
  EXPECT_NE(F().LogSince(mark).find("Failed to allocate 0 bytes"), std::string::npos);

  // After SetSize(0) the position lies beyond the end: writing fills the gap
  // and reading refuses; nothing outside the block is touched.
  ASSERT_TRUE(fresh->SetPosition(10));
  // The call reports false yet the size does become 0. The position stays at 10, so the one-byte
  // write below ends at 11.
  EXPECT_FALSE(fresh->SetSize(0));
  EXPECT_EQ(SizeOf(fresh.get()), 0u);
  EXPECT_FALSE(fresh->Read(buf, 1));
  ASSERT_TRUE(fresh->Write("q", 1));
  EXPECT_EQ(SizeOf(fresh.get()), 11u);
}
