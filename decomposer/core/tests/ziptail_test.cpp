// The search for a ZIP's end record at a file's end: the record nearest
// the end decides, also in bytes full of the signature's pieces (random or
// compressed data), where the search changes its way of looking.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "decomposer/core/ziptail.h"

namespace {

bool ReadBytes(void* context, uint64_t offset, uint8_t out[4]) {
  const auto* bytes = static_cast<const std::vector<uint8_t>*>(context);
  if (offset + 4 > bytes->size()) return false;
  memcpy(out, bytes->data() + offset, 4);
  return true;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// Bytes thick with 5s, 6s, "K\5\6" and "P\5\6" but no "PK\5\6" of their own.
std::vector<uint8_t> Decoys(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  const uint8_t pieces[] = {5, 6, 'P', 'K', 1, 2, 0x50};
  std::vector<uint8_t> b(size);
  for (auto& c : b) c = random() % 3 ? pieces[random() % sizeof pieces] : uint8_t(random());
  for (size_t i = 0; i + 4 <= size; ++i)
    if (memcmp(&b[i], "PK\5\6", 4) == 0) b[i] = 'Q';
  return b;
}

// An end record at `at` whose one-record directory lies right before it.
void PutRecord(std::vector<uint8_t>& b, size_t at, uint32_t total = 1) {
  memcpy(&b[at - 46], "PK\1\2", 4);
  memcpy(&b[at], "PK\5\6", 4);
  Put16(b, at + 10, total);
  Put32(b, at + 12, 46);
  Put32(b, at + 16, uint32_t(at - 46));
  Put16(b, at + 20, 0);
}

struct Found {
  bool zip;
  uint32_t after;
};

Found Search(const std::vector<uint8_t>& b) {
  uint32_t after = 99;
  const bool zip = DecTailHoldsZip(b.data(), uint32_t(b.size()), b.size(), ReadBytes,
                                   const_cast<std::vector<uint8_t>*>(&b), &after);
  return {zip, after};
}

TEST(ZipTailTest, TheRecordNearestTheEndDecidesAmongDecoys) {
  // Lengths and places around the 32-byte steps of the wide search and
  // its byte-wise rest at the start.
  for (size_t length : {120u, 150u, 4096u, 4113u, 70000u}) {
    for (size_t at : {size_t(46), size_t(47), size_t(77), size_t(78), length / 2, length - 23, length - 22}) {
      if (at < 46 || at > length - 22) continue;
      SCOPED_TRACE("length " + std::to_string(length) + ", record at " + std::to_string(at));
      std::vector<uint8_t> b = Decoys(length, unsigned(length + at));
      PutRecord(b, at);
      const Found found = Search(b);
      EXPECT_TRUE(found.zip);
      EXPECT_EQ(found.after, length - at - 22);

      // A record nearer the end that does not hold together decides too,
      // also with decoys after it: the file does not end in a ZIP.
      if (at + 22 + 46 + 22 <= length) {
        PutRecord(b, at + 22 + 46 + (length - at - 22 - 46 - 22) / 2, 0);
        EXPECT_FALSE(Search(b).zip);
      }
    }
  }
}

TEST(ZipTailTest, NoRecordInBytesFullOfItsPieces) {
  for (size_t length : {22u, 68u, 100u, 4096u, 65557u}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(Search(Decoys(length, unsigned(length))).zip);
  }
}

}  // namespace
