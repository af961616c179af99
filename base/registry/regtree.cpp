// Copying and deleting whole key trees, and the small helpers of the other
// subsystems built on the locale calls.
#include <cstring>
#include <vector>

#include "base/registry/regcalls.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"

namespace kor::reg {
namespace {

// Name and data buffers of the tree functions.
constexpr DWORD kBufferSize = 4096;

LONG CopyValues(const RegCalls& calls, HKEY source, HKEY target) {
  std::vector<char> name(kBufferSize);
  std::vector<BYTE> data(kBufferSize);
  for (DWORD index = 0;; ++index) {
    // Both lengths are capacities going in and sizes coming out, so they are set again for each
    // value; otherwise a short value would shrink the room for the next one.
    DWORD nameLength = kBufferSize;
    DWORD dataLength = kBufferSize;
    DWORD type = 0;
    if (calls.enumValue(source, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength) !=
        ERROR_SUCCESS) {
      break;
    }
    // Makes sure that setValue finds an end to the name within the buffer.
    name[kBufferSize - 1] = 0;
    calls.setValue(target, name.data(), 0, type, data.data(), dataLength);
  }
  return ERROR_SUCCESS;
}

// Goes depth first: each subkey is created and filled before the next one, and the values of the
// key itself come last. Nothing is removed from the target, so what it already holds beside the
// copied names stays.
LONG CopyTree(const RegCalls& calls, HKEY source, HKEY target) {
  std::vector<char> name(kBufferSize);
  for (DWORD index = 0; calls.enumKey(source, index, name.data(), kBufferSize) == ERROR_SUCCESS; ++index) {
    HKEY to = 0;
    // A subkey that cannot be created is passed over with everything below it, and the walk goes
    // on with its siblings.
    if (calls.createKey(target, name.data(), &to) != ERROR_SUCCESS) continue;
    HKEY from = 0;
    if (calls.openKey(source, name.data(), &from) == ERROR_SUCCESS) {
      CopyTree(calls, from, to);
      RegCloseKey(from);
    }
    RegCloseKey(to);
  }
  return CopyValues(calls, source, target);
}

// Reads index 0 each time, because a delete moves the remaining values down. A failed delete must
// end the loop, or the same value would be read again without end.
LONG DeleteAllValues(const RegCalls& calls, HKEY key) {
  std::vector<char> name(kBufferSize);
  for (;;) {
    DWORD nameLength = kBufferSize;
    if (calls.enumValue(key, 0, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return ERROR_SUCCESS;
    }
    name[kBufferSize - 1] = 0;
    LONG result = calls.deleteValue(key, name.data());
    if (result != ERROR_SUCCESS) return result;
  }
}

// Declared ahead because DeleteChildren and DeleteSubtree call each other.
LONG DeleteSubtree(const RegCalls& calls, HKEY key, const char* name);

// Deletes every subkey of `key`, always taking the first one. A subkey that
// is listed but cannot be found by its name (a name that does not survive
// the round trip through the encodings) is stepped over, so the walk ends.
LONG DeleteChildren(const RegCalls& calls, HKEY key) {
  std::vector<char> name(kBufferSize);
  // Counts the subkeys stepped over. With A, X and B, where X cannot be found, A goes at index 0,
  // X moves the index to 1, B goes at index 1, and the next read at 1 finds nothing.
  DWORD index = 0;
  while (calls.enumKey(key, index, name.data(), kBufferSize) == ERROR_SUCCESS) {
    LONG result = DeleteSubtree(calls, key, name.data());
    if (result == ERROR_FILE_NOT_FOUND) {
      ++index;
    } else if (result != ERROR_SUCCESS) {
      return result;
    }
  }
  return ERROR_SUCCESS;
}

// The subkey and everything below it; the delete's own result (2 included).
LONG DeleteSubtree(const RegCalls& calls, HKEY key, const char* name) {
  HKEY subkey = 0;
  if (calls.openKey(key, name, &subkey) == ERROR_SUCCESS) {
    LONG result = DeleteChildren(calls, subkey);
    // Closed before the result is looked at, so a failure further down leaves no handle open at
    // any level.
    RegCloseKey(subkey);
    if (result != ERROR_SUCCESS) return result;
  }
  // Runs also when the open failed, so that the caller gets the reason from the delete. The
  // children go first, then the key.
  return calls.deleteKey(key, name);
}

// With a name, the subkey goes with all it holds, and one that does not exist counts as deleted.
// With null, `key` is emptied but stays; its values are touched only after all its subkeys were
// dealt with.
LONG DeleteTree(const RegCalls& calls, HKEY key, const char* name) {
  if (name) {
    LONG result = DeleteSubtree(calls, key, name);
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
  }
  LONG result = DeleteChildren(calls, key);
  if (result != ERROR_SUCCESS) return result;
  DeleteAllValues(calls, key);
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace kor::reg

using kor::reg::kLocaleCalls;
using kor::reg::kUtf8Calls;

LONG CopyKeyValuesUtf8(HKEY source, HKEY target) { return kor::reg::CopyValues(kUtf8Calls, source, target); }
LONG CopyKeyTreeUtf8(HKEY source, HKEY target) { return kor::reg::CopyTree(kUtf8Calls, source, target); }
LONG RegCopyTree(HKEY source, HKEY target) { return kor::reg::CopyTree(kLocaleCalls, source, target); }
LONG RegDeleteAllValuesUtf8(HKEY key) { return kor::reg::DeleteAllValues(kUtf8Calls, key); }
LONG RegDeleteTreeUtf8(HKEY key, const char* name) { return kor::reg::DeleteTree(kUtf8Calls, key, name); }
LONG RegDeleteTree(HKEY key, const char* name) { return kor::reg::DeleteTree(kLocaleCalls, key, name); }

// Asks for the size first, then reads into a buffer of that size. `text` is changed only on
// success, and an empty string counts as a failure.
int GetRootRegString(const char* valueName, std::string& text) {
  HKEY key = 0;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard", &key) != ERROR_SUCCESS) return -1;
  DWORD size = 0;
  LONG result = RegQueryValueEx(key, valueName, nullptr, nullptr, nullptr, &size);
  std::vector<char> buffer;
  // In a locale other than UTF-8 the size query answers ERROR_MORE_DATA for a value longer than
  // one byte, so that result is as good as success here. A 6-byte value then reports 24, and the
  // buffer gets 25 bytes.
  if ((result == ERROR_SUCCESS || result == ERROR_MORE_DATA) && size > 0) {
    buffer.resize(size + 1);
    size = static_cast<DWORD>(buffer.size());
    result = QueryRegString(key, valueName, buffer.data(), &size);
  }
  RegCloseKey(key);
  // The test for an empty buffer must come first: it covers a failed or zero size query, after
  // which buffer[0] does not exist.
  if (buffer.empty() || result != ERROR_SUCCESS || buffer[0] == 0) return -1;
  text.assign(buffer.data());
  return 0;
}

// Creates the key when needed and closes only that handle; `root` stays the caller's.
int WriteBinaryToRegistry(HKEY root, const char* path, const char* name, const void* data, DWORD size) {
  if (!path || !name || !data) return -1;
  HKEY key = 0;
  if (RegCreateKey(root, path, &key) != ERROR_SUCCESS) return -1;
  LONG result = RegSetValueEx(key, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? 0 : -1;
}

int ReadBinaryFromRegistry(HKEY root, const char* path, const char* name, void* buffer, DWORD size, DWORD* stored) {
  if (!path || !name || !buffer || !stored) return -1;
  HKEY key = 0;
  if (RegOpenKey(root, path, &key) != ERROR_SUCCESS) return -1;
  DWORD type = 0;
  DWORD length = size;
  // Uses the unchecked query and compares the type itself, so `buffer` may have been filled even
  // when the result is -1.
  LONG result = RegQueryValueEx(key, name, nullptr, &type, static_cast<BYTE*>(buffer), &length);
  RegCloseKey(key);
  *stored = length;
  // *stored is set once the key was opened, whatever the result. A 10-byte value read with a size
  // of 4 gives -1 and 10, which tells the caller how much room to bring.
  return result == ERROR_SUCCESS && type == REG_BINARY ? 0 : -1;
}
