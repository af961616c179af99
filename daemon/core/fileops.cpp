/*
 * Provides account records, messages to a session, file copy and move, and the saving and
 * restoring of file times around a scan. Copy and move share one way of opening the target and one
 * of copying the data. The time functions work in pairs: a record filled before the scan is handed
 * back afterwards, and the times are set only if it is still the same file and they have changed.
 * With NoFileMod in force, nothing is put back; a scan can fix that setting for its own thread.
 */
#include "daemon/core/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/registry/accountnames.h"
#include "base/platform/clock.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "base/platform/sysinfo.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/utility.h"
#include "base/platform/uniquefd.h"

namespace {

constexpr DWORD kNoSession = 0x20000007;
constexpr size_t kMessagePiece = 55;
constexpr DWORD kPiecePauseMilliseconds = 250;

using Fd = kor::UniqueFd;

// O_NOFOLLOW makes the open fail when the target's last component is a symbolic link, and O_EXCL
// makes it fail when anything has that name.
int OpenTarget(const char* target, bool exclusive) {
  return open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0), 0600);
}

// The length is taken once, before copying; a negative one counts as failure.
bool CopyWhole(int source, int target) {
  int64_t length = _filelength(source);
  return length >= 0 && CopyFdData(source, target, 0, 0, static_cast<uint64_t>(length)) == 0;
}

}  // namespace

int InitServiceSid(Sid* record) {
  record->marker = 0;
  SafeStrCopy(record->text, "NetWare Server", sizeof(record->text));
  return 1;
}

int SetSidFromUid(Sid* record, uid_t uid) {
  // sysconf gives -1 when it has no suggestion, hence the fallback of 16384 bytes. The found
  // entry's strings lie in this buffer, so it must live until the names are copied into the
  // record.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || found->pw_uid != uid) {
    return 0;
  }
  char computer[65];
  DWORD size = sizeof(computer);
  if (!GetComputerName(computer, &size)) SafeStrCopy(computer, "localhost.localdomain", sizeof(computer));
  SetUserIdentityNames(record, found->pw_name, computer);
  return 1;
}

DWORD SendUserMessage(const Sid* record, const char* text) {
  if (!record) return kNoSession;
  DWORD session;
  if (record->marker == kSidTextForm) {
    // This platform has no interactive sessions to look the user up in.
    if (SessionCountStub() == 0) return kNoSession;
    session = 0;
  } else {
    session = static_cast<DWORD>(record->marker);
  }
  const char* rest = text ? text : "";
  // Each piece ends before the last blank within reach, or after 55 bytes if there is none. With a
  // blank at offset 50 the piece is 50 bytes long and the next one starts with that blank.
  while (strlen(rest) > kMessagePiece) {
    const char* cut = rest + kMessagePiece;
    const char* at = cut;
    while (at > rest && *at != ' ') at = CharPrev(rest, at);
    // A blank at the very start of the rest is no place to cut: the piece would be empty and the
    // loop would never advance.
    if (at > rest) cut = at;
    std::string piece(rest, static_cast<size_t>(cut - rest));
    SessionMessageStub(session, piece.c_str());
    Sleep(kPiecePauseMilliseconds);
    rest = cut;
  }
  // The remainder goes out without a pause; null or empty text still delivers one empty message.
  SessionMessageStub(session, rest);
  return 0;
}

int CopyFile(const char* source, const char* target, int failIfExists) {
  // The source is opened first, so a missing one fails before the target is created or truncated.
  Fd in(open(source, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return 0;
  Fd out(OpenTarget(target, failIfExists != 0));
  if (out.get() < 0) return 0;
  return CopyWhole(in.get(), out.get()) ? 1 : 0;
}

int MoveFileByCopy(const char* source, const char* target) {
  bool copied;
  {
    Fd in(open(source, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return 0;
    // The target must be new. That is why the failure paths below may unlink it: it can only be
    // the file this call created.
    Fd out(OpenTarget(target, true));
    if (out.get() < 0) return 0;
    // The result leaves the block while both descriptors are closed at its end, before any name is
    // removed.
    copied = CopyWhole(in.get(), out.get());
  }
  if (!copied) {
    unlink(target);
    return 0;
  }
  MaskFileAttributes(source, static_cast<DWORD>(-4));
  if (unlink(source) != 0) {
    // Saved at once, because the calls that follow can change errno.
    int error = errno;
    if (DebugPrint()) Real_dprintf("Unlink failed on move of %s  (%d)\n", source, error);
    unlink(target);
    return 0;
  }
  return 1;
}

namespace {
// -1: no scan's value on this thread.
thread_local int t_scanNoFileMod = -1;
}  // namespace

// The value is stored as 0 or 1, since -1 means that no scan is running. Scopes must end on the
// thread that made them, in reverse order, or the wrong outer value comes back.
NoFileModScope::NoFileModScope(int noFileMod) : previous_(t_scanNoFileMod) { t_scanNoFileMod = noFileMod ? 1 : 0; }
NoFileModScope::~NoFileModScope() { t_scanNoFileMod = previous_; }

int IsNoFileMod() {
  // The scan's own value comes first, even when it is 0; the registry is asked only outside a
  // scan, and a missing key or value reads as 0.
  if (t_scanNoFileMod >= 0) return t_scanNoFileMod;
  if (!hMainKey) return 0;
  DWORD value = 0;
  if (QueryRegDword(hMainKey, "NoFileMod", &value) != ERROR_SUCCESS) return 0;
  return value ? 1 : 0;
}

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Nothing to put back when neither time moved: setting them would only
// change the file's change time.
bool TimesMoved(const struct stat& now, const FileTimes* record) {
  return !SameTime(now.st_atim, record->accessed) || !SameTime(now.st_mtim, record->modified);
}

}  // namespace

// The path is not set here, so a record filled this way alone can be put back only through
// RestoreFileTimesOf.
void SaveFileTimesFrom(const struct stat& st, FileTimes* record) {
  FillFileStat(st, &record->stat);
  record->device = st.st_dev;
  record->inode = st.st_ino;
  record->accessed = st.st_atim;
  record->modified = st.st_mtim;
  record->valid = 1;
}

void SaveFileTimes(const char* path, FileTimes* record) {
  record->path = path;
  // Cleared before the checks, so a reused record cannot keep an earlier file's times when this
  // one fails. The path is kept as a pointer and must outlive the record's use.
  record->valid = 0;
  struct stat st;
  if (!path || lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return;
  SaveFileTimesFrom(st, record);
}

void RestoreFileTimes(const FileTimes* record) {
  if (!record || !record->valid || !record->path || IsNoFileMod()) return;
  struct stat now;
  // Another file at the name since (a link put there above all) keeps its
  // own times.
  if (lstat(record->path, &now) != 0 || S_ISLNK(now.st_mode) || now.st_dev != record->device ||
      now.st_ino != record->inode || !TimesMoved(now, record))
    return;
  // utimensat expects the access time first and the modification time second. AT_SYMLINK_NOFOLLOW
  // keeps a link that took the name after the lstat from passing the change on to its target.
  struct timespec times[2] = {record->accessed, record->modified};
  utimensat(AT_FDCWD, record->path, times, AT_SYMLINK_NOFOLLOW);
}

void RestoreFileTimesOf(int fd, const FileTimes* record) {
  if (!record || !record->valid || fd < 0 || IsNoFileMod()) return;
  struct stat now;
  // Device and inode together identify the file, so a descriptor of a different file is left
  // alone.
  if (fstat(fd, &now) != 0 || now.st_dev != record->device || now.st_ino != record->inode || !TimesMoved(now, record))
    return;
  struct timespec times[2] = {record->accessed, record->modified};
  futimens(fd, times);
}
