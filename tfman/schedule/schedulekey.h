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
  // The value as stored: 0 and `*value` when it is a 4-byte number, 2 when
  // it is absent, another non-zero code when it cannot be read.
  virtual int32_t QueryDword(const char* name, uint32_t* value) = 0;
  // A plain store of a 4-byte number: 0, or the failure's code.
  virtual int32_t StoreDword(const char* name, uint32_t value) = 0;
};

class IScheduleKeySource {
 public:
  virtual ~IScheduleKeySource() = default;
  // The open key (closed when the object goes), or null when it cannot be
  // opened (with `create`: nor created).
  virtual std::unique_ptr<IScheduleKey> Open(bool create) = 0;
  // Makes sure the parent key "Korvalis Bexguard\\Tidefetch" exists.
  virtual bool CreateParent() { return true; }
};

// The key in the configuration service (base/registry).
class RegistryScheduleKeySource : public IScheduleKeySource {
 public:
  static constexpr char kScheduleKey[] = "Korvalis Bexguard\\Tidefetch\\Schedule";
  static constexpr char kTidefetchKey[] = "Korvalis Bexguard\\Tidefetch";
  std::unique_ptr<IScheduleKey> Open(bool create) override;
  bool CreateParent() override;
};

}  // namespace tfman
