// The quick signature table, generated at build time by mktydef from its
// rows (quicksigs.h describes the layout).
#pragma once

#include <cstdint>

namespace DecTyper {

extern const uint32_t kQuickSignatureTableSize;
extern const int32_t kQuickSignatureTable[];

}  // namespace DecTyper
