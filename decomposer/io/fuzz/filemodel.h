// What the file-system fuzz targets share: the input read as a list of
// steps, the check that ends a run on a difference from the model, the
// fopen modes tried, and the temporary directory that must end empty.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace iofuzz {

inline void Check(bool condition) {
  if (!condition) abort();
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Word() { return uint16_t(Byte() | Byte() << 8); }
};

inline const char* const kModes[] = {"r", "rb", "r+b", "rb+", "w", "wb", "w+b", "a", "ab", "a+b"};

// A new private directory from a mkdtemp template.
inline std::string MakeDir(const char* templ) {
  std::string t = templ;
  Check(mkdtemp(t.data()) != nullptr);
  return t;
}

// The entries of a directory, "." and ".." aside.
inline int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  int n = 0;
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

}  // namespace iofuzz
