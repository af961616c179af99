// The 7z engine's choices that need no archive on disk: when folders go
// through a temporary file, how decoder results become decomposer codes,
// and the header reader's refusals of counts and sizes the header cannot
// back.
#include <gtest/gtest.h>

#include <string>

#include "decomposer/engines/sevenzip/sevenzipengine.h"

using namespace sevenzip;

namespace {

SzDatabase OneFolderT(uint64_t unpack) {
  SzDatabase db;
  SzFolder f;
  f.coders.resize(1);
  f.unpackSizes.push_back(unpack);
  db.folders.push_back(f);
  return db;
}

TEST(SevenZipChoices, FoldersAboveTheAllowanceUseATemporaryFile) {
  const uint64_t mib = 1 << 20;
  struct Row {
    uint64_t unpack;
    uint32_t allowance;
    bool temp;
  } rows[] = {
      // Option 1042 at 0: a declared size is never allocated above 64 MiB.
      {64 * mib, 0, false},
      {64 * mib + 1, 0, true},
      {uint64_t(4) << 30, 0, true},
      {mib, 1, false},
      {mib + 1, 1, true},
      {200 * mib, 10240, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(C7zEngine::NeedsTempFile(OneFolderT(row.unpack), row.allowance), row.temp)
        << row.unpack << " " << row.allowance;
  }
}

TEST(SevenZipChoices, DecoderResultsMapToDecomposerCodes) {
  struct Row {
    SRes result;
    uint32_t code;
  } rows[] = {{0, 0},           {4, 0x80040222}, {13, 0x8004022e}, {14, 0x80040264}, {15, 0x80040230},
              {18, 0x8004022a}, {1, 0x80040228}, {2, 0x80040228},  {3, 0x80040228},  {11, 0x80040228}};
  for (const Row& row : rows) EXPECT_EQ(uint32_t(C7zEngine::MapResult(row.result)), row.code) << row.result;
}

TEST(SevenZipHeader, CountsAndSizesTheHeaderCannotHoldAreRefused) {
  auto parse = [](const std::string& bytes) {
    SzDatabase db;
    return SzParseHeader(db, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr, true);
  };
  // Files info claiming 2^32 files in a few bytes.
  EXPECT_NE(parse(std::string("\x01\x05\xF1\x00\x00\x00\x00\x01\x00\x00", 10)), SZ_OK);
  // 2^32 folders.
  EXPECT_NE(parse(std::string("\x01\x04\x07\x0B\xF1\x00\x00\x00\x00\x01\x00", 11)), SZ_OK);
  // An encoded header that would unpack to 257 MiB: refused as out of
  // memory before anything is read or allocated.
  const std::string encoded = std::string("\x17\x06\x00\x01\x09\x10\x00\x07\x0B\x01\x00\x01\x00\x0C", 14) +
                              std::string("\xF0\x00\x00\x10\x10\x00\x00", 7);
  EXPECT_EQ(parse(encoded), SZ_ERROR_MEM);
  // A plain header with one empty file named "a".
  const std::string plain("\x01\x05\x01\x0E\x01\x80\x0F\x01\x80\x11\x05\x00\x61\x00\x00\x00\x00\x00", 18);
  SzDatabase db;
  ASSERT_EQ(SzParseHeader(db, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), nullptr, true), SZ_OK);
  ASSERT_EQ(db.items.size(), 1u);
  EXPECT_EQ(db.ItemName(db.items[0], 4094), "a");
}

}  // namespace
