// The buffered reader at offsets of a read-only file on disk: the bytes it
// gives whatever mix of buffered, refilled and direct reads a sequence of
// requests takes, and where it refuses to stand in for the stream's calls.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "decomposer/io/decpread.h"
#include "decomposer/io/iofilter.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

// Checks a buffered positional reader against an in-memory copy of the same file. The fixture
// writes a patterned file to disk and keeps its bytes, so Want can work out the right answer for
// any offset and length. One test runs a chain of requests through a single reader, one changes
// the file behind a filled buffer, and one tries the streams that Attach must refuse. The empty
// filter class overrides nothing, so its mere presence in the filter chain is what gets tested.
class PositionalPassingFilter : public CIOFilter {};

class PositionalReaderTest : public IoFixture {
 protected:
  // The base set-up runs first because the path below is built from the fixture's scratch
  // directory.
  void SetUp() override {
    IoFixture::SetUp();
    data = Pattern(kFile, 5);
    path = scratch / "container";
    WriteDisk(path, data);
  }
  // What a read of `count` bytes at `offset` must give.
  std::string Want(uint64_t offset, uint32_t count) const {
    // This guard is needed because substr throws for a position past the end. Short requests are
    // clipped below: 4096 bytes at kFile - 100 give min(4096, 100) = 100.
    if (offset >= data.size()) return "";
    return data.substr(size_t(offset), std::min<size_t>(count, data.size() - size_t(offset)));
  }

  static constexpr uint32_t kBuffer = DecPositionalReader::kBufferSize;
  // Sized in buffers, so that requests can lie a whole buffer apart and still be inside the file.
  static constexpr size_t kFile = 3 * kBuffer + 1000;
  std::string data, path;
};

TEST_F(PositionalReaderTest, BytesOfEveryKindOfRequestInSequence) {
  DecFile in = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  DecPositionalReader reader;
  ASSERT_TRUE(reader.Attach(in));
  ASSERT_TRUE(reader.Usable());
  // Each request sees the buffers the ones before it left.
  struct Case {
    const char* what;
    uint64_t offset;
    uint32_t count;
  } cases[] = {
      {"a small read fills a buffer", 100, 512},
      {"inside that buffer", 5000, 40000},
      {"from inside across the buffer's end, the rest small", kBuffer - 10, 3000},
      {"back before the buffer", 50, 20},
      {"from inside across the end, the rest large", 60, 3 * kBuffer / 2},
      {"a large read outside the buffer", 2 * kBuffer + 7, kBuffer / 2 + 3},
      {"across the file's end", kFile - 100, 4096},
      {"the buffer ends with the file", kFile - 50, 50},
      {"at the file's end", kFile, 10},
      {"far past the file's end", 10 * uint64_t(kFile), 10},
      {"large and across the file's end", kFile - kBuffer + 5, kBuffer},
      {"one byte at the start", 0, 1},
      {"a fifth place: the least recently used buffer goes", 2 * kBuffer + 500, 100},
      {"the first place again", 120, 64},
      {"a place still buffered", kBuffer + 70, 64},
  };
  // One reader serves all the cases, so their order is part of the test: moving or inserting one
  // changes which places are still buffered for those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The extra last byte is a sentinel that shows a write beyond the requested count.
    std::vector<char> out(c.count + 1, '\x7f');
    const uint32_t got = reader.Read(c.offset, out.data(), c.count);
    const std::string want = Want(c.offset, c.count);
    // Stops the test on a wrong count, since the next line builds a string from that many bytes of
    // out.
    ASSERT_EQ(got, want.size());
    EXPECT_EQ(std::string(out.data(), got), want);
    EXPECT_EQ(out[c.count], '\x7f') << "nothing written past the request";
  }
  // The stream's own position is not the reader's business, nor the other
  // way round.
  ASSERT_EQ(dec_fseek64(in, 7, SEEK_SET), 0);
  char b[4];
  ASSERT_EQ(dec_fread(b, 1, 4, in), 4u);
  EXPECT_EQ(std::string(b, 4), data.substr(7, 4));
  EXPECT_EQ(dec_fclose(in), 0);
  std::vector<char> after(64);
  EXPECT_EQ(reader.Read(kBuffer + 3, after.data(), 64), 64u) << "its own descriptor outlives the stream";
  EXPECT_EQ(std::string(after.data(), 64), Want(kBuffer + 3, 64));
}

TEST_F(PositionalReaderTest, ForgetSeesTheFileAgain) {
  DecFile in = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  DecPositionalReader reader;
  ASSERT_TRUE(reader.Attach(in));
  char b[16];
  ASSERT_EQ(reader.Read(1000, b, 16), 16u);
  // The file changes under the reader (another writer).
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Bytes 1004 to 1010 lie inside the 16 bytes read from 1000, so a stale answer and a fresh one
  // differ.
  ASSERT_EQ(pwrite(fd, "CHANGED", 7, 1004), 7);
  close(fd);
  ASSERT_EQ(reader.Read(1000, b, 16), 16u);
  EXPECT_EQ(std::string(b, 16), data.substr(1000, 16)) << "served from the buffer";
  reader.Forget();
  ASSERT_EQ(reader.Read(1000, b, 16), 16u);
  // 4 old bytes, the 7 new ones and 5 old ones from 1011 make up the 16.
  EXPECT_EQ(std::string(b, 16), data.substr(1000, 4) + "CHANGED" + data.substr(1011, 5));
  dec_fclose(in);
}

TEST_F(PositionalReaderTest, RefusedWhereTheStreamsCallsMustRun) {
  DecPositionalReader unattached;
  EXPECT_FALSE(unattached.Usable());
  char b[4];
  EXPECT_EQ(unattached.Read(0, b, 4), 0u);

  // The same disk file attaches when opened with "rb", so the mode alone causes this refusal.
  DecFile writable = dec_fopen(path.c_str(), "rb+");
  ASSERT_NE(writable, nullptr);
  DecPositionalReader a;
  EXPECT_FALSE(a.Attach(writable)) << "a stream that may write";
  dec_fclose(writable);

  Put("mem://m", std::string(5000, 'm'));
  DecFile memory = dec_fopen("mem://m", "rb");
  ASSERT_NE(memory, nullptr);
  DecPositionalReader m;
  EXPECT_FALSE(m.Attach(memory)) << "a memory file";
  dec_fclose(memory);

  DecFile in = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  auto* filter = new PositionalPassingFilter();
  DecAddIOFilter(filter);
  DecPositionalReader watched;
  EXPECT_FALSE(watched.Attach(in)) << "an IO filter";
  // The filter has to go before the next Attach, which would otherwise be refused as well.
  DecRemoveIOFilter(filter);

  DecPositionalReader r;
  ASSERT_TRUE(r.Attach(in));
  filter = new PositionalPassingFilter();
  DecAddIOFilter(filter);
  // Usable follows the current filter chain rather than the state at Attach: it turns false here
  // and true again once the filter is removed, with no new Attach.
  EXPECT_FALSE(r.Usable()) << "a filter added after the reader was made";
  DecRemoveIOFilter(filter);
  EXPECT_TRUE(r.Usable());
  dec_fclose(in);
}

}  // namespace
