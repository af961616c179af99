// Ini-style profile files of the definitions utilities ("definfo.dat",
// "usage.dat", "catalog.dat", the configuration files), read and changed
// with the Windows private-profile calls. Every call opens the file, locks it
// (a shared lock to read, an exclusive one to write, on its first byte, so
// processes sharing the store never see half an edit), works from the first
// line and closes it again; changes are made in place.
//
// Format: lines are read in pieces of at most 254 bytes; a header is a line
// whose first non-blank character is '[' (name: the line without leading
// blanks and '[' and trailing blanks and ']'); an entry is a line holding '='
// (key and value trimmed of blanks, one pair of matching quotes removed from
// the value); names compare without regard to case; the first occurrence of a
// section or key counts. There are no comments.
#pragma once

#include <string>
#include <vector>

#include "definitions/compat/winemul.h"

namespace defcompat {

// Copies the value to the buffer (or the default when the file, section or
// key is missing); the number of characters copied. A null key lists the
// section, a null section lists the section names.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              DWORD size, const char* path);
// The entries as NUL-terminated texts and one more NUL; the bytes before the
// final NUL, size - 2 when the list was cut, 0 when the section or file is
// missing. A null path reads the registry file.
DWORD GetPrivateProfileSection(const char* section, char* buffer, DWORD size, const char* path);
DWORD GetPrivateProfileSectionNames(char* buffer, DWORD size, const char* path);
// The value read as a decimal number; the default when missing or not a
// number; 0 for a negative number.
unsigned int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* path);
// Sets key=value as the first line of the section; a null value deletes every
// entry of the key in the section, a null key the whole section. 1 or 0.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path);
DWORD GetProfileString(const char* section, const char* key, const char* defaultValue, char* buffer, DWORD size);
unsigned int GetProfileInt(const char* section, const char* key, int defaultValue);

// The registry file that null paths and the GetProfile calls read: BaseDir
// ("Korvalis Shared" of /etc/Korvalis.conf) and "korregistry.ini", else
// "/opt/lotus/notes/korvalis/DRO/dro.ini". Cached after the first use.
std::string GetRegistryFilePath();
// Replaces the cached path; 0, or 1 for an empty or too long path.
int SetRegistryFilePath(const char* path);
// Forgets the cached path so the next use reads the configuration again.
void ResetRegistryFilePath();

// One entry of a section as the profile calls read it: name and value
// trimmed, one pair of matching quotes removed from the value.
struct ProfileEntry {
  std::string name;
  std::string value;
};
// Every entry of the section in file order (lines without '=' are skipped);
// false when the file cannot be read or has no such section.
bool ReadProfileSection(const char* section, const char* path, std::vector<ProfileEntry>* entries);

// Case-insensitive comparison of profile names: single-byte characters after
// tolower, multibyte characters byte for byte; 0 only when both end together.
int CompareNoCase(const char* a, const char* b);

}  // namespace defcompat
