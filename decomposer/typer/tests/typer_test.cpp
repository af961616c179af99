// Matching over the built-in definitions: heads of every kind the rows
// describe, their near misses, and short or hostile data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decomposer/datasource/dataaccessor.h"
#include "decomposer/typer/builtin/builtinimage.h"
#include "decomposer/typer/builtin/tydefrows.h"

using namespace DecTyper;

namespace {

// Runs the built-in typer over data held in memory and compares the types it names, as text, with
// the expected ones. TyperTest sets up a fresh typer for each test; its Identify wraps the bytes
// in a source through Memory and flattens the resulting list with Join. Most tests go this way,
// while one builds a source of many chunks itself and others look at the list of known types and
// at empty handles. The bytes must outlive the source, which only borrows them.
dataSource::DataSource Memory(const std::string& bytes) {
  auto* definition = new dataSource::MemoryDefinition[1];
  dataSource::MemoryDefinition view(bytes.data(), uint32_t(bytes.size()), 0);
  definition[0] = view;
  dataSource::DataSource source;
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(dataSource::MakeMemoryDataSource(definition, 1, true, source).IsOK());
  return source;
}

// Keeps the list's order, so comparisons with the joined text also check which type comes first.
std::string Join(const ContentTypeList& list) {
  std::string out;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    ContentType type;
    EXPECT_TRUE(list.Get(i, type).IsOK());
    out += (i ? ", " : "") + type.MimeText();
  }
  return out;
}

class TyperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CreateBuiltinTyper(defs, typer).IsOK()); }
  std::string Identify(const std::string& bytes) {
    std::string data = bytes;  // the source borrows the bytes
    ContentTypeList list;
    foundation::Status s = typer.Identify(Memory(data), list);
    EXPECT_TRUE(s.IsOK());
    return Join(list);
  }
  // Declared before typer and therefore destroyed after it, so the definitions outlast the typer
  // created from them.
  TyperDefinition defs;
  Typer typer;
};

std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }
// Only grows: a string that is already longer keeps all its bytes.
std::string PadTo(std::string s, size_t n) {
  s.resize(std::max(s.size(), n), '\0');
  return s;
}

}  // namespace

TEST_F(TyperTest, HeadsAndTheirNearMisses) {
  struct Case {
    std::string data;
    // The whole answer in order, the more specific type first: a WAVE head is also a RIFF head,
    // and RIFF alone gives application/ani. Data that no row matches gives unknown/unknown, not an
    // empty list.
    const char* answer;
  } cases[] = {
      {"", "unknown/unknown"},
      {"R", "unknown/unknown"},
      {"RIFF", "application/ani"},
      {S("RIFF\x24\0\0\0WAVEfmt ", 16), "audio/x-wav, application/ani"},
      {S("RIFF\x24\0\0\0AVI LIST\0\0\0\0hdrlavih8\0\0\0", 32), "video/x-msvideo, application/ani"},
      {S("RIFF\0\0\0\0RMID\0\0\0\0\0\0\0\0MThd", 24), "audio/x-mid, application/ani"},
      {S("PK\3\4", 4), "unknown/unknown"},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {"GIF88a", "unknown/unknown"},
      {S("\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0", 14), "image/jpeg"},
      {S("\xFF\xD8\xFF\xE0\0\x10JFIF\0\3\1\0", 14), "unknown/unknown"},  // version byte off the range
      {S("\x89PNG\r\n\x1a\n", 8), "image/x-png"},
      {PadTo(S("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 40), "image/x-png"},
      {S("ID3\4\0\0\0", 7), "audio/mp3"},
      {S("ID3\5\0\0\0", 7), "unknown/unknown"},
      {S(".snd\0\0\0\x18\0\0\0\0\0\0\0\3", 16), "audio/x-au"},
      {S(".snd\x18\0\0\0\0\0\0\0\3\0\0\0", 16), "unknown/unknown"},  // little-endian values
      {S("MM\0*", 4), "image/tiff"},
      {S("II*\0", 4), "image/tiff"},
      {S("FORM\0\0\0\0AIFF", 12), "audio/x-aiff"},
      {S("FORM\0\0\0\0AIFC", 12), "audio/x-aiff"},
      {S("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
      {S("\0\0\0\x18" "ftypmp43", 12), "unknown/unknown"},
      {S("OggS\0\2", 6), "audio/ogg"},
      {S("OggS\0\4", 6), "audio/ogg"},
      {S("OggS\0\3", 6), "unknown/unknown"},
      {S("\x0F\xDC" "J}\0\1", 6), "application/x-zoo"},
      {S("\x0F\xDC" "J}\0\2", 6), "unknown/unknown"},
      {PadTo(std::string(14, 'x') + "\x0F\xDC" "J}", 20), "application/x-zoo"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {S("BM\x36\x10\0\0\0\0\0\0", 10), "image/bmp"},
      {S("\0\0\1\0\1\0", 6), "image/x-ico"},
      {S("\0\0\1\xBA", 4), "video/mpeg"},
      {PadTo("", 44) + "SCRM", "audio/x-s3m"},
      {PadTo(std::string(20, ' ') + "!Scream!", 30), "audio/x-stx"},
  };
  for (const Case& c : cases) EXPECT_EQ(Identify(c.data), c.answer) << testing::PrintToString(c.data);
}

TEST_F(TyperTest, EveryRowMatchesItsOwnHead) {
  // A head written from each row (patterns in place, range checks at their
  // minimum) is identified with the row's type among the answers.
  const auto& rows = builtin::BuiltinRows();
  for (size_t n = 0; n < rows.size(); ++n) {
    const builtin::TypeRow& row = rows[n];
    // Must be long enough for each row's offsets, since the indexing below is unchecked.
    std::string head(128, '\0');
    for (const auto& p : row.patterns) {
      std::string bytes;
      ASSERT_TRUE(builtin::PatternBytes(p.bytes, bytes));
      head.replace(p.offset, bytes.size(), bytes);
    }
    // Ranges go in after the patterns, so they would win where the two overlap.
    for (const auto& r : row.ranges) {
      for (uint32_t k = 0; k < r.width; ++k) {
        // Puts the minimum in the row's byte order. For a width of 2 and a minimum of 0x0102,
        // big-endian shifts by 8 and then 0 and writes 01 02; little-endian writes 02 01.
        uint32_t shift = row.bigEndian ? 8 * (r.width - 1 - k) : 8 * k;
        head[r.offset + k] = char(r.minimum >> shift);
      }
    }
    std::string answer = Identify(head);
    std::string mime = std::string(row.type) + "/" + row.subtype;
    // A search and not an equality, because other rows may match the same head.
    EXPECT_NE(answer.find(mime), std::string::npos) << "row " << n << ": " << answer;
  }
}

TEST_F(TyperTest, ShortDataNeverMatchesPastItsEnd) {
  // Every prefix of a full WAVE head: only the complete patterns match.
  std::string wave = S("RIFF\x24\0\0\0WAVEfmt ", 16);
  // The answer changes at 4, when RIFF is complete, and at 16, when the blank behind fmt arrives;
  // 15 bytes still give only the general type.
  for (size_t n = 0; n <= wave.size(); ++n) {
    std::string answer = Identify(wave.substr(0, n));
    if (n < 4)
      EXPECT_EQ(answer, "unknown/unknown");
    else if (n < 16)
      EXPECT_EQ(answer, "application/ani");
    else
      EXPECT_EQ(answer, "audio/x-wav, application/ani");
  }
  // Any single byte must still get some answer, be it only unknown/unknown.
  for (int b = 0; b < 256; ++b) EXPECT_FALSE(Identify(std::string(1, char(b))).empty());
}

TEST_F(TyperTest, DataOverSeveralChunksAndWindows) {
  // An S3M mark at 44 read from a source of many 3-byte chunks.
  std::string head = PadTo("", 44) + "SCRM" + std::string(600, 'x');
  // Rounds up: 648 bytes give 216 chunks. The mark at 44 is split, with S ending chunk 14 and CRM
  // filling chunk 15, so it is found only if matching reads across chunks.
  uint32_t count = uint32_t((head.size() + 2) / 3);
  auto* chunks = new dataSource::MemoryDefinition[count];
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = size_t(i) * 3;
    // The pieces point into head, which therefore has to live until Identify is done.
    dataSource::MemoryDefinition piece(head.data() + at, uint32_t(std::min<size_t>(3, head.size() - at)), 0);
    chunks[i] = piece;
  }
  dataSource::DataSource source;
  ASSERT_TRUE(dataSource::MakeMemoryDataSource(chunks, count, true, source).IsOK());
  ContentTypeList list;
  ASSERT_TRUE(typer.Identify(source, list).IsOK());
  EXPECT_EQ(Join(list), "audio/x-s3m");
}

TEST_F(TyperTest, ContentTypesOfTheDefinitions) {
  ContentTypeList list;
  ASSERT_TRUE(typer.GetContentTypes(list).IsOK());
  ASSERT_EQ(list.Count(), 38u);
  ContentType first, last, beyond;
  ASSERT_TRUE(list.Get(0, first).IsOK());
  ASSERT_TRUE(list.Get(37, last).IsOK());
  EXPECT_EQ(first.MimeText(), "audio/mp3");
  EXPECT_EQ(first.GetContentClass(), uint32_t(CONTENT_CLASS_MEDIA));
  uint32_t media = 0;
  EXPECT_TRUE(first.GetMediaType(media).IsOK());
  EXPECT_EQ(media, uint32_t(MEDIA_TYPE_AUDIO));
  EXPECT_EQ(last.MimeText(), "application/x-director");
  // One past the last index fails and leaves the handle passed in empty.
  EXPECT_FALSE(list.Get(38, beyond).IsOK());
  EXPECT_TRUE(beyond.IsEmpty());
  uint32_t containers = 0;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    ContentType t;
    list.Get(i, t);
    if (t.GetContentClass() == CONTENT_CLASS_CONTAINER) ++containers;
  }
  EXPECT_EQ(containers, 7u);
}

TEST(ContentTypeTest, EqualityListsAndEmptyHandles) {
  ContentType a(CONTENT_CLASS_MEDIA, MEDIA_TYPE_IMAGE, "image", "gif");
  ContentType b(CONTENT_CLASS_MEDIA, MEDIA_TYPE_IMAGE, "image", "gif");
  // Differs from a only in case, which is enough to make it unequal.
  ContentType c(CONTENT_CLASS_MEDIA, MEDIA_TYPE_IMAGE, "image", "GIF");
  ContentType d(CONTENT_CLASS_CONTAINER, MEDIA_TYPE_IMAGE, "image", "gif");
  ContentType empty, empty2;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  EXPECT_FALSE(a == empty);
  EXPECT_TRUE(empty == empty2);
  ContentTypeList list;
  EXPECT_EQ(list.Count(), 0u);
  ContentType out;
  EXPECT_FALSE(list.Get(0, out).IsOK());  // empty handle: T_ID4
  EXPECT_TRUE(list.Add(a).IsOK());
  // b equals a, so this succeeds without adding an entry; three calls leave a count of 2.
  EXPECT_TRUE(list.Add(b).IsOK());
  EXPECT_TRUE(list.Add(c).IsOK());
  EXPECT_EQ(list.Count(), 2u);
  const char* name = nullptr;
  // On an empty handle the name lookup reports failure, while the content class has no status to
  // return and gives 0.
  EXPECT_FALSE(empty.GetTypeName(name).IsOK());
  EXPECT_EQ(empty.GetContentClass(), 0u);
  EXPECT_EQ(ContentClassFromName("Executable"), uint32_t(CONTENT_CLASS_EXECUTABLE));
  EXPECT_EQ(MediaTypeFromName("BINARY"), uint32_t(MEDIA_TYPE_BINARY));
  EXPECT_EQ(MediaTypeFromName("nothing"), 0u);
  // A typer that was never created must return an error from Identify.
  Typer none;
  ContentTypeList l;
  EXPECT_FALSE(none.Identify(dataSource::DataSource(), l).IsOK());
}
