// State of the sound model of the blocked method, one per channel.
#pragma once

#include <cstdint>

#include "decomposer/engines/ace/acelz77.h"

namespace KorACE {

struct AceLz77::SoundChannel {
  int32_t a0 = 0, a1 = 0, saved0 = 0, saved1 = 0;
  int32_t h[4] = {};
  int32_t w[4] = {};
  int32_t e[9] = {};
  uint32_t samples = 0;
  int8_t last = 0, lastDelta = 0;
  uint32_t run = 0;
  uint32_t symbol = 0;
  int32_t average = 0;
  uint32_t selector = 0;
};

}  // namespace KorACE
