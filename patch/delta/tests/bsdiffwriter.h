// A small BSDIFF40 writer for hand-built test deltas: control triples and
// the diff and extra bytes, each block compressed with bzip2.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bstest {

struct Triple {
  int64_t x, y, z;
};

inline void Number(std::string& out, int64_t v) {
  uint64_t m = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((m >> (8 * i)) & 0xFF));
  if (v < 0) out[out.size() - 1] = static_cast<char>(out.back() | 0x80);
}

inline std::string Bzip(const std::string& in) {
  std::string out(in.size() + in.size() / 100 + 700, '\0');
  unsigned length = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9, 0,
                           0);
  out.resize(length);
  return out;
}

// The delta; `newSize` < 0 means the sum of the triples' x + y.
inline std::string Write(const std::vector<Triple>& triples, const std::string& diff, const std::string& extra,
                         int64_t newSize = -1) {
  std::string ctrl;
  int64_t total = 0;
  for (const Triple& t : triples) {
    Number(ctrl, t.x);
    Number(ctrl, t.y);
    Number(ctrl, t.z);
    total += t.x + t.y;
  }
  std::string c = Bzip(ctrl), d = Bzip(diff), e = Bzip(extra);
  std::string out = "BSDIFF40";
  Number(out, static_cast<int64_t>(c.size()));
  Number(out, static_cast<int64_t>(d.size()));
  Number(out, newSize < 0 ? total : newSize);
  return out + c + d + e;
}

}  // namespace bstest
