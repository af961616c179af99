/*
 * Gives the daemon its small helpers: message texts for error codes, edits of C strings in the
 * caller's buffers, directory creation, registry lookups, file attributes and the account name.
 * Text results go into buffers the caller owns, and the directory getters assume kDaemonPathSize
 * bytes there. CreateParentDirs cuts off the last component and leaves the rest to
 * CreateDirectoryPath, while MaskFileAttributes writes through SetFileInfo. The one value kept
 * between calls is the key handle in GetCommonKey; hMainKey, HomeDir, DefDir and TmpDir are shared
 * daemon state that is read here but not set.
 */
#include "daemon/core/utility.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "base/platform/sysinfo.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/core/pending.h"
#include "daemon/core/startup.h"

namespace {

struct ErrorText {
  DWORD code;
  DWORD message;
};

// No code occurs twice, so the order of the rows does not matter. Codes may share a message: 2 and
// 1010 both lead to 1490.
constexpr ErrorText kInitErrors[] = {
    {2, 1490},          {1010, 1490},       {14, 1485},         {0x20000002, 1485}, {1009, 1207},
    {0x20000006, 1488}, {0x2000000b, 1489}, {0x2000000d, 1491}, {0xcc001000, 1480}, {0xcc002000, 1475},
    {0xcc003000, 1477}, {0xcc004000, 1470}, {0xcc005000, 1471}, {0xcc006000, 1472}, {0xcc007000, 1479},
    {0xcc008000, 1473}, {0xcc00c000, 1474}, {0xcc00d000, 1476}, {0xcc00f000, 1478}, {0xcc010000, 1484},
    {0xcc011000, 1481}, {0xcc012000, 1482}, {0xcc013000, 1483}, {0xcc015000, 1486}, {0xcc016000, 1487},
    {0xcc800002, 1468}, {0xcc800003, 1469},
};

constexpr char kDefaultComputer[] = "localhost.localdomain";

// Gives the later of the last "/" and the last "\", so "a/b\c" yields the backslash; null when the
// path has neither.
const char* LastSeparator(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* backslash = strrchr(path, '\\');
  return slash > backslash ? slash : backslash;
}

// Copies and reports the copied length plus 1 through `length` (the
// buffer size on entry).
void CopyOut(const char* text, char* out, DWORD* length) {
  if (out && length && *length) SafeStrCopy(out, text, *length);
  // Counts the whole text, even when `out` is null or its size was 0, so a caller can learn the
  // room it needs: "root" reports 5.
  if (length) *length = static_cast<DWORD>(strlen(text) + 1);
}

}  // namespace

const char* GetInitErrorText(DWORD code) {
  for (const ErrorText& e : kInitErrors) {
    if (e.code == code) return GetMessageString(e.message);
  }
  return "";
}

void ShortenPathForDisplay(const char* path, char* out, size_t size) {
  if (!out || size == 0) return;
  if (!path) path = "";
  size_t length = strlen(path);
  if (length < size) {
    memcpy(out, path, length + 1);
    return;
  }
  if (const char* last = strrchr(path, '/')) {
    size_t tail = strlen(last);
    if (tail + 4 < size) {
      // The 4 bytes set aside are the three dots and the terminator. With size 12,
      // "/var/lib/data/a.txt" has the tail "/a.txt" (6), which leaves a head of 2: "/v.../a.txt",
      // 11 characters and the NUL.
      size_t head = size - tail - 4;
      memcpy(out, path, head);
      memcpy(out + head, "...", 3);
      memcpy(out + head + 3, last, tail + 1);
      return;
    }
  }
  // The last component is too long to keep whole, or there is no "/". The final size - 1
  // characters are copied with their terminator, then the dots overwrite the front: "/a/longname"
  // in 8 bytes becomes "ongname", then "/...ame". Below 4 bytes there is no room for dots and the
  // bare tail stays.
  memcpy(out, path + length - (size - 1), size);
  if (size > 4 && path[0] == '/') {
    memcpy(out, "/...", 4);
  } else if (size >= 4) {
    memcpy(out, "...", 3);
  }
}

char* ReplaceAll(char* text, const char* pattern, const char* replacement) {
  if (!text || !pattern || !*pattern) return text;
  if (!replacement) replacement = "";
  size_t patternLength = strlen(pattern);
  size_t replacementLength = strlen(replacement);
  for (char* at = strstr(text, pattern); at; at = strstr(at, pattern)) {
    // The rest of the text moves with its terminator before the replacement is written, since a
    // longer replacement would otherwise overwrite characters not yet moved. Stepping past the
    // inserted text ends the loop even when the replacement contains the pattern, as with "x" to
    // "xx".
    memmove(at + replacementLength, at + patternLength, strlen(at + patternLength) + 1);
    memcpy(at, replacement, replacementLength);
    at += replacementLength;
  }
  return text;
}

size_t AddToMultiString(char* list, const char* text) {
  char* p = list;
  while (*p) {
    if (strcasecmp(p, text) == 0) {
      while (*p) p += strlen(p) + 1;
      // The walk goes on to the end of the list, because the length returned covers all of it and
      // not just the part up to the match.
      return static_cast<size_t>(p - list) + 1;
    }
    p += strlen(p) + 1;
  }
  size_t length = strlen(text);
  memcpy(p, text, length + 1);
  // The new text takes the place of the old final NUL, so a second one must close the list again.
  // Adding "b" to "a",NUL,NUL writes at offset 2 and returns 2 + 1 + 2 = 5.
  p[length + 1] = 0;
  return static_cast<size_t>(p - list) + length + 2;
}

int GetHomeDir(char* out) {
  SafeStrCopy(out, HomeDir, kDaemonPathSize);
  return 0;
}

int GetDefDir(char* out) {
  SafeStrCopy(out, DefDir, kDaemonPathSize);
  return 0;
}

int GetTmpDir(char* out) {
  SafeStrCopy(out, TmpDir, kDaemonPathSize);
  return 0;
}

int GetPatternStoreDir(char* out) {
  DWORD clientType = GetRegDword(hMainKey, "ClientType", 0);
  GetPatternFileMask();
  SafeStrCopy(out, (clientType == 1 || clientType == 2) ? DefDir : HomeDir, kDaemonPathSize);
  return 0;
}

int CreateDirectoryPath(const char* path) {
  if (!path || !LastSeparator(path)) return 1;
  std::string full(path);
  // Each prefix up to a "/" (the root itself excepted), then the whole path.
  for (size_t at = full.find('/', 1);; at = full.find('/', at + 1)) {
    // For "/a/b" the parts are "/a" and then "/a/b": once find returns npos, substr yields the
    // whole path and the loop ends after that pass.
    std::string part = full.substr(0, at);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0) {
      struct stat st;
      // An existing name is accepted only if it is a directory. stat follows links, so a link to a
      // directory passes, while a plain file in the way gives -1.
      if (errno != EEXIST || stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    }
    if (at == std::string::npos) break;
  }
  return 0;
}

int CreateParentDirs(const char* path) {
  if (!path) return 1;
  const char* last = LastSeparator(path);
  if (!last) return 1;
  char parent[kDaemonPathSize];
  size_t length = static_cast<size_t>(last - path);
  if (length >= sizeof(parent)) length = sizeof(parent) - 1;
  memcpy(parent, path, length);
  parent[length] = 0;
  if (!parent[0]) return 0;  // the root
  return CreateDirectoryPath(parent);
}

HKEY GetCommonKey() {
  static std::atomic<HKEY> common{0};
  HKEY key = common.load();
  // Without hMainKey nothing is cached, and a failed open is not stored either, so a later call
  // tries again.
  if (key || !hMainKey) return key;
  if (RegOpenKeyEx(hMainKey, "Common", 0, 0, &key) != ERROR_SUCCESS) return 0;
  common.store(key);
  return key;
}

int IsAccessListKeyMissing(const char* path) {
  static constexpr char kProduct[] = "\\Korvalis Bexguard\\AV";
  static constexpr char kAccessList[] = "\\Korvalis Bexguard\\AV\\AccessList";
  if (!path) return 0;
  bool named;
  // Both forms are compared without letter case and as prefixes: the full path from the product's
  // root, or a name relative to the product key. A full product path that goes on to another
  // subkey returns 0 without opening anything.
  if (strncasecmp(path, kProduct, sizeof(kProduct) - 1) == 0) {
    named = strncasecmp(path, kAccessList, sizeof(kAccessList) - 1) == 0;
  } else {
    named = strncasecmp(path, "AccessList", 10) == 0;
  }
  if (!named) return 0;
  HKEY key = 0;
  // An hMainKey that is not set counts as missing too. The handle serves only as a probe and is
  // closed at once.
  if (!hMainKey || RegOpenKeyEx(hMainKey, "AccessList", 0, 0, &key) != ERROR_SUCCESS) return 1;
  RegCloseKey(key);
  return 0;
}

int GetFileInfo(const char* path, FileStat* record) { return StatFile(path, record); }

int SetFileInfo(const char* path, const FileStat& record) { return SetFileTimesAndOwner(path, record); }

DWORD GetFileAttributes(const char* path) {
  FileStat record;
  // A failed read and an attribute word of 0 look the same to the caller.
  return StatFile(path, &record) == 0 ? record.attributes : 0;
}

void MaskFileAttributes(const char* path, DWORD mask) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  FileStat record;
  int result = StatFileHandle(fd, &record);
  // Saved before close, which may change errno and so spoil the message below.
  int error = errno;
  close(fd);
  if (result != 0) {
    Real_dprintf("Cannot get attributes for %s: %s!", path, strerror(error));
    return;
  }
  record.attributes &= mask;
  SetFileInfo(path, record);
}

int LookupAccountSid(const char* /*system*/, Sid* identity, char* name, DWORD* nameLength, char* domain,
                     DWORD* domainLength) {
  // The identity passed in is not consulted: the account follows from the daemon's effective user,
  // and the record is only written.
  const char* account = geteuid() == 0 ? "root" : "nobody";
  if (identity) {
    identity->marker = 0;
    SafeStrCopy(identity->text, account, sizeof(identity->text));
  }
  CopyOut(account, name, nameLength);
  char computer[256];
  DWORD size = sizeof(computer);
  if (!GetComputerName(computer, &size)) SafeStrCopy(computer, kDefaultComputer, sizeof(computer));
  // The dot itself is kept: "host.example.org" gives ".example.org". A name without a dot is used
  // whole.
  const char* dot = strchr(computer, '.');
  CopyOut(dot ? dot : computer, domain, domainLength);
  return 0;
}

bool IsScanRunning(DWORD status) {
  switch (status) {
    case 4:
    case 9:
    case 10:
    case 12:
    case 16:
      return false;
    // A status not listed above, unknown ones included, counts as running.
    default:
      return true;
  }
}

int HasPrefix(const char* text, const char* prefix, size_t n) {
  // The length tests come first because strncmp would accept two equal texts shorter than n: "ab"
  // against "ab" with n = 3 gives 0 here.
  if (!text || !prefix || strlen(text) < n || strlen(prefix) < n) return 0;
  return strncmp(text, prefix, n) == 0 ? 1 : 0;
}

std::string NowText() {
  char text[64];
  time_t now = time(nullptr);
  // The fallback keeps the line feed that callers rely on to end their log line.
  if (!ctime_r(&now, text)) return "\n";
  return text;
}
