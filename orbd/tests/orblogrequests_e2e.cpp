// The event-log requests of the real orbd's "Korvalis-OrbIPC": the count of
// records not yet uploaded grows by one per new event, and the export
// streams every record of the system log, then its end, all with the
// request's id.
#include <gtest/gtest.h>

#include "orbd/tests/orbtest.h"

using namespace orbtest;

namespace {

uint64_t RemainingLogsT(Client& c, uint32_t id, uint32_t* status) {
  EXPECT_TRUE(c.Request(id, Client::Words({1002})));
  Client::Reply r = c.Read();
  EXPECT_TRUE(r.ok);
  if (!r.ok || r.payload.size() != 16) return ~uint64_t(0);
  EXPECT_EQ(1003u, r.Word(0));
  EXPECT_EQ(id, r.requestId());
  *status = r.Word(1);
  return uint64_t(r.Word(2)) << 32 | r.Word(3);
}

}  // namespace

TEST(OrbLogRequests, CountGrowsWithEventsAndExportStreamsThemAll) {
  Prepare({"ScanBroker"});
  const pid_t pid = StartOrbd();
  Client c;
  ASSERT_TRUE(c.connected());
  // Nothing was ever uploaded: every record counts; the scan broker's
  // extension log exists, so the answer is whole (status 0).
  uint32_t status = 9;
  const uint64_t before = RemainingLogsT(c, 7, &status);
  EXPECT_EQ(0u, status);
  EXPECT_EQ(uint64_t(SyslogRecords().size()), before);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Request(100 + i, Client::Words({45, 0})));
    ASSERT_TRUE(c.Read().ok);
  }
  EXPECT_EQ(before + 3, RemainingLogsT(c, 8, &status));

  // Export from 0 to the largest number: one 38 per record, then 39.
  ASSERT_TRUE(c.Request(55, Client::Words({37, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF})));
  uint64_t records = 0;
  for (;;) {
    Client::Reply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(55u, r.requestId());
    if (r.Word(0) == 39) break;
    ASSERT_EQ(38u, r.Word(0));
    ASSERT_GE(r.payload.size(), 33u);
    EXPECT_EQ(r.payload.size(), 33u + r.Word(7));
    ++records;
  }
  EXPECT_EQ(before + 3, records);
  StopOrbd(pid);
}
