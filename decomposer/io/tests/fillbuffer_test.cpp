// A buffer a reader fills before it writes the bytes: a new memory file takes
// it as its storage, and every other file gets the plain write; either way
// the file, its stream and the budgets end as after dec_fwrite.
#include <cerrno>
#include <cstring>
#include <string>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/io/iofilter.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

// Counts the writes it passes on.
class WriteCountingFilter : public CIOFilter {
 public:
  size_t fwrite(IIOFilter* next, const void* buffer, size_t size, size_t count, DecFile stream) override {
    ++writes;
    return CIOFilter::fwrite(next, buffer, size, count, stream);
  }
  int writes = 0;
};

class FillBufferTest : public IoFixture {
 protected:
  void SetUp() override {
    IoFixture::SetUp();
    files->SetMemFileLimit(4096);
  }
  // A buffer of `reserve` bytes holding `data` at its start.
  static void Fill(DecFillBuffer& buffer, size_t reserve, const std::string& data) {
    ASSERT_TRUE(buffer.Reserve(reserve));
    ASSERT_GE(buffer.Capacity(), reserve);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer.Data()) % 64, 0u);
    std::memcpy(buffer.Data(), data.data(), data.size());
  }
};

TEST_F(FillBufferTest, NewMemoryFileTakesTheBytesAsAWriteWouldLeaveThem) {
  // Whole and short fills (fewer bytes than reserved), written by "wb",
  // "w+b" and "ab": content, size, position and the memory counted are
  // those of the same dec_fwrite into a twin file.
  struct Case {
    const char* mode;
    size_t reserve, bytes;
  } cases[] = {{"wb", 3000, 3000}, {"w+b", 3000, 1200}, {"ab", 100, 1}, {"wb", 4096, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.bytes));
    const std::string data = Pattern(c.bytes, int(c.bytes));
    DecFile twin = dec_fopen("mem://twin", c.mode);
    ASSERT_EQ(dec_fwrite(data.data(), 1, data.size(), twin), data.size());
    const uint32_t plainMemory = base->MemoryInUse();

    DecFillBuffer buffer;
    Fill(buffer, c.reserve, data);
    DecFile f = dec_fopen("mem://f", c.mode);
    ASSERT_EQ(dec_fwrite_fill(buffer, c.bytes, f), c.bytes);
    EXPECT_EQ(buffer.Data(), nullptr) << "the file took the buffer";
    EXPECT_EQ(buffer.Capacity(), 0u);
    EXPECT_EQ(base->MemoryInUse(), 2 * plainMemory);
    EXPECT_EQ(dec_ftell64(f), int64_t(c.bytes));
    EXPECT_EQ(dec_ferror(f), 0);
    EXPECT_TRUE(TempFiles().empty());
    // The file goes on as any memory file: a write after, growth, reads.
    const std::string tail = Pattern(c.bytes, 1);
    uint32_t before = base->MemoryInUse();
    ASSERT_EQ(dec_fwrite(tail.data(), 1, tail.size(), twin), tail.size());
    const uint32_t twinGrowth = base->MemoryInUse() - before;
    before = base->MemoryInUse();
    ASSERT_EQ(dec_fwrite(tail.data(), 1, tail.size(), f), tail.size());
    EXPECT_EQ(base->MemoryInUse() - before, twinGrowth);
    dec_fclose(f);
    dec_fclose(twin);
    struct stat64 record {};
    ASSERT_EQ(dec_stat64("mem://f", &record), 0);
    EXPECT_EQ(record.st_size, off64_t(2 * c.bytes));
    EXPECT_EQ(Get("mem://f"), data + tail);
    EXPECT_EQ(Get("mem://f"), Get("mem://twin"));
    ASSERT_EQ(dec_remove("mem://f"), 0);
    ASSERT_EQ(dec_remove("mem://twin"), 0);
    EXPECT_EQ(base->MemoryInUse(), 0u);
  }
}

TEST_F(FillBufferTest, EveryOtherFileGetsThePlainWriteAndTheBufferStays) {
  const std::string data = Pattern(2000, 3);
  DecFillBuffer buffer;
  Fill(buffer, 2000, data);
  uint8_t* const kept = buffer.Data();

  // Past the per-file limit: spilled, as the plain write spills.
  DecFile big = dec_fopen("mem://big", "wb");
  files->SetMemFileLimit(1000);
  EXPECT_EQ(dec_fwrite_fill(buffer, 2000, big), 2000u);
  EXPECT_EQ(base->SpillCount(), 1u);
  EXPECT_EQ(dec_ftell64(big), 2000);
  dec_fclose(big);
  EXPECT_EQ(Get("mem://big"), data);
  files->SetMemFileLimit(4096);

  // Over the memory budget: the same.
  files->SetMemoryBudget(1000);
  DecFile tight = dec_fopen("mem://tight", "wb");
  EXPECT_EQ(dec_fwrite_fill(buffer, 2000, tight), 2000u);
  EXPECT_EQ(base->SpillCount(), 2u);
  dec_fclose(tight);
  EXPECT_EQ(Get("mem://tight"), data);
  files->SetMemoryBudget(kDefaultMemoryBudget);

  // A file written before: the bytes are copied after its own.
  DecFile written = dec_fopen("mem://written", "wb");
  ASSERT_EQ(dec_fwrite("ab", 1, 2, written), 2u);
  EXPECT_EQ(dec_fwrite_fill(buffer, 2000, written), 2000u);
  dec_fclose(written);
  EXPECT_EQ(Get("mem://written"), "ab" + data);

  // A real file.
  const std::string disk = scratch / "disk";
  DecFile real = dec_fopen(disk.c_str(), "wb");
  EXPECT_EQ(dec_fwrite_fill(buffer, 2000, real), 2000u);
  dec_fclose(real);
  EXPECT_EQ(ReadDisk(disk), data);

  // A read-only stream fails as the plain write does.
  DecFile reader = dec_fopen("mem://written", "rb");
  errno = 0;
  EXPECT_EQ(dec_fwrite_fill(buffer, 2000, reader), 0u);
  EXPECT_EQ(errno, EACCES);
  dec_fclose(reader);

  // More than the buffer holds: refused, nothing written.
  DecFile over = dec_fopen("mem://over", "wb");
  errno = 0;
  EXPECT_EQ(dec_fwrite_fill(buffer, buffer.Capacity() + 1, over), 0u);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dec_ftell64(over), 0);
  dec_fclose(over);

  EXPECT_EQ(buffer.Data(), kept) << "none of them took the buffer";
  ASSERT_TRUE(buffer.Reserve(100));
  EXPECT_EQ(buffer.Data(), kept) << "a smaller reserve keeps it";
}

TEST_F(FillBufferTest, WalkBudgetAndFiltersSeeThePlainWrite) {
  const std::string data = Pattern(700, 5);
  DecFillBuffer buffer;
  Fill(buffer, 700, data);
  {
    // A walk budget the bytes would pass: refused as a write is (and every
    // write after), with the file untouched, no memory counted and the
    // buffer kept.
    DecBudgetLimits limits;
    limits.bytes = 500;
    CDecWalkBudget budget(limits);
    DecBudgetScope scope(&budget);
    DecFile f = dec_fopen("mem://f", "wb");
    errno = 0;
    EXPECT_EQ(dec_fwrite_fill(buffer, 700, f), 0u);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(dec_fwrite_fill(buffer, 100, f), 0u);
    EXPECT_EQ(dec_ftell64(f), 0);
    EXPECT_EQ(base->MemoryInUse(), 0u);
    EXPECT_NE(buffer.Data(), nullptr);
    dec_fclose(f);
    EXPECT_EQ(Get("mem://f"), "");
    dec_remove("mem://f");
  }
  {
    // One that the bytes fill exactly: taken, and counted.
    DecBudgetLimits limits;
    limits.bytes = 700;
    CDecWalkBudget budget(limits);
    DecBudgetScope scope(&budget);
    DecFile f = dec_fopen("mem://f", "wb");
    EXPECT_EQ(dec_fwrite_fill(buffer, 700, f), 700u);
    EXPECT_EQ(buffer.Data(), nullptr);
    EXPECT_EQ(dec_fwrite("x", 1, 1, f), 0u);
    dec_fclose(f);
    EXPECT_EQ(Get("mem://f"), data);
    dec_remove("mem://f");
  }

  // A filter sees every write: no buffer is handed out, and one already
  // filled goes through the filter as a plain write.
  Fill(buffer, 700, data);
  auto* filter = new WriteCountingFilter();
  filter->AddRef();
  DecAddIOFilter(filter);
  DecFillBuffer watched;
  EXPECT_FALSE(watched.Reserve(700));
  EXPECT_EQ(watched.Data(), nullptr);
  DecFile f = dec_fopen("mem://g", "wb");
  EXPECT_EQ(dec_fwrite_fill(buffer, 700, f), 700u);
  EXPECT_EQ(filter->writes, 1);
  EXPECT_NE(buffer.Data(), nullptr);
  dec_fclose(f);
  DecRemoveIOFilter(filter);
  filter->Release();
  EXPECT_EQ(Get("mem://g"), data);
}

TEST_F(FillBufferTest, TakenBytesLiveAsLongAsTheFile) {
  // The file owns what it took: the buffer object may go first, and the
  // file's later growth moves the bytes with it.
  const std::string data = Pattern(1000, 9);
  DecFile f = dec_fopen("mem://f", "w+b");
  {
    DecFillBuffer buffer;
    Fill(buffer, 1000, data);
    ASSERT_EQ(dec_fwrite_fill(buffer, 1000, f), 1000u);
    ASSERT_TRUE(buffer.Reserve(1000)) << "a new buffer for the next fill";
    EXPECT_NE(buffer.Data(), nullptr);
  }
  const std::string more = Pattern(3000, 1);
  ASSERT_EQ(dec_fwrite(more.data(), 1, more.size(), f), more.size());
  dec_rewind(f);
  EXPECT_EQ(Rest(f), data + more);
  dec_fclose(f);
  // Removed: the file's memory is given back.
  ASSERT_EQ(dec_remove("mem://f"), 0);
  EXPECT_EQ(base->MemoryInUse(), 0u);
  // The buffer a file took comes back when the file is removed: the next
  // fill reuses it.
  {
    DecFillBuffer buffer;
    Fill(buffer, 1000, data);
    uint8_t* const first = buffer.Data();
    DecFile g = dec_fopen("mem://g", "wb");
    ASSERT_EQ(dec_fwrite_fill(buffer, 1000, g), 1000u);
    dec_fclose(g);
    {
      DecFillBuffer other;
      ASSERT_TRUE(other.Reserve(1000));
      EXPECT_NE(other.Data(), first) << "not while the file holds it";
    }
    ASSERT_EQ(dec_remove("mem://g"), 0);
    DecFillBuffer again;
    ASSERT_TRUE(again.Reserve(900));
    EXPECT_EQ(again.Data(), first);
  }
  // A buffer never written from leaves nothing behind.
  {
    DecFillBuffer unused;
    ASSERT_TRUE(unused.Reserve(10));
  }
  EXPECT_EQ(base->MemoryInUse(), 0u);
}

}  // namespace
