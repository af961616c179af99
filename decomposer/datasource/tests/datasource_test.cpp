/*
 * Checks the data sources, the accessor that reads through them and the memory views, mostly by
 * comparing window bounds, bytes and complete status texts. One helper runs a table of loads
 * through a single window, so each load also has to replace what the one before left behind. The
 * expected bounds follow from chunk sizes, or from extent size, cap and file length, and change
 * with them. The cases depend on the order of their loads, because the warm-up and the extents in
 * use carry over from one load to the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "decomposer/datasource/dataaccessor.h"
#include "decomposer/datasource/datasource.h"
#include "decomposer/datasource/decdatasource.h"
#include "decomposer/datasource/memoryview.h"
#include "decomposer/io/tests/iofixture.h"
#include "testkit/scratchdir.h"

using namespace dataSource;
using foundation::Status;

namespace {

// Gives the whole status text, so the comparisons below also pin the bracketed location; "?"
// stands for a status that yields no text.
std::string Text(const Status& s) {
  const char* text = nullptr;
  return s.IsOK() ? "ok" : (s.GetText(text).IsOK() && text ? text : "?");
}

// The plain end-of-data status carries no bracketed location, which tells it apart from the
// accessor's own refusal with the same code.
const char kEnd[] = "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INDEX_OUT_OF_RANGE";

// i * 13 alone repeats every 256 bytes; adding i / 251 makes aligned blocks differ. Byte 0 is 0
// while byte 4096 is 4096 / 251 = 16, so data from the wrong extent shows up.
std::string Bytes(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + i / 251) & 0xFF);
  return s;
}

// Reads the size the way a client does, from the first attribute collection; a failure on the way
// is reported and leaves 0 as the result.
uint64_t SizeOf(DataSource& source) {
  foundation::AttributeCollection properties;
  EXPECT_TRUE(source.GetAttributeCollection(0, properties).IsOK());
  foundation::AttributeValue value;
  EXPECT_TRUE(properties.GetAttribute(SizeKey(), 0, value).IsOK());
  uint64_t size = 0;
  EXPECT_TRUE(value.GetValue(size).IsOK());
  return size;
}

// One expected load; start and length are not looked at when the status is a failure, so those
// rows hold zeros.
struct Load {
  uint64_t index, start, length;
  const char* status;
};

// Memory data sources keep nothing per window: handing one back leaves it.
void CheckLoads(DataSource& source, std::initializer_list<Load> loads, bool releaseClears = true) {
  // Shared by all rows: a failing load has to strip the tag that an earlier success left in it.
  DataWindow window;
  for (const Load& l : loads) {
    Status status;
    Status s = source.LoadDataForIndex(l.index, 512, window, status);
    EXPECT_EQ(Text(s), l.status) << "index " << l.index;
    if (s.IsOK()) {
      EXPECT_TRUE(window.Covers(l.index));
      EXPECT_EQ(window.start, l.start) << "index " << l.index;
      EXPECT_EQ(window.length, l.length) << "index " << l.index;
      EXPECT_EQ(window.end, l.start + l.length);
    } else {
      EXPECT_FALSE(window.Valid()) << "index " << l.index;
    }
  }
  source.Release(window);
  if (releaseClears) {
    EXPECT_FALSE(window.Valid());
  }
}

// A data source that breaks its contract: success without covering.
class LyingSource : public IDataSource {
 public:
  Status Release(DataWindow& window) override {
    window.tag = 0;
    return Status();
  }
  Status LoadDataForIndex(uint64_t, uint32_t, DataWindow& window, Status& status) override {
    window.tag = 0;
    status = Status();
    return status;
  }
};

}  // namespace

TEST(MemoryDataSourceTest, ChunkWalks) {
  std::string a = Bytes(10), b = Bytes(20);
  // Must come from new[], since the data source is told to own the array and destroys it.
  auto* chunks = new MemoryDefinition[3];
  // Named objects, because the definitions' assignment takes a non-const reference and cannot bind
  // a temporary.
  MemoryDefinition first(a.data(), 10, 0), second(b.data(), 20, 0), empty(nullptr, 0, 0);
  chunks[0] = first;
  chunks[1] = second;
  chunks[2] = empty;
  DataSource source;
  ASSERT_TRUE(MakeMemoryDataSource(chunks, 3, true, source).IsOK());
  EXPECT_EQ(SizeOf(source), 30u);
  // The chunks cover 0 to 9 and 10 to 29, so 9 and 10 sit on either side of the seam and 30 is the
  // first offset past the end. The loads after it show that a failure does not spoil the walk, and
  // 5 after 25 that it can go back.
  CheckLoads(source, {{9, 0, 10, "ok"}, {10, 10, 20, "ok"}, {30, 0, 0, kEnd}, {25, 10, 20, "ok"}, {5, 0, 10, "ok"},
                      {29, 10, 20, "ok"}},
             false);
  // A chunk without data ends the walk like the end of the data.
  auto* holes = new MemoryDefinition[2];
  MemoryDefinition data(a.data(), 10, 0), hole(nullptr, 10, 0);
  holes[0] = data;
  holes[1] = hole;
  DataSource holed;
  ASSERT_TRUE(MakeMemoryDataSource(holes, 2, true, holed).IsOK());
  // Offset 12 lies inside the second chunk's range of 10 to 19, yet there are no bytes to point
  // at.
  CheckLoads(holed, {{3, 0, 10, "ok"}, {12, 0, 0, kEnd}}, false);
  DataSource empty2;
  DataWindow w;
  Status st;
  // A handle without an implementation answers with a status of its own instead of calling through
  // null.
  EXPECT_EQ(Text(empty2.LoadDataForIndex(0, 1, w, st)),
            "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_UNINITIALIZED,[D_ID1]");
}

TEST(MemoryDataSourceTest, DefinitionsMoveOwnership) {
  // From malloc because an owning definition releases its data with free.
  void* owned = malloc(8);
  MemoryDefinition a(owned, 8, 1), b;
  b = a;
  EXPECT_EQ(a.GetOwns(), 0u);
  EXPECT_EQ(b.GetOwns(), 1u);
  EXPECT_EQ(b.GetData(), owned);  // freed once, by b
}

class FileDataSourceTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& data) {
    std::string path = scratch / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  testkit::ScratchDir scratch;
};

TEST_F(FileDataSourceTest, ExtentSizesAndCaps) {
  std::string path = Write("f", Bytes(1000));
  struct Case {
    uint32_t cap, minimum, extent;
  } cases[] = {{100000, 4, 16384}, {1048576, 0, 1048576}, {8192, 2, 4096}, {3, 0, 2}, {20000000, 1, 8388608}};
  // The expected size is the largest power of two within cap / minimum, a minimum of 0 counting as
  // 1: 100000 / 4 = 25000 gives 16384, and 3 gives 2. The last case stops at 8388608 although
  // 16777216 would fit under its cap.
  for (const Case& c : cases) {
    FileDataSourceImpl impl(path.c_str(), c.cap, c.minimum);
    EXPECT_EQ(impl.ExtentSize(), c.extent) << c.cap << "/" << c.minimum;
  }
  DataSource refused;
  EXPECT_EQ(Text(MakeFileDataSource(path.c_str(), 2, refused, 0)),
            "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INVALID_PARAMETER,[D_ID23]");
  EXPECT_TRUE(refused.IsEmpty());
  DataSource missing;
  EXPECT_EQ(Text(MakeFileDataSource((scratch / "none").c_str(), 1000, missing, 0)),
            "Name=DataStatus,Type=STATUS_ERROR,Code=DATA_STATUS_FILE_NOT_FOUND");
  EXPECT_TRUE(missing.IsEmpty());
  DataSource source;
  ASSERT_TRUE(MakeFileDataSource(path.c_str(), 8192, source, 2).IsOK());
  EXPECT_EQ(SizeOf(source), 1000u);
  // Extents are 4096 bytes here, so the file fits in one and the window is cut to the 1000 bytes
  // read; offset 1000 is already past the end.
  CheckLoads(source, {{999, 0, 1000, "ok"}, {1000, 0, 0, kEnd}, {0, 0, 1000, "ok"}});
  // Carries the tag without having been filled by any load; handing it back must still clear the
  // tag.
  DataWindow never;
  never.tag = DataWindow::kValidTag;
  source.Release(never);
  EXPECT_FALSE(never.Valid());
}

TEST_F(FileDataSourceTest, FullCapKeepsWindowsInUse) {
  std::string data = Bytes(3 * 4096);
  std::string path = Write("f", data);
  DataSource source;
  ASSERT_TRUE(MakeFileDataSource(path.c_str(), 8192, source, 2).IsOK());
  DataWindow a, b, c;
  Status s;
  ASSERT_TRUE(source.LoadDataForIndex(10, 512, a, s).IsOK());
  ASSERT_TRUE(source.LoadDataForIndex(5000, 512, b, s).IsOK());
  // Two extents of 4096 fill the cap of 8192 and both have a window, so nothing can be evicted for
  // a third.
  EXPECT_EQ(Text(source.LoadDataForIndex(9000, 512, c, s)),
            "Name=DataStatus,Type=STATUS_ERROR,Code=DATA_STATUS_DATA_UNAVAILABLE,[D_ID25]");
  // The refused load must leave the other readers' windows usable, with their bytes in place.
  EXPECT_TRUE(a.Covers(10));
  EXPECT_TRUE(b.Covers(5000));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.buffer), 4096), data.substr(0, 4096));
  // Once a window is handed back its extent may go.
  source.Release(a);
  ASSERT_TRUE(source.LoadDataForIndex(9000, 512, c, s).IsOK());
  EXPECT_EQ(c.start, 8192u);
  EXPECT_EQ(c.buffer[9000 - 8192], uint8_t(data[9000]));
  // The cache keeps pointers to registered windows and clears their tags when it is destroyed. The
  // windows go out of scope before source does, so they have to be handed back first.
  source.Release(b);
  source.Release(c);
}

TEST(DataAccessorTest, ReadsAcrossTheEnd) {
  std::string data = Bytes(1000);
  auto* chunks = new MemoryDefinition[2];
  MemoryDefinition first(data.data(), 300, 0), second(data.data() + 300, 700, 0);
  chunks[0] = first;
  chunks[1] = second;
  DataSource source;
  ASSERT_TRUE(MakeMemoryDataSource(chunks, 2, true, source).IsOK());
  DataAccessor reader(source, kByteOrderLittleEndian);
  uint8_t buffer[32] = {};
  // Starts at a value no read here gives, so the empty read is seen to write 0.
  uint32_t copied = 99;
  EXPECT_TRUE(reader.Read(0, buffer, 0, &copied).IsOK());
  EXPECT_EQ(copied, 0u);
  // Only 990 to 999 exist: the read fails, but still delivers those 10 bytes and reports their
  // number.
  EXPECT_EQ(Text(reader.Read(990, buffer, 20, &copied)), kEnd);
  EXPECT_EQ(copied, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), data.substr(990, 10));
  EXPECT_TRUE(reader.Read(290, buffer, 20, &copied).IsOK());  // across the chunks
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 20), data.substr(290, 20));
  uint8_t byte = 0;
  Status s;
  EXPECT_TRUE(reader.ReadByte(999, &byte, &s));
  EXPECT_EQ(byte, uint8_t(data[999]));
  EXPECT_FALSE(reader.ReadByte(1000, &byte, &s));
  EXPECT_EQ(Text(s), kEnd);
  uint32_t value = 0;
  EXPECT_TRUE(reader.ReadValue(0, 4, &value).IsOK());
  EXPECT_EQ(value, uint32_t(uint8_t(data[0])) | uint32_t(uint8_t(data[1])) << 8 | uint32_t(uint8_t(data[2])) << 16 |
                       uint32_t(uint8_t(data[3])) << 24);
  reader.SetByteOrder(kByteOrderBigEndian);
  // Offsets 298 and 299 are in the first chunk, 300 and 301 in the second, so the value has to be
  // put together across two windows.
  EXPECT_TRUE(reader.ReadValue(298, 4, &value).IsOK());
  EXPECT_EQ(value, uint32_t(uint8_t(data[298])) << 24 | uint32_t(uint8_t(data[299])) << 16 |
                       uint32_t(uint8_t(data[300])) << 8 | uint32_t(uint8_t(data[301])));
  // Offset 1 is readable, so the failure comes from the switch alone; the location in the text
  // confirms it.
  reader.SetRefuseReads(true);
  EXPECT_FALSE(reader.ReadByte(1, &byte, &s));
  EXPECT_EQ(Text(s), "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INDEX_OUT_OF_RANGE,[D_ID7]");
}

TEST(DataAccessorTest, BrokenSourceIsAFailedRead) {
  DataSource source;
  (new LyingSource())->AttachTo(source);
  DataAccessor reader(source, kByteOrderLittleEndian);
  uint8_t byte = 0, buffer[4];
  Status s;
  // The source reports success but leaves the window without a tag. The accessor has to check the
  // window itself, not just the status, before it takes a byte.
  EXPECT_FALSE(reader.ReadByte(0, &byte, &s));
  EXPECT_EQ(Text(s), "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_OUT_OF_MEMORY,[D_ID8]");
  uint32_t copied = 9;
  EXPECT_EQ(Text(reader.Read(0, buffer, 4, &copied)),
            "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_OUT_OF_MEMORY,[D_ID8]");
  EXPECT_EQ(copied, 0u);
}

class DecDataSourceTest : public IoFixture {};

TEST_F(DecDataSourceTest, WarmUpThenLargeExtents) {
  std::string data = Pattern(100000);
  // The same table must hold for a file on disk and for a memory file.
  for (std::string path : {scratch / "real", std::string("mem://dsfile")}) {
    Put(path, data);
    DataSource source;
    ASSERT_TRUE(DecDataSource::InitializeDataSource(path.c_str(), 32768, source).IsOK()) << path;
    DataSource inner;
    ASSERT_TRUE(DecFSDataSource::InitializeDataSource(path.c_str(), 32768, inner, 1).IsOK());
    // The size is asked of the inner kind, which adds that attribute when it opens; the wrapper
    // adds none of its own.
    EXPECT_EQ(SizeOf(inner), 100000u);
    // The first load uses 512-byte extents, so 700 lands in the one at 512. The second switches to
    // 32768, and 40000 lands in the one at 32768. That size equals the cap, so each later move
    // must evict the extent just left. The last extent holds 100000 - 98304 = 1696 bytes.
    CheckLoads(source, {{700, 512, 512, "ok"}, {40000, 32768, 32768, "ok"}, {5, 0, 32768, "ok"},
                        {99999, 98304, 1696, "ok"}, {100000, 0, 0, kEnd}});
  }
  Put("mem://small", Pattern(100));
  DataSource small;
  ASSERT_TRUE(DecDataSource::InitializeDataSource("mem://small", 32768, small).IsOK());
  // The failing load at 100 is the second call and ends the warm-up all the same; the third reads
  // the 100 bytes again with the large extent size.
  CheckLoads(small, {{99, 0, 100, "ok"}, {100, 0, 0, kEnd}, {0, 0, 100, "ok"}});
}

TEST_F(DecDataSourceTest, CapsAndMissingFiles) {
  Put("mem://big", Pattern(100000));
  DataSource source;
  ASSERT_TRUE(DecFSDataSource::InitializeDataSource("mem://big", 32768, source, 1).IsOK());
  DataWindow a, b;
  Status s;
  ASSERT_TRUE(source.LoadDataForIndex(0, 512, a, s).IsOK());
  ASSERT_TRUE(source.LoadDataForIndex(0, 512, a, s).IsOK());  // after the warm-up
  EXPECT_EQ(a.length, 32768u);
  // The single extent of 32768 bytes uses up the cap and a still holds it, so a second window
  // elsewhere is refused until a is released.
  EXPECT_EQ(Text(source.LoadDataForIndex(40000, 512, b, s)),
            "Name=DataStatus,Type=STATUS_ERROR,Code=DATA_STATUS_DATA_UNAVAILABLE,"
            "[LoadDataForIndex m_ExtentsTotalMemSize >= m_MaxMemAllowed]");
  EXPECT_TRUE(a.Covers(100));
  source.Release(a);
  EXPECT_TRUE(source.LoadDataForIndex(40000, 512, b, s).IsOK());
  source.Release(b);

  DataSource missing;
  // The wrapper passes on the inner data source's failure unchanged and leaves the handle empty.
  EXPECT_EQ(Text(DecDataSource::InitializeDataSource("mem://none", 32768, missing)),
            "Name=DataStatus,Type=STATUS_ERROR,Code=DATA_STATUS_FILE_NOT_FOUND");
  EXPECT_TRUE(missing.IsEmpty());
  DataSource refused;
  EXPECT_EQ(Text(DecFSDataSource::InitializeDataSource("mem://big", 2, refused, 1)),
            "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INVALID_PARAMETER,"
            "[DecFSDataSourceImpl::DecFSDataSourceImpl]");
  EXPECT_TRUE(refused.IsEmpty());
}

TEST_F(DecDataSourceTest, AccessorRereadsAWindowTheSourceTookBack) {
  std::string data = Pattern(70000, 3);
  Put("mem://shared", data);
  DataAccessor first("mem://shared", kByteOrderBigEndian);
  ASSERT_TRUE(first.GetStatus().IsOK());
  // Shares the implementation behind the first accessor, so both readers use one cache and one
  // warm-up countdown.
  DataSource source = first.Source();
  uint8_t buffer[600];
  uint32_t copied = 0;
  ASSERT_TRUE(first.Read(100, buffer, 10, &copied).IsOK());
  // A second reader's first load ends the warm-up: every window is dropped.
  {
    DataAccessor second(source, kByteOrderLittleEndian);
    ASSERT_TRUE(second.Read(40000, buffer, 600, &copied).IsOK());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 600), data.substr(40000, 600));
  }
  // The first accessor was not told; it can notice only by the missing tag, and the next read must
  // load again instead of using the old pointer.
  EXPECT_FALSE(first.Window().Valid());
  ASSERT_TRUE(first.Read(200, buffer, 600, &copied).IsOK());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 600), data.substr(200, 600));
  // A constructor has no result, so a failed open is kept for GetStatus.
  DataAccessor none("mem://absent", kByteOrderBigEndian);
  EXPECT_EQ(Text(none.GetStatus()), "Name=DataStatus,Type=STATUS_ERROR,Code=DATA_STATUS_FILE_NOT_FOUND");
}

TEST_F(DecDataSourceTest, MemoryViews) {
  std::string data = Pattern(5000);
  Put("mem://view", data);
  MemoryDefinition view;
  // Neither 0 nor 1, so the checks show that the call itself wrote the flag.
  int flag = 7;
  DecFile stream = dec_open_memory_view(files, "MEM://view", "rb", &view, &flag);
  EXPECT_EQ(stream, nullptr);  // the name is found exactly as written
  stream = dec_open_memory_view(files, "mem://view", "rb", &view, &flag);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(view.GetOwns(), 0u);
  ASSERT_EQ(view.GetLength(), 5000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.GetData()), 5000), data);
  // Making the view does not move the stream: it still delivers the file from its first byte.
  EXPECT_EQ(Rest(stream), data);
  dec_fclose(stream);

  Put("mem://empty", "");
  // With the limit at 1000 the next file of 5000 bytes leaves its memory buffer, which rules out a
  // view.
  files->SetMemFileLimit(1000);
  Put("mem://spilled", Pattern(5000));
  WriteDisk(scratch / "real", "abc");
  // One path for each refusal: no bytes, moved out of memory, no such file, and not a memory name.
  for (std::string path : {std::string("mem://empty"), std::string("mem://spilled"), std::string("mem://none"),
                           scratch / "real"}) {
    flag = 7;
    EXPECT_EQ(dec_open_memory_view(files, path.c_str(), "rb", &view, &flag), nullptr) << path;
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(view.GetData(), nullptr);
  }
  EXPECT_EQ(dec_open_memory_view(nullptr, "mem://view", "rb", &view, &flag), nullptr);
}
