// Windows-style directory search over the base library's wildcard search.
#pragma once

#include <cstdint>

#include "base/files/findfile.h"
#include "base/platform/wintypes.h"

inline constexpr size_t kFindNameSize = 4096;
inline constexpr size_t kFindShortNameSize = 14;

struct FindFileData {
  DWORD attributes;
  DWORD creationTime;    // DOS date << 16 | DOS time
  DWORD lastAccessTime;  // same form
  DWORD lastWriteTime;   // same form
  DWORD sizeHigh;        // always 0
  DWORD sizeLow;
  char name[kFindNameSize];
  char shortName[kFindShortNameSize];  // the first 13 characters of the name
  FindData* current;                   // the search entry last read
};

using FindHandle = FindData*;
inline const FindHandle kInvalidFindHandle = reinterpret_cast<FindHandle>(static_cast<intptr_t>(-1));

// The open search with the first entry in `data`, or kInvalidFindHandle.
FindHandle FindFirstFile(const char* pattern, FindFileData* data);
// 1 with the next entry in `data`, 0 at the end.
int FindNextFile(FindHandle handle, FindFileData* data);
// 1.
int FindClose(FindHandle handle);
