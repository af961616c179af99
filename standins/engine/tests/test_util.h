// Helpers shared by the engine's tests: temporary directories and small
// definitions sets.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "standins/engine/src/defs_format.h"

namespace umbr::test {

// Sets up throwaway definitions on disk for the engine's tests. Pattern builds a signature,
// MakeSet puts signatures under a fixed date, Serialize turns the set into file bytes and WriteSet
// stores those bytes in a directory, usually one inside a TempDir, which deletes its tree when it
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/kor-engine-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer; the string then holds
    // the real name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline Signature Pattern(uint32_t id, std::string name, const std::string& bytes, uint16_t flags = kFlagFile,
                         std::vector<uint8_t> categories = {1}) {
  Signature s;
  s.id = id;
  s.name = std::move(name);
  s.flags = flags;
  s.kind = SigKind::kPattern;
  s.categories = std::move(categories);
  s.data.assign(bytes.begin(), bytes.end());
  return s;
}

inline DefsSet MakeSet(std::vector<Signature> sigs) {
  DefsSet set;
  // The last field repeats the others: 24, 01, 31 and revision 003 give 240131003.
  set.date = {2024, 1, 31, 3, 240131003};
  set.signatures = std::move(sigs);
  return set;
}

inline std::vector<uint8_t> Serialize(const DefsSet& set) {
  std::vector<uint8_t> out;
  std::string error;
  if (!SerializeDefinitions(set, &out, &error)) throw std::runtime_error(error);
  return out;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteSet(const std::string& dir, const DefsSet& set, const std::string& name = kDefsFileName) {
  std::filesystem::create_directories(dir);
  WriteBytes(dir + "/" + name, Serialize(set));
}

}  // namespace umbr::test
