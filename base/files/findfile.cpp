/*
 * Lists a directory through one heap record that holds both the open directory and the current
 * entry. FindOpen or FindOpenBelow creates the record, FindReadNext refills it until it returns
 * null, FindRewind starts over, and FindCloseSearch must end the search, also after a null.
 * Entries are looked at relative to the open directory, not by path, so renaming the directory
 * during a search does not lead it elsewhere.
 */
#include "base/files/findfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/platform/clock.h"
#include "base/files/files.h"

namespace {

// Seconds since 1970 as the DOS date (high half) and time (low half), UTC.
DWORD DosDateTime(time_t seconds) {
  WORD dosDate = 0, dosTime = 0;
  TimeToDosDateTime(seconds, &dosDate, &dosTime);
  // Date 0x5A21 and time 0x6000 give 0x5A216000; FindReadNext splits the modification time back
  // into these halves.
  return (static_cast<DWORD>(dosDate) << 16) | dosTime;
}

// Resets the entry only; the device, the vanished list and the caller's setting stay as they are.
void ClearEntry(FindData* search) {
  search->attributes = 0;
  search->writeTime = 0;
  search->writeDate = 0;
  search->size = 0;
  search->createTime = 0;
  search->accessTime = 0;
  search->name[0] = '\0';
  search->inode = 0;
}

// The search of the open directory `fd` (taken over, closed on failure).
FindData* SearchOf(int fd, std::string directory, std::optional<std::string> pattern) {
  // On success the stream owns the descriptor, so from here on closedir closes both.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  auto* search = new (std::nothrow) FindData;
  if (!search) {
    closedir(dir);
    errno = ENOMEM;
    return nullptr;
  }
  search->directory = dir;
  search->directoryPath = std::move(directory);
  search->pattern = std::move(pattern);
  return search;
}

}  // namespace

FindData* FindOpen(const char* searchPath) {
  if (!searchPath) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    std::string path(searchPath);
    std::string directory;
    std::optional<std::string> pattern;
    if (path.find_first_of("*?") != std::string::npos) {
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) {
        // No directory part: the current directory.
        directory = "./";
        pattern = path;
      } else {
        directory = path.substr(0, slash + 1);
        pattern = path.substr(slash + 1);
      }
    } else {
      directory = path;
      if (directory.empty() || directory.back() != '/') directory += '/';
    }

    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return SearchOf(fd, std::move(directory), std::move(pattern));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

FindData* FindOpenBelow(const FindData* parent, const char* name) {
  // A slash is refused because O_NOFOLLOW guards only the last component; a link in an earlier one
  // would be followed.
  if (!parent || !parent->directory || !name || !*name || strchr(name, '/')) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    std::string directory = parent->directoryPath + name + "/";
    int fd = openat(dirfd(parent->directory), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return SearchOf(fd, std::move(directory), std::nullopt);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

// Returns the same record on each success, so the next call overwrites the entry and a caller must
// copy what it wants to keep. Names rejected by the pattern are dropped before any look at the
// file, so they never reach the vanished list.
FindData* FindReadNext(FindData* search) {
  if (!search || !search->directory) {
    errno = EBADF;
    return nullptr;
  }
  ClearEntry(search);
  const int dirFd = dirfd(search->directory);
  for (;;) {
    // A null from readdir means either the end or an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    struct dirent* entry = readdir(search->directory);
    if (!entry) {
      if (errno == 0) errno = ENOENT;
      return nullptr;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (search->pattern && !MatchWildcard(search->pattern->c_str(), name)) continue;

    if (search->regularFilesUnexamined && entry->d_type == DT_REG) {
      if (!search->ownDeviceKnown) {
        struct stat own;
        if (fstat(dirFd, &own) == 0) {
          search->ownDevice = static_cast<uint64_t>(own.st_dev);
          search->ownDeviceKnown = true;
        }
      }
      // If the directory's device could not be read, the entry falls through to the full look
      // below.
      if (search->ownDeviceKnown) {
        search->inode = static_cast<uint64_t>(entry->d_ino);
        search->attributes = FILE_ATTRIBUTE_NORMAL;
        search->device = search->ownDevice;
        size_t length = strnlen(name, sizeof search->name - 1);
        memcpy(search->name, name, length);
        search->name[length] = '\0';
        return search;
      }
    }
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Vanished since the listing: noted, for a caller that counts them.
      if (errno == ENOENT) {
        // Without memory the note is lost, but the search goes on.
        try {
          search->vanished.push_back(static_cast<uint64_t>(entry->d_ino));
        } catch (const std::bad_alloc&) {
        }
      }
      continue;
    }
    // The listing's own number, as the vanished ones are noted: the same
    // entry is known by one number whatever the file system reports to stat.
    search->inode = static_cast<uint64_t>(entry->d_ino);
    DWORD linkBit = 0;
    if (S_ISLNK(st.st_mode)) {
      linkBit = FILE_ATTRIBUTE_UNIX_LINK;
      struct stat target;
      // A link takes on its target's type, times and device, so a link to a directory carries the
      // directory bit as well; a caller that descends must test the link bit. Links to devices are
      // returned too, since the filter below covers only direct entries.
      if (fstatat(dirFd, name, &target, 0) == 0) {
        st = target;
      } else {
        st.st_mode = 0;  // dangling: only the link bit
      }
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      continue;  // devices, FIFOs and sockets met directly
    }

    if (S_ISREG(st.st_mode)) {
      search->size = static_cast<DWORD>(st.st_size);
      search->accessTime = DosDateTime(st.st_atime);
    }
    search->attributes = AttributesFromMode(st.st_mode) | linkBit;
    search->device = static_cast<uint64_t>(st.st_dev);
    DWORD written = DosDateTime(st.st_mtime);
    search->writeDate = static_cast<WORD>(written >> 16);
    search->writeTime = static_cast<WORD>(written & 0xFFFF);
    search->createTime = DosDateTime(st.st_ctime);
    size_t length = strnlen(name, sizeof search->name - 1);
    memcpy(search->name, name, length);
    search->name[length] = '\0';
    return search;
  }
}

void FindRewind(FindData* search) {
  if (!search || !search->directory) return;
  ClearEntry(search);
  rewinddir(search->directory);
}

int FindCloseSearch(FindData* search) {
  if (!search) {
    errno = EBADF;
    return -1;
  }
  int rc = search->directory ? closedir(search->directory) : 0;
  // The record is freed even when closedir fails, so the pointer must not be used again.
  delete search;
  return rc;
}

// Each "*" commits to one jump. "*.txt" on "a.b.txt" jumps to the last dot and matches; "*b" on
// "abcb" stops at the first "b", finds "cb" left over and returns 0. "*.*" does not match a name
// without a dot.
int MatchWildcard(const char* pattern, const char* name) {
  if (!pattern) return 1;
  if (!name) return 0;
  const char* p = pattern;
  const char* n = name;
  for (;;) {
    if (*p == '\0') return *n == '\0';
    if (*n == '\0') return 0;
    if (*p == '*') {
      const char next = p[1];
      if (next == '\0') {
        n += strlen(n);
      } else if (next == '.') {
        const char* dot = strrchr(n, '.');
        if (!dot) return 0;
        n = dot;
      } else if (*n != next) {
        const char* found = strchr(n, next);
        // When the character is missing, the name is used up while the pattern still holds it, so
        // the next round returns 0.
        n = found ? found : n + strlen(n);
      }
      ++p;
      continue;
    }
    if (*p != '?' && *p != *n) return 0;
    ++p;
    ++n;
  }
}
