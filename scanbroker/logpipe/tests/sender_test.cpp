// The sender: forwarding rules, event-log numbers, the UTC rewrite, send
// failures that skip and those that wait.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "eventlog/ckolog.h"
#include "scanbroker/logpipe/sender.h"
#include "scanbroker/logpipe/tests/fakekolog.h"
#include "scanbroker/logpipe/tests/sblog_testutil.h"
#include "testkit/scratchdir.h"

using namespace kor::logpipe;
using sblogtest::LineFields;
using sblogtest::MakeLine;

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTzT {
 public:
  explicit ScopedTzT(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTzT() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

struct SenderRigT {
  sblogtest::FakeKoLog log;
  sblogtest::CollectingSink sink;
  sblogtest::TableSettings settings;
  CVelLogSender sender{&log, &sink, &settings};
  int Send(const LineFields& parts, int32_t count = 1) {
    IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(parts));
    e->SetCount(count);
    e->SetBeginTime(parts.stamp.c_str());
    e->SetEndTime(parts.stamp.c_str());
    // Each send is a pass of its own: switches set between sends count.
    sender.BeginPass();
    int rc = sender.OnEvent(e);
    e->Release();
    return rc;
  }
};

LineFields EventT(const char* id) {
  LineFields parts;
  parts.eventId = id;
  return parts;
}

}  // namespace

TEST(SenderTest, UtcRewriteAcrossDaylightSaving) {
  ScopedTzT tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* local;
    const char* utc;
  } cases[] = {
      {"380B0F0C1E00", "380B0F0B1E00"},  // 15 Dec 2026 12:30 CET
      {"38060F0C1E00", "38060F0A1E00"},  // 15 Jul 2026 12:30 CEST
      {"38021D031E00", "38021D011E00"},  // 29 Mar 2026 03:30, just after the change
      {"38091901 1E00", nullptr},        // not hexadecimal
      {"380919011E00", "380918171E00"},  // 25 Oct 2026 01:30 CEST, the day before in UTC
      {"390001001E2a", "380B1F171E2A"},  // 1 Jan 2027 00:30:42, lower case read
      {"380B", nullptr},
      {"38ZB0F0C1E00", nullptr},
  };
  for (const auto& c : cases) {
    std::string line = std::string(c.local) + ",5,rest";
    bool ok = RewriteStampToUtc(line);
    EXPECT_EQ(ok, c.utc != nullptr) << c.local;
    if (c.utc) {
      EXPECT_EQ(line, std::string(c.utc) + ",5,rest");
    }
  }
  // The FILETIME of the local instant.
  struct tm t = {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = 11;
  t.tm_min = 30;
  uint64_t expected = static_cast<uint64_t>(timegm(&t)) * 10000000ull + 116444736000000000ull;
  EXPECT_EQ(StampToFileTime("380B0F0C1E00"), expected);
  EXPECT_EQ(StampToFileTime("380B0F0C1E0"), 0u);
  EXPECT_EQ(StampToFileTime("380B0F0C1E00X"), 0u);
  EXPECT_EQ(StampToFileTime(nullptr), 0u);
}

TEST(SenderTest, ForwardingRulesAndNumbers) {
  ScopedTzT tz("UTC0");
  SenderRigT rig;
  // Not forwarded without a switch (45) and with a message; always (5).
  EXPECT_EQ(rig.Send(EventT("45")), 0);
  EXPECT_EQ(rig.sink.Count("forwarding disabled for this event"), 1);
  EXPECT_TRUE(rig.log.sent.empty());
  rig.settings.values["Common\\ForwardEvents\\0\\45"] = 1;
  EXPECT_EQ(rig.Send(EventT("45")), 0);
  ASSERT_EQ(rig.log.sent.size(), 1u);
  EXPECT_TRUE(rig.log.sent[0].extension);
  EXPECT_EQ(rig.log.sent[0].technology, "ScanBroker");

  EXPECT_EQ(rig.Send(EventT("5"), 0), 0);
  ASSERT_EQ(rig.log.sent.size(), 2u);
  EXPECT_EQ(rig.log.sent[1].count, 1u);  // count 0 goes as 1
  EXPECT_EQ(rig.log.sent[1].begin, StampToFileTime("380B0F0C1E00"));
  EXPECT_EQ(rig.log.sent[1].line, MakeLine(LineFields()));
  LineFields silent = EventT("5");
  silent.action = "14";
  size_t debugBefore = rig.sink.texts.size();
  EXPECT_EQ(rig.Send(silent), 0);
  EXPECT_EQ(rig.log.sent.size(), 2u);
  EXPECT_EQ(rig.sink.texts.size(), debugBefore);

  // The start (3) and end (2) of a scan only with their switches.
  EXPECT_EQ(rig.Send(EventT("3")), 0);
  EXPECT_EQ(rig.Send(EventT("2")), 0);
  EXPECT_EQ(rig.log.sent.size(), 2u);
  rig.settings.values["Common\\ForwardEvents\\0\\3"] = 1;
  rig.settings.values["Common\\ForwardEvents\\0\\2"] = 1;
  EXPECT_EQ(rig.Send(EventT("3")), 0);
  EXPECT_EQ(rig.Send(EventT("2")), 0);
  EXPECT_EQ(rig.log.sent.size(), 4u);
  // 43 and 44 are on by default.
  EXPECT_EQ(rig.Send(EventT("43")), 0);
  EXPECT_EQ(rig.log.sent.size(), 5u);

  struct SystemCase {
    const char* id;
    uint32_t number;
    uint32_t severity;
  } system[] = {{"4", 0x12071004, 0}, {"6", 0x12071006, 2}, {"13", 0x12070204, 0},
                {"14", 0x12070202, 0}, {"9", 0x12109999, 0},  {"30", 0x1207101E, 1}};
  for (const auto& c : system) {
    std::string id = c.id;
    rig.settings.values["Common\\ForwardEvents\\0\\" + id] = 1;
    size_t before = rig.log.sent.size();
    EXPECT_EQ(rig.Send(EventT(c.id)), 0);
    ASSERT_EQ(rig.log.sent.size(), before + 1) << c.id;
    const auto& e = rig.log.sent.back();
    EXPECT_FALSE(e.extension);
    EXPECT_EQ(e.number, c.number) << c.id;
    EXPECT_EQ(e.severity, c.severity) << c.id;
    EXPECT_EQ(e.category, 2u);
    EXPECT_EQ(e.source, "Korvalis AntiVirus");
    EXPECT_EQ(e.text, "infected");
  }
  // Event IDs of category 2 and above never go.
  rig.settings.values["Common\\ForwardEvents\\2\\20004"] = 1;
  size_t before = rig.log.sent.size();
  EXPECT_EQ(rig.Send(EventT("20004")), 0);
  EXPECT_EQ(rig.log.sent.size(), before);
  EXPECT_TRUE(IsForwardedByDefault(44));
  EXPECT_FALSE(IsAlwaysForwardedEvent(43));
  EXPECT_EQ(EventCategory(10005), 1u);
}

TEST(SenderTest, FailuresThatSkipAndFailuresThatWait) {
  ScopedTzT tz("UTC0");
  SenderRigT rig;
  LineFields bad = EventT("5");
  bad.stamp = "38QB0F0C1E00";
  EXPECT_EQ(rig.Send(bad), 0);  // skipped for good
  EXPECT_EQ(rig.sink.Count("Conversion to UTC failed."), 1);
  EXPECT_EQ(rig.log.extensionCalls, 0);

  rig.log.answers = {ERR_KL_NOTENOUGHSPACE};
  EXPECT_EQ(rig.Send(EventT("5")), kSendFailed);
  rig.log.answers = {ERR_KL_NOEXTMAP};
  EXPECT_EQ(rig.Send(EventT("5")), kSendNoExtensionMap);
  rig.log.answers = {TECH_EXT_NOT_FOUND};
  EXPECT_EQ(rig.Send(EventT("5")), 0);
  EXPECT_EQ(rig.sink.Count("refused the event for good"), 1);
  EXPECT_TRUE(rig.log.sent.empty());

  CVelLogSender orphan(nullptr, &rig.sink, nullptr);
  IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(LineFields()));
  EXPECT_EQ(orphan.OnEvent(e), kSendFailed);
  EXPECT_EQ(orphan.OnEvent(nullptr), 0);
  e->Release();
}

TEST(SenderTest, WritesIntoARealEventLog) {
  ScopedTzT tz("UTC0");
  testkit::ScratchDir dir;
  kor::kolog::CKoLog log((dir / "system.log").c_str(), nullptr, nullptr, 0);
  const char* names[] = {"ScanBroker"};
  ASSERT_EQ(log.CreateTechnologyExtensions(names, 1, (dir.path() + "/").c_str()), 0);
  sblogtest::TableSettings settings;
  settings.values["Common\\ForwardEvents\\0\\4"] = 1;
  CVelLogSender sender(&log, nullptr, &settings);
  for (const char* id : {"5", "4"}) {
    IVelLogEvent* e = sblogtest::MakeEvent(MakeLine(EventT(id)));
    EXPECT_EQ(sender.OnEvent(e), 0);
    e->Release();
  }
  ITechnologyExtensionMap* map = nullptr;
  ASSERT_EQ(log.GetTechnologyExtensionMap(&map), 0);
  ITechnologyExtension* ext = nullptr;
  ASSERT_EQ(map->FindExtension("ScanBroker", &ext), 0);
  uint64_t records = 0, bytes = 0;
  ASSERT_TRUE(ext->GetRecordRange(0, &records, &bytes));
  EXPECT_EQ(records, 1u);
  uint64_t first = 0;
  ASSERT_EQ(log.GetFirstRecordNumber(0, &first), 0);
  auto record = std::make_unique<KoLogEventRecord>();
  ASSERT_EQ(log.ReadRecord(first, record.get()), 0);
  EXPECT_EQ(record->eventId, 0x12071004u);
  EXPECT_EQ(record->category, 2u);
  EXPECT_STREQ(record->source, "Korvalis AntiVirus");
  log.ReleaseTechnologyExtensions();
}
