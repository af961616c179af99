// The process-wide status block of the real-time protection: the on-access
// path and the detection callback record their latest file, threat and
// counters in it.
#pragma once

#include <cstdint>

#include "daemon/runtime/vtime.h"

// Value of the size word of a valid block.
inline constexpr uint32_t kStatusBlockSize = 12936;

struct StatusBlock {
  uint32_t size;      // kStatusBlockSize once the daemon has started
  VTIME startTime;    // local time at which the scanning started
};

// Null until InitRuzez has set it up.
extern StatusBlock* pStatBlock;
