// IO filters, their dispatch and the sub-range filter.
#include <mutex>
#include <thread>
#include <vector>

#include "decomposer/io/tests/iofixture.h"

namespace {

// Records the calls it sees and otherwise keeps the defaults.
class RecordingFilter : public CIOFilter {
 public:
  // Both pointers are borrowed and must outlive the filter; a null dead means nobody asks when it
  // is destroyed.
  RecordingFilter(std::string name, std::vector<std::string>* log, bool* dead = nullptr)
      : name_(std::move(name)), log_(log), dead_(dead) {}
  ~RecordingFilter() override {
    if (dead_) *dead_ = true;
  }
  DecFile fopen(IIOFilter* next, const char* path, const char* mode) override {
    log_->push_back(name_ + ":fopen");
    // Runs before the call is passed on, so a hook that removes this filter leaves the rest of the
    // method still needing the object alive.
    if (onOpen) onOpen();
    return CIOFilter::fopen(next, path, mode);
  }
  int fgetc(IIOFilter* next, DecFile stream) override {
    log_->push_back(name_ + ":fgetc");
    return CIOFilter::fgetc(next, stream);
  }
  std::function<void()> onOpen;

 private:
  std::string name_;
  // Appended to without a lock, so only one thread at a time may make calls that reach the filter.
  std::vector<std::string>* log_;
  bool* dead_;
};

// Keeps the list of filters a test has installed, so that a test that stops at a failed ASSERT
// still leaves none behind for the next one.
class FiltersTest : public IoFixture {
 protected:
  void TearDown() override {
    // Filters go before the base fixture is torn down, and while the log they write to still
    // exists.
    for (IIOFilter* f : installed_) DecRemoveIOFilter(f);
    IoFixture::TearDown();
  }
  template <typename T>
  T* Install(T* filter) {
    DecAddIOFilter(filter);
    installed_.push_back(filter);
    return filter;
  }
  // Only for filters added through Install: erasing the end iterator of a failed find is
  // undefined. Dropping the entry keeps TearDown from removing the filter a second time.
  void Uninstall(IIOFilter* filter) {
    DecRemoveIOFilter(filter);
    installed_.erase(std::find(installed_.begin(), installed_.end(), filter));
  }
  std::vector<IIOFilter*> installed_;
  std::vector<std::string> log;
};

TEST_F(FiltersTest, NewestFilterSeesCallsFirstAndReissuesSkipThemselves) {
  // Written before the filters are installed, so its own open does not show up in the log.
  Put("mem://f", "xy");
  Install(new RecordingFilter("A", &log));
  Install(new RecordingFilter("B", &log));
  DecFile f = dec_fopen("mem://f", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"B:fopen", "A:fopen"}));
  log.clear();
  // fgetc is re-issued: B re-issues to A, A to the file system; neither
  // sees the call twice.
  EXPECT_EQ(dec_fgetc(f), 'x');
  EXPECT_EQ(log, (std::vector<std::string>{"B:fgetc", "A:fgetc"}));
  dec_fclose(f);
}

TEST_F(FiltersTest, FilterRemovedDuringItsCallLivesUntilTheCallEnds) {
  Put("mem://f", "xy");
  bool dead = false;
  auto* filter = new RecordingFilter("A", &log, &dead);
  // Added directly rather than through Install, because the hook removes it and TearDown must not
  // do so again.
  DecAddIOFilter(filter);
  // Starts true so that the check below also fails if the hook never runs.
  bool deadDuringCall = true;
  filter->onOpen = [&] {
    DecRemoveIOFilter(filter);
    deadDuringCall = dead;
  };
  DecFile f = dec_fopen("mem://f", "rb");
  EXPECT_NE(f, nullptr);
  EXPECT_FALSE(deadDuringCall);
  // The running call held the last reference, so the filter is destroyed by the time dec_fopen has
  // returned.
  EXPECT_TRUE(dead);
  EXPECT_EQ(manager->GetFilterCount(), 0u);
  dec_fclose(f);
}

TEST_F(FiltersTest, ThreadWithoutIoObjectPassesNoFilter) {
  Put("mem://f", "xy");
  Install(new RecordingFilter("A", &log));
  DecFile f = nullptr;
  // This thread never calls PushIO, so the open succeeds without reaching A, although A is
  // installed. The join comes before f and the log are read.
  std::thread([&] { f = files->fopen("mem://f", "rb"); }).join();
  EXPECT_NE(f, nullptr);
  EXPECT_TRUE(log.empty());
  files->fclose(f);
}

class SubRangeTest : public FiltersTest {
 protected:
  void SetUp() override {
    FiltersTest::SetUp();
    path = scratch / "file";
    data = Pattern(1000, 1);
    WriteDisk(path, data);
  }
  std::string path, data;
};

TEST_F(SubRangeTest, RangeLooksLikeAWholeFile) {
  // An end of 0 leaves the range open to the end of the file: 1000 bytes from 100 on look like a
  // file of 900.
  Install(new CSubRangeFilter(path.c_str(), 100, 0));
  DecFile f = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dec_ftell(f), 0);
  char buffer[10];
  ASSERT_EQ(dec_fread(buffer, 1, 10, f), 10u);
  EXPECT_EQ(std::string(buffer, 10), data.substr(100, 10));
  EXPECT_EQ(dec_ftell(f), 10);
  // Position 10 is file offset 110, so this aims at offset 60, which the file has but the range
  // does not; the seek succeeds and stops at 0. The next one aims at offset -100, before the file
  // itself, and fails.
  EXPECT_EQ(dec_fseek(f, -50, SEEK_CUR), 0);
  EXPECT_EQ(dec_ftell(f), 0);
  EXPECT_EQ(dec_fseek(f, -200, SEEK_CUR), -1);
  EXPECT_EQ(dec_fseek(f, 0, SEEK_SET), 0);
  // fgetc returns the byte as an unsigned value, while a plain char may be negative, hence the
  // cast.
  EXPECT_EQ(dec_fgetc(f), uint8_t(data[100]));
  EXPECT_EQ(dec_fseek(f, -10, SEEK_END), 0);
  // Ten before the end is file offset 990, less the start of 100.
  EXPECT_EQ(dec_ftell(f), 890);
  dec_rewind(f);
  EXPECT_EQ(Rest(f), data.substr(100));
  struct stat64 st;
  ASSERT_EQ(dec_stat64(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 900);
  ASSERT_EQ(dec_fstat64(f, &st), 0);
  EXPECT_EQ(st.st_size, 900);
  EXPECT_EQ(dec_fclose(f), 0);
  // Another stream of another file is not touched.
  std::string other = scratch / "other";
  WriteDisk(other, "plain");
  DecFile g = dec_fopen(other.c_str(), "rb");
  dec_fgetc(g);
  dec_rewind(g);
  EXPECT_EQ(Rest(g), "plain");
  dec_fclose(g);
}

TEST_F(SubRangeTest, ShortFilesStartZeroAndOversizedStarts) {
  WriteDisk(path, std::string(50, 'a'));
  // The range would start past the end of this 50-byte file; the size reported is then the real
  // one, not 50 - 100.
  auto* filter = Install(new CSubRangeFilter(path.c_str(), 100, 0));
  struct stat64 st;
  ASSERT_EQ(dec_stat64(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 50);
  // Taken out first, so the start of 0 is tested without another filter on the same path.
  Uninstall(filter);
  Install(new CSubRangeFilter(path.c_str(), 0, 0));
  DecFile f = dec_fopen(path.c_str(), "rb");
  EXPECT_EQ(Rest(f), std::string(50, 'a'));
  dec_fclose(f);
  ASSERT_EQ(dec_stat64(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 50);
  CSubRangeFilter unnamed(nullptr, 0, 0);
  EXPECT_FALSE(unnamed.HasName());
}

TEST_F(SubRangeTest, EndBoundsReads) {
  // The end is a file offset and is not included: bytes 100 to 199 are seen, 100 in all.
  Install(new CSubRangeFilter(path.c_str(), 100, 200));
  DecFile f = dec_fopen(path.c_str(), "rb");
  EXPECT_EQ(Rest(f), data.substr(100, 100));
  // The end mark is set at the range's end, though the file has 800 more bytes.
  EXPECT_EQ(dec_feof(f), 1);
  // From 100 this aims at file offset 700, which exists but lies past the range, so the position
  // stays at its end, 100.
  EXPECT_EQ(dec_fseek(f, 500, SEEK_CUR), 0);
  EXPECT_EQ(dec_ftell(f), 100);
  dec_fclose(f);
}

TEST_F(SubRangeTest, OtherThreadsSeeTheFileItselfAndTheRangeStays) {
  Install(new CSubRangeFilter(path.c_str(), 100, 0));
  DecFile mine = dec_fopen(path.c_str(), "rb");
  char buffer[5];
  ASSERT_EQ(dec_fread(buffer, 1, 5, mine), 5u);
  std::string seen;
  std::thread([&] {
    // The thread shares the IO object and opens the same path, yet gets all 1000 bytes: the range
    // holds for the thread that installed it.
    manager->PushIO(io);
    DecFile theirs = dec_fopen(path.c_str(), "rb");
    seen = Rest(theirs);
    dec_fclose(theirs);
    manager->PopIO(io);
  }).join();
  EXPECT_EQ(seen, data);
  // The other thread's open, reads and close must not disturb this stream's position or its range.
  EXPECT_EQ(dec_ftell(mine), 5);
  EXPECT_EQ(Rest(mine), data.substr(105));
  dec_fclose(mine);
}

TEST_F(SubRangeTest, MemoryFilesStillOpenWithAFilterInstalled) {
  Install(new CSubRangeFilter(path.c_str(), 100, 0));
  Put("mem://m", "memory");
  EXPECT_EQ(Get("mem://m"), "memory");
}

// The kernel copy: bytes a writer buffered stay before the copied ones, a
// spilled memory file takes it, memory files and short inputs hand back
// to the caller's loop, and with any filter installed nothing bypasses it.
TEST_F(SubRangeTest, KernelCopyOnlyBetweenDiskFilesAndNeverPastAFilter) {
  DecFile in = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  const std::string out = scratch / "out";
  DecFile w = dec_fopen(out.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(dec_fwrite("AB", 1, 2, w), 2u);
  EXPECT_EQ(dec_copy_range(in, 100, w, 300), 300);
  // Only 100 bytes lie past offset 900, so the count returned is short of the 500 asked and is not
  // an error.
  EXPECT_EQ(dec_copy_range(in, 900, w, 500), 100) << "the input ends";
  ASSERT_EQ(dec_fwrite("CD", 1, 2, w), 2u);
  // The stream's position takes in the copied bytes too: 2 + 300 + 100 + 2.
  EXPECT_EQ(dec_ftell64(w), 404);
  ASSERT_EQ(dec_fclose(w), 0);
  EXPECT_EQ(ReadDisk(out), "AB" + data.substr(100, 300) + data.substr(900) + "CD");
  EXPECT_EQ(Rest(in), data) << "the input keeps its position";

  Put("mem://small", "x");
  DecFile m = dec_fopen("mem://small", "wb");
  EXPECT_EQ(dec_copy_range(in, 0, m, 10), -1) << "a memory file";
  dec_fclose(m);
  Put("mem://spilled", "x");
  char real[kDecPathSize];
  // Asking for a real file name puts the memory file on disk, which is what lets the copy below
  // work on it.
  ASSERT_TRUE(files->GetRealFileName("mem://spilled", real, sizeof real));
  m = dec_fopen("mem://spilled", "wb");
  EXPECT_EQ(dec_copy_range(in, 10, m, 20), 20);
  dec_fclose(m);
  EXPECT_EQ(Get("mem://spilled"), data.substr(10, 20));

  Install(new RecordingFilter("A", &log));
  w = dec_fopen(out.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  // Both ends are disk files and the input was opened before the filter came, yet the copy is
  // still declined.
  EXPECT_EQ(dec_copy_range(in, 0, w, 10), -1);
  dec_fclose(w);
  dec_fclose(in);
}

// The read without a copy: a memory file read to its end gives its own
// bytes with a zero after them and moves and marks the stream as the
// copying read does; a read that would stop short of the end, a byte
// given back, a file on disk (also a spilled memory file) and any
// installed filter leave the stream alone for the usual read.
TEST_F(SubRangeTest, InPlaceReadOnlyToTheEndOfAMemoryFileAndNeverPastAFilter) {
  Put("mem://m", "hello world");
  DecFile m = dec_fopen("mem://m", "rb");
  ASSERT_NE(m, nullptr);
  const uint8_t* bytes = nullptr;
  // Five of eleven bytes would stop short of the end, so nothing is given and the position stays
  // at 0.
  EXPECT_EQ(dec_fread_in_place(m, 5, &bytes), 0u) << "the file goes on";
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(dec_ftell(m), 0);
  ASSERT_EQ(dec_fseek(m, 6, SEEK_SET), 0);
  ASSERT_EQ(dec_fread_in_place(m, 64, &bytes), 5u);
  ASSERT_NE(bytes, nullptr);
  // Six bytes are compared for a read of five, to take in the zero that follows the file's last
  // byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 6), std::string("world\0", 6));
  EXPECT_EQ(dec_ftell(m), 11);
  EXPECT_NE(dec_feof(m), 0) << "fewer bytes than asked";
  EXPECT_EQ(dec_fread_in_place(m, 64, &bytes), 0u) << "at the end";
  EXPECT_EQ(bytes, nullptr);
  // Exactly the bytes left: no end mark, as a read of them leaves none.
  ASSERT_EQ(dec_fseek(m, 0, SEEK_SET), 0);
  EXPECT_EQ(dec_fread_in_place(m, 11, &bytes), 11u);
  EXPECT_EQ(dec_feof(m), 0);
  ASSERT_EQ(dec_fseek(m, 0, SEEK_SET), 0);
  ASSERT_EQ(dec_fgetc(m), 'h');
  ASSERT_EQ(dec_ungetc('h', m), 'h');
  EXPECT_EQ(dec_fread_in_place(m, 64, &bytes), 0u) << "a byte given back";
  EXPECT_EQ(Rest(m), "hello world");
  dec_fclose(m);

  DecFile in = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  // Asks for more than the file holds, so stopping short of the end cannot be the reason for the
  // 0.
  EXPECT_EQ(dec_fread_in_place(in, data.size() + 1, &bytes), 0u) << "a file on disk";
  EXPECT_EQ(Rest(in), data);
  dec_fclose(in);
  Put("mem://spilled", "spilled");
  char real[kDecPathSize];
  ASSERT_TRUE(files->GetRealFileName("mem://spilled", real, sizeof real));
  m = dec_fopen("mem://spilled", "rb");
  EXPECT_EQ(dec_fread_in_place(m, 64, &bytes), 0u) << "a spilled memory file";
  EXPECT_EQ(Rest(m), "spilled");
  dec_fclose(m);

  Install(new RecordingFilter("A", &log));
  m = dec_fopen("mem://m", "rb");
  ASSERT_NE(m, nullptr);
  // The same request would be met without the filter, so the 0 here is due to A alone.
  EXPECT_EQ(dec_fread_in_place(m, 64, &bytes), 0u) << "a filter watches";
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(dec_ftell(m), 0);
  dec_fclose(m);
}

// Bytes of a memory file seen where they lie, anywhere in it, the stream
// left where it was; never past the end, on disk or past a filter.
TEST_F(SubRangeTest, BytesInPlaceLeaveTheStreamWhereItWas) {
  Put("mem://m", "hello world");
  DecFile m = dec_fopen("mem://m", "rb");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(dec_fseek(m, 2, SEEK_SET), 0);
  const uint8_t* bytes = nullptr;
  // The offset counts from the start of the file, not from the stream's position of 2.
  ASSERT_EQ(dec_bytes_in_place(m, 6, 5, &bytes), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 5), "world");
  ASSERT_EQ(dec_bytes_in_place(m, 0, 11, &bytes), 11u);
  EXPECT_EQ(dec_ftell(m), 2);
  EXPECT_EQ(dec_feof(m), 0);
  // All or nothing: 6 + 6 passes the 11 bytes there are, so the five that do exist are not given
  // either.
  EXPECT_EQ(dec_bytes_in_place(m, 6, 6, &bytes), 0u) << "past the end";
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(dec_bytes_in_place(m, 12, 1, &bytes), 0u);
  EXPECT_EQ(Rest(m), "llo world");
  dec_fclose(m);

  DecFile in = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(dec_bytes_in_place(in, 0, 1, &bytes), 0u) << "a file on disk";
  dec_fclose(in);

  Install(new RecordingFilter("A", &log));
  m = dec_fopen("mem://m", "rb");
  ASSERT_NE(m, nullptr);
  // This range lies wholly inside the file, so only the installed filter can make the call give
  // nothing.
  EXPECT_EQ(dec_bytes_in_place(m, 0, 5, &bytes), 0u) << "a filter watches";
  EXPECT_EQ(bytes, nullptr);
  dec_fclose(m);
}

}  // namespace
