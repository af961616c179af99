// The update schedule's key "Korvalis Bexguard\Tidefetch\Schedule": 4-byte
// numbers read with a default (the default also when the value is absent or
// not 4 bytes long) and written only when they differ from the stored ones.
// The schedule code reaches the key through this small interface, so that
// its arithmetic runs over the configuration service in the product and over
// fixed values in unit tables.
#pragma once

#include <cstdint>
#include <memory>

namespace tfman {

class IScheduleKey {
 public:
  virtual ~IScheduleKey() = default;
  virtual uint32_t ReadDword(const char* name, uint32_t defaultValue) = 0;
  virtual void WriteDword(const char* name, uint32_t value) = 0;
};

class IScheduleKeySource {
 public:
  virtual ~IScheduleKeySource() = default;
  // The open key (closed when the object goes), or null when it cannot be
  // opened (with `create`: nor created).
  virtual std::unique_ptr<IScheduleKey> Open(bool create) = 0;
};

// The key in the configuration service (base/registry).
class RegistryScheduleKeySource : public IScheduleKeySource {
 public:
  static constexpr char kScheduleKey[] = "Korvalis Bexguard\\Tidefetch\\Schedule";
  std::unique_ptr<IScheduleKey> Open(bool create) override;
};

}  // namespace tfman
