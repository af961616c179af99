// Typed reads by path with defaults and the "Common" fallback, and writes
// that happen only when a value changed.
#include "base/registry/regutil.h"

#include <atomic>
#include <cstring>

#include "base/registry/regcalls.h"
#include "base/text/strings.h"

// CommonKey looks at this only while no "Common" handle is cached. Storing a new product key
// therefore leaves the old "Common" handle in use until DropCommonKey or ForgetCommonKey clears
// the cache.
std::atomic<HKEY> hMainKey{0};

namespace kor::reg {
namespace {

// Paths are used up to this many bytes (longer ones are cut); the same size
// bounds the comparison before a write.
constexpr size_t kPathSize = 4096;
constexpr DWORD kCompareSize = 4096;

// 0 means not open. One handle serves both the UTF-8 and the locale reads. A failed open is not
// remembered, so the next fallback tries again.
std::atomic<HKEY> commonKey{0};

// The "Common" subkey of the product key, opened on first use. Two threads
// may open it at once; the second handle is closed again.
HKEY CommonKey(const RegCalls& calls) {
  HKEY current = commonKey.load();
  if (current || !hMainKey) return current;
  HKEY opened = 0;
  if (calls.openKey(hMainKey, "Common", &opened) != ERROR_SUCCESS) return 0;
  HKEY expected = 0;
  // The exchange succeeds only while the cache is still 0. When another thread stored its handle
  // first, `expected` receives that handle, and it is returned in place of the one closed here.
  if (!commonKey.compare_exchange_strong(expected, opened)) {
    RegCloseKey(opened);
    return expected;
  }
  return opened;
}

// What a read yields when nothing is found. With `isString` set the block is a zero-terminated
// string of any length, cut to the buffer. Otherwise it must hold at least as many bytes as the
// buffer, because UseDefault copies the full size. A null block gives an empty string or zeros.
struct Default {
  const void* block;
  bool isString;
};

// The outputs are set even when the buffer is null or its size is 0. `outSize` gets the buffer
// size, not the text length: the default "ab" in a 64-byte buffer reports 64. The flag becomes 1
// just as for a value from Common, so it takes the type to tell the two apart.
void UseDefault(void* buffer, DWORD size, const Default& fallback, DWORD* flag, DWORD* type, DWORD* outSize) {
  if (buffer && size) {
    if (fallback.isString) {
      SafeStrCopy(static_cast<char*>(buffer), fallback.block ? static_cast<const char*>(fallback.block) : "", size);
    } else if (fallback.block) {
      memcpy(buffer, fallback.block, size);
    } else {
      memset(buffer, 0, size);
    }
  }
  if (flag) *flag = 1;
  if (type) *type = kRegDefaultUsed;
  if (outSize) *outSize = size;
}

// Queries `name` in `key` with the termination checks; found when that
// works and the type is the required one.
bool Found(const RegCalls& calls, HKEY key, const char* name, void* buffer, DWORD size, DWORD required,
           DWORD* storedType, DWORD* storedLength) {
  if (!key) return false;
  DWORD type = 0;
  DWORD length = size;
  // Any error counts as not found, so the caller goes on to Common or the default and never sees
  // the code.
  if (QueryChecked(calls, key, name, kAnyType, &type, static_cast<BYTE*>(buffer), &length) != ERROR_SUCCESS) {
    return false;
  }
  // The query may already have filled the buffer with data of the wrong type. The caller has to
  // read again or store the default over it; the two outputs stay untouched.
  if (required != kAnyType && type != required) return false;
  *storedType = type;
  *storedLength = length;
  return true;
}

// Splits off the subkey, opens it under the key or under Common, and calls itself with the bare
// value name. That name holds no backslash, so the recursion ends after one level. `flag` is both
// input and output: a caller that reuses the variable after a result of 1 turns the value fallback
// off for its next read.
void CoreRead(const RegCalls& calls, HKEY key, const char* path, void* buffer, DWORD size, const Default& fallback,
              DWORD* flag, DWORD required, DWORD* type, DWORD* outSize) {
  char local[kPathSize];
  // The split below writes into the text, so it needs a copy. A path that is too long loses its
  // end, which is the tail of the value name.
  SafeStrCopy(local, path ? path : "", sizeof(local));
  if (char* split = strrchr(local, '\\')) {
    *split = 0;
    const char* valueName = split + 1;
    HKEY subkey = 0;
    bool fromCommon = false;
    // A subkey missing under the key is always looked for under Common.
    if (!key || calls.openKey(key, local, &subkey) != ERROR_SUCCESS) {
      HKEY common = CommonKey(calls);
      if (!common || calls.openKey(common, local, &subkey) != ERROR_SUCCESS) {
        UseDefault(buffer, size, fallback, flag, type, outSize);
        return;
      }
      fromCommon = true;
    }
    // For "A\B\v" this reads "v" in the opened "A\B". If the value is missing there and the
    // fallback is on, the inner call looks for "v" directly in Common, since it knows only the
    // bare name. `valueName` points into `local`, which lives until this call returns.
    CoreRead(calls, subkey, valueName, buffer, size, fallback, flag, required, type, outSize);
    RegCloseKey(subkey);
    // The inner call reports 0 for a value found in the subkey it was given. That subkey lay under
    // Common, so the result is corrected to 1; ReadFromKeys depends on this to go on to its next
    // key.
    if (fromCommon && flag) *flag = 1;
    return;
  }
  DWORD storedType = 0;
  DWORD storedLength = 0;
  bool found = Found(calls, key, local, buffer, size, required, &storedType, &storedLength);
  if (found) {
    if (flag) *flag = 0;
  } else if (!(flag && *flag)) {
    // A null flag leaves this fallback on. With an incoming 1 it is skipped and the default
    // follows.
    found = Found(calls, CommonKey(calls), local, buffer, size, required, &storedType, &storedLength);
    if (found && flag) *flag = 1;
  }
  if (!found) {
    UseDefault(buffer, size, fallback, flag, type, outSize);
    return;
  }
  if (type) *type = storedType;
  if (outSize) *outSize = storedLength;
}

char* ReadString(const RegCalls& calls, HKEY key, const char* path, char* buffer, DWORD size, const char* text) {
  CoreRead(calls, key, path, buffer, size, Default{text, true}, nullptr, REG_SZ, nullptr, nullptr);
  return buffer;
}

DWORD ReadDword(const RegCalls& calls, HKEY key, const char* path, DWORD value) {
  // Starting from 0 gives defined bytes where a stored value shorter than 4 bytes does not reach.
  DWORD result = 0;
  CoreRead(calls, key, path, &result, sizeof(result), Default{&value, false}, nullptr, REG_DWORD, nullptr, nullptr);
  return result;
}

// First key of the list whose own value it is; else the key-less read.
void ReadFromKeys(const RegCalls& calls, const HKEY* keys, const char* path, void* buffer, DWORD size,
                  const Default& fallback, DWORD required) {
  for (const HKEY* k = keys; k && *k; ++k) {
    // Set to 1 again for each key, so that a missing value is not taken from Common before the
    // later keys have been tried. A key without the value leaves the default in the buffer, and
    // the next read overwrites it.
    DWORD flag = 1;
    CoreRead(calls, *k, path, buffer, size, fallback, &flag, required, nullptr, nullptr);
    if (flag == 0) return;
  }
  DWORD flag = 0;
  // Key 0 holds nothing itself, so with a flag of 0 the read goes straight to Common and then to
  // the default. An empty or null list arrives here at once.
  CoreRead(calls, 0, path, buffer, size, fallback, &flag, required, nullptr, nullptr);
}

// Writes `name` in `key` unless it already holds the same type and bytes.
LONG CompareAndWrite(const RegCalls& calls, HKEY key, const char* name, const void* data, DWORD length,
                     DWORD type) {
  // Data longer than the stack buffer cannot be compared and is written every time.
  if (length <= kCompareSize) {
    BYTE stored[kCompareSize];
    DWORD storedType = 0;
    DWORD storedLength = sizeof(stored);
    // A failed query also leads to the write. The type counts too: four equal bytes stored as
    // REG_BINARY are rewritten when the new type is REG_DWORD. Equal lengths are checked before
    // memcmp, and a length of 0 skips it, so empty data may come with a null pointer.
    if (QueryChecked(calls, key, name, kAnyType, &storedType, stored, &storedLength) == ERROR_SUCCESS &&
        storedType == type && storedLength == length && (length == 0 || memcmp(stored, data, length) == 0)) {
      return ERROR_SUCCESS;
    }
  }
  return calls.setValue(key, name, 0, type, static_cast<const BYTE*>(data), length);
}

// The text between the last two double quotes, cut out in place; null when
// there are fewer than two. `open` receives the opening quote.
char* QuotedName(char* text, char** open) {
  char* close = strrchr(text, '"');
  if (!close) return nullptr;
  *close = 0;
  // With the closing quote replaced by a zero, this search finds the quote before it. The text
  // Sub\"x\y" gives the name x\y, and anything behind the last quote is dropped. A lone quote is
  // put back and stays part of the name.
  char* first = strrchr(text, '"');
  if (!first) {
    *close = '"';
    return nullptr;
  }
  *open = first;
  return first + 1;
}

LONG SetByPath(const RegCalls& calls, HKEY key, const char* path, const void* data, DWORD length, DWORD type) {
  if (!key) return -1;
  char local[kPathSize];
  SafeStrCopy(local, path ? path : "", sizeof(local));
  const char* name;
  char* split = nullptr;
  char* open = nullptr;
  if (char* quoted = QuotedName(local, &open)) {
    name = quoted;
    *open = 0;
    // Ending the text at the opening quote keeps backslashes inside the name out of this search,
    // so Sub\"x\y" splits right after Sub. A path of just "x\y" in quotes leaves nothing to split
    // and names a value in the key itself.
    split = strrchr(local, '\\');
  } else {
    split = strrchr(local, '\\');
    name = split ? split + 1 : local;
  }
  if (!split) return CompareAndWrite(calls, key, name, data, length, type);
  *split = 0;
  HKEY subkey = 0;
  if (calls.openKey(key, local, &subkey) != ERROR_SUCCESS) return -1;
  // `name` is still intact, because the zero written at the split lies before it.
  LONG result = calls.setValue(subkey, name, 0, type, static_cast<const BYTE*>(data), length);
  RegCloseKey(subkey);
  return result;
}

LONG SetByName(const RegCalls& calls, HKEY key, const char* valueName, const void* data, DWORD length, DWORD type) {
  if (!key) return -1;
  char local[kPathSize];
  // QuotedName writes into its text, hence the copy.
  SafeStrCopy(local, valueName ? valueName : "", sizeof(local));
  char* open = nullptr;
  const char* quoted = QuotedName(local, &open);
  return CompareAndWrite(calls, key, quoted ? quoted : local, data, length, type);
}

// The value is read before CoreRead stores the found type in the same variable. A caller that
// reuses the variable must set it to 0 again, or its next read requires the type of the previous
// result.
DWORD RequiredType(const DWORD* type) { return type && *type != 0 ? *type : kAnyType; }

}  // namespace
}  // namespace kor::reg

using kor::reg::kLocaleCalls;
using kor::reg::kUtf8Calls;
using kor::reg::RegCalls;

HKEY GetMainKey() { return hMainKey; }

void DropCommonKey() {
  // Taking the handle out in one atomic step means that two callers at once cannot both close it.
  HKEY key = kor::reg::commonKey.exchange(0);
  if (key) RegCloseKey(key);
}

void ForgetCommonKey() { kor::reg::commonKey.store(0); }

void* GetRegValueExUtf8(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag,
                        DWORD* type, DWORD* outSize) {
  kor::reg::CoreRead(kUtf8Calls, key, path, buffer, size, {defaultBlock, false}, flag, kor::reg::RequiredType(type),
                     type, outSize);
  return buffer;
}
void* GetRegValueEx(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag,
                    DWORD* type, DWORD* outSize) {
  kor::reg::CoreRead(kLocaleCalls, key, path, buffer, size, {defaultBlock, false}, flag,
                     kor::reg::RequiredType(type), type, outSize);
  return buffer;
}
void* GetRegValueUtf8(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag) {
  return GetRegValueExUtf8(key, path, buffer, size, defaultBlock, flag, nullptr, nullptr);
}
void* GetRegValue(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag) {
  return GetRegValueEx(key, path, buffer, size, defaultBlock, flag, nullptr, nullptr);
}
// The unnamed parameter is neither read nor written. A null type is passed on, so any stored type
// is accepted.
void* GetRegValueSizeUtf8(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag,
                          DWORD*, DWORD* outSize) {
  return GetRegValueExUtf8(key, path, buffer, size, defaultBlock, flag, nullptr, outSize);
}
void* GetRegValueSize(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag,
                      DWORD*, DWORD* outSize) {
  return GetRegValueEx(key, path, buffer, size, defaultBlock, flag, nullptr, outSize);
}
char* GetRegStringUtf8(HKEY key, const char* path, char* buffer, DWORD size, const char* defaultString) {
  return kor::reg::ReadString(kUtf8Calls, key, path, buffer, size, defaultString);
}
char* GetRegString(HKEY key, const char* path, char* buffer, DWORD size, const char* defaultString) {
  return kor::reg::ReadString(kLocaleCalls, key, path, buffer, size, defaultString);
}
DWORD GetRegDwordUtf8(HKEY key, const char* path, DWORD defaultValue) {
  return kor::reg::ReadDword(kUtf8Calls, key, path, defaultValue);
}
DWORD GetRegDword(HKEY key, const char* path, DWORD defaultValue) {
  return kor::reg::ReadDword(kLocaleCalls, key, path, defaultValue);
}
char* GetRegStringFromKeysUtf8(const HKEY* keys, const char* path, char* buffer, DWORD size,
                               const char* defaultString) {
  // A key that holds the name with a type other than REG_SZ is passed over like a key without it.
  kor::reg::ReadFromKeys(kUtf8Calls, keys, path, buffer, size, {defaultString, true}, REG_SZ);
  return buffer;
}
char* GetRegStringFromKeys(const HKEY* keys, const char* path, char* buffer, DWORD size, const char* defaultString) {
  kor::reg::ReadFromKeys(kLocaleCalls, keys, path, buffer, size, {defaultString, true}, REG_SZ);
  return buffer;
}
DWORD GetRegDwordFromKeysUtf8(const HKEY* keys, const char* path, DWORD defaultValue) {
  DWORD result = 0;
  kor::reg::ReadFromKeys(kUtf8Calls, keys, path, &result, sizeof(result), {&defaultValue, false}, REG_DWORD);
  return result;
}
DWORD GetRegDwordFromKeys(const HKEY* keys, const char* path, DWORD defaultValue) {
  DWORD result = 0;
  kor::reg::ReadFromKeys(kLocaleCalls, keys, path, &result, sizeof(result), {&defaultValue, false}, REG_DWORD);
  return result;
}

LONG SetRegValueIfChangedUtf8(HKEY key, const char* path, const void* data, DWORD length, DWORD type) {
  return kor::reg::SetByPath(kUtf8Calls, key, path, data, length, type);
}
LONG SetRegValueIfChanged(HKEY key, const char* path, const void* data, DWORD length, DWORD type) {
  return kor::reg::SetByPath(kLocaleCalls, key, path, data, length, type);
}
LONG SetRegDwordUtf8(HKEY key, const char* path, DWORD value) {
  return kor::reg::SetByPath(kUtf8Calls, key, path, &value, sizeof(value), REG_DWORD);
}
LONG SetRegDword(HKEY key, const char* path, DWORD value) {
  return kor::reg::SetByPath(kLocaleCalls, key, path, &value, sizeof(value), REG_DWORD);
}
LONG SetRegBinaryUtf8(HKEY key, const char* path, const void* data, DWORD length) {
  return kor::reg::SetByPath(kUtf8Calls, key, path, data, length, REG_BINARY);
}
LONG SetRegBinary(HKEY key, const char* path, const void* data, DWORD length) {
  return kor::reg::SetByPath(kLocaleCalls, key, path, data, length, REG_BINARY);
}
LONG SetRegStringUtf8(HKEY key, const char* path, const char* text) {
  if (!text) text = "";
  // The text "ab" is stored with length 3, and a null text as the empty string with length 1.
  return kor::reg::SetByPath(kUtf8Calls, key, path, text, static_cast<DWORD>(strlen(text) + 1), REG_SZ);
}
LONG SetRegString(HKEY key, const char* path, const char* text) {
  if (!text) text = "";
  return kor::reg::SetByPath(kLocaleCalls, key, path, text, static_cast<DWORD>(strlen(text) + 1), REG_SZ);
}
LONG SetKeyValueIfChangedUtf8(HKEY key, const char* valueName, const void* data, DWORD length, DWORD type) {
  return kor::reg::SetByName(kUtf8Calls, key, valueName, data, length, type);
}
LONG SetKeyValueIfChanged(HKEY key, const char* valueName, const void* data, DWORD length, DWORD type) {
  return kor::reg::SetByName(kLocaleCalls, key, valueName, data, length, type);
}
// `length` is passed on as given, so the caller must count the zero byte. Null data is not turned
// into an empty string.
LONG SetKeyStringIfChangedUtf8(HKEY key, const char* valueName, const char* data, DWORD length) {
  return kor::reg::SetByName(kUtf8Calls, key, valueName, data, length, REG_SZ);
}
LONG SetRegStringIfChangedUtf8(HKEY key, const char* valueName, const char* text) {
  if (!text) text = "";
  return kor::reg::SetByName(kUtf8Calls, key, valueName, text, static_cast<DWORD>(strlen(text) + 1), REG_SZ);
}
LONG SetKeyString(HKEY key, const char* valueName, const char* text) {
  if (!text) text = "";
  return kor::reg::SetByName(kLocaleCalls, key, valueName, text, static_cast<DWORD>(strlen(text) + 1), REG_SZ);
}
LONG SetKeyDword(HKEY key, const char* valueName, DWORD value) {
  return kor::reg::SetByName(kLocaleCalls, key, valueName, &value, sizeof(value), REG_DWORD);
}
LONG SetKeyBinary(HKEY key, const char* valueName, const void* data, DWORD length) {
  return kor::reg::SetByName(kLocaleCalls, key, valueName, data, length, REG_BINARY);
}
