// One folder of arbitrary coders and packed bytes, wrapped in a valid 7z
// archive, through the product's decomposer: the graph check, every main
// coder and filter with arbitrary properties and data, BCJ2 over four
// arbitrary streams. Input: graph byte, main method byte, filter byte,
// property length and bytes, unpack size (u16), then the packed data.
// A single coder with the filter byte's high bit set makes a solid folder
// of two files declared past the 64 MiB memory ceiling: its first file
// (half the unpack size) is decoded by itself, as a large solid folder's
// files are, and the second is larger than the extraction limit.
#include <cstring>
#include <string>
#include <vector>

#include "decomposer/engines/common/fuzz/enginefuzz.h"

namespace {

const uint64_t kMains[] = {0x00, 0x030101, 0x21, 0x030401, 0x040108, 0x040202, 0x06F10701, 0x04F71101};
const uint64_t kFilters[] = {0x03, 0x03030103, 0x03030205, 0x03030401, 0x03030501, 0x03030701, 0x03030805, 0x0A};

void Number(std::string& out, uint64_t v) {
  // Plain bytes up to 127, else the nine-byte form.
  if (v < 0x80) {
    out.push_back(char(v));
    return;
  }
  out.push_back(char(0xFF));
  for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
}

void Coder(std::string& out, uint64_t id, const std::string& props, uint32_t streams = 1) {
  int idSize = 1;
  while (idSize < 8 && (id >> (8 * idSize)) != 0) ++idSize;
  uint8_t flags = uint8_t(idSize) | (props.empty() ? 0 : 0x20) | (streams != 1 ? 0x10 : 0);
  out.push_back(char(flags));
  for (int i = idSize - 1; i >= 0; --i) out.push_back(char(id >> (8 * i)));
  if (streams != 1) {
    Number(out, streams);
    Number(out, 1);
  }
  if (!props.empty()) {
    Number(out, props.size());
    out += props;
  }
}

uint32_t Crc(const std::string& s) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t graph = data[0] % 3, main = data[1] % 8, filter = data[2] % 8, propsSize = data[3] % 8;
  if (size < 4u + propsSize + 2) return 0;
  const std::string props(reinterpret_cast<const char*>(data + 4), propsSize);
  const uint32_t unpack = uint32_t(data[4 + propsSize]) | uint32_t(data[5 + propsSize]) << 8;
  const std::string packed(reinterpret_cast<const char*>(data + 6 + propsSize), size - 6 - propsSize);

  std::string folder;
  std::vector<uint64_t> packSizes, unpackSizes;
  const bool solid = graph == 0 && (data[2] & 0x80) != 0;
  const uint64_t first = unpack / 2, ceiling = uint64_t(64) << 20;
  if (graph == 0) {
    Number(folder, 1);
    Coder(folder, kMains[main], props);
    packSizes.push_back(packed.size());
    unpackSizes.push_back(solid ? unpack + ceiling : unpack);
  } else if (graph == 1) {
    Number(folder, 2);
    Coder(folder, kMains[main], props);
    Coder(folder, kFilters[filter], filter == 0 ? std::string(1, char(propsSize)) : std::string());
    Number(folder, 1);  // bond: coder 1's input from coder 0
    Number(folder, 0);
    packSizes.push_back(packed.size());
    unpackSizes.push_back(unpack);
    unpackSizes.push_back(unpack);
  } else {
    // BCJ2: three main coders and four packed streams cut from the data.
    Number(folder, 4);
    Coder(folder, kMains[main], props);
    Coder(folder, kMains[filter % 6], std::string());
    Coder(folder, kMains[(main + filter) % 6], std::string());
    Coder(folder, 0x0303011B, std::string(), 4);
    for (auto bond : {std::pair<int, int>{5, 0}, {4, 1}, {3, 2}}) {
      Number(folder, bond.first);
      Number(folder, bond.second);
    }
    for (int p : {2, 6, 1, 0}) Number(folder, p);
    const size_t quarter = packed.size() / 4;
    for (int i = 0; i < 3; ++i) packSizes.push_back(quarter);
    packSizes.push_back(packed.size() - 3 * quarter);
    const uint32_t small = unpack / 8 * 4;
    unpackSizes = {small / 2, small / 2, unpack - small, unpack};
  }

  std::string header;
  header += '\x01';  // header
  header += '\x04';  // main streams
  header += '\x06';  // pack info
  Number(header, 0);
  Number(header, packSizes.size());
  header += '\x09';
  for (uint64_t s : packSizes) Number(header, s);
  header += '\x00';
  header += '\x07';  // unpack info
  header += '\x0B';
  Number(header, 1);
  header += '\x00';
  header += folder;
  header += '\x0C';
  for (uint64_t s : unpackSizes) Number(header, s);
  header += '\x00';
  if (solid) {
    header += '\x08';  // substreams: two files in the folder
    header += '\x0D';
    Number(header, 2);
    header += '\x09';
    Number(header, first);
    header += '\x00';
  }
  header += '\x00';  // end of streams
  header += '\x05';  // files
  Number(header, solid ? 2 : 1);
  header += '\x11';
  const char name[] = {0, 'f', 0, 0, 0, 'g', 0, 0, 0};
  const size_t nameSize = solid ? sizeof name : 5;
  Number(header, nameSize);
  header.append(name, nameSize);
  header += '\x00';
  header += '\x00';

  std::string archive("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  archive.append(24, '\0');
  archive += packed;
  const uint64_t offset = packed.size(), length = header.size();
  for (int i = 0; i < 8; ++i) {
    archive[12 + i] = char(offset >> (8 * i));
    archive[20 + i] = char(length >> (8 * i));
  }
  Put32(archive, 28, Crc(header));
  Put32(archive, 8, Crc(archive.substr(12, 20)));
  archive += header;
  decfuzz::ProcessBytes(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), "mem://fuzz-folder.7z",
                        decfuzz::DefaultSettings());
  return 0;
}
