/*
 * Forwards the storages' registry calls to the matching Reg functions and returns their results
 * unchanged, supplying the arguments the storages do not pass.
 */
#include "daemon/core/storagereg.h"

#include "base/registry/reglocale.h"

LONG StorageRegCloseKey(HKEY key) { return RegCloseKey(key); }

LONG StorageRegEnumKey(HKEY key, DWORD index, char* name, DWORD size) { return RegEnumKey(key, index, name, size); }

LONG StorageRegOpenKey(HKEY key, PHKEY result) { return RegOpenKeyEx(key, nullptr, 0, 0, result); }

LONG StorageRegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* type, BYTE* data,
                         DWORD* dataLength) {
  // The null fills RegEnumValue's reserved argument.
  return RegEnumValue(key, index, name, nameLength, nullptr, type, data, dataLength);
}
