// Directory search with Windows-style wildcard patterns, one entry at a time.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/wintypes.h"

// One open search, reused for each entry it yields. Created by FindOpen and
// freed by FindCloseSearch.
struct FindData {
  // Of the entry (of a link's target, with FILE_ATTRIBUTE_UNIX_LINK added).
  DWORD attributes = 0;
  WORD writeTime = 0;  // DOS time of the modification time
  WORD writeDate = 0;  // DOS date of the modification time
  DWORD size = 0;      // of a regular file, else 0
  DWORD createTime = 0;  // change time: DOS date << 16 | DOS time
  DWORD accessTime = 0;  // of a regular file, else 0; same form
  char name[256] = {};   // at most 255 characters, always terminated
  uint64_t device = 0;   // the device number of its file system (of a link's target)
  uint64_t inode = 0;    // the entry's inode number as the listing gives it (d_ino; a link's own)
  // Entries the listing gave whose look at the name found nothing (renamed
  // or removed between the listing and the look), by inode number, for the
  // caller to tell a busy directory from one whose names keep moving; the
  // caller empties it when it has read it.
  std::vector<uint64_t> vanished;

  // Set by a caller that reaches each regular file itself (and looks at it
  // there): an entry the listing names a regular file (d_type) is handed
  // out without a look of its own, with the directory's device, no size
  // and no times; a name that led to nothing is then the caller's to note.
  // Every other entry is looked at as before.
  bool regularFilesUnexamined = false;

  DIR* directory = nullptr;
  std::string directoryPath;           // ends with "/"
  std::optional<std::string> pattern;  // none lists every entry
  // The directory's own device, once an unexamined entry needed it.
  bool ownDeviceKnown = false;
  uint64_t ownDevice = 0;
};

// Starts a search. A path holding "*" or "?" searches the directory up to its
// last "/" for names matching the rest; any other path names the directory
// itself. Null on failure, errno kept.
FindData* FindOpen(const char* searchPath);

// Starts a search of every entry of the directory `name` in the directory
// `parent` searches, opened from that open directory without following a
// link: a directory swapped for a link since it was listed is not searched
// (null, errno ELOOP or ENOTDIR). Null on failure, errno kept.
FindData* FindOpenBelow(const FindData* parent, const char* name);

// The search record filled with the next accepted entry: directories, regular
// files and every symbolic link. Null at the end, errno then the reading
// error or ENOENT when the entries ran out.
FindData* FindReadNext(FindData* search);

// Lists the directory again from its first entry (the vanished list kept).
void FindRewind(FindData* search);

// Closes the directory and frees the record; the result of closing.
int FindCloseSearch(FindData* search);

// 1 when the name matches the pattern (null matches everything), else 0.
// One left-to-right pass without backtracking: "?" is any character, "*."
// jumps to the last dot of the name, "*c" to the next c, a trailing "*" to
// the end; a name that ends before the pattern does not match.
int MatchWildcard(const char* pattern, const char* name);
