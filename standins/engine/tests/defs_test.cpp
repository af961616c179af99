/*
 * Checks that definitions survive writing and reading, that damaged files are refused for the
 * right reason, and that a loaded database finds what its signatures describe. Most tests start
 * from one small set of a pattern and a digest signature, serialize it, and alter single bytes or
 * the whole set. Changes to the body need the body check recomputed afterwards, or the reader
 * stops there. Scanner results are positions in the set, not signature ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <functional>

#include "standins/engine/src/database.h"
#include "standins/engine/src/defs_format.h"
#include "standins/engine/src/sha256.h"
#include "standins/engine/tests/test_util.h"

namespace umbr {
namespace {

using test::MakeSet;
using test::Pattern;
using test::Serialize;

// Lowest byte first, whatever the host's order: 1000 (0x3E8) is stored as E8 03 00 00. The caller
// must leave four bytes at `at`.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Recomputes the body check so that a test reaches the record reader.
void FixCheck(std::vector<uint8_t>& f) {
  // The check is the first four bytes of the SHA-256 of everything after the header, kept at
  // offset 28. It must be the last change made to a file, since a later change to the body makes
  // it stale.
  Digest d = Sha256Of(f.data() + kHeaderSize, f.size() - kHeaderSize);
  std::memcpy(&f[28], d.data(), 4);
}

// The pattern has id 5 and position 0, the digest id 9 and position 1. Tests below count on both
// the ids and this order.
DefsSet TwoSignatures() {
  Signature digest;
  digest.id = 9;
  digest.name = "Digest.Sample";
  digest.kind = SigKind::kSha256;
  digest.flags = kFlagFile | kFlagDeleteToClean;
  digest.categories = {2, 7};
  Digest d = Sha256Of("sample", 6);
  digest.data.assign(d.begin(), d.end());
  return MakeSet({Pattern(5, "Pattern.Sample", "abcdef", kFlagFile | kFlagRepairable, {1}), digest});
}

TEST(DefsFormat, HeaderCarriesTheDateWhereTheStoreReadsIt) {
  std::vector<uint8_t> f = Serialize(TwoSignatures());
  ASSERT_GE(f.size(), 32u);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "KORV");
  EXPECT_EQ(f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24, 3);  // revision
  EXPECT_EQ(f[8], 1);                                        // month
  EXPECT_EQ(f[9], 31);                                       // day
  EXPECT_EQ(f[10], 124);                                     // years since 1900
  // The number lines up with the date and revision checked above: 24, 01, 31 and 003.
  EXPECT_EQ(f[12] | f[13] << 8 | f[14] << 16 | f[15] << 24, 240131003);

  DefsSet back;
  std::string error;
  ASSERT_TRUE(ParseDefinitions(f.data(), f.size(), true, &back, &error)) << error;
  ASSERT_EQ(back.signatures.size(), 2u);
  EXPECT_EQ(back.date.year, 2024);
  EXPECT_EQ(back.signatures[0].name, "Pattern.Sample");
  EXPECT_EQ(back.signatures[1].categories, (std::vector<uint8_t>{2, 7}));
  EXPECT_EQ(back.signatures[1].kind, SigKind::kSha256);
}

TEST(DefsFormat, DamagedFilesAreRefusedWithAReason) {
  const std::vector<uint8_t> good = Serialize(TwoSignatures());
  // Rows that damage a record count from here: its size at +0, id at +4, a flag byte at +9, kind
  // at +10, category count at +11, and the low byte of the name's length at +12. The single
  // category sits at +16, so +17 falls inside the name.
  const size_t rec = kHeaderSize;  // first record
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    // True for rows whose damage must be met past the body check. The "body check" row has to
    // leave it false: a recomputed check would make the altered last byte valid.
    bool fixCheck;
    const char* reason;
  };
  const Case cases[] = {
      {"short header", [](auto& f) { f.resize(31); }, false, "too short"},
      {"magic", [](auto& f) { f[0] = 'X'; }, false, "KORV"},
      {"revision 0", [](auto& f) { Put32(f, 4, 0); }, false, "revision"},
      {"revision 1000", [](auto& f) { Put32(f, 4, 1000); }, false, "revision"},
      {"month 13", [](auto& f) { f[8] = 13; }, false, "month"},
      {"day 30 of February", [](auto& f) { f[8] = 2; f[9] = 30; }, false, "day"},
      {"year byte 99", [](auto& f) { f[10] = 99; }, false, "year"},
      {"format version", [](auto& f) { f[16] = 3; }, false, "version"},
      {"body size", [](auto& f) { f.push_back(0); }, false, "body size"},
      {"truncated body", [](auto& f) { f.pop_back(); }, false, "body size"},
      {"count too large", [](auto& f) { Put32(f, 20, 0x7FFFFFFF); }, false, "too many"},
      {"count beyond body", [](auto& f) { Put32(f, 20, 1000); }, false, "count"},
      {"body check", [](auto& f) { f.back() ^= 1; }, false, "damaged"},
      {"record size huge", [&](auto& f) { Put32(f, rec, 0xFFFFFFF0); }, true, "size out of bounds"},
      {"record size small", [&](auto& f) { Put32(f, rec, 3); }, true, "size out of bounds"},
      {"lengths disagree", [&](auto& f) { f[rec + 12] += 1; }, true, "add up"},
      {"unknown kind", [&](auto& f) { f[rec + 10] = 9; }, true, "kind"},
      {"unknown flag", [&](auto& f) { f[rec + 9] = 0x80; }, true, "flag"},
      {"id zero", [&](auto& f) { Put32(f, rec + 4, 0); }, true, "id"},
      {"duplicate id", [&](auto& f) { Put32(f, rec + 4, 9); }, true, "duplicate"},
      {"no categories", [&](auto& f) {
         // Move the category byte into the name: sizes still add up.
         f[rec + 11] = 0;
         // The first record has exactly one category, so the count going from 1 to 0 frees the one
         // byte that the name gains. Without this the row would fail on lengths that do not add
         // up.
         f[rec + 12] += 1;
       }, true, "categories"},
      {"control character in name", [&](auto& f) { f[rec + 17] = '\n'; }, true, "control"},
      {"fewer records than bytes", [](auto& f) { Put32(f, 20, 1); }, true, "left after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh copy, so damage never adds up across rows.
    std::vector<uint8_t> f = good;
    c.damage(f);
    if (c.fixCheck) FixCheck(f);
    DefsSet out;
    std::string error;
    EXPECT_FALSE(ParseDefinitions(f.data(), f.size(), true, &out, &error));
    // Refusal alone is not enough: a row stopped by a different rule than the one it aims at fails
    // here.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// The file a writer of the first format made of the same set: data as it is.
std::vector<uint8_t> PlainFormOf(std::vector<uint8_t> f) {
  // The order matters: the records are read while the version bytes still describe the encoded
  // form, then decoded in place through the view, then the version is changed, and the check is
  // recomputed last because decoding changed the body.
  DefsView view;
  std::string error;
  // ASSERT macros work only in functions returning void, so a failure here leaves as an exception,
  // which gtest reports as a failed test.
  if (!ReadDefinitions(f.data(), f.size(), true, &view, &error)) throw std::runtime_error(error);
  DecodeRecordData(f.data(), view);
  f[16] = kFormatVersionPlain;
  FixCheck(f);
  return f;
}

bool Holds(const std::vector<uint8_t>& f, std::string_view bytes) {
  return std::search(f.begin(), f.end(), bytes.begin(), bytes.end()) != f.end();
}

TEST(DefsFormat, StoredDataHoldsNoSignatureBytesAndBothVersionsLoadAndMatch) {
  const std::string pattern = "KORVALIS-STORED-ENCODED-PATTERN";
  DefsSet set = TwoSignatures();
  // Appended last, so its position is 2 although its id, 6, lies between the other two.
  set.signatures.push_back(Pattern(6, "Pattern.Long", pattern));
  const std::vector<uint8_t> stored = Serialize(set);
  EXPECT_EQ(stored[16] | stored[17] << 8, 2);
  EXPECT_FALSE(Holds(stored, pattern));
  EXPECT_FALSE(Holds(stored, "abcdef"));
  const Signature& digest = set.signatures[1];
  EXPECT_FALSE(Holds(stored, std::string_view(reinterpret_cast<const char*>(digest.data.data()), 32)));

  const std::vector<uint8_t> plain = PlainFormOf(stored);
  // Also shows that the search can find the pattern when it is there, which gives the negative
  // checks above their weight.
  ASSERT_TRUE(Holds(plain, pattern));
  std::vector<uint8_t> written;
  std::string error;
  ASSERT_TRUE(SerializeDefinitions(set, &written, &error, kFormatVersionPlain)) << error;
  EXPECT_EQ(written, plain);
  // Two sets with the same signatures and another date differ in the header only.
  DefsSet later = set;
  later.date.day = 30;
  const std::vector<uint8_t> next = Serialize(later);
  // Equal bodies mean that the encoding of the data does not depend on the date.
  EXPECT_TRUE(std::equal(stored.begin() + kHeaderSize, stored.end(), next.begin() + kHeaderSize));

  for (const auto* file : {&stored, &plain}) {
    SCOPED_TRACE((*file)[16]);
    DefsSet back;
    ASSERT_TRUE(ParseDefinitions(file->data(), file->size(), true, &back, &error)) << error;
    EXPECT_EQ(back.signatures[2].data, set.signatures[2].data);
    EXPECT_EQ(back.signatures[1].data, digest.data);

    test::TempDir dir;
    test::WriteBytes(dir / kDefsFileName, *file);
    Database::LoadError why;
    auto db = Database::Load(dir.path(), &why, &error);
    ASSERT_NE(db, nullptr) << error;
    Scanner s(*db, false);
    const std::string content = "xx" + pattern + " abcdef";
    s.Feed(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    // The long pattern ends first in the content, yet position 0 is listed before 2: results
    // follow the order of the set, not of the data.
    EXPECT_EQ(s.Finish(), (std::vector<uint32_t>{0, 2}));
    // A digest covers everything fed to one scanner, so the whole-file match needs a new one.
    Scanner whole(*db, false);
    whole.Feed(reinterpret_cast<const uint8_t*>("sample"), 6);
    EXPECT_EQ(whole.Finish(), std::vector<uint32_t>{1});
  }
}

TEST(DefsFormat, DigestOfWrongLengthAndOversizedPatternRefusedOnWrite) {
  DefsSet set = TwoSignatures();
  // Leaves a digest of 31 bytes.
  set.signatures[1].data.pop_back();
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(SerializeDefinitions(set, &out, &error));
  EXPECT_NE(error.find("32 bytes"), std::string::npos);
  set = MakeSet({Pattern(1, "Big", std::string(kMaxPatternLength + 1, 'x'))});
  EXPECT_FALSE(SerializeDefinitions(set, &out, &error));
}

TEST(Database, LoadFindsTheFileWithoutRegardToCaseAndReportsMissingOnes) {
  test::TempDir dir;
  Database::LoadError why;
  std::string message;
  // A missing directory and, below, a directory without the file give the same error.
  EXPECT_EQ(Database::Load(dir / "absent", &why, &message), nullptr);
  EXPECT_EQ(why, Database::LoadError::kNotFound);
  EXPECT_EQ(Database::Load(dir.path(), &why, &message), nullptr);
  EXPECT_EQ(why, Database::LoadError::kNotFound);

  test::WriteSet(dir.path(), TwoSignatures(), "VIRSCAN1.DAT");
  auto db = Database::Load(dir.path(), &why, &message);
  ASSERT_NE(db, nullptr) << message;
  EXPECT_EQ(db->size(), 2u);
  EXPECT_EQ(db->FindById(9), 1);
  EXPECT_EQ(db->FindById(10), -1);

  // The file is now present and begins with the right magic, but ends long before the header does,
  // so the error is damage rather than absence.
  test::WriteBytes(dir / "VIRSCAN1.DAT", {'K', 'O', 'R', 'V'});
  EXPECT_EQ(Database::Load(dir.path(), &why, &message), nullptr);
  EXPECT_EQ(why, Database::LoadError::kDamaged);
}

TEST(Scanner, DigestSignaturesMatchWholeFilesOnly) {
  auto db = Database::Build(TwoSignatures());
  // Feeds the content in pieces of `chunk` bytes, the last one shorter if need be. `chunk` must be
  // above 0, or the loop would not advance.
  auto scan = [&](const std::string& content, size_t chunk) {
    Scanner s(*db, false);
    for (size_t off = 0; off < content.size(); off += chunk)
      s.Feed(reinterpret_cast<const uint8_t*>(content.data()) + off, std::min(chunk, content.size() - off));
    return s.Finish();
  };
  EXPECT_EQ(scan("sample", 1), std::vector<uint32_t>{1});
  EXPECT_EQ(scan("sample", 6), std::vector<uint32_t>{1});
  EXPECT_TRUE(scan("samplE", 6).empty());
  // The first piece of six bytes is exactly the digested content, but the seventh byte follows:
  // the digest is judged over the whole input at Finish.
  EXPECT_TRUE(scan("sample!", 6).empty());
  // Pieces of four split the pattern as "xxab" and "cdef". The "sample" at the end does not count,
  // since it is not the whole content.
  EXPECT_EQ(scan("xxabcdefxx sample", 4), std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace umbr
