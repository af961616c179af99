/*
 * Stores upload positions as 64-bit numbers, either as 8-byte registry values or in a map in
 * memory. Both kinds answer false for a missing value and leave the caller's variable alone, so a
 * default set beforehand survives.
 */
#include "orbd/logs/uploadpositions.h"

#include "base/registry/regutil.h"

namespace orb {

namespace {

class RegistryPositions : public UploadPositions {
 public:
  bool Read(const std::string& key, const std::string& name, uint64_t* value) override {
    uint8_t bytes[8] = {};
    DWORD stored = 0;
    // A value of any other size is refused rather than read in part.
    if (ReadBinaryFromRegistry(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), bytes, sizeof bytes, &stored) != 0 ||
        stored != sizeof bytes)
      return false;
    uint64_t v = 0;
    // Starts with the most significant byte, stored last: E8 03 and six zeros give 1000.
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    *value = v;
    return true;
  }
  bool Write(const std::string& key, const std::string& name, uint64_t value) override {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(value >> (8 * i));
    return WriteBinaryToRegistry(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), bytes, sizeof bytes) == 0;
  }
};

}  // namespace

UploadPositions* UploadPositions::Registry() {
  static RegistryPositions registry;
  return &registry;
}

bool MemoryPositions::Read(const std::string& key, const std::string& name, uint64_t* value) {
  std::lock_guard<std::mutex> hold(lock_);
  // Key and name are joined into one map key, the same way in Write.
  auto it = values_.find(key + "\\" + name);
  if (it == values_.end()) return false;
  *value = it->second;
  return true;
}

bool MemoryPositions::Write(const std::string& key, const std::string& name, uint64_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  values_[key + "\\" + name] = value;
  return true;
}

}  // namespace orb
