// Typed queries with strict type and termination checks.
#include "base/registry/reglocale.h"
#include "base/registry/regcalls.h"
#include "base/registry/regutil.h"

namespace kor::reg {
namespace {

// Passes no place for the type, since a success already means that it is `required`.
LONG Typed(const RegCalls& calls, HKEY key, const char* name, DWORD required, void* data, DWORD* length) {
  return QueryChecked(calls, key, name, required, nullptr, static_cast<BYTE*>(data), length);
}

// The caller gives no size, so `value` must point to a whole DWORD; the local length tells the
// query how much room that is.
LONG Dword(const RegCalls& calls, HKEY key, const char* name, DWORD* value) {
  DWORD length = sizeof(DWORD);
  return QueryChecked(calls, key, name, REG_DWORD, nullptr, reinterpret_cast<BYTE*>(value), &length);
}

}  // namespace

// The entries are matched to the members of RegCalls by position. Some functions have the same
// signature, such as the deletes of a key and of a value, so two swapped entries would still
// compile.
const RegCalls kUtf8Calls = {RegOpenKeyUtf8,    RegCreateKeyUtf8,    RegDeleteKeyUtf8, RegDeleteValueUtf8,
                             RegSetValueExUtf8, RegQueryValueExUtf8, RegEnumValueUtf8, RegEnumKeyUtf8};
const RegCalls kLocaleCalls = {RegOpenKey,    RegCreateKey,    RegDeleteKey, RegDeleteValue,
                               RegSetValueEx, RegQueryValueEx, RegEnumValue, RegEnumKey};

// Reads through the given table, then checks type and termination. The checks run after the data
// has been copied, so a caller may find its buffer filled although the result is
// ERROR_INVALID_DATA.
LONG QueryChecked(const RegCalls& calls, HKEY key, const char* name, DWORD required, DWORD* type, BYTE* data,
                  DWORD* length) {
  if (data && !length) return ERROR_INVALID_PARAMETER;
  DWORD stored = REG_NONE;
  LONG result = calls.queryValue(key, name, nullptr, &stored, data, length);
  // ERROR_MORE_DATA leaves here too, with *type not yet written.
  if (result != ERROR_SUCCESS) return result;
  // Written before the comparison, so a caller learns the stored type even when it is refused.
  if (type) *type = stored;
  if (required != kAnyType && stored != required) return ERROR_INVALID_DATA;
  if (!length) return ERROR_SUCCESS;
  const DWORD n = *length;
  switch (stored) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Without a buffer there is no last byte to look at. With one, "abc" stored in 4 bytes
      // passes on data[3], while 3 bytes without a terminator, or none at all, are refused.
      if (data && (n == 0 || data[n - 1] != 0)) return ERROR_INVALID_DATA;
      break;
    case REG_MULTI_SZ:
      // A multi-string needs its last string's terminator and the final one, so "a\0b\0\0" passes
      // with n = 5 on data[4] and data[3]. The minimum of 2 holds without a buffer as well and
      // keeps n - 2 from wrapping.
      if (n < 2) return ERROR_INVALID_DATA;
      if (data && (data[n - 1] != 0 || data[n - 2] != 0)) return ERROR_INVALID_DATA;
      break;
    default:
      break;
  }
  return ERROR_SUCCESS;
}

}  // namespace kor::reg

using kor::reg::kLocaleCalls;
using kor::reg::kUtf8Calls;
using kor::reg::QueryChecked;
using kor::reg::Typed;

LONG QueryRegBinary(HKEY key, const char* name, BYTE* data, DWORD* length) {
  return Typed(kLocaleCalls, key, name, REG_BINARY, data, length);
}
LONG QueryRegBinaryUtf8(HKEY key, const char* name, BYTE* data, DWORD* length) {
  return Typed(kUtf8Calls, key, name, REG_BINARY, data, length);
}
LONG QueryRegDword(HKEY key, const char* name, DWORD* value) { return kor::reg::Dword(kLocaleCalls, key, name, value); }
LONG QueryRegDwordUtf8(HKEY key, const char* name, DWORD* value) {
  return kor::reg::Dword(kUtf8Calls, key, name, value);
}
// Accepts REG_SZ only; a REG_EXPAND_SZ value gives ERROR_INVALID_DATA.
LONG QueryRegString(HKEY key, const char* name, char* data, DWORD* length) {
  return Typed(kLocaleCalls, key, name, REG_SZ, data, length);
}
LONG QueryRegStringUtf8(HKEY key, const char* name, char* data, DWORD* length) {
  return Typed(kUtf8Calls, key, name, REG_SZ, data, length);
}
// The text is handed over as read; no variables are expanded here.
LONG QueryRegExpandString(HKEY key, const char* name, char* data, DWORD* length) {
  return Typed(kLocaleCalls, key, name, REG_EXPAND_SZ, data, length);
}
LONG QueryRegMultiString(HKEY key, const char* name, char* data, DWORD* length) {
  return Typed(kLocaleCalls, key, name, REG_MULTI_SZ, data, length);
}
// The unnamed parameter is ignored, and the query gets null in its place.
LONG QueryRegValueChecked(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* length) {
  return QueryChecked(kLocaleCalls, key, name, kor::reg::kAnyType, type, data, length);
}
LONG QueryRegValueCheckedUtf8(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* length) {
  return QueryChecked(kUtf8Calls, key, name, kor::reg::kAnyType, type, data, length);
}
LONG QueryRegDataChecked(HKEY key, const char* name, BYTE* data, DWORD* length) {
  return QueryChecked(kLocaleCalls, key, name, kor::reg::kAnyType, nullptr, data, length);
}
LONG QueryRegDataCheckedUtf8(HKEY key, const char* name, BYTE* data, DWORD* length) {
  return QueryChecked(kUtf8Calls, key, name, kor::reg::kAnyType, nullptr, data, length);
}
