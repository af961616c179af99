// Convenience functions over the registry calls: typed reads by a path of
// the form subkey, backslash, value name with a caller's default and the
// fallback to the product's shared "Common" key; writes that happen only
// when the value changed; copying and deleting key trees; and queries with
// strict type and termination checks.
//
// Each function has a form over the UTF-8 calls (name ending in Utf8) and
// one over the locale calls, whose paths, names and strings are in the
// process's locale encoding.
//
// Paths: at most 4095 bytes are used. The last backslash splits the subkey
// part (opened in one call) from the value name. For writes the value name
// may be quoted to hold backslashes: the text between the last two double
// quotes is the name, and a backslash before the opening quote splits off
// the subkey.
#pragma once

#include <atomic>
#include <string>

#include "base/registry/registry.h"

// The product key "\Korvalis Bexguard\AV", set by the scanning daemon at
// start-up (before its threads start), and set anew when the daemon opens
// its keys again on a new session with the configuration service. While it
// is 0 there is no "Common" fallback.
extern std::atomic<HKEY> hMainKey;
HKEY GetMainKey();
// Closes the "Common" key; the next fallback opens it again.
void DropCommonKey();
// Forgets the "Common" key without closing it: its session has ended and
// the service closed it already (its number may name another key now).
void ForgetCommonKey();

// Type reported when the default was used.
inline constexpr DWORD kRegDefaultUsed = 0xFFFFFFFFu;

// ---- Reads (never fail: a missing value gives the Common key's, else the
// default). `flag` in: true turns the Common fallback off; out: 0 when the
// value came from the given key, 1 otherwise. `type` in: the required type
// (0 for any); out: the stored type, or kRegDefaultUsed. `outSize`: the
// stored length, or the buffer size for the default. The default block has
// the buffer's size. Each returns `buffer`.
void* GetRegValueExUtf8(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag,
                        DWORD* type, DWORD* outSize);
void* GetRegValueEx(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag,
                    DWORD* type, DWORD* outSize);
void* GetRegValueUtf8(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag);
void* GetRegValue(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag);
void* GetRegValueSizeUtf8(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag,
                          DWORD* ignored, DWORD* outSize);
void* GetRegValueSize(HKEY key, const char* path, void* buffer, DWORD size, const void* defaultBlock, DWORD* flag,
                      DWORD* ignored, DWORD* outSize);
// A REG_SZ value, or the default string (cut to the buffer, terminated).
char* GetRegStringUtf8(HKEY key, const char* path, char* buffer, DWORD size, const char* defaultString);
char* GetRegString(HKEY key, const char* path, char* buffer, DWORD size, const char* defaultString);
// A REG_DWORD of at most 4 bytes, or the default.
DWORD GetRegDwordUtf8(HKEY key, const char* path, DWORD defaultValue);
DWORD GetRegDword(HKEY key, const char* path, DWORD defaultValue);
// The first key of the zero-terminated list that holds the value (no Common
// fallback per key); when none does, the Common key, then the default.
char* GetRegStringFromKeysUtf8(const HKEY* keys, const char* path, char* buffer, DWORD size,
                               const char* defaultString);
char* GetRegStringFromKeys(const HKEY* keys, const char* path, char* buffer, DWORD size, const char* defaultString);
DWORD GetRegDwordFromKeysUtf8(const HKEY* keys, const char* path, DWORD defaultValue);
DWORD GetRegDwordFromKeys(const HKEY* keys, const char* path, DWORD defaultValue);

// ---- Writes: 0 when the stored value already equals the new one or the
// write succeeded, the registry call's result when it failed, -1 for a key
// of 0 or a subkey in the path that cannot be opened (it is not created). A
// value directly in the key is compared first; one in a subkey is written
// without comparing.
LONG SetRegValueIfChangedUtf8(HKEY key, const char* path, const void* data, DWORD length, DWORD type);
LONG SetRegValueIfChanged(HKEY key, const char* path, const void* data, DWORD length, DWORD type);
LONG SetRegDwordUtf8(HKEY key, const char* path, DWORD value);
LONG SetRegDword(HKEY key, const char* path, DWORD value);
LONG SetRegBinaryUtf8(HKEY key, const char* path, const void* data, DWORD length);
LONG SetRegBinary(HKEY key, const char* path, const void* data, DWORD length);
// REG_SZ, length including the zero byte.
LONG SetRegStringUtf8(HKEY key, const char* path, const char* text);
LONG SetRegString(HKEY key, const char* path, const char* text);
// These take a value name, never a path (a backslash is part of the name;
// the name may still be quoted), and always compare first.
LONG SetKeyValueIfChangedUtf8(HKEY key, const char* valueName, const void* data, DWORD length, DWORD type);
LONG SetKeyValueIfChanged(HKEY key, const char* valueName, const void* data, DWORD length, DWORD type);
LONG SetKeyStringIfChangedUtf8(HKEY key, const char* valueName, const char* data, DWORD length);
LONG SetRegStringIfChangedUtf8(HKEY key, const char* valueName, const char* text);
LONG SetKeyString(HKEY key, const char* valueName, const char* text);
LONG SetKeyDword(HKEY key, const char* valueName, DWORD value);
LONG SetKeyBinary(HKEY key, const char* valueName, const void* data, DWORD length);

// ---- Key trees.
// Copies every value (up to 4096 bytes of name and of data each); 0.
LONG CopyKeyValuesUtf8(HKEY source, HKEY target);
// Copies every subkey recursively, then every value; 0.
LONG CopyKeyTreeUtf8(HKEY source, HKEY target);
// The same over the locale calls; the result of the value copy (0).
LONG RegCopyTree(HKEY source, HKEY target);
// 0, or the first failing delete's result.
LONG RegDeleteAllValuesUtf8(HKEY key);
// Deletes the subkey `name` with everything below it; a null name empties
// the key itself (every subkey and value). 0, also when it did not exist,
// or the first failure.
LONG RegDeleteTreeUtf8(HKEY key, const char* name);
LONG RegDeleteTree(HKEY key, const char* name);

// ---- Typed queries: the query's error unchanged; 13 for another type or
// data that is not terminated as its type requires (strings end in a zero
// byte, multi-strings are at least 2 bytes and end in two); 87 for a data
// buffer without a length.
LONG QueryRegBinary(HKEY key, const char* name, BYTE* data, DWORD* length);
LONG QueryRegBinaryUtf8(HKEY key, const char* name, BYTE* data, DWORD* length);
LONG QueryRegDword(HKEY key, const char* name, DWORD* value);
LONG QueryRegDwordUtf8(HKEY key, const char* name, DWORD* value);
LONG QueryRegString(HKEY key, const char* name, char* data, DWORD* length);
LONG QueryRegStringUtf8(HKEY key, const char* name, char* data, DWORD* length);
LONG QueryRegExpandString(HKEY key, const char* name, char* data, DWORD* length);
LONG QueryRegMultiString(HKEY key, const char* name, char* data, DWORD* length);
LONG QueryRegValueChecked(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* length);
LONG QueryRegValueCheckedUtf8(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* length);
LONG QueryRegDataChecked(HKEY key, const char* name, BYTE* data, DWORD* length);
LONG QueryRegDataCheckedUtf8(HKEY key, const char* name, BYTE* data, DWORD* length);

// ---- Helpers of the other subsystems (locale form).
// A string value directly under "\Korvalis Bexguard": 0, or -1 with `text`
// unchanged when the key or a non-empty value cannot be read.
int GetRootRegString(const char* valueName, std::string& text);
// Opens (creating when needed) root\path, stores exactly `size` bytes as the
// REG_BINARY value `name` and closes the key: 0, or -1.
int WriteBinaryToRegistry(HKEY root, const char* path, const char* name, const void* data, DWORD size);
// Reads the REG_BINARY value `name` of root\path (not created) into
// `buffer`: 0 with `stored` set, or -1 for a null argument, a missing key or
// value, another type or a buffer too small.
int ReadBinaryFromRegistry(HKEY root, const char* path, const char* name, void* buffer, DWORD size, DWORD* stored);
