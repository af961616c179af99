// Memory files that stand for a range of a file on disk (views): read where
// the bytes lie, copied to a temporary file only when something changes
// them or needs a file of their own.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "decomposer/io/iofilter.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

// Passes every call on.
class PassingFilter : public CIOFilter {};

class ViewsTest : public IoFixture {
 protected:
  void SetUp() override {
    IoFixture::SetUp();
    files->SetMemFileLimit(1000);
    data = Pattern(kSource, 11);
    source = scratch / "archive";
    WriteDisk(source, data);
  }
  // "mem://v" made a view of `size` bytes from `offset` of the source; the
  // source stream is closed first unless `keepSource`.
  DecFile MakeView(uint64_t offset, uint64_t size, DecFile* keepSource = nullptr) {
    DecFile in = dec_fopen(source.c_str(), "rb");
    EXPECT_NE(in, nullptr);
    DecFile w = dec_fopen("mem://v", "wb");
    EXPECT_NE(w, nullptr);
    EXPECT_TRUE(dec_can_view_range(in, size));
    EXPECT_EQ(dec_view_range(in, int64_t(offset), size, w), 0);
    EXPECT_EQ(dec_ftell64(w), int64_t(size)) << "the writer ends past the bytes";
    if (keepSource) {
      *keepSource = in;
    } else {
      dec_fclose(in);
    }
    return w;
  }

  static constexpr size_t kSource = 300000;
  static constexpr uint64_t kBase = 1234, kSize = 200000;  // past one read cache of 64 KiB
  std::string data, source;
};

TEST_F(ViewsTest, ReadsSeeksAndStatAsAFileOfTheRange) {
  ASSERT_EQ(dec_fclose(MakeView(kBase, kSize)), 0);
  const std::string want = data.substr(kBase, kSize);
  EXPECT_EQ(Get("mem://v"), want);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(base->SpillCount(), 0u);

  DecFile r = dec_fopen("mem://v", "rb");
  ASSERT_NE(r, nullptr);
  struct Case {
    int64_t offset;
    int whence;
    size_t ask, got;
    bool eof;
  } cases[] = {
      {0, SEEK_SET, 1, 1, false},        {0, SEEK_SET, 100, 100, false},
      {65535, SEEK_SET, 2, 2, false},    {65530, SEEK_SET, 70000, 70000, false},
      {-1, SEEK_END, 1, 1, false},       {-1, SEEK_END, 2, 1, true},
      {0, SEEK_END, 1, 0, true},         {500, SEEK_END, 10, 0, true},
      {int64_t(kSize) - 10, SEEK_SET, 100000, 10, true},
  };
  std::string buffer(100000, 0);
  for (const Case& c : cases) {
    ASSERT_EQ(dec_fseek64(r, c.offset, c.whence), 0) << c.offset;
    EXPECT_EQ(dec_feof(r), 0);
    const int64_t at = dec_ftell64(r);
    EXPECT_EQ(dec_fread(buffer.data(), 1, c.ask, r), c.got) << c.offset << "/" << c.ask;
    if (c.got) {
      EXPECT_EQ(buffer.substr(0, c.got), want.substr(size_t(at), c.got)) << c.offset;
    }
    EXPECT_EQ(dec_feof(r) != 0, c.eof) << c.offset;
    EXPECT_EQ(dec_ferror(r), 0);
    EXPECT_EQ(dec_ftell64(r), at + int64_t(c.got));
  }
  EXPECT_EQ(dec_fseek64(r, -1, SEEK_SET), -1);
  EXPECT_EQ(dec_fseek64(r, 3, SEEK_SET), 0);
  EXPECT_EQ(dec_fseek64(r, -4, SEEK_CUR), -1);

  // Byte by byte across the cache's edge, with a character given back.
  ASSERT_EQ(dec_fseek64(r, 65530, SEEK_SET), 0);
  std::string bytes;
  for (int i = 0; i < 12; ++i) bytes += char(dec_fgetc(r));
  EXPECT_EQ(bytes, want.substr(65530, 12));
  EXPECT_EQ(dec_ungetc('#', r), '#');
  EXPECT_EQ(dec_ftell64(r), 65541);
  char two[2];
  ASSERT_EQ(dec_fread(two, 1, 2, r), 2u);
  EXPECT_EQ(std::string(two, 2), "#" + want.substr(65542, 1));
  dec_rewind(r);
  EXPECT_EQ(dec_ungetc('x', r), -1) << "nothing before the start";
  EXPECT_EQ(dec_fgetc(r), uint8_t(want[0]));

  struct stat64 st, fst;
  ASSERT_EQ(dec_stat64("mem://v", &st), 0);
  ASSERT_EQ(dec_fstat64(r, &fst), 0);
  EXPECT_EQ(st.st_size, int64_t(kSize));
  EXPECT_EQ(fst.st_size, int64_t(kSize));
  EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0600));
  EXPECT_EQ(dec_access("mem://v", 4), 0);

  // A view of a view cuts the same file again, within the outer range.
  DecFile w2 = dec_fopen("mem://v2", "wb");
  EXPECT_EQ(dec_view_range(r, 1000, kSize - 999, w2), -1) << "past the view's end";
  ASSERT_EQ(dec_view_range(r, 1000, 5000, w2), 0);
  dec_fclose(w2);
  EXPECT_EQ(Get("mem://v2"), want.substr(1000, 5000));
  EXPECT_EQ(dec_remove("mem://v2"), 0);
  dec_fclose(r);
  EXPECT_EQ(dec_remove("mem://v"), 0);
  EXPECT_TRUE(TempFiles().empty());
}

// Whatever changes the bytes or needs them as a file first copies them to
// a temporary file; the source is never written and the other streams
// keep their positions.
TEST_F(ViewsTest, WritesTruncationAndRealNamesWorkOnACopy) {
  const std::string want = data.substr(kBase, kSize);
  DecFile w = MakeView(kBase, kSize);
  DecFile r = dec_fopen("mem://v", "rb");
  ASSERT_NE(r, nullptr);
  char head[5];
  ASSERT_EQ(dec_fread(head, 1, 5, r), 5u);
  errno = 0;
  EXPECT_EQ(dec_fwrite("no", 1, 2, r), 0u) << "a read-only stream";
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(dec_ferror(r), 0);
  dec_clearerr(r);
  EXPECT_EQ(dec_ftruncate(r, 3), -1);
  EXPECT_TRUE(TempFiles().empty());

  ASSERT_EQ(dec_fseek64(w, 5, SEEK_SET), 0);
  ASSERT_EQ(dec_fwrite("XY", 1, 2, w), 2u);
  EXPECT_EQ(TempFiles().size(), 1u);
  EXPECT_EQ(base->SpillCount(), 1u);
  EXPECT_EQ(dec_ftell64(w), 7);
  EXPECT_EQ(dec_ftell64(r), 5);
  EXPECT_EQ(Rest(r), "XY" + want.substr(7));
  ASSERT_EQ(dec_fclose(w), 0);
  ASSERT_EQ(dec_fclose(r), 0);
  EXPECT_EQ(ReadDisk(source), data) << "the source is untouched";
  EXPECT_EQ(dec_remove("mem://v"), 0);
  EXPECT_TRUE(TempFiles().empty());

  // Truncation, a real name, a stream opened for writing and chmod.
  struct Step {
    const char* what;
    std::function<void()> run;
    std::string content;
  } steps[] = {
      {"ftruncate", [&] {
         DecFile f = dec_fopen("mem://v", "r+b");
         ASSERT_NE(f, nullptr);
         EXPECT_TRUE(TempFiles().empty()) << "opening for writing alone copies nothing yet";
         EXPECT_EQ(dec_ftruncate(f, 10), 0);
         dec_fclose(f);
       }, want.substr(0, 10)},
      {"real name", [&] {
         char real[kDecPathSize];
         ASSERT_TRUE(files->GetRealFileName("mem://v", real, sizeof real));
         EXPECT_EQ(ReadDisk(real), want);
       }, want},
      {"append", [&] {
         DecFile f = dec_fopen("mem://v", "ab");
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(dec_fputs("END", f), 0);
         dec_fclose(f);
       }, want + "END"},
      {"chmod", [&] { EXPECT_EQ(dec_chmod("mem://v", 0400), 0); }, want},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(dec_fclose(MakeView(kBase, kSize)), 0) << step.what;
    step.run();
    EXPECT_EQ(TempFiles().size(), 1u) << step.what;
    EXPECT_EQ(Get("mem://v"), step.content) << step.what;
    EXPECT_EQ(dec_remove("mem://v"), 0) << step.what;
    EXPECT_TRUE(TempFiles().empty()) << step.what;
  }
}

// The view has a descriptor of its own: the source stream may close and
// the file go away in any order. A source that lost bytes makes reads
// short with the error mark and a copy fail, never shorter content.
TEST_F(ViewsTest, SourceClosedRemovedOrShrunk) {
  DecFile in = nullptr;
  DecFile w = MakeView(kBase, kSize, &in);
  ASSERT_EQ(dec_fclose(w), 0);
  DecFile r = dec_fopen("mem://v", "rb");
  ASSERT_EQ(dec_fclose(in), 0);
  ASSERT_EQ(unlink(source.c_str()), 0);
  EXPECT_EQ(Rest(r), data.substr(kBase, kSize));
  dec_fclose(r);
  EXPECT_EQ(dec_remove("mem://v"), 0);

  WriteDisk(source, data);
  w = MakeView(kBase, kSize, &in);
  dec_fclose(w);
  ASSERT_EQ(truncate(source.c_str(), off_t(kBase + 70000)), 0);
  r = dec_fopen("mem://v", "rb");
  std::string buffer(kSize, 0);
  errno = 0;
  EXPECT_EQ(dec_fread(buffer.data(), 1, kSize, r), 70000u);
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(dec_ferror(r), 0);
  EXPECT_EQ(dec_feof(r), 0);
  EXPECT_EQ(buffer.substr(0, 70000), data.substr(kBase, 70000));
  ASSERT_EQ(dec_fseek64(r, 69990, SEEK_SET), 0);
  EXPECT_EQ(dec_fread(buffer.data(), 1, 20, r), 10u) << "small reads through the cache too";
  char real[kDecPathSize];
  EXPECT_FALSE(files->GetRealFileName("mem://v", real, sizeof real));
  dec_fclose(r);
  DecFile a = dec_fopen("mem://v", "r+b");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(dec_fwrite("z", 1, 1, a), 0u) << "no write on a copy that would be short";
  dec_fclose(a);
  EXPECT_EQ(dec_fopen("mem://v", "wb"), nullptr);
  EXPECT_TRUE(TempFiles().empty());
  dec_fclose(in);
  EXPECT_EQ(dec_remove("mem://v"), 0);
}

// Only a file on disk, only more bytes than a memory file holds, only
// into a new memory file, only bytes the source has, and never past an IO
// filter: elsewhere the caller copies as before.
TEST_F(ViewsTest, RefusedWhereACopyMustRun) {
  DecFile in = dec_fopen(source.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  DecFile w = dec_fopen("mem://w", "wb");
  EXPECT_EQ(dec_view_range(in, 0, 1000, w), -1) << "not past the per-file limit";
  EXPECT_EQ(dec_view_range(in, int64_t(kSource) - 2000, 2001, w), -1) << "past the source's end";
  ASSERT_EQ(dec_fwrite("x", 1, 1, w), 1u);
  EXPECT_EQ(dec_view_range(in, 0, 2000, w), -1) << "already written";
  dec_fclose(w);
  Put("mem://src", std::string(500, 'a'));
  DecFile m = dec_fopen("mem://src", "rb");
  w = dec_fopen("mem://w2", "wb");
  EXPECT_FALSE(dec_can_view_range(m, 2000));
  EXPECT_EQ(dec_view_range(m, 0, 2000, w), -1) << "a memory file in memory";
  dec_fclose(m);
  const std::string disk = scratch / "out";
  DecFile d = dec_fopen(disk.c_str(), "wb");
  EXPECT_EQ(dec_view_range(in, 0, 2000, d), -1) << "into a real file";
  dec_fclose(d);

  auto* filter = new PassingFilter();
  DecAddIOFilter(filter);
  EXPECT_FALSE(dec_can_view_range(in, 2000));
  EXPECT_EQ(dec_view_range(in, 0, 2000, w), -1) << "an IO filter";
  DecRemoveIOFilter(filter);
  files->SetTempDirW(L"/tmp");
  EXPECT_FALSE(dec_can_view_range(in, 2000)) << "a directory the spill refuses";
  EXPECT_EQ(dec_view_range(in, 0, 2000, w), -1);
  dec_fclose(w);
  dec_fclose(in);
}

}  // namespace
