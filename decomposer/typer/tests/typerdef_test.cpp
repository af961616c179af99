// Loading typer definitions: the built-in image with its counts, and
// damaged images, each refused with the status chain and no table left.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "decomposer/datasource/datasource.h"
#include "decomposer/typer/builtin/builtinimage.h"
#include "decomposer/typer/builtin/tydefwriter.h"
#include "decomposer/typer/typer.h"
#include "testkit/scratchdir.h"

using namespace DecTyper;
using foundation::Status;

namespace {

// Gives an empty string when the text cannot be had, so a comparison fails instead of reading
// through a null pointer.
std::string Text(const Status& s) {
  const char* text = nullptr;
  return s.GetText(text).IsOK() && text ? text : "";
}

// Wraps the bytes as a source with one memory block. No copy is made here, so callers keep the
// vector in a variable declared before the handles that use it. The array is not deleted here; it
// goes to MakeMemoryDataSource.
dataSource::DataSource Memory(const std::vector<uint8_t>& bytes) {
  auto* definition = new dataSource::MemoryDefinition[1];
  dataSource::MemoryDefinition view(bytes.data(), uint32_t(bytes.size()), 0);
  definition[0] = view;
  dataSource::DataSource source;
  // This has to be EXPECT, since a gtest ASSERT returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_TRUE(dataSource::MakeMemoryDataSource(definition, 1, true, source).IsOK());
  return source;
}

// Returns a fresh copy, so a test can damage it without touching the constant array.
std::vector<uint8_t> Builtin() { return std::vector<uint8_t>(kBuiltinTyperImage, kBuiltinTyperImage + kBuiltinTyperImageSize); }

// Overwrites four bytes in little-endian order. There is no bounds check, so `at` + 4 must not
// pass the end of the image.
void Put(std::vector<uint8_t>& image, uint32_t at, uint32_t value) { ktydef::PutLe32(&image[at], value); }

// The cause comes first, then the failed load that it led to. Most of the damage below ends in
// this chain.
const char kBadChain[] =
    "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_BAD_FILE,[T_ID12]|"
    "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_LOAD_FAILED,[T_ID12]";

// Offsets in the built-in image.
constexpr uint32_t kHeader = 24, kTypes = 76, kRules = 2176, kPatterns = 3676, kNodes = 7025, kLists = 13193;
// Word 12, the last one used here, sits at 24 + 48 = 72 and ends at 76, where the content-type
// table starts.
uint32_t HeaderWord(uint32_t i) { return kHeader + 4 * i; }
// A node is 1028 bytes: a 4-byte data offset, then 256 entries of 4 bytes, one for each byte
// value. For node 0 and 'R' (82) this gives 7025 + 4 + 328 = 7357.
uint32_t NodeEntry(uint32_t node, uint8_t byte) { return kNodes + node * 1028 + 4 + 4 * byte; }

}  // namespace

TEST(TyperDefinitionTest, BuiltinImageCounts) {
  TyperDefinition defs;
  dataSource::DataSource source;
  ASSERT_TRUE(MakeBuiltinImageSource(source).IsOK());
  ASSERT_TRUE(CreateTyperDefinition(source, defs).IsOK());
  TyperDefinition_Impl* d = defs.Get();
  uint32_t types = 0, rules = 0, patterns = 0, ranges = 0, nodes = 0, words = 0, version = 0;
  const ContentTypeRecord* t = nullptr;
  const RuleRecord* r = nullptr;
  const PatternRecord* p = nullptr;
  const RangeCheckRecord* c = nullptr;
  const IndexNode* n = nullptr;
  const uint32_t* lists = nullptr;
  const uint8_t* pool = nullptr;
  ASSERT_TRUE(d->GetContentTypes(types, t, pool).IsOK());
  // This check must come before GetPatterns, which reuses `pool` and points it at the pattern pool
  // instead of the names.
  EXPECT_STREQ(NameText(pool, t[0].subtypeName), "mp3");
  ASSERT_TRUE(d->GetRules(rules, r).IsOK());
  ASSERT_TRUE(d->GetPatterns(patterns, p, pool).IsOK());
  ASSERT_TRUE(d->GetRangeChecks(ranges, c).IsOK());
  ASSERT_TRUE(d->GetIndex(nodes, n, lists, words).IsOK());
  ASSERT_TRUE(d->GetVersion(version).IsOK());
  EXPECT_EQ(types, 75u);
  EXPECT_EQ(rules, 75u);
  EXPECT_EQ(patterns, 103u);
  EXPECT_EQ(ranges, 17u);
  EXPECT_EQ(nodes, 6u);
  EXPECT_EQ(version, 1u);
  // The reader's candidate area runs to the end of the image.
  EXPECT_EQ(words, (kBuiltinTyperImageSize - kLists) / 4);
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < nodes; ++i) offsets.push_back(n[i].dataOffset);
  // The top bit marks a list, and the low bits give the word where it starts.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 4, 25, 44, 20, 14}));
  // Node 0, byte 'R': the list 41, 42, 52, 62, 73 at word 29.
  EXPECT_EQ(n[0].entries[uint8_t('R')], 0x80000000u | 29);
  // Numbers in a list carry the 0x40000000 flag, so even content type 0 differs from the zero word
  // that ends the list. Five numbers fill words 29 to 33, which puts that zero at word 34.
  EXPECT_EQ(lists[29], 0x40000000u | 41);
  EXPECT_EQ(lists[34], 0u);
  // A byte with a single candidate needs no list: the entry itself holds the flag and the number
  // 69.
  EXPECT_EQ(n[0].entries[uint8_t('Z')], 0x40000000u | 69);
  // The word at byte 20 is stored big-endian and says where the big-endian section starts. That is
  // also where the 72 candidate words end: 13193 + 288 = 13481.
  EXPECT_EQ(ktydef::GetBe32(kBuiltinTyperImage + 20), 13481u);
  EXPECT_TRUE(d->Load().IsOK());  // a second load does nothing
}

TEST(TyperDefinitionTest, DamagedImagesAreRefused) {
  // The damage functions capture nothing, so they convert to plain function pointers. Some values
  // sit right on a limit: 1674 is the size of the name pool and so the first offset outside it,
  // and 60 bytes hold the 24-byte file header but not the section header, which ends at 76.
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    const char* chain;
  } cases[] = {
      {"signature", [](std::vector<uint8_t>& i) { i[3] = 'X'; }, kBadChain},
      {"shorter than the headers", [](std::vector<uint8_t>& i) { i.resize(60); }, kBadChain},
      {"short file header", [](std::vector<uint8_t>& i) { i.resize(10); }, kBadChain},
      {"section header outside", [](std::vector<uint8_t>& i) { Put(i, 16, uint32_t(i.size()) - 20); }, kBadChain},
      {"content-type count overflows", [](std::vector<uint8_t>& i) { Put(i, HeaderWord(1), 0x0C000000); }, kBadChain},
      {"rule table outside", [](std::vector<uint8_t>& i) { Put(i, HeaderWord(2), 24680); }, kBadChain},
      {"pattern count past the image", [](std::vector<uint8_t>& i) { Put(i, HeaderWord(5), 0xFFFFFFFF); }, kBadChain},
      {"range table outside", [](std::vector<uint8_t>& i) { Put(i, HeaderWord(6), 0xFFFFFFF0); }, kBadChain},
      {"pools out of order", [](std::vector<uint8_t>& i) { Put(i, HeaderWord(8), 6000); }, kBadChain},
      {"name pool past the nodes", [](std::vector<uint8_t>& i) { Put(i, HeaderWord(9), 8000); }, kBadChain},
      {"node table outside", [](std::vector<uint8_t>& i) { Put(i, HeaderWord(10), 100); }, kBadChain},
      {"candidate area outside", [](std::vector<uint8_t>& i) { Put(i, HeaderWord(12), 30000); }, kBadChain},
      {"class name past its pool", [](std::vector<uint8_t>& i) { Put(i, kTypes, 1674); }, kBadChain},
      {"name runs past its pool", [](std::vector<uint8_t>& i) { Put(i, kTypes + 8, 1673); }, kBadChain},
      {"name without its zero", [](std::vector<uint8_t>& i) { i[5351 + 6] = 'x'; }, kBadChain},
      {"rule past the table", [](std::vector<uint8_t>& i) { Put(i, kTypes + 28 * 74 + 24, 75); }, kBadChain},
      {"patterns past the table", [](std::vector<uint8_t>& i) { Put(i, kRules + 8, 102); }, kBadChain},
      {"pattern past its pool", [](std::vector<uint8_t>& i) { Put(i, kPatterns + 4, 578); }, kBadChain},
      {"list start past the area", [](std::vector<uint8_t>& i) { Put(i, NodeEntry(0, 'R'), 0x80000000u | 5000); }, kBadChain},
      {"list without its zero word",
       [](std::vector<uint8_t>& i) {
         // The last four bytes become a candidate instead of a zero, and the entry for 'R' is
         // pointed at them: (24685 - 13193) / 4 - 1 = word 2872, at byte 24681. The list then
         // reaches the end of the area without a closing zero.
         Put(i, uint32_t(i.size()) - 4, 0x40000001);
         Put(i, NodeEntry(0, 'R'), 0x80000000u | ((uint32_t(i.size()) - kLists) / 4 - 1));
       },
       kBadChain},
      {"version 2",
       [](std::vector<uint8_t>& i) { Put(i, 8, 2); },
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_UNSUPPORTED_VERSION,[T_ID12]|"
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_LOAD_FAILED,[T_ID12]"},
      {"version 0",
       [](std::vector<uint8_t>& i) { Put(i, 8, 0); },
       "Name=TyperStatus,Type=STATUS_WARNING,Code=TYPER_STATUS_DEF_OLD_VERSION,[T_ID12]|"
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_LOAD_FAILED,[T_ID12]"},
      {"empty",
       [](std::vector<uint8_t>& i) { i.clear(); },
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_BAD_FILE,[T_ID13]|"
       "Name=TyperStatus,Type=STATUS_ERROR,Code=TYPER_STATUS_DEF_LOAD_FAILED,[T_ID12]"},
  };
  for (const Case& c : cases) {
    // Damage must not add up, so each case starts from an intact copy.
    std::vector<uint8_t> image = Builtin();
    c.damage(image);
    TyperDefinition defs;
    Status s = CreateTyperDefinition(Memory(image), defs);
    EXPECT_EQ(Text(s), c.chain) << c.what;
    // A refused image still leaves a usable handle, which the queries below depend on.
    ASSERT_FALSE(defs.IsEmpty()) << c.what;
    // The image was read: later queries succeed with no tables.
    uint32_t count = 99;
    const ContentTypeRecord* t = nullptr;
    const uint8_t* pool = nullptr;
    Status again = defs.Get()->GetContentTypes(count, t, pool);
    if (image.empty()) continue;  // nothing was read: the next query tries again
    EXPECT_TRUE(again.IsOK()) << c.what;
    // The count started at 99, so a zero here shows that the query wrote it.
    EXPECT_EQ(count, 0u) << c.what;
    Typer typer;
    ASSERT_TRUE(CreateTyper(defs, typer).IsOK());
    ContentTypeList list;
    // With the intact image these six bytes are image/gif. Without tables there are no candidates,
    // so Identify succeeds and answers with the unknown type.
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    EXPECT_TRUE(typer.Identify(Memory(gif), list).IsOK()) << c.what;
    ContentType first;
    ASSERT_TRUE(list.Get(0, first).IsOK());
    EXPECT_EQ(first.MimeText(), "unknown/unknown") << c.what;
  }
}

TEST(TyperDefinitionTest, UncheckedFieldsAndOddSizes) {
  // The total size and the big-endian section are never read; trailing
  // bytes of a candidate area are ignored.
  std::vector<uint8_t> image = Builtin();
  Put(image, 12, 1);
  // Stops 288 bytes before the original end. The overwritten bytes lie inside the candidate area
  // as the reader measures it, but after the 72 words that hold the lists.
  for (size_t i = 13481; i < 24397; ++i) image[i] = 0xEE;
  image.push_back(0x7F);
  image.push_back(0x7F);
  TyperDefinition defs;
  ASSERT_TRUE(CreateTyperDefinition(Memory(image), defs).IsOK());
  uint32_t nodes = 0, words = 0;
  const IndexNode* n = nullptr;
  const uint32_t* lists = nullptr;
  ASSERT_TRUE(defs.Get()->GetIndex(nodes, n, lists, words).IsOK());
  // The area is now 24687 - 13193 = 11494 bytes, which is 2873 whole words and 2 bytes over, so
  // the count equals that of the intact image.
  EXPECT_EQ(words, (kBuiltinTyperImageSize - kLists) / 4);
}

TEST(TyperDefinitionTest, CandidateNumbersOutsideTheTableAreSkipped) {
  std::vector<uint8_t> image = Builtin();
  // The flag stays set, so the word still reads as a candidate and does not end the list. The
  // number is not checked on loading; Identify drops it because 9999 is not below the 75 types.
  Put(image, kLists + 4 * 13, 0x40000000u | 9999);  // list of 'G': 26 becomes 9999
  TyperDefinition defs;
  ASSERT_TRUE(CreateTyperDefinition(Memory(image), defs).IsOK());
  Typer typer;
  ASSERT_TRUE(CreateTyper(defs, typer).IsOK());
  // GIF89a loses its answer with candidate 26, while GIF87a keeps its own, so one bad number does
  // not spoil the rest of the index.
  for (auto [head, answer] : {std::pair<std::string, std::string>{"GIF89a", "unknown/unknown"}, {"GIF87a", "image/gif"}}) {
    std::vector<uint8_t> bytes(head.begin(), head.end());
    ContentTypeList list;
    ASSERT_TRUE(typer.Identify(Memory(bytes), list).IsOK());
    ContentType first;
    list.Get(0, first);
    EXPECT_EQ(first.MimeText(), answer);
  }
}

TEST(TyperDefinitionTest, ImagesOverSixteenMebibytesAreRefusedUnread) {
  // A source that claims 17 MiB without holding them: refused on its size.
  auto* definition = new dataSource::MemoryDefinition[1];
  // 17 << 20 is 17825792, above the limit of 16777216. The null pointer means there are no bytes
  // that a read could return.
  dataSource::MemoryDefinition huge(nullptr, 17u << 20, 0);
  definition[0] = huge;
  dataSource::DataSource source;
  ASSERT_TRUE(dataSource::MakeMemoryDataSource(definition, 1, true, source).IsOK());
  TyperDefinition defs;
  EXPECT_EQ(Text(CreateTyperDefinition(source, defs)), kBadChain);
}

TEST(TyperDefinitionTest, FromFile) {
  testkit::ScratchDir scratch;
  std::string path = scratch / "defs.ktd";
  // The temporary stream is closed when the statement ends, so the file is complete before it is
  // loaded.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kBuiltinTyperImage), kBuiltinTyperImageSize);
  TyperDefinition defs;
  EXPECT_TRUE(CreateTyperDefinitionFromFile(path.c_str(), defs).IsOK());
  TyperDefinition missing;
  Status s = CreateTyperDefinitionFromFile((scratch / "none").c_str(), missing);
  EXPECT_EQ(Text(s), "Name=DataStatus,Type=STATUS_ERROR,Code=DATA_STATUS_FILE_NOT_FOUND");
  // Unlike a damaged image, a file that cannot be opened leaves the handle empty.
  EXPECT_TRUE(missing.IsEmpty());
}

TEST(TyperDefinitionTest, WriterMakesImagesOfOtherRows) {
  // The rows differ in name and byte order only. Both want "AB" at offset 2 and a 2-byte value
  // from 0x100 to 0x1FF at offset 0.
  std::vector<builtin::TypeRow> rows = {
      {"document", "text", "x-test", false, {{2, R"("AB")"}}, {{0, 2, 0x100, 0x1FF}}},
      {"document", "text", "x-test2", true, {{2, R"("AB")"}}, {{0, 2, 0x100, 0x1FF}}},
  };
  std::vector<uint8_t> image;
  builtin::ImageLayout layout;
  std::string error;
  ASSERT_TRUE(builtin::BuildImage(rows, image, layout, error)) << error;
  TyperDefinition defs;
  ASSERT_TRUE(CreateTyperDefinition(Memory(image), defs).IsOK());
  Typer typer;
  ASSERT_TRUE(CreateTyper(defs, typer).IsOK());
  // The bytes 10 01 are 0x0110 in little-endian order, inside the range, but 0x1001 in big-endian
  // order, outside it. Swapping them swaps the answer, and two zeros lie below the minimum either
  // way.
  for (auto [head, answer] : {std::pair<std::vector<uint8_t>, std::string>{{0x10, 0x01, 'A', 'B'}, "text/x-test"},
                              {{0x01, 0x10, 'A', 'B'}, "text/x-test2"},
                              {{0x00, 0x00, 'A', 'B'}, "unknown/unknown"}}) {
    ContentTypeList list;
    ASSERT_TRUE(typer.Identify(Memory(head), list).IsOK());
    ContentType first;
    list.Get(0, first);
    EXPECT_EQ(first.MimeText(), answer);
    // Exactly one entry shows that the other row was rejected, and that the unknown type is not
    // added beside a real match.
    EXPECT_EQ(list.Count(), 1u);
  }
  // This row has an empty class name and a pattern without quotes. It comes last because the
  // writer gets the same vector that the definitions above were loaded from.
  std::vector<builtin::TypeRow> bad = {{"", "a", "b", false, {{0, "ZZ"}}, {}}};
  EXPECT_FALSE(builtin::BuildImage(bad, image, layout, error));
}
