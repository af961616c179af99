// A reading of a ZIP's central directory of its own, independent of the
// ZIP engine's: the rebuild check compares what it finds in an original
// and its rebuilt copy, so that a member the engine's reader never listed
// cannot go missing unseen.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One central record: where its local header is (the member's place in the
// archive), its name, and a digest of what a copy must keep of it: the
// record's method, flags, CRC and sizes, and the member's stored bytes.
struct DecZipRecord {
  uint64_t localOffset = 0;  // UINT64_MAX: none (all ones, no ZIP64 value)
  std::string name;
  std::array<uint8_t, 32> digest{};
  bool readable = false;  // its stored bytes lie inside the file
};

// Reads every record from the directory's offset within its size (not cut
// at the end record's count) of the ZIP at `path` (decomposer file calls);
// data put in front of the archive moves the offsets as readers move them.
// False when no end record with a directory is found.
bool DecReadZipRecords(const char* path, std::vector<DecZipRecord>* records);
