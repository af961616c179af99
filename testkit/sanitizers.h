// What a sanitizer build changes about the bounds a test may set on a
// program it runs: the test programs and the programs they run are built in
// one tree, so the test's own build tells.
#pragma once

#include "base/platform/sanitizer.h"

namespace testkit {

inline constexpr bool kUnderAddressSanitizer = kor::kUnderAddressSanitizer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer reserves terabytes of address space for its shadow at start
// (no address-space limit can hold), and its shadow memory and quarantine of
// freed blocks grow the resident set with every byte touched: bounds on a
// program's memory hold for the real build only.
inline constexpr bool kUnderSanitizer = true;
// Instrumented code runs several times slower: bounds on the time a
// program takes for its work are widened by this factor.
inline constexpr double kSlowdownFactor = 4.0;
#else
inline constexpr bool kUnderSanitizer = false;
inline constexpr double kSlowdownFactor = 1.0;
#endif

// ThreadSanitizer alone: a test that runs on one thread can meet none of
// its findings, where AddressSanitizer still checks its every access.
inline constexpr bool kUnderThreadSanitizer = kUnderSanitizer && !kUnderAddressSanitizer;

}  // namespace testkit
