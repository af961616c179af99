// The registry calls of the storage service table, with the argument lists
// the storages expect. Each returns the registry call's result.
#pragma once

#include "base/registry/registry.h"

LONG StorageRegCloseKey(HKEY key);
LONG StorageRegEnumKey(HKEY key, DWORD index, char* name, DWORD size);
// A second handle on the same key.
LONG StorageRegOpenKey(HKEY key, PHKEY result);
LONG StorageRegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* type, BYTE* data,
                         DWORD* dataLength);
