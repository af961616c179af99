// Records, record sets, the two maps, the adapter and the publisher.
#include <gtest/gtest.h>

#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/recordmaps.h"
#include "scanbroker/logpipe/records.h"
#include "scanbroker/logpipe/tests/sblog_testutil.h"

using namespace kor::logpipe;
using sblogtest::LineFields;
using sblogtest::MakeLine;

namespace {

// Events of the anomaly map's kind: each line its own session unless told.
class AnomalyFeedT {
 public:
  explicit AnomalyFeedT(CRecordSetMap& map) : map_(map) {}
  int Feed(const LineFields& parts) {
    IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(parts));
    bool now = false;
    int rc = map_.AddEvent(e, &now);
    e->Release();
    return rc;
  }

 private:
  CRecordSetMap& map_;
};

void SetUpAnomalyMapT(CRecordSetMap& map, IEventListener* listener) {
  map.SetName("AnomalyMap");
  map.AddEventId("5");
  map.SetPrimaryEventId("5");
  map.SetSecondaryEventId("5");
  map.AddListener(listener);
}

LineFields StampedT(int second) {
  LineFields parts;
  char stamp[16];
  snprintf(stamp, sizeof stamp, "380B0F0C1E%02X", second);
  parts.stamp = stamp;
  return parts;
}

}  // namespace

TEST(RecordTest, CountsOccurrencesAfterTheFirst) {
  CRecord record;
  IVelLogEvent* events[3];
  for (int i = 0; i < 3; ++i) events[i] = sblogtest::MakeEvent(MakeLine(StampedT(i)));
  record.AddEvent(events[0]);
  EXPECT_EQ(record.GetCount(), 0);
  EXPECT_EQ(record.firstTime(), "380B0F0C1E00");
  record.AddEvent(events[1]);
  EXPECT_EQ(record.GetCount(), 1);
  EXPECT_EQ(record.firstTime(), "380B0F0C1E01");
  record.AddEvent(events[2]);
  EXPECT_EQ(record.GetCount(), 2);
  EXPECT_EQ(record.lastTime(), "380B0F0C1E02");
  IVelLogEvent* held = nullptr;
  record.GetEvent(&held);
  EXPECT_EQ(held, events[0]);
  const char* begin;
  const char* end;
  held->GetBeginTime(&begin);
  held->GetEndTime(&end);
  EXPECT_STREQ(begin, "380B0F0C1E01");
  EXPECT_STREQ(end, "380B0F0C1E02");
  EXPECT_EQ(held->GetCount(), 2);
  record.Reset();
  record.AddEvent(events[1]);
  EXPECT_EQ(record.GetCount(), 1);
  EXPECT_EQ(record.firstTime(), record.lastTime());
  record.SetCount(-1);
  EXPECT_EQ(record.GetCount(), 1);
  for (auto* e : events) e->Release();
}

TEST(RecordTest, ProtectRecordKey) {
  LineFields parts;
  parts.eventId = "45";
  IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(parts));
  CKorProtectRecord record;
  record.AddEvent(e);
  std::string key;
  ASSERT_TRUE(record.GetKey(key));
  EXPECT_EQ(key, "45_infected_c");
  EXPECT_EQ(record.key(), "");
  e->Release();
}

TEST(RecordSetTest, KeysAndRefusals) {
  sblogtest::RecordingListener listener;
  CAggregatePublisher publisher;
  publisher.AddListener(&listener);
  CRecordSet set("", &publisher);
  set.SetPrimaryEventId("5");
  set.SetSecondaryEventId("5");
  LineFields parts;
  parts.sub = "";  // no sub-fields, empty 54 and 10 below
  IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(parts));
  ASSERT_EQ(set.AddEvent(e), kSbOk);
  ASSERT_EQ(set.AddEvent(e), kSbOk);
  EXPECT_EQ(set.GetRecordCount(), 1);
  std::string key;
  CRecord* record = nullptr;
  set.GetRecordAt(0, &key, &record);
  EXPECT_EQ(key, "5___2_4_");
  EXPECT_EQ(record->GetCount(), 0);
  std::string setKey;
  ASSERT_TRUE(set.GetSetKey(setKey));
  EXPECT_EQ(setKey, "EICAR-Test-File_4_/srv/eicar.com");
  e->Release();

  CRecordSet inet("eicar", &publisher);
  inet.SetSecondaryEventId("5");
  inet.SetPrimaryEventId("5");
  e = sblogtest::MakeEvent(MakeLine(LineFields()));
  inet.AddEvent(e);
  ASSERT_TRUE(inet.GetSetKey(setKey));
  EXPECT_EQ(setKey, "EICAR-Test-File_4_InetCache");
  e->Release();

  CRecordSet other("", &publisher);
  other.SetPrimaryEventId("5");
  LineFields four;
  four.eventId = "4";
  e = sblogtest::MakeEvent(MakeLine(four));
  EXPECT_EQ(other.AddEvent(e), kSbFail);
  e->Release();
}

TEST(RecordSetTest, MergeCountsAndRefusedPublication) {
  sblogtest::RecordingListener listener;
  CAggregatePublisher publisher;
  publisher.AddListener(&listener);
  CRecordSet older("", &publisher), newer("", &publisher);
  for (CRecordSet* s : {&older, &newer}) {
    s->SetPrimaryEventId("5");
    s->SetSecondaryEventId("5");
  }
  // Three records in the older set (three actions), one shared.
  for (const char* action : {"4", "5", "6"}) {
    LineFields parts;
    parts.action = action;
    IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(parts));
    older.AddEvent(e);
    e->Release();
  }
  std::string sharedKey;
  CRecord* shared = nullptr;
  older.GetRecordAt(0, &sharedKey, &shared);
  shared->SetCount(3);
  IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(LineFields()));
  newer.AddEvent(e);
  e->Release();
  ASSERT_EQ(newer.Merge(&older), kSbOk);
  EXPECT_EQ(newer.GetRecordCount(), 3);
  CRecord* mine = nullptr;
  ASSERT_TRUE(newer.FindRecord(sharedKey, &mine));
  EXPECT_EQ(mine->GetCount(), 4);
  EXPECT_EQ(older.GetRecordCount(), 3);

  listener.answer = 9;
  EXPECT_EQ(newer.PublishPending(), kSbFail);
  EXPECT_TRUE(newer.HasPending());
  listener.answer = 0;
  EXPECT_EQ(newer.PublishPending(), kSbOk);
  EXPECT_FALSE(newer.HasPending());
  EXPECT_EQ(listener.lines.size(), 3u);
}

TEST(RecordSetMapTest, RepeatsOfOneDetectionArriveAsOneCountedRecord) {
  sblogtest::RecordingListener listener;
  CRecordSetMap map;
  SetUpAnomalyMapT(map, &listener);
  AnomalyFeedT feed(map);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(feed.Feed(StampedT(i)), kSbOk);
  // The first at once; the other nine folded into one set.
  ASSERT_EQ(listener.lines.size(), 1u);
  EXPECT_EQ(map.sessionCount(), 1u);
  map.PublishPending(1000);
  ASSERT_EQ(listener.lines.size(), 2u);
  EXPECT_EQ(listener.counts[1], 9);
  EXPECT_EQ(map.GetLastPublishTime(), 1000);
  map.PublishPending(1010);
  EXPECT_EQ(listener.lines.size(), 2u);  // nothing follows

  // A refused record stays pending and the map pending.
  feed.Feed(StampedT(20));
  listener.answer = 5;
  map.SetPending(false);
  map.PublishPending(1020);
  EXPECT_TRUE(map.IsPending());
  listener.answer = 0;
  map.PublishPending(1030);
  EXPECT_EQ(listener.counts.back(), 1);
}

TEST(RecordSetMapTest, OtherEventsOfAnUnknownSessionAreNotTaken) {
  sblogtest::RecordingListener listener;
  CRecordSetMap map;
  SetUpAnomalyMapT(map, &listener);
  map.SetPrimaryEventId("3");
  LineFields parts;
  parts.session = "{S}";
  EXPECT_EQ(AnomalyFeedT(map).Feed(parts), kSbOk);
  EXPECT_EQ(map.sessionCount(), 0u);
}

TEST(RecordSetMapTest, ExpiryTimingAndEmptySets) {
  sblogtest::RecordingListener listener;
  CRecordSetMap map;
  SetUpAnomalyMapT(map, &listener);
  AnomalyFeedT feed(map);
  // Sessions whose events give no set key: never filed, never published.
  for (int i = 0; i < 5; ++i) {
    LineFields parts = StampedT(i);
    parts.path = "";
    feed.Feed(parts);
  }
  feed.Feed(StampedT(9));
  map.PublishPending(5000);
  ASSERT_EQ(map.sessionCount(), 6u);
  map.SetCreationTime(4000);
  map.SetLastPublishTime(5000);
  map.OnTimer(3600, 5000 + 7199);
  EXPECT_EQ(map.sessionCount(), 6u);
  map.SetLastPublishTime(3000);  // older than the creation time: no expiry
  map.OnTimer(3600, 20000);
  EXPECT_EQ(map.sessionCount(), 6u);
  map.SetLastPublishTime(5000);
  map.OnTimer(3600, 5000 + 7200);
  // Every finished set goes, those without records or keys too.
  EXPECT_EQ(map.sessionCount(), 0u);
  EXPECT_EQ(map.indexSize(), 0u);
}

TEST(RecordMapTest, PublishesAtOnceCountsAndExpiresWithItsIndex) {
  sblogtest::RecordingListener listener;
  CRecordMap map;
  map.AddEventId("45");
  map.AddListener(&listener);
  LineFields parts;
  parts.eventId = "45";
  bool now = false;
  IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(parts));
  ASSERT_EQ(map.AddEvent(e, &now), kSbOk);
  EXPECT_TRUE(now);
  now = false;
  ASSERT_EQ(map.AddEvent(e, &now), kSbOk);
  EXPECT_FALSE(now);
  e->Release();
  EXPECT_EQ(map.indexSize(), 1u);
  map.PublishPending(100);
  ASSERT_EQ(listener.counts.size(), 1u);
  EXPECT_EQ(listener.counts[0], 1);
  EXPECT_FALSE(map.IsPending());

  uint32_t size = 0;
  ASSERT_EQ(map.Serialize(nullptr, &size), kSbOk);
  std::vector<uint8_t> form(size);
  ASSERT_EQ(map.Serialize(form.data(), &size), kSbOk);
  CRecordMap back;
  ASSERT_EQ(back.Deserialize(form.data(), size), kSbOk);
  EXPECT_EQ(back.recordCount(), 1u);

  map.SetCreationTime(0);
  map.SetLastPublishTime(0);
  map.OnTimer(10, 100);
  EXPECT_EQ(map.recordCount(), 0u);
  EXPECT_EQ(map.indexSize(), 0u);
}

TEST(AdapterTest, RoutingAndInterval) {
  sblogtest::CollectingSink sink;
  sblogtest::RecordingListener out;
  CAggregationAdapter adapter(&sink);
  adapter.AddListener(&out);
  CRecordSetMap map;
  SetUpAnomalyMapT(map, nullptr);
  adapter.AddMap(&map);
  adapter.AddMap(&map);
  EXPECT_EQ(adapter.mapCount(), 1u);
  adapter.RemoveMap("NotThere");
  EXPECT_EQ(adapter.mapCount(), 1u);

  IVelLogEvent* five = sblogtest::MakeEvent(MakeLine(LineFields()));
  LineFields fourFields;
  fourFields.eventId = "4";
  IVelLogEvent* four = sblogtest::MakeEvent(MakeLine(fourFields));
  // Interval 0: everything straight through.
  EXPECT_EQ(adapter.OnEvent(five), 0);
  EXPECT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(adapter.SetInterval(86401), kSbBadArg);
  EXPECT_EQ(sink.Count("invalid value for aggregation interval"), 1);
  EXPECT_EQ(adapter.SetInterval(4294967295u), kSbBadArg);
  EXPECT_EQ(adapter.SetInterval(86400), kSbOk);
  EXPECT_EQ(adapter.SetInterval(86400), kSbOk);
  EXPECT_EQ(sink.Count("invalid"), 2);
  // Uninteresting: direct. Interesting: through the map (first one at once
  // through the event sink).
  EXPECT_EQ(adapter.OnEvent(four), 0);
  EXPECT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(adapter.OnEvent(five), 0);
  EXPECT_EQ(out.lines.size(), 3u);
  EXPECT_TRUE(map.IsPending());
  five->Release();
  four->Release();
}

TEST(PublisherTest, StopsAtTheFirstRefusal) {
  sblogtest::RecordingListener a, b, c;
  b.answer = 5;
  CAggregatePublisher publisher;
  IVelLogEvent* e = sblogtest::MakeEvent("x,y");
  EXPECT_EQ(publisher.Publish(e), 0);
  publisher.AddListener(&a);
  publisher.AddListener(&b);
  publisher.AddListener(&c);
  publisher.AddListener(nullptr);
  EXPECT_EQ(publisher.size(), 3u);
  EXPECT_EQ(publisher.Publish(e), 5);
  EXPECT_EQ(a.lines.size(), 1u);
  EXPECT_TRUE(c.lines.empty());
  EXPECT_EQ(publisher.Publish(nullptr), 0);
  e->Release();
}

TEST(RecordSetMapTest, ASetFiledUnderTwoKeysLeavesNoStaleEntry) {
  sblogtest::RecordingListener listener;
  CRecordSetMap map;
  SetUpAnomalyMapT(map, &listener);
  AnomalyFeedT feed(map);
  // One session finds two threats: its set is filed under both keys.
  LineFields x, y;
  x.session = y.session = "{A}";
  y.threat = "Other-Threat";
  feed.Feed(x);
  feed.Feed(y);
  EXPECT_EQ(map.indexSize(), 2u);
  // A later session folds it away under the first key; nothing may still
  // name it under the second.
  x.session = "{B}";
  feed.Feed(x);
  EXPECT_EQ(map.sessionCount(), 1u);
  EXPECT_EQ(map.indexSize(), 1u);
  y.session = "{C}";
  EXPECT_EQ(feed.Feed(y), kSbOk);
  EXPECT_EQ(map.indexSize(), 2u);
  // Expiry too drops every key of the sets it deletes.
  map.PublishPending(100);
  map.SetCreationTime(0);
  map.SetLastPublishTime(100);
  map.OnTimer(10, 200);
  EXPECT_EQ(map.sessionCount(), 0u);
  EXPECT_EQ(map.indexSize(), 0u);
}
