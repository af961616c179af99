// ZIP method 6 (imploded): up to three Shannon-Fano trees sent as
// run-length coded bit lengths, a 4 KiB or 8 KiB sliding dictionary,
// literals raw or coded.
#pragma once

#include <cstdint>

#include "decomposer/engines/zip/archive/alstorage.h"

namespace al {

// Codes of the decoder; its caller turns every negative one into -1989.
enum ExplodeResult : int32_t {
  kExplodeOk = 0,
  kExplodeReadWrite = -1,   // input ended inside a code, or a short write
  kExplodeTableMemory = -8,
  kExplodeTreeSize = -12,   // tree description does not fill its tree
  kExplodeBadCode = -13,    // to -16: a code outside the tree
  kExplodeBadLengths = -17, // over-subscribed bit lengths
  kExplodeWindowMemory = -1999,
};

// Decodes one member from the input's position: flags are the low byte of
// the general-purpose flags (bit 1: 8 KiB dictionary, bit 2: literal
// tree), at most compressedSize bytes are read, uncompressedSize bytes are
// written. Stops at once when the output records an error (limits).
int32_t Explode(ALStorage* input, ALStorage* output, uint8_t flags, uint32_t compressedSize,
                int32_t uncompressedSize);

}  // namespace al
