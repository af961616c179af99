// The registry calls for text in the process's locale encoding: names and
// string data (types 1, 2 and 7) are converted to UTF-8 on the way to the
// service and back to the locale encoding on the way in. In a UTF-8 locale
// they pass everything through. Text that cannot be converted travels
// unchanged. Results are those of base/registry.h, plus 122 from
// RegEnumValue when the converted name does not fit the caller's buffer.
//
// RegCloseKey and RegNotifyChangeKeyValue carry no text and have one form.
#pragma once

#include "base/registry/registry.h"

LONG RegOpenKey(HKEY key, const char* subKey, PHKEY result);
LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, DWORD access, PHKEY result);
LONG RegCreateKey(HKEY key, const char* subKey, PHKEY result);
LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* className, DWORD options, DWORD access,
                    void* security, PHKEY result, DWORD* disposition);
LONG RegDeleteKey(HKEY key, const char* subKey);
LONG RegDeleteValue(HKEY key, const char* valueName);
LONG RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD length);
// Without a data buffer in a non-UTF-8 locale, the length reported for a
// string value is four times its UTF-8 length (room for any conversion),
// with 234 when the value is longer than one byte.
LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* length);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type, BYTE* data,
                  DWORD* dataLength);
LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD size);
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, char* className,
                  DWORD* classLength, FILETIME* lastWrite);
