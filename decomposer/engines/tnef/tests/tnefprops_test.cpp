// The MAPI property walk of an attachment: a UTF-16 long file name is
// converted in the process locale (pinned here to C.UTF-8 and C), a long
// name wins over the title, an embedded object becomes the data, and a
// property inside the list's last 16 bytes is not seen.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "decomposer/engines/tnef/tnefstream.h"

namespace {

void Put16T(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32T(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void VarPropT(std::vector<uint8_t>& v, uint16_t type, uint16_t id, const std::vector<uint8_t>& value) {
  Put16T(v, type);
  Put16T(v, id);
  Put32T(v, 1);
  Put32T(v, uint32_t(value.size()));
  v.insert(v.end(), value.begin(), value.end());
  while (v.size() % 4) v.push_back(0);
}
tnef::Item ListT(const std::vector<std::vector<uint8_t>>& props, bool filler = true) {
  std::vector<uint8_t> v;
  Put32T(v, uint32_t(props.size()));
  for (const auto& p : props) v.insert(v.end(), p.begin(), p.end());
  if (filler) {
    for (uint16_t id : {0x370B, 0x3714, 0x0E21, 0x7FFE}) {
      Put16T(v, 0x0003);
      Put16T(v, id);
      Put32T(v, 0);
    }
  }
  tnef::Item item;
  item.id = tnef::kAttAttachment;
  item.SetValue(v);
  return item;
}
std::vector<uint8_t> Utf16T(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) Put16T(out, uint16_t(c));
  Put16T(out, 0);
  return out;
}
std::vector<uint8_t> NameT(uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> p;
  VarPropT(p, type, 0x3707, value);
  return p;
}

TEST(TnefProperties, Utf16NamesFollowTheProcessLocale) {
  const tnef::Item item = ListT({NameT(0x001F, Utf16T(u"b\u00ebta.bin"))});
  const char* saved = setlocale(LC_CTYPE, nullptr);
  const std::string restore = saved ? saved : "C";
  if (setlocale(LC_CTYPE, "C.UTF-8")) {
    tnef::Attachment a;
    EXPECT_EQ(a.ReadMapiProperties(item, 0), 1);
    EXPECT_STREQ(a.title, "b\xc3\xabta.bin");
  }
  ASSERT_TRUE(setlocale(LC_CTYPE, "C"));
  tnef::Attachment c;
  c.ReadMapiProperties(item, 0);
  EXPECT_STREQ(c.title, "b_ta.bin");
  // A conversion of 64 bytes or more keeps the title it had.
  tnef::Attachment longName;
  snprintf(longName.title, sizeof longName.title, "SHORT.TXT");
  longName.ReadMapiProperties(ListT({NameT(0x001F, Utf16T(std::u16string(70, u'x')))}), 0);
  EXPECT_STREQ(longName.title, "SHORT.TXT");
  setlocale(LC_CTYPE, restore.c_str());
}

TEST(TnefProperties, TheWalkFindsNamesAndObjectsBeforeTheListsEnd) {
  std::vector<uint8_t> object(16, 0xAA);
  for (char c : std::string("payload")) object.push_back(uint8_t(c));
  std::vector<uint8_t> objectProp;
  VarPropT(objectProp, 0x000D, 0x3701, object);
  // A multi-valued string before the data does not stop the walk.
  std::vector<uint8_t> multi;
  Put16T(multi, 0x101E);
  Put16T(multi, 0x1234);
  Put32T(multi, 2);
  for (const char* s : {"one", "three"}) {
    Put32T(multi, uint32_t(strlen(s)));
    for (size_t i = 0; i < strlen(s); ++i) multi.push_back(uint8_t(s[i]));
    while (multi.size() % 4) multi.push_back(0);
  }
  std::vector<uint8_t> name8(std::begin("long name.txt"), std::end("long name.txt"));
  tnef::Attachment a;
  EXPECT_EQ(a.ReadMapiProperties(ListT({NameT(0x001E, name8), multi, objectProp}), 0), 1);
  EXPECT_STREQ(a.title, "long name.txt");
  EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "payload");
  EXPECT_EQ(a.length, 7u);

  // Without the trailing properties the name stands in the last 16 bytes.
  tnef::Attachment b;
  b.ReadMapiProperties(ListT({NameT(0x001E, std::vector<uint8_t>{'a', 'b', 0})}, false), 0);
  EXPECT_STREQ(b.title, "");

  // An invalid property type fails the walk.
  std::vector<uint8_t> bad;
  Put16T(bad, 0x0999);
  Put16T(bad, 0x0001);
  Put32T(bad, 0);
  tnef::Attachment c;
  EXPECT_EQ(c.ReadMapiProperties(ListT({bad, NameT(0x001E, name8)}), 0), 0);
}

}  // namespace
