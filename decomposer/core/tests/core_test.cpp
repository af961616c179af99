/*
 * Checks the core's small building blocks one by one against fixed expected values: the growing
 * array, the per-thread block recycler, the result and engine tables, and the text, checksum, time
 * and byte helpers. The tests need no engine or archive and may run in any order, but some touch
 * state that outlives a call. Recycled blocks and noted error causes belong to a thread, so those
 * tests start a second thread to show that it sees neither. The DOS date test sets the time zone
 * of the whole process.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/core/decutil.h"
#include "decomposer/core/fastarray.h"
#include "decomposer/core/scratch.h"

using namespace decomposer;

namespace {

// The array reports errors by throwing a string literal, so only that type is caught. An empty
// result means nothing was thrown; an exception of another type passes through and fails the
// calling test.
std::string Thrown(std::function<void()> f) {
  try {
    f();
  } catch (const char* text) {
    return text;
  }
  return "";
}

TEST(FastArrayTest, GrowsOutOfTheInlineBufferKeepingValues) {
  FastArray<uint32_t, 4> a;
  // Four values fit the inline buffer; the fifth append moves them to the heap and doubles the
  // capacity from 4 to 8.
  for (uint32_t i = 0; i < 5; ++i) a.Append(i * 10);
  EXPECT_TRUE(a.OnHeap());
  EXPECT_EQ(a.Capacity(), 8u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(a[i], i * 10);
  EXPECT_EQ(a[7], 0u);  // zero-filled growth

  // Doubling 4 gives 8, which does not reach index 12, so the capacity becomes 12 + 1 = 13.
  FastArray<uint32_t, 4> b;
  b[3 * 4] = 1;  // far past the capacity: exactly index + 1
  EXPECT_EQ(b.Capacity(), 13u);
}

TEST(FastArrayTest, CapacitySteps) {
  // The growth step changes at 8192 elements: 8191 still doubles to 16382, while 8192 grows by
  // 32768 to 40960.
  struct Case {
    uint32_t from, index, expected;
  } cases[] = {{8192, 8192, 40960}, {8191, 8191, 16382}, {4, 4, 8}};
  for (const Case& c : cases) {
    FastArray<uint8_t, 4> a;
    // Writing the last index first brings the array to exactly the starting capacity; with 4 that
    // index is still in the inline buffer. The next write is then one past the end and takes a
    // single growth step.
    a[c.from - 1] = 1;
    ASSERT_EQ(a.Capacity(), c.from);
    a[c.index] = 2;
    EXPECT_EQ(a.Capacity(), c.expected) << c.from;
    EXPECT_EQ(a[c.from - 1], 1);
  }
}

TEST(FastArrayTest, MaximumBoundsIndexAndCapacity) {
  FastArray<uint32_t, 4> a;
  // Index 6 is refused before any growth, so the capacity stays 4. Index 5 is allowed, but the
  // doubling to 8 is cut to the maximum of 6.
  a.SetMaximum(6);
  EXPECT_EQ(Thrown([&] { a[6] = 1; }), "Array Index Out Of Bounds");
  EXPECT_EQ(a.Capacity(), 4u);
  a[5] = 1;
  EXPECT_EQ(a.Capacity(), 6u);
}

TEST(FastArrayTest, ShrinkReturnsToTheInlineBufferZeroed) {
  FastArray<uint32_t, 4> a;
  for (uint32_t i = 0; i < 8; ++i) a.Append(i + 1);
  a.Shrink();
  EXPECT_FALSE(a.OnHeap());
  EXPECT_EQ(a.Capacity(), 4u);
  EXPECT_EQ(a.Count(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(a[i], 0u);
  // Constructed with false, the array carries its first four values back into the inline buffer
  // when it shrinks; the default above leaves zeros there. The other four are dropped either way.
  FastArray<uint32_t, 4> kept(false);
  for (uint32_t i = 0; i < 8; ++i) kept.Append(i + 1);
  kept.Shrink();
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(kept[i], i + 1);
  kept.Empty();
  EXPECT_EQ(kept.Count(), 0u);
}

// The virtual destructor matters here: deleting through a base pointer then passes the real
// object's size to operator delete, which decides by it whether the block is kept.
struct Recycled : DecRecycled<Recycled> {
  explicit Recycled(int v) : value(v) {}
  virtual ~Recycled() = default;
  int value;
  char room[5000];
};
// It inherits the recycling operators of Recycled, whose list holds blocks of sizeof(Recycled)
// only. The extra array must be larger than any tail padding of the base, or both sizes could be
// equal.
struct LargerRecycled : Recycled {
  LargerRecycled() : Recycled(2) {}
  char more[100];
};

// A block given back is handed out again for the class's own size only,
// by the thread that gave it back; every object is constructed anew.
TEST(DecRecycledTest, BlocksOfTheClassSizeComeBackPerThread) {
  if (!decomposer::kKeepGivenBack) GTEST_SKIP() << "under AddressSanitizer no block is kept for the next user";
  const void* first = nullptr;
  {
    auto a = std::make_unique<Recycled>(1);
    first = a.get();
  }
  // The nothrow form draws on the same list as the plain new used by make_unique, so the block
  // just given back returns. The value 7 shows that the constructor ran again on it.
  std::unique_ptr<Recycled> b(new (std::nothrow) Recycled(7));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<const void*>(b.get()), first);
  EXPECT_EQ(b->value, 7);
  // A derived class of another size does not take the kept block, and its
  // own goes back to the allocator through the virtual destructor.
  b.reset();
  // The first block now waits in the list and is still allocated, so a fresh allocation cannot
  // have its address.
  std::unique_ptr<Recycled> larger = std::make_unique<LargerRecycled>();
  EXPECT_NE(static_cast<const void*>(larger.get()), first);
  EXPECT_EQ(larger->value, 2);
  larger.reset();
  const void* other = nullptr;
  // The new thread starts with an empty list and must allocate. Its block enters that thread's own
  // list, which is freed when the thread ends.
  std::thread([&] {
    auto c = std::make_unique<Recycled>(3);
    other = c.get();
  }).join();
  EXPECT_NE(other, nullptr);
  // Getting the first block again shows that neither the larger object nor the other thread took
  // it from this thread's list.
  auto d = std::make_unique<Recycled>(4);
  EXPECT_EQ(static_cast<const void*>(d.get()), first);
}

TEST(DecCodesTest, NamesTextsAndEngines) {
  char buffer[512];
  EXPECT_STREQ(DecResultLogText(0x80040250, buffer, sizeof buffer),
               "DECERR_OUT_OF_MEMORY: Decomposer or an engine was unable to allocate memory");
  EXPECT_STREQ(DecResultLogText(0x80040232, buffer, sizeof buffer), "DECERR_TEMPDIR_INVALID");
  EXPECT_EQ(DecResultLogText(0x80040223, buffer, sizeof buffer), nullptr);
  // A cause noted on this thread follows the text of its code only.
  EXPECT_STREQ(DecResultLogText(0x80004005, buffer, sizeof buffer), "DECERR_TAR_WALK: TAR walk failed");
  DecNoteCause(0x80004005, "pax record at offset %d: not ended by LF", 512);
  EXPECT_STREQ(DecResultLogText(0x80004005, buffer, sizeof buffer),
               "DECERR_TAR_WALK: TAR walk failed: pax record at offset 512: not ended by LF");
  EXPECT_STREQ(DecResultLogText(0x80040232, buffer, sizeof buffer), "DECERR_TEMPDIR_INVALID");
  std::thread([&] {
    char other[512];
    EXPECT_STREQ(DecResultLogText(0x80004005, other, sizeof other), "DECERR_TAR_WALK: TAR walk failed");
  }).join();
  // The note would otherwise stay with this thread and be appended to the same code's text in
  // later calls.
  DecForgetCause();
  EXPECT_EQ(DecCauseOf(0x80004005), nullptr);
  // This code is in the table although it has no log text above; 0x80040201 is not in the table at
  // all.
  EXPECT_NE(DecFindResult(0x80040223), nullptr);
  EXPECT_EQ(DecFindResult(0x80040201), nullptr);
  EXPECT_STREQ(DecFindEngine(24)->createName, "DecNewZipEngine");
  EXPECT_STREQ(DecFindEngine(10)->className, "CIDEngine");
  EXPECT_EQ(DecFindEngine(2), nullptr);
  uint32_t n = 0;
  DecEngineTable(&n);
  EXPECT_EQ(n, 22u);
  // Success is any value that is not negative, so 5 counts as well as 0.
  EXPECT_TRUE(DecSucceeded(0));
  EXPECT_TRUE(DecSucceeded(5));
  EXPECT_TRUE(DecFailed(int32_t(DECERR_GENERIC)));
}

TEST(DecUtilTest, Comparisons) {
  // The pattern is passed in both cases. The result tells only equal (0) from different (1), not
  // an order: a longer and a shorter text both give 1.
  EXPECT_EQ(DecCompareNoCase("MeM", "MEM", "mem"), 0);
  EXPECT_EQ(DecCompareNoCase("MeMx", "MEM", "mem"), 1);
  EXPECT_EQ(DecCompareNoCase("Me", "MEM", "mem"), 1);
  EXPECT_EQ(DecCompareNoCaseN("MeM://a/b", "MEM://", "mem://", 6), 0);
  EXPECT_EQ(DecCompareNoCaseN("mem:/", "MEM://", "mem://", 6), 1);
  EXPECT_EQ(DecCompareNoCaseN("", "MEM://", "mem://", 0), 0);
  // This comparison does give an order, -1 as c sorts before d. A null text compares as equal.
  EXPECT_EQ(DecCompareFoldedN("ABC", "abd", 3), -1);
  EXPECT_EQ(DecCompareFoldedN("ABC", "abc", 3), 0);
  EXPECT_EQ(DecCompareFoldedN(nullptr, "abc", 3), 0);
  // Only ASCII letters change; the hyphen and the byte above 0x7F stay as they are.
  char text[] = "aZ-\xc4";
  EXPECT_STREQ(DecToUpper(text), "AZ-\xc4");
  EXPECT_STREQ(DecToLower(text), "az-\xc4");
}

// The folding path must give zlib's value for every length, alignment and
// starting value: lengths around the 16- and 64-byte steps and the size
// where folding starts, chained calls, and all-ones and zero bytes.
TEST(DecUtilTest, CRC32MatchesZlib) {
  // The 64 spare bytes leave room for the longest length at the largest offset, 70000 + 13.
  std::vector<uint8_t> data(70000 + 64);
  uint32_t seed = 12345;
  for (uint8_t& b : data) {
    // A fixed seed gives the same bytes in each run. The upper bits are used because the low bits
    // of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    b = uint8_t(seed >> 16);
  }
  auto zlib = [](uint32_t crc, const uint8_t* p, size_t n) { return uint32_t(crc32(crc, p, uInt(n))); };
  for (size_t n : {0, 1, 15, 63, 64, 255, 256, 257, 271, 319, 320, 1000, 4096, 65536, 70000}) {
    for (size_t offset : {0, 1, 7, 13}) {
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        const uint8_t* p = data.data() + offset;
        EXPECT_EQ(DecCRC32Update(start, p, n), zlib(start, p, n)) << n << " at " << offset << " from " << start;
      }
    }
  }
  const uint32_t whole = zlib(0, data.data(), data.size());
  // Pieces of 300, 20000 and the remaining 49764 bytes, each started from the previous result,
  // must give the value of one pass.
  uint32_t chained = DecCRC32Update(0, data.data(), 300);
  chained = DecCRC32Update(chained, data.data() + 300, 20000);
  chained = DecCRC32Update(chained, data.data() + 20300, data.size() - 20300);
  EXPECT_EQ(chained, whole);
  for (uint8_t fill : {uint8_t(0), uint8_t(0xFF)}) {
    std::vector<uint8_t> same(5000, fill);
    EXPECT_EQ(DecCRC32Update(0, same.data(), same.size()), zlib(0, same.data(), same.size()));
  }
}

TEST(DecUtilTest, FileTimes) {
  DecFileTime ft;
  // Seconds are rounded down to a multiple of 15 and then counted in units of 100 ns: 14 gives the
  // same value as 0, and 15 adds 15 * 10000000.
  DecTimeToFileTime(0, &ft);
  EXPECT_EQ(ft.Value(), 116444736000000000ull);
  DecTimeToFileTime(14, &ft);
  EXPECT_EQ(ft.Value(), 116444736000000000ull);
  DecTimeToFileTime(15, &ft);
  EXPECT_EQ(ft.Value(), 116444736000000000ull + 150000000);
  // Before 2038 the same as ever; after it no wrap.
  for (int64_t t : {int64_t(0), int64_t(1700000010), int64_t(2147483640), int64_t(4102444800)}) {
    DecTimeToFileTime(t, &ft);
    int64_t back;
    DecFileTimeToTime(ft, &back);
    EXPECT_EQ(back, t - t % 15) << t;
  }
}

TEST(DecUtilTest, DosDates) {
  // DOS dates carry no zone and are read as local time, so the zone is fixed for the expected
  // number below to hold.
  setenv("TZ", "UTC", 1);
  tzset();
  DecFileTime ft{};
  // The year counts from 1980 and seconds are stored halved, so this is 15 June 2020, 12:30:20.
  uint16_t goodDate = uint16_t((2020 - 1980) << 9 | 6 << 5 | 15), goodTime = uint16_t(12 << 11 | 30 << 5 | 10);
  ASSERT_EQ(DecDosToFileTime(goodDate, goodTime, &ft), 1);
  int64_t t;
  DecFileTimeToTime(ft, &t);
  // 12:30:20 is rounded down to 12:30:15, which is 1592224215.
  EXPECT_EQ(t, 1592224215 - 1592224215 % 15);
  uint16_t date = 0, time = 0;
  ASSERT_EQ(DecFileTimeToDos(ft, &date, &time), 1);
  // The time is not compared, since the rounding has changed its seconds.
  EXPECT_EQ(date, goodDate);
  // One field is out of range in each of the first five: day 0, month 13, hour 24, minute 60,
  // second 62. The last is a real date, 1 January 2037 (year field 57), refused for its year.
  struct Bad {
    uint16_t date, time;
  } bad[] = {{uint16_t(goodDate & ~0x1F), goodTime},
             {uint16_t((goodDate & ~0x1E0) | 13 << 5), goodTime},
             {goodDate, uint16_t(24 << 11)},
             {goodDate, uint16_t(60 << 5)},
             {goodDate, uint16_t(31)},
             {0x7200 | 1 << 5 | 1, 0}};
  for (const Bad& b : bad) EXPECT_EQ(DecDosToFileTime(b.date, b.time, &ft), 0) << b.date << " " << b.time;
  DecTimeToFileTime(0, &ft);  // 1970: before the DOS epoch
  EXPECT_EQ(DecFileTimeToDos(ft, &date, &time), 0);
}

TEST(DecUtilTest, LongNamesAreCut) {
  static char out[4095];
  // A result has at most 4094 characters and a terminator. The mark takes 11, leaving 4083 of the
  // name, or 4079 when ".txt" is kept behind it. A long ending, or one with a slash after the dot,
  // is not kept as an extension.
  struct Case {
    std::string name, expected;
  } cases[] = {
      {std::string(4094, 'a'), std::string(4094, 'a')},
      {std::string(4095, 'a'), std::string(4083, 'a') + "[TRUNCATED]"},
      {std::string(4100, 'a') + ".txt", std::string(4079, 'a') + "[TRUNCATED].txt"},
      {std::string(4100, 'a') + ".verylongext", std::string(4083, 'a') + "[TRUNCATED]"},
      {std::string(4100, 'a') + ".a/b", std::string(4083, 'a') + "[TRUNCATED]"},
  };
  for (const Case& c : cases) {
    DecCopyFileName(c.name.c_str(), out);
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_LE(strlen(out), 4094u);
  }
}

TEST(DecUtilTest, BlockSizesAndBytes) {
  // The quotient is lowered to a power of two and capped at 1048576: 100 / 3 = 33 gives 32. A
  // divisor of 0 acts as 1 here, a quotient of 0 gives 1, and the tiny size 2 gives 0.
  EXPECT_EQ(DecBlockSize(5000000, 1), 1048576u);
  EXPECT_EQ(DecBlockSize(100, 3), 32u);
  EXPECT_EQ(DecBlockSize(2, 1), 0u);
  EXPECT_EQ(DecBlockSize(100, 0), 64u);
  EXPECT_EQ(DecBlockSize(100, 1000), 1u);
  uint8_t b[4];
  DecWriteU32BE(b, 0x01020304);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(DecReadU32BE(b), 0x01020304u);
  DecWriteU16BE(b, 0xA1B2);
  EXPECT_EQ(DecReadU16BE(b), 0xA1B2);
  char buffer[16];
  // The returned length leaves out the terminator.
  EXPECT_EQ(DecGetDefaultTempDir(sizeof buffer, buffer), 4u);
  EXPECT_STREQ(buffer, "/tmp");
  size_t position = 0, length = 0;
  char token[8];
  // Position and length carry the place from call to call, so the same two variables go into each.
  // Leading separators are skipped, and the call after the last token returns false.
  ASSERT_TRUE(DecNextToken("  ab,cd", " ,", &position, &length, token, 7));
  EXPECT_STREQ(token, "ab");
  ASSERT_TRUE(DecNextToken("  ab,cd", " ,", &position, &length, token, 7));
  EXPECT_STREQ(token, "cd");
  EXPECT_FALSE(DecNextToken("  ab,cd", " ,", &position, &length, token, 7));
  const char* text = "abc";
  EXPECT_EQ(DecNextChar(text), text + 1);
  EXPECT_EQ(DecPrevCharStart(text, text + 2), text + 1);
}

}  // namespace
