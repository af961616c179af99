// What the file-system fuzz targets share: the input read as a list of
// steps, the check that ends a run on a difference from the model, the
// fopen modes tried, the temporary directory that must end empty, and the
// ungetc step.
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

// The entries of a directory, "." and ".." aside.
inline int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  int n = 0;
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') ++n;
  if (d) closedir(d);
  return n;
}

// An ungetc on a modelled stream (its position, the character it holds
// back and its handle): refused at the start, else the character stands
// for the byte before the position.
template <typename Files, typename Stream>
void UngetStep(Files& files, Stream& s, int ch) {
  const int r = files.ungetc(ch, s.handle);
  if (s.position == 0) {
    Check(r == -1);
  } else {
    Check(r == ch);
    --s.position;
    s.held = ch;
  }
}

}  // namespace iofuzz
