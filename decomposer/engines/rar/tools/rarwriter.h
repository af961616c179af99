// A writer of stored RAR archives (formats 1.4, 1.5 to 4.x and 5.0) with
// chosen names, flags and faults, for tests. Not a compressor: member data
// is stored as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rarwrite {

struct Member {
  std::string name;  // UTF-8
  std::string data;
  bool directory = false;
  bool encrypted = false;
  bool splitBefore = false;
  bool splitAfter = false;
  bool badCrc = false;        // the stored data checksum is wrong
  bool badHeaderCrc = false;  // the header checksum is wrong
  bool blake2 = false;        // RAR 5.0: a BLAKE2sp digest in place of the CRC-32
  std::optional<uint64_t> unpackedSize;  // declared size in place of the data's
  std::optional<uint64_t> packedSize;    // declared packed size (the data is still written as given)
  std::optional<uint32_t> crc;           // declared CRC-32 of the unpacked data (else the data's own)
  uint32_t version = 0;  // RAR 5.0 file version (a ";N" suffix)
  uint32_t method = 0;   // stored 0; other values declare a compressed member
  uint32_t dictionaryBits = 0;  // RAR 5.0: window 0x20000 << bits (15 asks for 4 GB)
  uint32_t dosTime = 0x5A8E6000;
};

struct Layout {
  int format = 50;  // 14, 15 (1.5 to 4.x) or 50
  std::vector<Member> members;
  std::string sfx;  // bytes before the marker
  bool solid = false;
  bool volume = false;
  bool encryptedHeaders = false;
  bool comment = false;   // a "CMT" service block
  bool recovery = false;  // an "RR" service block
  bool endBlock = true;
  bool headerVint4 = false;  // RAR 5.0: the first file header's size in a 4-byte vint
};

std::string Write(const Layout& layout);

}  // namespace rarwrite
