// The daemon's debug flag words: every diagnostic line of wardend tests
// them. They are set from the command line (-x, "DEBUG=") or from the
// ProductControl value "Debug", and may be replaced while threads read them;
// a reader sees either the old or the new flags.
#pragma once

#include <atomic>
#include <cstdint>

// Word 0 holds the low 32 flag bits, word 1 the high ones.
extern std::atomic<uint32_t> debug[2];

// Bits of word 0.
inline constexpr uint32_t kDebugPrint = 0x1;
inline constexpr uint32_t kDebugLogging = 0x2;
inline constexpr uint32_t kDebugVerbose = 0x8;
inline constexpr uint32_t kDebugSafeLog = 0x80;
inline constexpr uint32_t kDebugXcludeUntagged = 0x400;
inline constexpr uint32_t kDebugIdThreads = 0x800;
inline constexpr uint32_t kDebugFindNode = 0x4000;
inline constexpr uint32_t kDebugScan = 0x8000;
inline constexpr uint32_t kDebugLLogging = 0x200000;
// Bits of word 1.
inline constexpr uint32_t kDebugSyslog = 0x1000000;

// The ALL mask that -x sets.
inline constexpr uint32_t kDebugAllWord0 = 0xFFFFFBBB;
inline constexpr uint32_t kDebugAllWord1 = 0xFFFFFFFF;

struct DebugFlags {
  uint32_t word0 = 0;
  uint32_t word1 = 0;
  bool operator==(const DebugFlags&) const = default;
};

// One name of the flag table: the shortest abbreviation accepted and the
// bits it stands for.
struct DebugFlagEntry {
  const char* name;
  uint32_t minLength;
  uint32_t word0;
  uint32_t word1;
};
// Ends with an entry whose name is null and whose masks are both 0.
extern const DebugFlagEntry DebugFlagTable[];

// Longest flag text kept (a 100-byte buffer).
inline constexpr size_t kDebugFlagTextChars = 99;

// Names separated by anything but letters and '!'; a name may be cut to
// its abbreviation; '!' before a name clears its bits. Print is set
// whenever any other bit is.
DebugFlags ParseDebugFlags(const char* text);

DebugFlags GetDebugFlags();
void SetDebugFlags(DebugFlags flags);

// True when every bit of `mask` is set in word 0.
inline bool DebugOn(uint32_t mask) {
  return (debug[0].load(std::memory_order_relaxed) & mask) == mask;
}
inline bool DebugPrint() { return DebugOn(kDebugPrint); }

// 1 at start; cleared when the command line set the flags, so that the
// registry no longer replaces them.
extern std::atomic<bool> ReadDebugFromRegistry;

// Replaces the flags from ProductControl\Debug (an empty or missing value
// switches debug output off) unless the command line set them.
void LoadDebugFlags();
