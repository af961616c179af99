// The RAR 5.0 filters, applied to a copy of a filtered block. position is
// the entry's output count before the block (low 32 bits).
#pragma once

#include <cstdint>

namespace DecRarEngine {

// Delta: the input holds the channels one after another.
void FilterDelta(const uint8_t* in, uint8_t* out, uint32_t length, uint32_t channels);
// x86 CALL (0xE8) and, with e9, JMP (0xE9) addresses back to relative form.
void FilterE8(uint8_t* data, uint32_t length, uint32_t position, bool e9);
// ARM BL branch targets back to relative form.
void FilterArm(uint8_t* data, uint32_t length, uint32_t position);

}  // namespace DecRarEngine
