/*
 * Keeps one divisor for the whole process, taken from the environment at start, and divides the
 * documented waits by it.
 */
#include "base/platform/waitclock.h"

#include <atomic>
#include <cstdlib>

namespace kor {
namespace {

uint32_t ReadScale() {
  const char* text = getenv("KOR_TIME_SCALE");
  if (!text || !*text) return 1;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  // Text after the digits, as in "10x", makes the whole value invalid.
  if (*end != '\0' || value == 0 || value > 1000000) return 1;
  return static_cast<uint32_t>(value);
}

std::atomic<uint32_t> g_scale{ReadScale()};

}  // namespace

uint32_t TimeScale() { return g_scale.load(std::memory_order_relaxed); }

void SetTimeScale(uint32_t divisor) { g_scale.store(divisor ? divisor : 1); }

uint32_t ScaledMilliseconds(uint32_t documented) {
  // Zero and the "no deadline" value are not lengths, so they pass unscaled.
  if (documented == 0 || documented == 0xFFFFFFFFu) return documented;
  uint32_t scaled = documented / TimeScale();
  return scaled ? scaled : 1;
}

}  // namespace kor
