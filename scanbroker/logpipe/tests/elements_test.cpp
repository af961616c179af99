// Byte forms of the aggregated state and their readers.
#include <gtest/gtest.h>

#include <cstring>

#include "scanbroker/logpipe/elements.h"
#include "scanbroker/logpipe/recordmaps.h"
#include "scanbroker/logpipe/records.h"
#include "scanbroker/logpipe/tests/sblog_testutil.h"

using namespace kor::logpipe;
using sblogtest::Hex;

namespace {

std::vector<uint8_t> FormOfMapT(CAggregatorMap& map) {
  uint32_t size = 0;
  EXPECT_EQ(map.Serialize(nullptr, &size), kSbOk);
  std::vector<uint8_t> form(size);
  EXPECT_EQ(map.Serialize(form.data(), &size), kSbOk);
  return form;
}

}  // namespace

TEST(ElementsTest, LongLengthForms) {
  struct Case {
    uint64_t n;
    const char* bytes;
  } cases[] = {{5, "05"}, {127, "7F"}, {128, "81 00"}, {200, "81 48"}, {16383, "FF 7F"}, {16384, "81 80 00"}};
  EXPECT_EQ(LongLengthSize(2097151), 3u);
  EXPECT_EQ(LongLengthSize(2097152), 4u);
  EXPECT_EQ(LongLengthSize(268435455), 4u);
  EXPECT_EQ(LongLengthSize(268435456), 5u);
  for (const auto& c : cases) {
    ElementWriter w;
    std::string text(c.n, 'x');
    w.Text(text);
    std::vector<uint8_t> head(w.bytes().begin() + 1, w.bytes().begin() + 1 + LongLengthSize(c.n));
    EXPECT_EQ(Hex(head), c.bytes) << c.n;
    ElementReader r(w.bytes().data(), w.bytes().size());
    std::string back;
    ASSERT_TRUE(r.Text(&back));
    EXPECT_EQ(back.size(), c.n);
  }
}

TEST(ElementsTest, TextOf200BytesAndHighBytesReadBack) {
  ElementWriter w;
  std::string text(200, 'a');
  text[7] = static_cast<char>(0xE9);  // Latin-1: written like any byte
  w.Text(text);
  std::vector<uint8_t> head(w.bytes().begin(), w.bytes().begin() + 3);
  EXPECT_EQ(Hex(head), "05 81 48");
  ElementReader r(w.bytes().data(), w.bytes().size());
  std::string back;
  ASSERT_TRUE(r.Text(&back));
  EXPECT_EQ(back, text);
}

TEST(ElementsTest, ReadersNeverLookPastTheData) {
  const std::vector<std::vector<uint8_t>> bad = {
      {5},                          // no length
      {5, 3, 'a'},                  // length beyond the data
      {5, 0x81},                    // unfinished long form
      {5, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0},  // nine length bytes
      {3, 4, 0, 0, 1},              // short number
      {3, 2, 0, 1},                 // wrong length byte
      {1, 1},                       // flag without value
  };
  for (const auto& b : bad) {
    ElementReader r(b.data(), b.size());
    std::string t;
    uint32_t v;
    bool f;
    EXPECT_FALSE(r.Text(&t) || r.U32(&v) || r.Flag(&f)) << Hex(b);
    EXPECT_EQ(r.offset(), 0u);
  }
}

TEST(ElementsTest, FreshAnomalyMapIs46Bytes) {
  CRecordSetMap map;
  map.SetName("AnomalyMap");
  map.AddEventId("5");
  map.AddEventId("5");
  EXPECT_EQ(map.eventIds().size(), 1u);
  map.SetLastPublishTime(0x0102030405060708);
  map.SetCreationTime(0x1112131415161718);
  uint32_t size = 0;
  ASSERT_EQ(map.CAggregatorMap::Serialize(nullptr, &size), kSbOk);
  EXPECT_EQ(size, 46u);
  std::vector<uint8_t> form(size);
  ASSERT_EQ(map.CAggregatorMap::Serialize(form.data(), &size), kSbOk);
  EXPECT_EQ(Hex(form),
            "01 01 00 04 08 01 02 03 04 05 06 07 08 04 08 11 12 13 14 15 16 17 18 05 00 05 0A 41 6E 6F 6D 61 "
            "6C 79 4D 61 70 03 04 00 00 00 01 05 01 35");
  // Too small a buffer: refused, the size left alone.
  uint32_t small = 45;
  EXPECT_EQ(map.CAggregatorMap::Serialize(form.data(), &small), kSbBadArg);
  EXPECT_EQ(small, 45u);
}

TEST(ElementsTest, RecordSetMapFormWrapsTheBaseAndReadsBack) {
  CRecordSetMap map;
  map.SetName("AnomalyMap");
  map.AddEventId("5");
  map.SetPrimaryEventId("5");
  map.SetSecondaryEventId("5");
  std::vector<uint8_t> form = FormOfMapT(map);
  ASSERT_EQ(form.size(), 2u + 46u + 3u + 3u);
  EXPECT_EQ(Hex({form.end() - 6, form.end()}), "05 01 35 05 01 35");

  CRecordSetMap back;
  ASSERT_EQ(back.Deserialize(form.data(), static_cast<uint32_t>(form.size())), kSbOk);
  EXPECT_STREQ(back.GetName(), "AnomalyMap");
  EXPECT_EQ(back.primaryId(), "5");
  EXPECT_EQ(back.secondaryId(), "5");

  // Cut anywhere: refused; cut after the base block, the base stays restored
  // and the event IDs keep their values.
  for (size_t cut = 0; cut < form.size(); ++cut) {
    CRecordSetMap partial;
    partial.SetPrimaryEventId("p");
    EXPECT_EQ(partial.Deserialize(form.data(), static_cast<uint32_t>(cut)), kSbFail) << cut;
    EXPECT_EQ(partial.primaryId(), "p");
    if (cut >= 48) {
      EXPECT_STREQ(partial.GetName(), "AnomalyMap");
    }
  }
}

TEST(ElementsTest, HighByteNamesSurviveTheirForm) {
  CRecordSetMap map;
  map.SetName("Anomal\xC3\xBF");
  map.SetPrimaryEventId("\xE9");
  std::vector<uint8_t> form = FormOfMapT(map);
  CRecordSetMap back;
  ASSERT_EQ(back.Deserialize(form.data(), static_cast<uint32_t>(form.size())), kSbOk);
  EXPECT_STREQ(back.GetName(), "Anomal\xC3\xBF");
  EXPECT_EQ(back.primaryId(), "\xE9");
}

TEST(ElementsTest, FreshAggregatorIs15Bytes) {
  CAggregator aggregator;
  uint32_t size = 0;
  ASSERT_EQ(aggregator.Serialize(nullptr, &size), kSbOk);
  std::vector<uint8_t> form(size);
  ASSERT_EQ(aggregator.Serialize(form.data(), &size), kSbOk);
  EXPECT_EQ(Hex(form), "01 01 00 04 08 00 00 00 00 00 00 00 00 05 00");
  form[2] = 7;  // any non-zero value is true
  CAggregator back;
  ASSERT_EQ(back.Deserialize(form.data(), size), kSbOk);
  EXPECT_TRUE(back.pending());
  EXPECT_EQ(back.Deserialize(form.data(), size - 1), kSbFail);
}

TEST(ElementsTest, RecordForms) {
  CRecord empty;
  uint32_t size = 0;
  ASSERT_EQ(empty.Serialize(nullptr, &size), kSbOk);
  std::vector<uint8_t> form(size);
  ASSERT_EQ(empty.Serialize(form.data(), &size), kSbOk);
  EXPECT_EQ(Hex({form.begin(), form.begin() + 2}), "05 00");
  CRecord emptyBack;
  ASSERT_EQ(emptyBack.Deserialize(form.data(), size), kSbOk);
  IVelLogEvent* none = reinterpret_cast<IVelLogEvent*>(1);
  emptyBack.GetEvent(&none);
  EXPECT_EQ(none, nullptr);

  // A record with an event of a Latin-1 line, counted twice.
  sblogtest::LineFields parts;
  parts.path = "/srv/caf\xE9.com";
  std::string line = sblogtest::MakeLine(parts);
  IVelLogEvent* e = sblogtest::MakeEvent(line);
  CRecord record;
  ASSERT_EQ(record.AddEvent(e), kSbOk);
  ASSERT_EQ(record.AddEvent(e), kSbOk);
  ASSERT_EQ(record.AddEvent(e), kSbOk);
  e->Release();
  size = 0;
  ASSERT_EQ(record.Serialize(nullptr, &size), kSbOk);
  form.assign(size, 0);
  ASSERT_EQ(record.Serialize(form.data(), &size), kSbOk);
  CRecord back;
  ASSERT_EQ(back.Deserialize(form.data(), size), kSbOk);
  IVelLogEvent* restored = nullptr;
  back.GetEvent(&restored);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(sblogtest::EventLine(restored), line);
  EXPECT_EQ(restored->GetCount(), 1);
  const char* begin = nullptr;
  restored->GetBeginTime(&begin);
  EXPECT_STREQ(begin, "");
  EXPECT_EQ(back.GetCount(), 2);
  EXPECT_TRUE(back.IsPending());
  EXPECT_EQ(back.key(), "5");
  EXPECT_EQ(back.firstTime(), "380B0F0C1E00");
  // Every truncation is refused and changes nothing.
  for (uint32_t cut = 0; cut < size; ++cut) {
    CRecord partial;
    EXPECT_EQ(partial.Deserialize(form.data(), cut), kSbFail) << cut;
    EXPECT_EQ(partial.GetCount(), 0);
  }

  // A line longer than 1543 bytes is stored as empty text.
  std::string longLine = line + std::string(1600, 'x');
  IVelLogEvent* big = sblogtest::MakeEvent(longLine);
  CRecord bigRecord;
  bigRecord.AddEvent(big);
  big->Release();
  size = 0;
  ASSERT_EQ(bigRecord.Serialize(nullptr, &size), kSbOk);
  form.assign(size, 0);
  ASSERT_EQ(bigRecord.Serialize(form.data(), &size), kSbOk);
  EXPECT_EQ(Hex({form.begin(), form.begin() + 2}), "05 00");
}
