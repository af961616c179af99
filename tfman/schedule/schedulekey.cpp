#include "tfman/schedule/schedulekey.h"

#include "base/registry/registry.h"
#include "base/registry/regutil.h"

namespace tfman {

namespace {

class RegistryScheduleKey : public IScheduleKey {
 public:
  explicit RegistryScheduleKey(HKEY key) : key_(key) {}
  ~RegistryScheduleKey() override { RegCloseKey(key_); }
  RegistryScheduleKey(const RegistryScheduleKey&) = delete;
  RegistryScheduleKey& operator=(const RegistryScheduleKey&) = delete;

  uint32_t ReadDword(const char* name, uint32_t defaultValue) override {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExUtf8(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0 ||
        size != sizeof value)
      return defaultValue;
    return value;
  }
  void WriteDword(const char* name, uint32_t value) override {
    SetKeyValueIfChangedUtf8(key_, name, &value, sizeof value, REG_DWORD);
  }
  int32_t QueryDword(const char* name, uint32_t* value) override {
    DWORD type = 0, stored = 0, size = sizeof stored;
    const LONG error = RegQueryValueExUtf8(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size);
    if (error != 0) return static_cast<int32_t>(error);
    if (size != sizeof stored) return 13;  // not a 4-byte number
    if (value) *value = stored;
    return 0;
  }
  int32_t StoreDword(const char* name, uint32_t value) override {
    return static_cast<int32_t>(
        RegSetValueExUtf8(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
  }

 private:
  HKEY key_;
};

}  // namespace

std::unique_ptr<IScheduleKey> RegistryScheduleKeySource::Open(bool create) {
  HKEY key = 0;
  const LONG error = create ? RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kScheduleKey, &key)
                            : RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, kScheduleKey, 0, 0, &key);
  if (error != 0 || key == 0) return nullptr;
  return std::make_unique<RegistryScheduleKey>(key);
}

bool RegistryScheduleKeySource::CreateParent() {
  HKEY key = 0;
  if (RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kTidefetchKey, &key) != 0 || key == 0) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace tfman
