// The LZH fuzz targets' scratch files: one private directory per process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

inline const std::string& LzhFuzzDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/lzhfuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

inline bool LzhFuzzWrite(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wbe");
  if (!f) return false;
  const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}
