// Windows-style registry calls for the local-machine hive, kept in one
// ini-style file (the registry file of GetRegistryFilePath) through the
// profile calls. Offered for code written against the Windows registry
// interface; the rest of the system uses the configuration service.
//
// The hive is the section "HKEY_LOCAL_MACHINE". A key is the entry
// 'k' + its path below the hive ("kA\B\C"), a value the entry 'v' + the key's
// path + '\' + its name; values are stored in double quotes as 'd' and a
// decimal number or 's' and a text. An open key below the root is a heap copy
// of its key entry name, owned by the caller and freed by RegCloseKey.
#pragma once

#include "definitions/compat/winemul.h"

namespace defcompat {

using HKEY = char*;

// The root: recognised by its text, never freed.
extern const HKEY HKEY_LOCAL_MACHINE;

// Results.
inline constexpr LONG kRegOk = 0;
inline constexpr LONG kRegFailed = 1;       // failure or bad argument
inline constexpr LONG kRegMoreData = 2;     // buffer too small; the size says what is needed
inline constexpr LONG kRegNoMoreItems = 259;

// Value types.
inline constexpr DWORD kRegText = 1;
inline constexpr DWORD kRegNumber = 2;

// Dispositions of RegCreateKeyEx.
inline constexpr DWORD kRegOpenedExistingKey = 1;
inline constexpr DWORD kRegCreatedNewKey = 2;

LONG RegConnectRegistry(const char* machine, HKEY root, HKEY* result);
LONG RegOpenKey(HKEY key, const char* subkey, HKEY* result);
LONG RegOpenKeyEx(HKEY key, const char* subkey, DWORD options, DWORD access, HKEY* result);
LONG RegCreateKey(HKEY key, const char* subkey, HKEY* result);
LONG RegCreateKeyEx(HKEY key, const char* subkey, DWORD reserved, const char* keyClass, DWORD options,
                    DWORD access, const void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
LONG RegFlushKey(HKEY key);
LONG RegDeleteKey(HKEY key, const char* subkey);
LONG RegDeleteValue(HKEY key, const char* name);
LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const unsigned char* data, DWORD size);
LONG RegSetValue(HKEY key, const char* subkey, DWORD type, const char* data, DWORD size);
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, unsigned char* data, DWORD* size);
LONG RegQueryValue(HKEY key, const char* subkey, char* data, LONG* size);
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass,
                  DWORD* classSize, FILETIME* lastWrite);
LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD nameSize);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                  unsigned char* data, DWORD* dataSize);
LONG RegQueryInfoKey(HKEY key, char* keyClass, DWORD* classSize, DWORD* reserved, DWORD* subkeys,
                     DWORD* longestSubkey, DWORD* longestClass, DWORD* values, DWORD* longestValueName,
                     DWORD* longestValueData, DWORD* securityDescriptorSize, FILETIME* lastWrite);

}  // namespace defcompat
