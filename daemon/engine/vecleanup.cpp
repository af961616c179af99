/*
 * Empties working directories one level deep and checks who owns them. DeleteFiles builds the
 * target path, has the nested "Wild" directory cleared first and then clears the target; both
 * steps end in ClearDirectory, which opens the directory and passes the descriptor to
 * RemoveEntries. That order matters with removeDir, because rmdir fails while "Wild" is still
 * inside.
 */
#include "daemon/engine/vecleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/engine/enginetrace.h"
#include "daemon/engine/pathbuf.h"

namespace {

// Removes the non-directory entries of an open directory.
void RemoveEntries(int dirFd) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is used and dirFd stays
  // open for fstatat, unlinkat and the caller's own close.
  int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  DIR* d = fdopendir(listFd);
  if (!d) {
    close(listFd);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st;
    // Without following links, a link to a directory counts as a link: it is unlinked itself and
    // its target is left alone.
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    unlinkat(dirFd, e->d_name, 0);
  }
  closedir(d);
}

int OpenDir(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Clears one directory; with removeDir removes it too (silently kept while
// something is left in it).
void ClearDirectory(const char* path, bool removeDir, const char* wildNote) {
  int fd = OpenDir(path);
  if (fd < 0) return;
  VeTrace(kTraceCleanup, "Delete \"%s\" files%s", path, wildNote);
  RemoveEntries(fd);
  close(fd);
  if (removeDir) rmdir(path);
}

}  // namespace

void DeleteWildFiles(const char* dir) {
  PathHolder wild;
  if (!PathSet(&wild, dir ? dir : "") || !PathJoin(&wild, "Wild")) {
    VeTrace(kTraceError, "No memory to cat path!");
    return;
  }
  ClearDirectory(wild.text(), true, " and subDir");
}

void DeleteFiles(const char* dir, const char* sub, bool removeDir) {
  PathHolder target;
  if (!PathSet(&target, dir ? dir : "")) {
    VeTrace(kTraceError, "No memory to set path!");
    return;
  }
  if (sub && !PathJoin(&target, sub)) {
    VeTrace(kTraceError, "No memory to cat path!");
    return;
  }
  if (!sub || std::strcmp(sub, "Wild") != 0) DeleteWildFiles(target.text());
  ClearDirectory(target.text(), removeDir, removeDir ? " and subDir" : "");
}

bool IsTrustedDirectory(const char* path) {
  struct stat st;
  return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool EnsureTrustedDirectory(const char* path) {
  if (!path || !*path) return false;
  // EEXIST says only that the name is taken. If a regular file holds it, the check below still
  // answers false.
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  return IsTrustedDirectory(path);
}
