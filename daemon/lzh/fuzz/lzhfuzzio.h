// The LZH fuzz targets' scratch files: one private directory per process,
// removed when the process ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

// A plain array, so the directory's name outlives every destructor.
inline char g_lzhFuzzDir[32] = "";

inline void RemoveLzhFuzzDir() {
  for (const char* name : {"/in.lzh", "/out", "/member.lzh", "/member.out"}) {
    char path[64];
    snprintf(path, sizeof path, "%s%s", g_lzhFuzzDir, name);
    unlink(path);
  }
  rmdir(g_lzhFuzzDir);
}

inline std::string LzhFuzzDir() {
  if (!g_lzhFuzzDir[0]) {
    snprintf(g_lzhFuzzDir, sizeof g_lzhFuzzDir, "/tmp/lzhfuzz.XXXXXX");
    if (!mkdtemp(g_lzhFuzzDir)) {
      snprintf(g_lzhFuzzDir, sizeof g_lzhFuzzDir, "/tmp");
    } else {
      atexit(RemoveLzhFuzzDir);
    }
  }
  return g_lzhFuzzDir;
}

inline bool LzhFuzzWrite(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wbe");
  if (!f) return false;
  const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}
