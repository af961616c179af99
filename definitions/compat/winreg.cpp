// Registry calls over the registry file: every call builds entry names from
// its handle and arguments and works through the profile calls, which take
// the profile mutex and the file's lock; nothing is buffered.
#include "definitions/compat/winreg.h"

#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "definitions/compat/profile.h"

namespace defcompat {

namespace {

// This text is both the section name in the registry file and the text that IsRoot compares
// handles with, so changing it would cut off the entries already stored.
constexpr char kHive[] = "HKEY_LOCAL_MACHINE";
// HKEY is a plain char*, so the root needs a writable array. Its text has to stay equal to kHive
// or IsRoot would no longer recognise it.
char g_rootText[] = "HKEY_LOCAL_MACHINE";

// Defaults that tell a missing entry from a present one.
constexpr char kExistsMarker[] = "Jgfh(*$8Ah^*&(AHf87Yf";
// A marker has to fit its read buffer together with the NUL; a cut marker would never compare
// equal and a missing entry would look present.
constexpr char kQueryMarker[] = "Jjg^)(g6Shjf";
constexpr char kCreateMarker[] = "Kq7#Vm2!Zp9@Lx4$Rt6%Wn8&Bc";
// Two quote characters: the entry of a key without a default value. It begins with neither 'd' nor
// 's', so RegQueryValueEx fails for it while KeyEntryExists still finds the key.
constexpr char kEmptyDefault[] = "\"\"";
constexpr DWORD kEntryBuffer = 255;
constexpr DWORD kCreateBuffer = 80;
constexpr DWORD kEnumBuffer = 256;

std::string RegistryFile() { return GetRegistryFilePath(); }

// Code written for Windows may pass a predefined handle that is a number and not a pointer to
// text. It has to be sorted out before a handle is dereferenced.
bool IsPredefinedNumber(HKEY key) {
  uintptr_t value = reinterpret_cast<uintptr_t>(key);
  return value >= 0x80000000u && value <= 0x80000004u;
}

// Compares the text and not the address, so a caller's own copy of the root text counts as the
// root too. The first two tests must come before strcmp, which would read through a null or
// numeric handle.
bool IsRoot(HKEY key) {
  return key != nullptr && !IsPredefinedNumber(key) && strcmp(key, kHive) == 0;
}

// Looks only at the leading letter; it cannot tell whether the key still exists in the file or
// whether the handle was already freed.
bool IsKeyHandle(HKEY key) {
  return key != nullptr && !IsPredefinedNumber(key) && key[0] == 'k' && !IsRoot(key);
}

bool IsValidHandle(HKEY key) { return IsRoot(key) || IsKeyHandle(key); }

// Names and texts must stay on their own line and keep the entry's shape:
// a line break would add lines (entries, sections) of the caller's choosing.
bool HoldsLineBreak(const char* text) { return strpbrk(text, "\r\n") != nullptr; }
// An '=' ends the name on an ini line, so a name containing one would be read back as a shorter
// name with a different value. The text must not be null.
bool IsSafeName(const char* name) { return !HoldsLineBreak(name) && strchr(name, '=') == nullptr; }

// The copy comes from malloc, which is why RegCloseKey uses free. It is null when memory runs out,
// and callers test for that.
HKEY DupString(const std::string& text) { return strdup(text.c_str()); }

// The readers look for the type letter at the first character, so they rely on the profile calls
// taking these quotes off again.
std::string QuoteString(const std::string& text) { return "\"" + text + "\""; }

// Joins two texts with one separator, dropping separators at the end of the
// first and at the start of the second; separator NUL simply concatenates.
std::string JoinWithSeparator(const std::string& first, const std::string& second, char separator) {
  if (separator == '\0') return first + second;
  // With '\' as separator, "kA\" and "\B" are trimmed to "kA" and "B" and give "kA\B", so exactly
  // one separator stands at the joint.
  size_t end = first.size();
  while (end > 0 && first[end - 1] == separator) --end;
  size_t start = 0;
  while (start < second.size() && second[start] == separator) ++start;
  return first.substr(0, end) + separator + second.substr(start);
}

// Both ways to a key give the same entry: the root with "A\B" and the handle "kA" with "B" each
// yield "kA\B". A null or empty subkey is refused, so callers handle "the key itself" on their
// own.
bool MakeKeyEntryName(HKEY key, const char* subkey, std::string* entry) {
  if (subkey == nullptr || *subkey == '\0' || *subkey == '\\' || !IsSafeName(subkey)) return false;
  if (IsRoot(key)) {
    *entry = std::string("k") + subkey;
    return true;
  }
  if (!IsKeyHandle(key) || key[1] == '\\') return false;
  *entry = JoinWithSeparator(key, subkey, '\\');
  return true;
}

// Under "kA\B" the name "N" becomes "vA\B\N", under the root just "vN". A '\' in the name is
// refused because the last one divides the key path from the name, and the value would land under
// another key.
bool MakeValueEntryName(HKEY key, const char* name, std::string* entry) {
  if (name == nullptr || *name == '\0' || strchr(name, '\\') != nullptr || !IsSafeName(name)) return false;
  if (IsRoot(key)) {
    *entry = std::string("v") + name;
    return true;
  }
  // The handle's 'k' is skipped with key + 1 and replaced by 'v', so keys and values with the same
  // path remain separate entries.
  if (!IsKeyHandle(key)) return false;
  *entry = JoinWithSeparator(std::string("v") + (key + 1), name, '\\');
  return true;
}

// The entry's value as read, or false when it is missing (a stored value
// equal to the marker counts as missing).
bool ReadEntry(const std::string& entry, const char* marker, DWORD size, std::string* value) {
  std::vector<char> buffer(size);
  std::string file = RegistryFile();
  GetPrivateProfileString(kHive, entry.c_str(), marker, buffer.data(), size, file.c_str());
  // The profile call hands back the marker as its default when the entry is absent. An entry with
  // an empty value therefore still counts as present.
  if (strcmp(buffer.data(), marker) == 0) return false;
  *value = buffer.data();
  return true;
}

bool KeyEntryExists(const std::string& entry) {
  std::string value;
  return ReadEntry(entry, kExistsMarker, kEntryBuffer, &value);
}

// Writes the value exactly as given, so callers add the quotes. A null value removes the entry,
// which RegDeleteValue and RegDeleteKey depend on.
bool WriteEntry(const std::string& entry, const char* value) {
  std::string file = RegistryFile();
  return WritePrivateProfileString(kHive, entry.c_str(), value, file.c_str()) != 0;
}

bool CreateKeyEntry(const std::string& entry) {
  std::string value;
  // An existing entry is left alone, since it may hold the key's default value. The small buffer
  // can cut that value, which does not matter here: only the difference from the marker counts.
  if (ReadEntry(entry, kCreateMarker, kCreateBuffer, &value)) return true;
  return WriteEntry(entry, kEmptyDefault);
}

// The part of an entry name after its last '\', or after its leading letter.
std::string LastComponent(const std::string& entry) {
  // Gives "B" for "kA\B" and "A" for "kA". The entry must not be empty, because substr(1) would
  // throw; IsChildLine has ruled that out for entries that FindChild returns.
  size_t slash = entry.rfind('\\');
  return slash == std::string::npos ? entry.substr(1) : entry.substr(slash + 1);
}

// A direct child of `key` among entries beginning with `letter`.
bool IsChildLine(const ProfileEntry& line, HKEY key, char letter) {
  if (line.name.empty() || line.name[0] != letter) return false;
  size_t slash = line.name.rfind('\\');
  // Below the root, a direct child is an entry without any '\'.
  if (IsRoot(key)) return slash == std::string::npos;
  if (slash == std::string::npos) return false;
  // For "vA\B\N" the last '\' is at 4, so the parent is "A\B". Comparing the whole parent keeps
  // out grandchildren and keys that merely share a prefix, and ignoring case lets a handle spelled
  // differently find its children.
  std::string parent = line.name.substr(1, slash - 1);
  return CompareNoCase(parent.c_str(), key + 1) == 0;
}

bool IsValueText(const std::string& value) { return !value.empty() && (value[0] == 'd' || value[0] == 's'); }

// The index-th direct child entry of `key` of the given kind, in file order.
LONG FindChild(HKEY key, DWORD index, char letter, ProfileEntry* found) {
  // The section is read anew for each call, so an index holds only as long as the file is
  // unchanged. Deleting an entry moves the later ones down by one.
  std::vector<ProfileEntry> entries;
  std::string file = RegistryFile();
  if (!ReadProfileSection(kHive, file.c_str(), &entries)) return kRegNoMoreItems;
  DWORD seen = 0;
  for (ProfileEntry& entry : entries) {
    if (!IsChildLine(entry, key, letter)) continue;
    // Entries without a type letter are passed over and not counted. RegEnumValue can therefore
    // read the first character of the value without a test of its own.
    if (letter == 'v' && !IsValueText(entry.value)) continue;
    if (seen++ == index) {
      *found = std::move(entry);
      return kRegOk;
    }
  }
  return kRegNoMoreItems;
}

// The size must be at least 1, because size - 1 would wrap at 0; callers check this. "Hello" with
// size 4 gives "Hel" and returns 3, the length without the NUL.
DWORD CopyRegText(char* buffer, const std::string& text, DWORD size) {
  size_t n = text.size() < size ? text.size() : size - 1;
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<DWORD>(n);
}

bool ParseNumber(const std::string& digits, DWORD* number) {
  unsigned long value = 0;
  // Needs at least one number at the start and ignores what follows it. On failure *number is left
  // untouched.
  if (sscanf(digits.c_str(), "%lu", &value) != 1) return false;
  *number = static_cast<DWORD>(value);
  return true;
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = g_rootText;

// Only the local machine is served, so any machine name is refused. The result is the root handle
// itself, not a copy.
LONG RegConnectRegistry(const char* machine, HKEY root, HKEY* result) {
  if (machine != nullptr || !IsRoot(root) || result == nullptr) return kRegFailed;
  *result = root;
  return kRegOk;
}

LONG RegOpenKeyEx(HKEY key, const char* subkey, DWORD options, DWORD /*access*/, HKEY* result) {
  if (!IsValidHandle(key) || options != 0 || result == nullptr) return kRegFailed;
  if (subkey != nullptr && *subkey != '\0') {
    std::string entry;
    // Opening never creates: a key without an entry of its own fails, even if entries below it
    // exist.
    if (!MakeKeyEntryName(key, subkey, &entry) || !KeyEntryExists(entry)) return kRegFailed;
    *result = DupString(entry);
  } else {
    *result = IsRoot(key) ? key : DupString(key);
  }
  // Without a subkey a key handle is duplicated, so both handles can be closed independently. A
  // null here means the copy could not be allocated.
  return *result != nullptr ? kRegOk : kRegFailed;
}

// Without a subkey this returns the same pointer and not a copy, unlike RegOpenKeyEx. Closing both
// would free it twice, so callers such as RegSetValue compare the handles first.
LONG RegOpenKey(HKEY key, const char* subkey, HKEY* result) {
  if (subkey != nullptr && *subkey != '\0') return RegOpenKeyEx(key, subkey, 0, 0, result);
  if (!IsValidHandle(key) || result == nullptr) return kRegFailed;
  *result = key;
  return kRegOk;
}

LONG RegCreateKeyEx(HKEY key, const char* subkey, DWORD reserved, const char* keyClass, DWORD options,
                    DWORD /*access*/, const void* security, HKEY* result, DWORD* disposition) {
  // Arguments for features that the file cannot represent, such as a class or security attributes,
  // are refused and not ignored; only the access mask is ignored.
  if (!IsValidHandle(key) || reserved != 0 || keyClass != nullptr || options != 0 || security != nullptr ||
      result == nullptr)
    return kRegFailed;
  std::string entry;
  if (!MakeKeyEntryName(key, subkey, &entry)) return kRegFailed;
  DWORD outcome = kRegOpenedExistingKey;
  // For "kA\B\C" the loop finds '\' at 2 and 4 and makes "kA" and "kA\B" before the key itself. If
  // a step fails, the ancestors already written remain. A key that exists skips all this,
  // ancestors included.
  if (!KeyEntryExists(entry)) {
    // Ancestors first, the shorter first: each new entry goes under the
    // header, so the deepest key ends up first in the section.
    for (size_t at = entry.find('\\'); at != std::string::npos; at = entry.find('\\', at + 1))
      if (!CreateKeyEntry(entry.substr(0, at))) return kRegFailed;
    if (!CreateKeyEntry(entry)) return kRegFailed;
    outcome = kRegCreatedNewKey;
  }
  *result = DupString(entry);
  if (*result == nullptr) return kRegFailed;
  // Set only on success, so on failure the caller's variable keeps its old content.
  if (disposition != nullptr) *disposition = outcome;
  return kRegOk;
}

LONG RegCreateKey(HKEY key, const char* subkey, HKEY* result) {
  if (subkey != nullptr && *subkey != '\0') return RegCreateKeyEx(key, subkey, 0, nullptr, 0, 0, nullptr, result, nullptr);
  // An empty subkey is accepted for the root alone; for other keys RegOpenKey is the call that
  // returns the handle itself.
  if (!IsRoot(key) || result == nullptr) return kRegFailed;
  *result = key;
  return kRegOk;
}

LONG RegCloseKey(HKEY key) {
  // The root has to be tested first: its text is a static array and must not reach free.
  if (IsRoot(key)) return kRegOk;
  if (!IsKeyHandle(key)) return kRegFailed;
  // The handle is invalid from here on; using or closing it again is undefined behaviour.
  free(key);
  return kRegOk;
}

LONG RegFlushKey(HKEY key) { return IsValidHandle(key) ? kRegOk : kRegFailed; }

LONG RegDeleteValue(HKEY key, const char* name) {
  if (!IsValidHandle(key)) return kRegFailed;
  if (name == nullptr || *name == '\0') {
    if (!IsKeyHandle(key)) return kRegFailed;
    // The default value lives in the key's own entry. It is blanked and not removed, because
    // removing the entry would delete the key.
    return WriteEntry(key, kEmptyDefault) ? kRegOk : kRegFailed;
  }
  std::string entry;
  if (!MakeValueEntryName(key, name, &entry)) return kRegFailed;
  std::string value;
  // Checked first so that deleting a value that does not exist is reported as a failure.
  if (!ReadEntry(entry, kExistsMarker, kEntryBuffer, &value)) return kRegFailed;
  return WriteEntry(entry, nullptr) ? kRegOk : kRegFailed;
}

LONG RegDeleteKey(HKEY key, const char* subkey) {
  if (!IsValidHandle(key) || subkey == nullptr || *subkey == '\0') return kRegFailed;
  HKEY handle = nullptr;
  if (RegOpenKey(key, subkey, &handle) != kRegOk) return kRegFailed;
  LONG result = kRegFailed;
  char name[kEnumBuffer];
  // Only a key without subkeys may be deleted. The first enumeration must report that there is
  // nothing; a child or an error leaves the result at kRegFailed.
  if (IsKeyHandle(handle) && RegEnumKey(handle, 0, name, sizeof name) == kRegNoMoreItems) {
    result = kRegOk;
    for (;;) {
      DWORD nameSize = sizeof name;
      DWORD type = 0;
      // The index stays 0 because each deletion moves the next value to the front. nameSize is set
      // again in each round since the call overwrites it with the name's length.
      if (RegEnumValue(handle, 0, name, &nameSize, nullptr, &type, nullptr, nullptr) != kRegOk) break;
      if (RegDeleteValue(handle, name) != kRegOk) {
        result = kRegFailed;
        break;
      }
    }
    // The key's entry goes last, so if a value cannot be deleted the key remains and the call can
    // be repeated.
    if (result == kRegOk && !WriteEntry(handle, nullptr)) result = kRegFailed;
  }
  RegCloseKey(handle);
  return result;
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const unsigned char* data, DWORD size) {
  if (!IsValidHandle(key) || reserved != 0 || data == nullptr || size == 0) return kRegFailed;
  std::string entry;
  if (name == nullptr || *name == '\0') {
    if (!IsKeyHandle(key)) return kRegFailed;
    // The default value is stored in the key entry itself. The root has no such entry and so
    // cannot have a default value.
    entry = key;
  } else if (!MakeValueEntryName(key, name, &entry)) {
    return kRegFailed;
  }
  std::string stored;
  if (type == kRegNumber) {
    if (size != 4) return kRegFailed;
    DWORD number;
    // Copied bytewise because the caller's data need not be aligned for a DWORD. The number 300 is
    // then stored as "d300" in quotes.
    memcpy(&number, data, sizeof number);
    stored = "d" + std::to_string(static_cast<unsigned long>(number));
  } else if (type == kRegText) {
    // Stops at the first NUL or at size, so the text may come with or without a terminator: "abc"
    // gives "sabc" for size 3 and for size 4 alike.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    if (HoldsLineBreak(text.c_str())) return kRegFailed;
    stored = "s" + text;
  } else {
    return kRegFailed;
  }
  return WriteEntry(entry, QuoteString(stored).c_str()) ? kRegOk : kRegFailed;
}

LONG RegSetValue(HKEY key, const char* subkey, DWORD type, const char* data, DWORD size) {
  HKEY handle = nullptr;
  // A subkey is created if needed, but without one RegOpenKey is used, because RegCreateKey would
  // refuse any key other than the root.
  LONG opened = subkey != nullptr && *subkey != '\0' ? RegCreateKey(key, subkey, &handle) : RegOpenKey(key, subkey, &handle);
  if (opened != kRegOk) return kRegFailed;
  LONG result = RegSetValueEx(handle, nullptr, 0, type, reinterpret_cast<const unsigned char*>(data), size);
  // Without a subkey the handle is the caller's own and must stay open.
  if (handle != key) RegCloseKey(handle);
  return result;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, unsigned char* data, DWORD* size) {
  if (!IsValidHandle(key) || reserved != nullptr) return kRegFailed;
  // From here on a non-null data pointer implies a size, so the later reads of *size need no test.
  if (data != nullptr && size == nullptr) return kRegFailed;
  std::string entry;
  // Only a null name selects the default value; an empty one is refused by MakeValueEntryName.
  if (name == nullptr) {
    if (!IsKeyHandle(key)) return kRegFailed;
    entry = key;
  } else if (!MakeValueEntryName(key, name, &entry)) {
    return kRegFailed;
  }
  std::string value;
  if (!ReadEntry(entry, kQueryMarker, kEntryBuffer, &value) || !IsValueText(value)) return kRegFailed;
  if (value[0] == 'd') {
    DWORD number;
    if (!ParseNumber(value.substr(1), &number)) return kRegFailed;
    // The type is set before the buffer is checked, so the caller learns it along with
    // kRegMoreData or when asking only for the size.
    if (type != nullptr) *type = kRegNumber;
    if (data == nullptr) {
      if (size != nullptr) *size = 4;
      return kRegOk;
    }
    if (*size < 4) {
      *size = 4;
      return kRegMoreData;
    }
    memcpy(data, &number, sizeof number);
    *size = 4;
    return kRegOk;
  }
  std::string text = value.substr(1);
  // The size includes the NUL: "abc" needs 4, and a buffer of 3 gets kRegMoreData with the size
  // set to 4 and no data.
  DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (type != nullptr) *type = kRegText;
  if (data == nullptr) {
    if (size != nullptr) *size = needed;
    return kRegOk;
  }
  if (*size < needed) {
    *size = needed;
    return kRegMoreData;
  }
  memcpy(data, text.c_str(), needed);
  *size = needed;
  return kRegOk;
}

LONG RegQueryValue(HKEY key, const char* subkey, char* data, LONG* size) {
  // The size is signed here, and a negative one would turn into a huge DWORD when converted below.
  if (!IsValidHandle(key) || (data != nullptr && size == nullptr) || (size != nullptr && *size < 0))
    return kRegFailed;
  HKEY handle = nullptr;
  if (RegOpenKey(key, subkey, &handle) != kRegOk) return kRegFailed;
  DWORD type = 0;
  DWORD bytes = size != nullptr ? static_cast<DWORD>(*size) : 0;
  LONG result = RegQueryValueEx(handle, nullptr, nullptr, &type, reinterpret_cast<unsigned char*>(data),
                                size != nullptr ? &bytes : nullptr);
  if (handle != key) RegCloseKey(handle);
  // This call serves text only, so a stored number is a failure. The type is looked at only for
  // results where RegQueryValueEx has set it.
  if ((result == kRegOk || result == kRegMoreData) && type != kRegText) return kRegFailed;
  if (size != nullptr) *size = static_cast<LONG>(bytes);
  return result;
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass,
                  DWORD* classSize, FILETIME* lastWrite) {
  // A size of 0 has to be refused because CopyRegText always writes a NUL. A name too long for the
  // buffer is cut and still returns kRegOk; a length of size - 1 is the only hint.
  if (!IsValidHandle(key) || name == nullptr || nameSize == nullptr || *nameSize == 0 || reserved != nullptr)
    return kRegFailed;
  if (keyClass != nullptr && (classSize == nullptr || *classSize == 0)) return kRegFailed;
  ProfileEntry child;
  LONG found = FindChild(key, index, 'k', &child);
  if (found != kRegOk) return found;
  *nameSize = CopyRegText(name, LastComponent(child.name), *nameSize);
  if (keyClass != nullptr) {
    keyClass[0] = '\0';
    *classSize = 0;
  }
  if (lastWrite != nullptr) *lastWrite = FILETIME{0, 0};
  return kRegOk;
}

LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD nameSize) {
  // The length goes into the local copy of nameSize, so the caller gets the name alone.
  return RegEnumKeyEx(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                  unsigned char* data, DWORD* dataSize) {
  if (!IsValidHandle(key) || name == nullptr || nameSize == nullptr || *nameSize == 0 || reserved != nullptr ||
      type == nullptr || (data != nullptr && dataSize == nullptr))
    return kRegFailed;
  ProfileEntry child;
  LONG found = FindChild(key, index, 'v', &child);
  if (found != kRegOk) return found;
  *nameSize = CopyRegText(name, LastComponent(child.name), *nameSize);
  std::string rest = child.value.substr(1);
  if (child.value[0] == 's') {
    *type = kRegText;
    // Text is cut to fit, and the size tells what was stored including the NUL: "hello" in 4 bytes
    // gives "hel" and 4. With no buffer, or one of size 0, it tells what is needed.
    if (data != nullptr && *dataSize > 0)
      *dataSize = CopyRegText(reinterpret_cast<char*>(data), rest, *dataSize) + 1;
    else if (dataSize != nullptr)
      *dataSize = static_cast<DWORD>(rest.size() + 1);
  } else {
    *type = kRegNumber;
    DWORD number = 0;
    // A number is never stored in part. If the buffer is under 4 bytes or the digits cannot be
    // read, the size becomes 0 while the call still succeeds.
    if (data != nullptr && *dataSize >= 4 && ParseNumber(rest, &number)) {
      memcpy(data, &number, sizeof number);
      *dataSize = 4;
    } else if (dataSize != nullptr) {
      *dataSize = data == nullptr ? 4 : 0;
    }
  }
  return kRegOk;
}

LONG RegQueryInfoKey(HKEY key, char* keyClass, DWORD* classSize, DWORD* /*reserved*/, DWORD* subkeys,
                     DWORD* longestSubkey, DWORD* longestClass, DWORD* values, DWORD* longestValueName,
                     DWORD* longestValueData, DWORD* securityDescriptorSize, FILETIME* lastWrite) {
  if (!IsValidHandle(key)) return kRegFailed;
  LONG result = kRegOk;
  char name[kEnumBuffer];
  unsigned char data[kEnumBuffer];
  DWORD keyCount = 0, keyLongest = 0;
  // Counts by enumerating until a call fails, and each call reads the section again, so the cost
  // grows with the square of the number of entries. The size is an in-out argument and needs
  // resetting every time.
  for (;; ++keyCount) {
    DWORD size = kEnumBuffer;
    if (RegEnumKeyEx(key, keyCount, name, &size, nullptr, nullptr, nullptr, nullptr) != kRegOk) break;
    if (size == kEnumBuffer - 1) result = kRegFailed;  // the name may have been cut
    if (size > keyLongest) keyLongest = size;
  }
  DWORD valueCount = 0, nameLongest = 0, dataLongest = 0;
  for (;; ++valueCount) {
    DWORD size = kEnumBuffer, bytes = kEnumBuffer, type = 0;
    if (RegEnumValue(key, valueCount, name, &size, nullptr, &type, data, &bytes) != kRegOk) break;
    // A text of 255 characters fills all 256 bytes with its NUL and cannot be told from a cut one,
    // so it fails the call; 254 characters pass.
    if (size == kEnumBuffer - 1 || bytes > kEnumBuffer - 1) result = kRegFailed;
    if (size > nameLongest) nameLongest = size;
    if (bytes > dataLongest) dataLongest = bytes;
  }
  // The outputs are filled even when the result is kRegFailed. The counts are then complete, but a
  // longest length may be too small. Name lengths leave out the NUL, text data lengths include it.
  if (keyClass != nullptr && classSize != nullptr && *classSize > 0) keyClass[0] = '\0';
  if (classSize != nullptr) *classSize = 0;
  if (subkeys != nullptr) *subkeys = keyCount;
  if (longestSubkey != nullptr) *longestSubkey = keyLongest;
  if (longestClass != nullptr) *longestClass = 0;
  if (values != nullptr) *values = valueCount;
  if (longestValueName != nullptr) *longestValueName = nameLongest;
  if (longestValueData != nullptr) *longestValueData = dataLongest;
  if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
  if (lastWrite != nullptr) *lastWrite = FILETIME{0, 0};
  return result;
}

}  // namespace defcompat
