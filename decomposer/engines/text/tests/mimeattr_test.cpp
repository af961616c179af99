// The header attribute collection alone and as the MIME walk attaches it to
// the container: standard and own keys, trimmed values, the content type
// and boundary positions, one collection per header block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decomposer/core/decobj.h"
#include "decomposer/engines/text/mime/mimeattr.h"
#include "decomposer/engines/text/mime/mimeparser.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace {

char* HeapText(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

std::string ValueOf(IDecAttribute* attribute) {
  if (!attribute) return "<none>";
  uint32_t n = 0;
  const char* text = attribute->GetValue(&n);
  return std::string(text, n);
}

// Text and length of a getter, read in that order.
template <typename Getter>
std::string TextOfT(Getter get) {
  uint32_t n = 0;
  const char* text = get(&n);
  return text ? std::string(text, n) : "<none>";
}

// Adds one entry per "Name: value" line of block (lines end in LF), as the
// walk does, with the block starting at file offset origin.
void AddLinesT(CMIMEAttributeCollection* c, const std::string& block, uint32_t origin,
               const std::vector<uint32_t>& keywords) {
  size_t at = 0;
  for (uint32_t keyword : keywords) {
    size_t colon = block.find(':', at);
    size_t end = block.find('\n', at);
    c->AddEntry(keyword, origin + uint32_t(at), origin + uint32_t(colon) + 1, uint32_t(end - colon - 1));
    at = end + 1;
  }
}

TEST(MimeAttributeTest, KeysValuesAndPositions) {
  const std::string block =
      "Subject:  hello there \nX-Foo: bar\nReceived: one\nreceived: two\n"
      "Content-Type:multipart/mixed;boundary=b1\n";
  const uint32_t origin = 100;
  CMIMEAttributeCollection c;
  EXPECT_EQ(c.GetType(), 1u);
  c.SetBlockOrigin(origin);
  AddLinesT(&c, block, origin, {27, 35, 15, 15, 36});
  // Without the block nothing answers.
  EXPECT_EQ(c.FindByKey(DecFindAttributeKey("subject"), 0), nullptr);
  EXPECT_EQ(c.CountByKey(DecFindAttributeKey("received")), 0u);
  size_t slash = block.find('/');
  size_t equals = block.find("=b1");
  c.RecordContentTypeSlash(origin + uint32_t(slash));
  c.RecordParameterEquals(origin + uint32_t(equals));
  c.RecordText(origin + 1, "utf-8", 5);
  c.RecordText(origin, "ignored", 7);  // not after the origin
  c.SetBlock(HeapText(block), uint32_t(block.size()));

  // A standard key finds its field however the name is written; a key of
  // id 0 with the standard name finds it too.
  EXPECT_EQ(ValueOf(c.FindByKey(DecFindAttributeKey("subject"), 0)), "hello there");
  CDecAttributeKey plainSubject(0, "SUBJECT", 7, kDecAttrCopy);
  EXPECT_EQ(ValueOf(c.FindByKey(&plainSubject, 0)), "hello there");
  // A field without keyword answers to its own name, any case, whole.
  CDecAttributeKey foo(0, "x-foo", 5, kDecAttrCopy), fo(0, "x-fo", 4, kDecAttrCopy);
  EXPECT_EQ(ValueOf(c.FindByKey(&foo, 0)), "bar");
  EXPECT_EQ(c.FindByKey(&fo, 0), nullptr);
  const CDecAttributeKey* received = DecFindAttributeKey("received");
  EXPECT_EQ(c.CountByKey(received), 2u);
  EXPECT_EQ(ValueOf(c.FindByKey(received, 1)), "two");
  EXPECT_EQ(c.FindByKey(received, 2), nullptr);
  ASSERT_NE(c.GetKeyAt(1), nullptr);
  EXPECT_EQ(TextOfT([&](uint32_t* n) { return c.GetKeyAt(1)->GetName(n); }), "X-Foo");
  EXPECT_EQ(c.GetKeyAt(5), nullptr);

  EXPECT_EQ(TextOfT([&](uint32_t* n) { return c.GetContentType(n); }), "multipart/mixed");
  EXPECT_EQ(TextOfT([&](uint32_t* n) { return c.GetParameterValue(n); }), "b1");
  EXPECT_EQ(TextOfT([&](uint32_t* n) { return c.GetRecordedText(n); }), "utf-8");
  uint32_t at = 0;
  EXPECT_TRUE(c.GetBlockOrigin(&at));
  EXPECT_EQ(at, origin);
}

TEST(MimeAttributeTest, EntriesOutsideTheBlockHaveNoValue) {
  CMIMEAttributeCollection c;
  c.AddEntry(35, 0, 6, 100);  // a value running past the block
  c.AddEntry(35, 50, 60, 2);  // a name past the block
  c.SetBlock(HeapText("X-Abc: v\n"), 9);
  CDecAttributeKey key(0, "x-abc", 5, kDecAttrCopy);
  EXPECT_EQ(c.CountByKey(&key), 1u);
  EXPECT_EQ(c.FindByKey(&key, 0), nullptr);
  EXPECT_EQ(c.GetKeyAt(1), nullptr);
  EXPECT_EQ(c.GetContentType(nullptr), nullptr);
  EXPECT_EQ(c.GetParameterValue(nullptr), nullptr);
}

// The walk over a real message attaches one collection per header block to
// the container; a second walk of the same container attaches none again.
TEST(MimeAttributeTest, WalkAttachesEveryHeaderBlock) {
  HostIO io;
  CDecIOAccessManager::GetInstance()->PushIO(io.io());
  char pattern[] = "/tmp/mimeattr-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string path = std::string(pattern) + "/m.eml";
  const std::string message =
      "From: a@b\r\nSubject: two parts\r\nContent-Type: multipart/mixed; boundary=\"xy\"\r\n\r\n"
      "--xy\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\none\r\n"
      "--xy\r\nContent-Disposition: attachment; filename=a.bin\r\n\r\ntwo\r\n--xy--\r\n";
  DecFile f = dec_fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  dec_fwrite(message.data(), 1, message.size(), f);
  dec_fclose(f);
  DecFile in = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  {
    CDecObj container(nullptr);
    uint32_t attached = 0;
    for (int walk = 0; walk < 2; ++walk) {
      mimeparse::CMIMEParser parser(in, 0, uint32_t(message.size()), &container);
      parser.AttachAttributesTo(&attached);
      mimeparse::Part part;
      int parts = 0;
      while (parser.NextPart(&part) == 1) ++parts;
      EXPECT_EQ(parts, 2);
      EXPECT_EQ(container.GetAttributeCollectionCount(), 3u);
    }
    auto* main = static_cast<CMIMEAttributeCollection*>(container.GetAttributeCollection(0));
    ASSERT_EQ(main->GetType(), 1u);
    EXPECT_EQ(ValueOf(main->FindByKey(DecFindAttributeKey("subject"), 0)), "two parts");
    EXPECT_EQ(TextOfT([&](uint32_t* n) { return main->GetContentType(n); }), "multipart/mixed");
    EXPECT_EQ(TextOfT([&](uint32_t* n) { return main->GetParameterValue(n); }), "\"xy\"");
    auto* first = static_cast<CMIMEAttributeCollection*>(container.GetAttributeCollection(1));
    EXPECT_EQ(TextOfT([&](uint32_t* n) { return first->GetContentType(n); }), "text/plain");
    EXPECT_EQ(TextOfT([&](uint32_t* n) { return first->GetRecordedText(n); }), "iso-8859-1");
    uint32_t origin = 0;
    EXPECT_TRUE(first->GetBlockOrigin(&origin));
    EXPECT_EQ(message.compare(origin, 14, "Content-Type: "), 0);
    auto* second = static_cast<CMIMEAttributeCollection*>(container.GetAttributeCollection(2));
    EXPECT_EQ(ValueOf(second->FindByKey(DecFindAttributeKey("content-disposition"), 0)),
              "attachment; filename=a.bin");
  }
  dec_fclose(in);
  CDecIOAccessManager::GetInstance()->PopIO(io.io());
  std::string cmd = std::string("rm -rf ") + pattern;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

namespace {

struct SuffixCaseT {
  const char* text;
  int32_t accepted;
  uint8_t encoded, numbered;
  uint32_t section, nameLength;
};

TEST(MimeParamRoutinesTest, SectionSuffixes) {
  const SuffixCaseT cases[] = {
      {"filename*", 1, 1, 0, 0, 8},   {"filename*2", 1, 0, 1, 2, 8}, {"filename*2*", 1, 1, 1, 2, 8},
      {"name*12*", 1, 1, 1, 12, 4},   {"filename", 0, 0, 0, 0, 0},   {"filename*x", 0, 0, 0, 0, 0},
      {"filename**", 0, 0, 0, 0, 0},  {"*", 0, 0, 0, 0, 0},          {"a*2**", 0, 0, 0, 0, 0},
  };
  for (const SuffixCaseT& c : cases) {
    uint8_t encoded = 9, numbered = 9;
    uint32_t section = 9, nameLength = 0;
    int32_t r = mimeparse::CMIMEParser::ParseSectionSuffix(c.text, uint32_t(strlen(c.text)), &encoded, &numbered,
                                                           &section, &nameLength);
    EXPECT_EQ(r, c.accepted) << c.text;
    if (!r) continue;
    EXPECT_EQ(encoded, c.encoded) << c.text;
    EXPECT_EQ(numbered, c.numbered) << c.text;
    EXPECT_EQ(section, c.section) << c.text;
    EXPECT_EQ(nameLength, c.nameLength) << c.text;
  }
  // A rejected suffix leaves the parameter under its whole name.
  mimeparse::ContentField f = mimeparse::ParseContentField("text/plain; name**=a; name*1=b", true);
  ASSERT_EQ(f.params.size(), 2u);
  EXPECT_EQ(f.params[0].name, "name**");
  EXPECT_EQ(f.params[1].name, "name");
  EXPECT_EQ(f.params[1].section, 1);
  EXPECT_TRUE(f.params[1].numbered);
}

TEST(MimeParamRoutinesTest, PercentDecodeInPlace) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"utf-8'en'a%41%4", "aA%4"},
      {"''%7e%7E%zz", "~~%zz"},
      {"no apostrophes %41", "no apostrophes %41"},
      {"one'only", "one'only"},
  };
  for (const auto& c : cases) {
    std::string buffer = std::string(c.in) + '\0';
    uint32_t n = uint32_t(strlen(c.in));
    mimeparse::CMIMEParser::PercentDecode(buffer.data(), &n);
    EXPECT_EQ(std::string(buffer.data(), n), c.out) << c.in;
  }
}

}  // namespace
