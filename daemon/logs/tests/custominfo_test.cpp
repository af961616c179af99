/*
 * Checks how custom-information objects become tab-separated text and how that text is read back.
 * The text opens with a type code that splits into a base and a version; the base selects a
 * factory, and the object it creates then reads the remaining fields itself. NoteInfo from the
 * included header has such a factory, while StrayInfo has none and so takes the failing paths.
 */
#include "daemon/logs/custominfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "daemon/logs/tests/custominfo_types.h"

namespace {

using ECIX::Stream;

TEST(CustomInfo, TypeCodes) {
  struct Case {
    const char* text;
    bool ok;
    int base, version;
  };
  // The split is by hundreds: "203" gives base 200 and version 3. A base or version of zero or
  // less is refused, yet both outputs are still written, as "99" shows with 0 and 99. Leading
  // blanks and whatever follows the digits are ignored.
  const Case cases[] = {{"101", true, 100, 1},   {"100", false, 100, 0}, {"99", false, 0, 99},
                        {"-101", false, -100, -1}, {"", false, 0, 0},     {" 203\tx", true, 200, 3}};
  for (const Case& c : cases) {
    // No case expects 7, so an output left unwritten would fail the checks below.
    int base = 7, version = 7;
    EXPECT_EQ(ECIX::SplitTypeCode(c.text, &base, &version), c.ok) << c.text;
    EXPECT_EQ(base, c.base) << c.text;
    EXPECT_EQ(version, c.version) << c.text;
  }
  int base = 0;
  EXPECT_FALSE(ECIX::SplitTypeCode("101", &base, nullptr));
  EXPECT_EQ(ECIX::FormatTypeCode(200, 3), "203");
}

TEST(CustomInfo, WritesAndReadsARegisteredType) {
  NoteInfo note;
  note.name = "a,b\tc";
  note.count = 5;
  note.extra = "x\\y";
  const std::string text = ECIX::SerializeCustomInfo(&note);
  // A comma inside a field becomes \~, a tab gets a backslash in front and a backslash is doubled,
  // so an unescaped tab can only part fields.
  EXPECT_EQ(text, "203\ta\\~b\\\tc\t5\tx\\\\y");
  EXPECT_EQ(ECIX::CustomInfoToText(&note), text);

  auto [object, ok] = ECIX::DeserializeCustomInfo(5, text.c_str());
  ASSERT_TRUE(ok);
  auto* read = dynamic_cast<NoteInfo*>(object.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name, note.name);
  EXPECT_EQ(read->count, 5);
  EXPECT_EQ(read->extra, note.extra);
  EXPECT_EQ(read->readVersion, 3);
  EXPECT_EQ(read->GetFactory(), ECIX::FindCustomInfoFactory(200));
}

TEST(CustomInfo, VersionsAreCheckedBeforeTheFields) {
  // Written by a newer version of the type: refused whole.
  auto newer = ECIX::DeserializeCustomInfo(0, "205\tn\t1\tx");
  ASSERT_NE(newer.first, nullptr);
  EXPECT_FALSE(newer.second);
  // Still the initial 0, because SerializeFields, which would store the version, was not reached:
  // 5 is above the registered 3.
  EXPECT_EQ(static_cast<NoteInfo*>(newer.first.get())->readVersion, 0);

  // An older version is read with its own version.
  auto older = ECIX::DeserializeCustomInfo(0, "201\tn\t7");
  ASSERT_TRUE(older.second);
  auto* note = static_cast<NoteInfo*>(older.first.get());
  EXPECT_EQ(note->readVersion, 1);
  EXPECT_EQ(note->count, 7);
  // SerializeFields takes this field only from version 3 on, so it keeps its empty default.
  EXPECT_EQ(note->extra, "");
}

TEST(CustomInfo, UnregisteredTypesGiveNoTextAndNoObject) {
  StrayInfo stray;
  EXPECT_EQ(ECIX::SerializeCustomInfo(&stray), "");
  std::string out = "old";
  // A type without a factory counts as success with the old text cleared; only the null object
  // below gives false.
  EXPECT_TRUE(ECIX::GetDefaultSerializer().Serialize(&stray, &out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(ECIX::GetDefaultSerializer().Serialize(nullptr, &out));

  auto result = ECIX::DeserializeCustomInfo(0, "901\tx");
  EXPECT_EQ(result.first, nullptr);
  EXPECT_FALSE(result.second);
  EXPECT_EQ(ECIX::DeserializeCustomInfo(0, nullptr).first, nullptr);
}

TEST(CustomInfo, ShortTextsAreReportedNotThrown) {
  testing::internal::CaptureStdout();
  auto result = ECIX::DeserializeCustomInfo(0, "203\tonly-a-name");
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(result.first, nullptr);  // created, but not read
  EXPECT_FALSE(result.second);
  EXPECT_NE(printed.find("deserializing object type 203 in EventCustomInfo.Serialize"), std::string::npos);

  NoteInfo existing;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ECIX::ReadCustomInfoText(&existing, ""));
  printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("extracting object in EventCustomInfo.Serialize"), std::string::npos);
}

TEST(CustomInfo, AGivenObjectIsReadWhateverTheTextsType) {
  std::unique_ptr<ECIX::EventCustomInfo> object = std::make_unique<NoteInfo>();
  ASSERT_TRUE(ECIX::GetDefaultSerializer().Deserialize("102\tz\t9", &object));
  // The text's base 100 is not NoteInfo's 200, yet the given object is filled. Its version 2 still
  // counts: being below 3, it makes two fields enough.
  EXPECT_EQ(static_cast<NoteInfo*>(object.get())->name, "z");
  EXPECT_EQ(static_cast<NoteInfo*>(object.get())->readVersion, 2);
}

}  // namespace
