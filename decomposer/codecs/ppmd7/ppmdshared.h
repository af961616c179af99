// What PPMd variants H (RAR 2.9, 7z) and I (ZIP) share: the sub-allocator's
// 12-byte units in 38 size classes, the binary-context tables and escape
// constants, and the model's one memory block drawn on the process-wide
// model budget.
#pragma once

#include <cstdint>
#include <memory>

#include "decomposer/codecs/ppmd7/modelbudget.h"
#include "decomposer/codecs/ppmd7/zeroedblock.h"

namespace DecPpmd7 {

inline constexpr uint32_t kUnitSize = 12;
inline constexpr uint32_t kUnitClasses = 38;
inline constexpr uint32_t kIntBits = 7;
inline constexpr uint32_t kPeriodBits = 7;
inline constexpr uint32_t kBinScale = 1u << (kIntBits + kPeriodBits);
inline constexpr uint32_t kInterval = 1u << kIntBits;
inline constexpr uint32_t kMaxFreq = 124;

inline constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
inline constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct SharedTables {
  uint8_t indexToUnits[kUnitClasses] = {};  // 1, 2, 3, 4, 6, 8, ... 128
  uint8_t unitsToIndex[128] = {};
  uint8_t ns2BinIndex[256] = {};
  uint8_t hb2Flag[256] = {};
  constexpr SharedTables() {
    uint32_t k = 0;
    for (uint32_t i = 0, step = 1; i < kUnitClasses; ++i) {
      if (i == 4 || i == 8 || i == 12) ++step;
      k += step;
      indexToUnits[i] = uint8_t(k);
    }
    for (uint32_t u = 0, i = 0; u < 128; ++u) {
      if (indexToUnits[i] < u + 1) ++i;
      unitsToIndex[u] = uint8_t(i);
    }
    ns2BinIndex[0] = 0;
    ns2BinIndex[1] = 2;
    for (uint32_t i = 2; i < 11; ++i) ns2BinIndex[i] = 4;
    for (uint32_t i = 11; i < 256; ++i) ns2BinIndex[i] = 6;
    for (uint32_t s = 0; s < 256; ++s) hb2Flag[s] = s < 0x40 ? 0 : 8;
  }
};
inline constexpr SharedTables kShared{};

inline uint32_t UnitsToIndex(uint32_t units) { return kShared.unitsToIndex[units - 1]; }
inline uint32_t IndexToUnits(uint32_t index) { return kShared.indexToUnits[index]; }

// One model's memory block: zeroed, allocated without throwing, and held
// against the model budget for as long as it lives.
class ModelPool {
 public:
  // A block of `bytes` (kept when it already has that size); false, with
  // no block, when it is over the budget or not allocatable.
  bool Allocate(uint64_t bytes);
  void Free();
  uint8_t* Base() const { return memory_.get(); }
  uint64_t Bytes() const { return bytes_; }

 private:
  ZeroedBlock memory_;
  BudgetReservation reservation_;
  uint64_t bytes_ = 0;
};

}  // namespace DecPpmd7
