// The one source of the product's long documented waits (15 s, 60 s, 180 s,
// one-minute timers). Every such wait asks here for its length, so a test can
// shrink all of them at once by starting the programs with KOR_TIME_SCALE=N
// (waits become N times shorter, never shorter than 1 ms).
#pragma once

#include <chrono>
#include <cstdint>

namespace kor {

// The divisor in force: KOR_TIME_SCALE read once, 1 when unset or invalid.
uint32_t TimeScale();

// Overrides the divisor for the current process (unit tests).
void SetTimeScale(uint32_t divisor);

// A documented wait in milliseconds, scaled.
uint32_t ScaledMilliseconds(uint32_t documented);

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds documented) {
  return std::chrono::milliseconds(ScaledMilliseconds(static_cast<uint32_t>(documented.count())));
}

}  // namespace kor
