// The registry calls beneath the convenience functions, as a table, so each
// function is written once and exists over the UTF-8 calls and over the
// locale calls.
#pragma once

#include "base/registry/registry.h"

namespace kor::reg {

struct RegCalls {
  LONG (*openKey)(HKEY key, const char* subKey, PHKEY result);
  LONG (*createKey)(HKEY key, const char* subKey, PHKEY result);
  LONG (*deleteKey)(HKEY key, const char* subKey);
  LONG (*deleteValue)(HKEY key, const char* name);
  LONG (*setValue)(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD length);
  LONG (*queryValue)(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* length);
  LONG (*enumValue)(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type, BYTE* data,
                    DWORD* dataLength);
  LONG (*enumKey)(HKEY key, DWORD index, char* name, DWORD size);
};

// Required type of a query that accepts any.
inline constexpr DWORD kAnyType = 0xFFFFFFFFu;

extern const RegCalls kUtf8Calls;
extern const RegCalls kLocaleCalls;

// Typed-query core: the query, then the type requirement (0 for any) and the
// termination checks of the stored type (kAnyType: none required).
LONG QueryChecked(const RegCalls& calls, HKEY key, const char* name, DWORD required, DWORD* type, BYTE* data,
                  DWORD* length);

}  // namespace kor::reg
