// Hand-built compressed member data for hostile-input tests: RAR 2.9 and
// 5.0 streams with minimal Huffman tables (a literal and the filter
// symbols) carrying the filter records a test asks for. Not a compressor.
#pragma once

#include <cstdint>
#include <string>

namespace rarwrite {

struct HostileStream {
  std::string data;
  uint64_t unpackedSize = 0;  // what the stream would produce
  uint32_t crc = 0;           // its CRC-32
  int format = 15;            // the archive format the stream belongs in
};

// Kinds: "vm-ret" (2.9: a filter whose program only returns over the first
// 16 of 64 bytes 'A': a valid stream, the control of the others), "vm-loop" (2.9: a filter program that jumps to itself, then the
// block it covers), "filters-8193" (2.9: one filter defined, then 8,192 more
// records of it, none run yet), "delta-r0" (2.9: the standard delta filter
// with 2^32-1 channels over the first 16 bytes), "filter50-4g" (5.0: a filter over
// 2^32-1 bytes). False for an unknown kind.
bool MakeHostileStream(const std::string& kind, HostileStream* out);

}  // namespace rarwrite
