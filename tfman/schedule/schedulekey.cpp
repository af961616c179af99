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

}  // namespace tfman
