// The registry-style client of the configuration service korcfgd: keys are
// opened, read, written, enumerated, deleted and watched with Windows-style
// calls, each of which is one request and one reply on "kor_config_ipc".
// These are the UTF-8 forms (every name and string value is UTF-8); the
// locale forms are in base/reglocale.h, the path helpers in base/regutil.h.
//
// Results are Windows error numbers: 0, the service's status, or the
// client's own numbers: 5 the service closed the connection, 6 a handle this
// process does not have open, 13 a malformed reply, 14 out of memory or a
// request larger than one message, 87 a missing argument, 161 a bad key
// name, 170 no answer within 60 seconds, 234 a buffer too small (the size is
// still reported), 1016 the service cannot be reached (or is not root's),
// 1627 a reply to another operation.
#pragma once

#include <cstdint>

#include "base/platform/wintypes.h"

// Registry key handle chosen by the service; 0 and 0xFFFFFFFF are never
// valid. HKEY_LOCAL_MACHINE (0x80000002, base/wintypes.h) is always open.
using HKEY = DWORD;
using PHKEY = HKEY*;

// Value types; 1, 2 and 7 are the string types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;

inline bool IsRegStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The last-write time that RegEnumKeyEx reports (always zero here).
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

LONG RegOpenKeyUtf8(HKEY key, const char* subKey, PHKEY result);
// Options and access mask travel to the service, which ignores them.
LONG RegOpenKeyExUtf8(HKEY key, const char* subKey, DWORD options, DWORD access, PHKEY result);
// Opens the subkey, creating it and its missing parents. An empty or null
// name returns HKEY_LOCAL_MACHINE for that key and 161 for any other.
LONG RegCreateKeyUtf8(HKEY key, const char* subKey, PHKEY result);
// A null or empty name or one that starts with a backslash gives 161; the
// arguments beyond key, name and result are ignored.
LONG RegCreateKeyExUtf8(HKEY key, const char* subKey, DWORD reserved, char* className, DWORD options, DWORD access,
                        void* security, PHKEY result, DWORD* disposition);
LONG RegDeleteKeyUtf8(HKEY key, const char* subKey);
LONG RegDeleteValueUtf8(HKEY key, const char* valueName);
// Forgets the handle whatever the service answers.
LONG RegCloseKey(HKEY key);
LONG RegSetValueExUtf8(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD length);
LONG RegQueryValueExUtf8(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* length);
LONG RegEnumValueUtf8(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataLength);
// The subkey name at `index`, always terminated within `size`; 259 past the
// last subkey.
LONG RegEnumKeyUtf8(HKEY key, DWORD index, char* name, DWORD size);
LONG RegEnumKeyExUtf8(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, char* className,
                      DWORD* classLength, FILETIME* lastWrite);

// Blocks the calling thread until the key (with `watchSubtree`, the key or
// anything below it) changes. Every change made after the first call of a
// thread for a key reaches that thread's next call, also when it happened
// while the thread was not waiting. Returns 1016 when the service goes away
// meanwhile, so the caller can reopen its keys. The asynchronous mode is
// refused with 87; the event is ignored.
LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous);
// Starts the calling thread's count of the key's changes without waiting:
// a change made after this call reaches the thread's next
// RegNotifyChangeKeyValue on the key, so a reader that notes, then reads,
// then waits misses nothing. 0, or what RegNotifyChangeKeyValue returns
// for a request that fails.
LONG RegNoteKeyChanges(HKEY key, BOOL watchSubtree, DWORD notifyFilter);
