/*
 * Prepares the registry for a command scan and switches real-time scanning on. CopyScanOptions
 * must come before ResetScanStatus: it creates the target key and replaces its content, while the
 * reset only opens an existing key and writes starting values into it. Each function opens its own
 * handles and closes them on every return path through a small guard class.
 */
#include "scanbroker/broker/commands/scanregistry.h"

#include <string>

#include "base/registry/regutil.h"
#include "scanbroker/broker/plugin/sbglobals.h"

namespace sb {
namespace {

// Closes a registry handle at the end of its scope.
class RegKeySb {
 public:
  RegKeySb() = default;
  ~RegKeySb() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  RegKeySb(const RegKeySb&) = delete;
  RegKeySb& operator=(const RegKeySb&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = 0;
};

std::string ScanKeyPath(const char* below) { return std::string(kProductKeyPath) + "\\LocalScans\\" + below; }

}  // namespace

// The source is opened before the target is touched, so a missing source leaves the previous
// options intact.
int32_t CopyScanOptions(const char* sourceName) {
  RegKeySb source;
  LONG error = RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, ScanKeyPath(sourceName).c_str(), 0, 0, source.out());
  if (error != ERROR_SUCCESS) return Win32Result(error);
  RegKeySb target;
  error = RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, ScanKeyPath(kScanOptionsTarget).c_str(), target.out());
  if (error != ERROR_SUCCESS) return Win32Result(error);
  // Clears the old content first; otherwise entries that the source lacks would survive the copy
  // and mix with the new options.
  error = RegDeleteTreeUtf8(target.get(), nullptr);
  if (error != ERROR_SUCCESS) return Win32Result(error);
  error = CopyKeyTreeUtf8(source.get(), target.get());
  return Win32Result(error);
}

int32_t ResetScanStatus() {
  RegKeySb target;
  LONG error = RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, ScanKeyPath(kScanOptionsTarget).c_str(), 0, 0, target.out());
  if (error != ERROR_SUCCESS) return Win32Result(error);
  SetKeyDword(target.get(), "Status", 9);  // "Never run"
  SetKeyDword(target.get(), "FilesCount", 0);
  SetKeyDword(target.get(), "SelectedScanType", 7);
  SetKeyDword(target.get(), "Logger", 1);
  return 0;
}

int32_t EnableEverGuard() {
  RegKeySb key;
  LONG error = RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, kRealTimeKeyPath, 0, 0, key.out());
  if (error != ERROR_SUCCESS) return error;
  const DWORD on = 1;
  return RegSetValueExUtf8(key.get(), "OnOff", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on));
}

}  // namespace sb
