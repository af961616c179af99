// The extracted ranges answer as one tree of starts would, whatever the
// order the entries come in: in the order of their data, backwards, mixed,
// and with starts noted again; ranges of 4 GiB and more likewise.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "decomposer/engines/zip/zipfile.h"

namespace {

bool TreeOverlaps(const std::map<int64_t, int64_t>& tree, int64_t start, int64_t end) {
  auto it = tree.lower_bound(end);
  if (it == tree.begin()) return false;
  --it;
  return it->second > start;
}

TEST(ZipRanges, AnswerAsOneTreeInEveryOrder) {
  enum Order { kForward, kBackward, kMixed };
  for (Order order : {kForward, kBackward, kMixed}) {
    SCOPED_TRACE(order);
    std::mt19937 random(7 + order);
    CZipRanges ranges;
    std::map<int64_t, int64_t> tree;
    for (int i = 0; i < 400; ++i) {
      int64_t start = order == kForward ? i * 10 : order == kBackward ? 4000 - i * 10 : int64_t(random() % 4000);
      // Now and then a start noted before, with a new end.
      if (i % 7 == 6 && !tree.empty()) start = tree.begin()->first;
      const int64_t end = start + 1 + int64_t(random() % 30);
      for (int probe = 0; probe < 4; ++probe) {
        const int64_t s = int64_t(random() % 4100), e = s + int64_t(random() % 40);
        ASSERT_EQ(ranges.Overlaps(s, e), TreeOverlaps(tree, s, e)) << s << ".." << e;
      }
      ASSERT_EQ(ranges.Overlaps(start, end), TreeOverlaps(tree, start, end));
      ranges.Note(start, end);
      tree[start] = end;
    }
    ranges.Clear();
    EXPECT_FALSE(ranges.Overlaps(0, 5000));
  }
}

// Ranges of 4 GiB and more (kept apart from the 4-byte lengths) and starts
// of 4 GiB and more (kept apart from the 4-byte starts), on both sides of
// the bound, noted in order and again with other ends, long and short.
TEST(ZipRanges, LongRangesAnswerAsOneTree) {
  constexpr int64_t kGiB = int64_t(1) << 30;
  const std::pair<int64_t, int64_t> notes[] = {
      {0, 5 * kGiB},     {5 * kGiB, 5 * kGiB + 10}, {6 * kGiB, 6 * kGiB + (int64_t(1) << 32) - 1},
      {0, 10},           {20 * kGiB, 30 * kGiB},    {6 * kGiB, 10 * kGiB},
      {20 * kGiB, 21 * kGiB}, {3 * kGiB, 4 * kGiB},   {4 * kGiB - 1, 4 * kGiB + 3},
      {4 * kGiB, 4 * kGiB + 2}, {4 * kGiB - 1, 4 * kGiB},
  };
  const int64_t probes[] = {0, 5, 10, 11, kGiB, 5 * kGiB - 1, 5 * kGiB + 5, 6 * kGiB + kGiB,
                            10 * kGiB - 1, 10 * kGiB, 20 * kGiB + 1, 25 * kGiB, 3 * kGiB + 1,
                            4 * kGiB - 2, 4 * kGiB - 1, 4 * kGiB, 4 * kGiB + 1};
  CZipRanges ranges;
  std::map<int64_t, int64_t> tree;
  for (const auto& [start, end] : notes) {
    ranges.Note(start, end);
    tree[start] = end;
    for (int64_t p : probes) {
      for (int64_t width : {int64_t(1), kGiB}) {
        ASSERT_EQ(ranges.Overlaps(p, p + width), TreeOverlaps(tree, p, p + width)) << start << " " << p;
      }
    }
  }
}

}  // namespace
