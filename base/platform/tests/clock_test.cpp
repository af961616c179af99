/*
 * Checks the tick counts, the timers, the DOS date packing and the CPU load of the clock layer.
 * Conversions with fixed inputs run over tables whose rows hold the expected result, while calls
 * that read the live clock are held to bounds only. The CPU load is tested in stages: the formula,
 * the reading of an uptime file, the two readings through a scripted reader, and last the real
 * call.
 */
#include "base/platform/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using kor::clock_detail::CpuLoadPercent;
using kor::clock_detail::GetCpuLoadWith;
using kor::clock_detail::ReadUptimeFile;
using kor::clock_detail::TicksBetween;

// Expected counts are the elapsed time times 18, rounded down: 1.5 s gives 27, and 55555
// microseconds give 0.99999, so 0.
TEST(Ticks, EighteenPerSecondFromTheBase) {
  struct Case {
    int64_t s0, us0, s, us;
    DWORD ticks;
  };
  const Case cases[] = {
      {1000, 0, 1000, 0, 0},               // right at the start
      {1000, 250000, 1001, 750000, 27},    // 1.5 s later
      {1000, 0, 1001, 0, 18},
      {1000, 0, 1000, 55555, 0},           // just under one tick
      {1000, 0, 1000, 55556, 1},
      // 0.1 s across a second boundary is one tick (1.8), not two.
      {1000, 950000, 1001, 50000, 1},
      {1000, 999999, 1001, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TicksBetween(c.s0, c.us0, c.s, c.us), c.ticks)
        << c.s0 << "." << c.us0 << " -> " << c.s << "." << c.us;
  }
  // Long uptimes wrap the 32-bit count instead of overflowing.
  const int64_t years = 300000000;  // about 9.5 years of seconds
  // 300000000 s times 18 is 5400000000; less 2^32 that leaves 1105032704 in the 32-bit count.
  EXPECT_EQ(TicksBetween(0, 0, years, 0), static_cast<DWORD>(static_cast<uint64_t>(years) * 18));
}

TEST(Ticks, CountersAgreeAndStampsStartAtZero) {
  DWORD a = GetCurrentTicks();
  DWORD b = GetTicks();
  // A tick may pass between the two calls, hence 0 or 1. The difference is unsigned, so it also
  // holds across a wrap, and a second counter running behind the first would show as a huge
  // number.
  EXPECT_LE(b - a, 1u);
  TickStamp stamp;
  RecordTickStamp(&stamp);
  EXPECT_EQ(stamp.zone.tz_minuteswest, 0);
  EXPECT_EQ(stamp.zone.tz_dsttime, 0);
  EXPECT_EQ(TickStampElapsed(&stamp), 0u);
  // Moving the stamp back stands in for waiting: two seconds are 36 ticks, and the time really
  // spent can only add to them.
  stamp.time.tv_sec -= 2;
  EXPECT_GE(TickStampElapsed(&stamp), 36u);
}

TEST(Timers, SleepAndHighResolutionTimerAgree) {
  auto start = std::chrono::steady_clock::now();
  DWORD before = GetHighResolutionTimer();
  Sleep(20);
  DWORD after = GetHighResolutionTimer();
  auto slept = std::chrono::steady_clock::now() - start;
  EXPECT_GE(slept, std::chrono::milliseconds(20));
  // 20 ms are 200 units; the bound leaves 1 ms of slack between the two clocks.
  EXPECT_GE(after - before, 190u);  // 100-microsecond units
  // Ten seconds is generous for a busy machine, yet a timer running backwards would wrap to a huge
  // difference and fail.
  EXPECT_LT(after - before, 100000u);
}

TEST(DosDateTime, EncodesTheUtcBreakdown) {
  struct Case {
    time_t seconds;
    WORD date, time;
  };
  // The date packs years since 1980 from bit 9, the month from bit 5 and the day below: 0x21 is
  // month 1, day 1 of year 0. The time packs hours from bit 11, minutes from bit 5 and half
  // seconds, so 59 becomes 29.
  const Case cases[] = {
      {315532800, 0x21, 0},  // 1980-01-01 00:00:00 UTC
      // 2024-02-29 13:45:59 UTC: seconds halved.
      {1709214359, static_cast<WORD>((44 << 9) | (2 << 5) | 29), static_cast<WORD>((13 << 11) | (45 << 5) | 29)},
      // 2107-12-31 23:59:58 UTC, the last representable date.
      {4354819198, static_cast<WORD>((127 << 9) | (12 << 5) | 31), static_cast<WORD>((23 << 11) | (59 << 5) | 29)},
  };
  for (const Case& c : cases) {
    // The first case expects a time of 0, so the start value shows that zero is really stored.
    WORD date = 0xFFFF, time = 0xFFFF;
    TimeToDosDateTime(c.seconds, &date, &time);
    EXPECT_EQ(date, c.date) << c.seconds;
    EXPECT_EQ(time, c.time) << c.seconds;
  }
}

TEST(CpuLoad, IdleTimeIsSharedAmongProcessors) {
  struct Case {
    double up1, idle1, up2, idle2;
    long cpus;
    int load;
  };
  // The load is the share of processor time that was not idle. With four processors and one second
  // of uptime, an idle growth of 2 out of 4 gives 50.
  const Case cases[] = {
      {100, 50, 101, 51, 1, 0},      // idle single processor
      {100, 50, 101, 50, 1, 100},    // busy single processor
      {100, 50, 101, 50.5, 1, 50},
      {100, 400, 101, 404, 4, 0},    // four idle processors: idle grows 4x uptime
      {100, 400, 101, 402, 4, 50},   // half of four processors busy
      {100, 400, 101, 400, 4, 100},
      {100, 50, 100, 60, 1, 0},      // uptime unchanged
      {100, 50, 101, 51.03, 1, 3},   // noise above the uptime: magnitude
      {100, 50, 101, 50.004, 1, 100},  // 99.6 rounds to 100
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CpuLoadPercent(c.up1, c.idle1, c.up2, c.idle2, c.cpus), c.load)
        << c.up1 << " " << c.idle1 << " -> " << c.up2 << " " << c.idle2 << " on " << c.cpus;
  }
}

TEST(CpuLoad, ReadsTheUptimeFileTwice) {
  char path[] = "/tmp/kor_uptime_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char content[] = "12345.67 98765.43\n";
  ASSERT_EQ(write(fd, content, sizeof(content) - 1), static_cast<ssize_t>(sizeof(content) - 1));
  close(fd);
  double up = 0, idle = 0;
  EXPECT_TRUE(ReadUptimeFile(path, &up, &idle));
  EXPECT_DOUBLE_EQ(up, 12345.67);
  EXPECT_DOUBLE_EQ(idle, 98765.43);
  unlink(path);
  EXPECT_FALSE(ReadUptimeFile(path, &up, &idle));

  // One second passes with no idle time, so both processors count as fully busy. The start value
  // of next decides which reading runs out of samples, and a failed reading yields load 0.
  std::vector<std::pair<double, double>> samples = {{10, 20}, {11, 20}};
  size_t next = 0;
  auto reader = [&](double* u, double* i) {
    if (next >= samples.size()) return false;
    *u = samples[next].first;
    *i = samples[next].second;
    ++next;
    return true;
  };
  EXPECT_EQ(GetCpuLoadWith(reader, 2, 0), 100);
  next = 1;  // the second reading fails
  EXPECT_EQ(GetCpuLoadWith(reader, 2, 0), 0);
  next = 2;  // the first reading fails
  EXPECT_EQ(GetCpuLoadWith(reader, 2, 0), 0);

  int load = GetCpuLoad();
  // The machine's real load is unknown here, so only the range is checked.
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}
