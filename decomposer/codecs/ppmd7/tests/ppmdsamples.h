// Inputs shared by the PPMd model tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace ppmdtest {

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Text with repeats, some noise and a long binary run: every model path.
inline std::vector<uint8_t> SampleInput(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* kWords[] = {"the ", "model ", "context ", "escape ", "range ", "coder ", "symbol ", "\n",
                                 "PPMd ", "order ", "inheritance ", "0123456789 "};
  std::vector<uint8_t> out;
  while (out.size() < size) {
    uint32_t r = rng() % 100;
    if (r < 85) {
      const char* w = kWords[rng() % 12];
      out.insert(out.end(), w, w + strlen(w));
    } else if (r < 95) {
      for (int i = 0; i < 40; ++i) out.push_back(uint8_t(rng()));
    } else {
      for (int i = 0; i < 300; ++i) out.push_back(uint8_t(i * 7));
    }
  }
  out.resize(size);
  return out;
}

}  // namespace ppmdtest
