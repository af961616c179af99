// A small VCDIFF writer for hand-built test deltas: one instruction per
// code (the size-0 codes of the default table), addresses in the mode asked.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vcdtest {

enum class Op { Add, Run, Copy };

struct Inst {
  Op op;
  std::string bytes = {};  // Add: the bytes; Run: one byte
  uint64_t size = 0;   // Run and Copy
  uint64_t address = 0;  // Copy: address in the window's address space
  uint8_t mode = 0;    // Copy: 0 (self) or 1 (here); 2..8 write `address` raw
};

struct Window {
  uint8_t indicator = 0;  // 1 source, 2 target
  uint64_t segLength = 0, segPosition = 0;
  std::vector<Inst> insts = {};
  std::string adlerOver = {};  // when set, the checksum of these bytes is written
  bool adler = false;
  int64_t targetLengthOverride = -1;
};

inline void Varint(std::string& out, uint64_t v) {
  uint8_t tmp[10];
  int n = 0;
  tmp[n++] = v & 0x7F;
  while (v >>= 7) tmp[n++] = 0x80 | (v & 0x7F);
  while (n) out.push_back(static_cast<char>(tmp[--n]));
}

inline std::string Header(uint8_t indicator = 0) {
  std::string h = "\xD6\xC3\xC4";
  h.push_back('\0');
  h.push_back(static_cast<char>(indicator));
  return h;
}

inline std::string EncodeWindow(const Window& w) {
  std::string data, inst, addr;
  uint64_t target = 0;
  for (const Inst& i : w.insts) {
    if (i.op == Op::Add) {
      inst.push_back(1);
      Varint(inst, i.bytes.size());
      data += i.bytes;
      target += i.bytes.size();
    } else if (i.op == Op::Run) {
      inst.push_back(0);
      Varint(inst, i.size);
      data += i.bytes.substr(0, 1);
      target += i.size;
    } else {
      inst.push_back(static_cast<char>(19 + 16 * i.mode));
      Varint(inst, i.size);
      uint64_t here = w.segLength + target;
      if (i.mode == 0)
        Varint(addr, i.address);
      else if (i.mode == 1)
        Varint(addr, here - i.address);
      else if (i.mode < 6)
        Varint(addr, i.address);
      else
        addr.push_back(static_cast<char>(i.address));
      target += i.size;
    }
  }
  std::string body;
  uint64_t targetLength = w.targetLengthOverride >= 0 ? static_cast<uint64_t>(w.targetLengthOverride) : target;
  Varint(body, targetLength);
  body.push_back('\0');
  Varint(body, data.size());
  Varint(body, inst.size());
  Varint(body, addr.size());
  if (w.adler) {
    uint32_t sum = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(w.adlerOver.data()),
                           static_cast<uInt>(w.adlerOver.size()));
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<char>(sum >> s));
  }
  body += data + inst + addr;
  std::string out;
  out.push_back(static_cast<char>(w.indicator | (w.adler ? 4 : 0)));
  if (w.indicator) {
    Varint(out, w.segLength);
    Varint(out, w.segPosition);
  }
  Varint(out, body.size());
  return out + body;
}

inline std::string Write(const std::vector<Window>& windows) {
  std::string out = Header();
  for (const Window& w : windows) out += EncodeWindow(w);
  return out;
}

}  // namespace vcdtest
