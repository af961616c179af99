#include "standins/engine/src/matcher.h"
#include "testkit/sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace umbr {
namespace {

using Hit = std::pair<uint32_t, uint64_t>;  // pattern id, end offset

// The matcher's long comparisons with the slow search run on one thread:
// under ThreadSanitizer they took half a minute and could find nothing.
constexpr const char* kOneThreadOnly = "a long search on one thread: the normal build's";

std::vector<std::span<const uint8_t>> Spans(const std::vector<std::string>& patterns) {
  std::vector<std::span<const uint8_t>> out;
  for (const auto& p : patterns) out.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  return out;
}

// Every occurrence of every pattern, found the slow way.
std::vector<Hit> Naive(const std::vector<std::string>& patterns, const std::string& text) {
  std::vector<Hit> hits;
  for (uint32_t id = 0; id < patterns.size(); ++id) {
    const std::string& p = patterns[id];
    if (p.empty()) continue;
    for (size_t pos = text.find(p); pos != std::string::npos; pos = text.find(p, pos + 1))
      hits.emplace_back(id, pos + p.size());
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

// Feeds the text in pieces of `chunk` bytes (0: all at once).
std::vector<Hit> Feed(const Matcher& m, const std::string& text, size_t chunk) {
  std::vector<Hit> hits;
  Matcher::ScanState st;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t step = chunk ? chunk : std::max<size_t>(text.size(), 1);
  for (size_t off = 0; off < text.size(); off += step)
    m.Scan(&st, p + off, std::min(step, text.size() - off),
           [&](uint32_t id, uint64_t end) { hits.emplace_back(id, end); });
  EXPECT_EQ(st.offset, text.size());
  std::sort(hits.begin(), hits.end());
  return hits;
}

TEST(Matcher, OverlappingPatternsAndSuffixesAllReported) {
  // Suffix outputs ("he" inside "she"), a pattern that is a prefix of
  // another ("he"/"hers"), and a duplicate pattern reported under both ids.
  std::vector<std::string> patterns = {"he", "she", "his", "hers", "he"};
  auto m = Matcher::Build(Spans(patterns));
  std::vector<Hit> want = {{0, 4}, {1, 4}, {3, 6}, {4, 4}};
  EXPECT_EQ(Feed(*m, "ushers", 0), want);
  EXPECT_EQ(Feed(*m, "ushers", 1), want);
}

TEST(Matcher, ManyPatternsMatchNaiveSearchWhateverTheReadSize) {
  if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << kOneThreadOnly;
  std::mt19937 rng(12345);
  // A small alphabet gives deep shared prefixes, long failure chains and
  // patterns that are suffixes of others.
  auto randomText = [&](size_t n, int alphabet) {
    std::string s(n, 0);
    for (auto& c : s) c = static_cast<char>('a' + rng() % alphabet);
    return s;
  };
  std::vector<std::string> patterns;
  for (int i = 0; i < 3000; ++i) patterns.push_back(randomText(3 + rng() % 10, 4));
  for (int i = 0; i < 300; ++i) patterns.push_back(randomText(20 + rng() % 40, 26));
  std::string text = randomText(30000, 4);
  // Plant long patterns at places that straddle every tested read size.
  for (size_t i = 0; i < 300; ++i) {
    const std::string& p = patterns[3000 + i];
    size_t pos = (i * 661 + 4093) % (text.size() - p.size());
    text.replace(pos, p.size(), p);
  }
  auto m = Matcher::Build(Spans(patterns));
  std::vector<Hit> want = Naive(patterns, text);
  ASSERT_GT(want.size(), 1000u);
  for (size_t chunk : {0u, 1u, 2u, 3u, 7u, 64u, 4096u, 65536u}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(Feed(*m, text, chunk), want);
  }
}

TEST(Matcher, BinaryPatternsWithAllByteValues) {
  if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << kOneThreadOnly;
  // Shortest pattern of 2 bytes (the plain automaton) and of 3 bytes (the
  // shallow fast path), with many patterns sharing two- and three-byte
  // prefixes so that the fast path leaves and re-enters the automaton often.
  for (size_t shortest : {2u, 3u}) {
    SCOPED_TRACE(shortest);
    std::mt19937 rng(7);
    std::vector<std::string> patterns;
    for (int i = 0; i < 2000; ++i) {
      std::string p(shortest + rng() % 6, 0);
      for (auto& c : p) c = static_cast<char>(rng() % 256);
      if (i % 3 == 0) p[0] = 'Q';
      if (i % 5 == 0) p[1] = 'R';
      patterns.push_back(p);
    }
    patterns.push_back(std::string("\0\0\0", 3));
    std::string text(100000, 0);
    for (auto& c : text) c = static_cast<char>(rng() % 8 == 0 ? 'Q' : rng() % 8 == 0 ? 'R' : rng() % 256);
    for (int i = 0; i < 200; ++i) text.replace((i * 977) % 99000, patterns[i].size(), patterns[i]);
    auto m = Matcher::Build(Spans(patterns));
    auto want = Naive(patterns, text);
    ASSERT_GT(want.size(), 200u);
    for (size_t chunk : {0u, 1u, 2u, 5u, 4096u}) EXPECT_EQ(Feed(*m, text, chunk), want) << chunk;
  }
}

TEST(Matcher, LongPatternsSharingTheirLastBytesAndLongerThanAnyRead) {
  // Patterns of the longest allowed size, patterns whose last eight bytes
  // are the same (one key, different heads), a pattern of exactly the key's
  // length, and one at the very start of the stream.
  std::mt19937 rng(99);
  auto bytes = [&](size_t n) {
    std::string s(n, 0);
    for (auto& c : s) c = static_cast<char>(rng() % 256);
    return s;
  };
  const std::string tail = bytes(8);
  std::vector<std::string> patterns = {bytes(4096), bytes(4096), bytes(20) + tail, bytes(20) + tail,
                                       bytes(100) + tail, tail, bytes(9), bytes(3)};
  patterns.push_back(patterns[0].substr(4096 - 300));  // a suffix of another
  std::string text = patterns[2] + bytes(5000) + patterns[0] + bytes(3) + patterns[4] + bytes(70) +
                     patterns[1].substr(0, 4095) + patterns[6] + patterns[7] + bytes(9000) + patterns[1];
  auto m = Matcher::Build(Spans(patterns));
  auto want = Naive(patterns, text);
  ASSERT_GE(want.size(), 9u);
  for (size_t chunk : {0u, 1u, 7u, 8u, 9u, 1000u, 4095u, 4096u, 4097u}) EXPECT_EQ(Feed(*m, text, chunk), want) << chunk;
}

TEST(Matcher, SinglePatternAcrossReadsAndNoPatterns) {
  std::vector<std::string> one = {"abcabd"};
  auto m = Matcher::Build(Spans(one));
  std::string text = "abcabcabd--abcab" + std::string("d") + "xxabcabd";
  auto want = Naive(one, text);
  ASSERT_EQ(want.size(), 3u);
  for (size_t chunk : {0u, 1u, 4u}) EXPECT_EQ(Feed(*m, text, chunk), want);

  auto none = Matcher::Build({});
  EXPECT_TRUE(Feed(*none, text, 3).empty());
}

}  // namespace
}  // namespace umbr
