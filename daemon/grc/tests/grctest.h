// What the policy import's end-to-end tests share: reading settings back by
// key path and writing policy files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "testkit/process.h"

namespace grctest {

inline constexpr char kRoot[] = "\\Korvalis Bexguard\\AV";

// An empty path means the product's root key itself, without a trailing backslash.
inline std::string KeyPath(const std::string& below) { return below.empty() ? kRoot : std::string(kRoot) + "\\" + below; }

inline bool KeyExists(const std::string& below) {
  HKEY key = 0;
  if (RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, KeyPath(below).c_str(), 0, 0, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The raw value: its type (0 when absent) and bytes.
inline DWORD Value(const std::string& below, const char* name, std::string* bytes = nullptr) {
  HKEY key = 0;
  if (RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, KeyPath(below).c_str(), 0, 0, &key) != ERROR_SUCCESS) return 0;
  // The length goes in as the room available and comes back as the bytes stored. A value that does
  // not fit this buffer cannot be read back by these tests.
  std::vector<char> data(70000);
  DWORD type = 0;
  DWORD length = static_cast<DWORD>(data.size());
  LONG result = RegQueryValueExUtf8(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &length);
  RegCloseKey(key);
  // Any failed query gives type 0, the same answer as a missing key or value.
  if (result != ERROR_SUCCESS) return 0;
  if (bytes) bytes->assign(data.data(), length);
  return type;
}

// A value of another type or size also yields the fallback, which defaults to a number no test
// stores, so a stored 0 and a missing value stay apart.
inline DWORD Dword(const std::string& below, const char* name, DWORD absent = 0xDEADBEEF) {
  std::string bytes;
  if (Value(below, name, &bytes) != REG_DWORD || bytes.size() != 4) return absent;
  DWORD value = 0;
  memcpy(&value, bytes.data(), 4);
  return value;
}

inline std::string String(const std::string& below, const char* name) {
  std::string bytes;
  if (Value(below, name, &bytes) != REG_SZ) return "<absent>";
  // The text ends at the first NUL, so a stored terminator does not take part in comparisons.
  return bytes.substr(0, bytes.find('\0'));
}

inline void SetDword(const std::string& below, const char* name, DWORD value) {
  HKEY key = 0;
  // A failed ASSERT leaves only this helper, not the calling test, which goes on without the
  // value.
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, KeyPath(below).c_str(), &key), 0) << below;
  EXPECT_EQ(SetRegDwordUtf8(key, name, value), 0);
  RegCloseKey(key);
}

inline void SetString(const std::string& below, const char* name, const char* text) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, KeyPath(below).c_str(), &key), 0) << below;
  EXPECT_EQ(SetRegStringUtf8(key, name, text), 0);
  RegCloseKey(key);
}

// A policy file owned by `uid` with `mode`.
inline void WritePolicy(const std::string& path, const std::string& text, uid_t uid = 0, mode_t mode = 0644) {
  testkit::WriteFile(path, text, mode);
  ASSERT_EQ(chown(path.c_str(), uid, 0), 0);
  // Setting the mode again makes it exact whatever the umask removed; with a mask of 022, 0666
  // would otherwise arrive as 0644. The chown above needs root when the owner is another user.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A file of the tests' data folder.
inline std::string DataFile(const std::string& name) {
  // The data is read from the source tree, which must be present when the tests run.
  return std::string(KOR_SOURCE_DIR) + "/daemon/grc/tests/data/" + name;
}

}  // namespace grctest
