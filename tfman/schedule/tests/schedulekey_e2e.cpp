// The Schedule key through the real configuration service: what a
// translated policy wrote is read back, defaults stand in for values that
// are missing or not 4-byte numbers, LastStart is written (the key created
// when missing) and values are rewritten only when they change.
#include <gtest/gtest.h>

#include "config/tests/servicefixture.h"
#include "tfman/schedule/eventscheduler.h"
#include "base/registry/registry.h"
#include "tfman/schedule/schedulekey.h"

namespace {

class TfScheduleKeyE2e : public ServiceTest {};

TEST_F(TfScheduleKeyE2e, ReadsDefaultsAndWritesThroughTheService) {
  tfman::RegistryScheduleKeySource keys;
  EXPECT_EQ(keys.Open(false), nullptr);
  tfman::CTfEventScheduler scheduler(&keys);
  EXPECT_FALSE(scheduler.IsClientScheduled());
  const auto now = std::chrono::system_clock::from_time_t(1773104370);
  EXPECT_EQ(scheduler.UpdateLastTfRunTime(now), 0);  // creates the key

  auto key = keys.Open(false);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->ReadDword("LastStart", 0), 1773104370u / 60);
  EXPECT_EQ(key->ReadDword("RetryWindow", 1440), 1440u);
  HKEY raw = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, tfman::RegistryScheduleKeySource::kScheduleKey, &raw), 0);
  ASSERT_EQ(RegSetValueExUtf8(raw, "Type", 0, REG_SZ, reinterpret_cast<const BYTE*>("12345678"), 9), 0);
  RegCloseKey(raw);
  EXPECT_EQ(key->ReadDword("Type", 77), 77u);  // not a 4-byte number: the default
  key->WriteDword("Type", 2);
  key->WriteDword("MinOfDay", 600);
  key->WriteDword("DayOfWeek", 3);
  key->WriteDword("RandomizeEnabled", 0);
  EXPECT_TRUE(scheduler.IsClientScheduled());
  uint32_t next = 0, interval = 0;
  scheduler.GetTimes(&next, &interval, now + std::chrono::hours(1));
  EXPECT_EQ(interval, 604800u);
  EXPECT_GT(next, 1u);
  key->WriteDword("MinOfDay", 600);  // unchanged: no write, still read back
  EXPECT_EQ(key->ReadDword("MinOfDay", 0), 600u);
}

}  // namespace
