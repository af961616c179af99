// The daemon's account records, messages to a user's session, file copy
// and move, and keeping a file's times across a scan.
#pragma once

#include <ctime>

#include <sys/stat.h>
#include <sys/types.h>

#include "base/text/account.h"
#include "base/files/files.h"
#include "base/platform/wintypes.h"

// The daemon's own identity: marker 0 and the text "NetWare Server"; 1.
int InitServiceSid(Sid* record);
// The names of user `uid` and of this computer, in text form: 1 when the
// user exists, else 0 with the record left alone.
int SetSidFromUid(Sid* record, uid_t uid);
// 0x20000007 when the user has no session, else 0 after delivering the
// text in pieces of at most 55 characters.
DWORD SendUserMessage(const Sid* record, const char* text);

// 1 when the whole source was copied (target mode 0600), else 0. With
// failIfExists an existing target is left untouched. A symbolic link at the
// target is never followed.
int CopyFile(const char* source, const char* target, int failIfExists);
// Copies to a new target, then removes the source: 1; on failure the source
// stays and the target is removed: 0.
int MoveFileByCopy(const char* source, const char* target);

// 1 when the main key's NoFileMod is non-zero. While this thread runs a
// scan that read the value at its start (NoFileModScope), the scan's value.
int IsNoFileMod();

// The "NoFileMod" of one scan for this thread, from its start to its end:
// every file it scans is then treated alike, and a change made meanwhile
// applies from the next scan. Scopes nest; the outer value comes back.
class NoFileModScope {
 public:
  explicit NoFileModScope(int noFileMod);
  ~NoFileModScope();
  NoFileModScope(const NoFileModScope&) = delete;
  NoFileModScope& operator=(const NoFileModScope&) = delete;

 private:
  int previous_;
};

// A file's times, taken before a scan and put back after it to the
// nanosecond: a time cut to whole seconds would itself be a change (a
// clean-file cache keyed on the modification time would miss).
struct FileTimes {
  const char* path = nullptr;  // not copied
  int valid = 0;
  dev_t device = 0;
  ino_t inode = 0;
  FileStat stat{};
  struct timespec accessed {};
  struct timespec modified {};
};
// By the path: the entry itself (a link is no file whose times are put
// back), and put back only on the file they were taken from.
void SaveFileTimes(const char* path, FileTimes* record);
void RestoreFileTimes(const FileTimes* record);
// From the status of a descriptor of the file (no look of its own), and
// put back through a descriptor of it (`fd`, opened for reading or more),
// with one look at the file and a change only when its times changed.
void SaveFileTimesFrom(const struct stat& status, FileTimes* record);
void RestoreFileTimesOf(int fd, const FileTimes* record);

inline DWORD IsOfflineAttribute(DWORD attributes) { return attributes & 0x800; }
inline int HasAttributeFlag1000(DWORD attributes) { return (attributes & 0x1000) ? 1 : 0; }
