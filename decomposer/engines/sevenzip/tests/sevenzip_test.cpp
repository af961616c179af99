// The 7z engine's choices that need no archive on disk: when folders go
// through a temporary file, how decoder results become decomposer codes,
// the header reader's refusals of counts and sizes the header cannot
// back, and BCJ2's search for calls and jumps over every piece edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decomposer/engines/sevenzip/sevenzipengine.h"
#include "decomposer/engines/sevenzip/szfilters.h"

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

TEST(SevenZipBcj2, EveryCallAndJumpIsFoundWhereverItFalls) {
  // Opcodes on both sides of every 16-byte boundary, a 0F whose 8x comes
  // in the next piece, short and long runs of plain bytes, main-stream
  // pieces of odd sizes, and more output than one output piece (256 KiB),
  // so that a converted call also meets the piece's end. A selector stream
  // that stands at the top of its range takes every decision as
  // "converted", so an opcode passed over, or one seen where there is none,
  // changes the output.
  std::vector<uint8_t> main;
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u, uint8_t(x >> 16); };
  const uint8_t picks[] = {0xE8, 0xE9, 0x0F, 0x85, 0x80, 0x8F, 0x0F, 0x7F, 0x41, 0x00};
  for (int block = 0; block < 16000; ++block) {
    const size_t plain = block % 50 == 0 ? 100 + next() % 500 : next() % 40;
    for (size_t i = 0; i < plain; ++i) main.push_back(uint8_t(0x10 + next() % 0xC0));
    main.push_back(picks[next() % 10]);
    for (int i = 0; i < 4; ++i) main.push_back(next());
  }
  // The expected output, every opcode converted; the call and jump
  // streams it takes are filled as it goes.
  std::vector<uint8_t> call, jump, want;
  uint8_t prev = 0;
  for (size_t i = 0; i < main.size(); ++i) {
    const uint8_t b = main[i];
    want.push_back(b);
    if ((b & 0xFE) != 0xE8 && !(prev == 0x0F && (b & 0xF0) == 0x80)) {
      prev = b;
      continue;
    }
    std::vector<uint8_t>& from = b == 0xE8 ? call : jump;
    const uint32_t target = uint32_t(i) * 2654435761u;
    for (int k = 3; k >= 0; --k) from.push_back(uint8_t(target >> (8 * k)));
    const uint32_t dest = target - uint32_t(want.size() + 4);
    for (int k = 0; k < 4; ++k) want.push_back(uint8_t(dest >> (8 * k)));
    prev = uint8_t(dest >> 24);
  }
  std::vector<uint8_t> rc(want.size() + 16, 0xFF);
  rc[0] = 0;
  rc[4] = 0xFE;
  for (const size_t piece : {size_t(1), size_t(7), size_t(15), size_t(16), size_t(17), size_t(65536)}) {
    size_t at = 0;
    sevenzip::Bcj2Input in;
    in.readMain = [&](uint8_t* buffer, size_t size) {
      const size_t n = std::min({size, piece, main.size() - at});
      memcpy(buffer, main.data() + at, n);
      at += n;
      return n;
    };
    in.call = call.data();
    in.callSize = call.size();
    in.jump = jump.data();
    in.jumpSize = jump.size();
    in.rc = rc.data();
    in.rcSize = rc.size();
    std::vector<uint8_t> got;
    bool consumed = false;
    const int r = sevenzip::SzBcj2Decode(
        in, want.size(),
        [&](const uint8_t* data, size_t n) {
          got.insert(got.end(), data, data + n);
          return true;
        },
        &consumed);
    EXPECT_EQ(r, 0) << piece;
    EXPECT_TRUE(got == want) << "main stream in pieces of " << piece;
  }
}
