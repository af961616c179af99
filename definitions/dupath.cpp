// The file operations object and the bounded path and string helpers.
#include "definitions/dupath.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The found entry is thrown away, because the handle alone answers the question. It has to be
// closed on success, or each test that finds something would leave a search open.
bool SearchFinds(const std::string& pattern) {
  defcompat::WIN32_FIND_DATA data;
  defcompat::HANDLE search = defcompat::FindFirstFile(pattern.c_str(), &data);
  if (search == defcompat::INVALID_HANDLE_VALUE) return false;
  defcompat::FindClose(search);
  return true;
}

// The path with its last component converted by `convert`.
std::string WithConvertedName(const char* path, char* (*convert)(char*)) {
  // Works on a copy because `convert` changes its text in place. The directories keep their case:
  // /Defs/Virscan1.dat with CharUpper gives /Defs/VIRSCAN1.DAT. Without a slash start is 0 and the
  // whole text is converted.
  std::string whole = path;
  size_t slash = whole.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = whole.substr(start);
  convert(name.data());
  return whole.substr(0, start) + name;
}

}  // namespace

bool CDuTx::DuFileExists(const char* path) const {
  if (path == nullptr || *path == '\0' || !m_bInitialised) return false;
  // A converted name is built only after the search before it has failed.
  return SearchFinds(path) || SearchFinds(WithConvertedName(path, defcompat::CharUpper)) ||
         SearchFinds(WithConvertedName(path, defcompat::CharLower));
}

defcompat::BOOL CDuTx::DuDeleteFile(const char* path) const { return defcompat::DeleteFile(path); }

defcompat::BOOL CDuTx::DuSetFileAttributes(const char* path, defcompat::DWORD attributes) const {
  return defcompat::SetFileAttributes(path, attributes);
}

defcompat::BOOL CDuTx::DuCopyFile(const char* source, const char* target, bool failIfExists) const {
  return defcompat::CopyFile(source, target, failIfExists ? 1 : 0);
}

defcompat::BOOL CDuTx::DuMoveFileEx(const char* source, const char* target, defcompat::DWORD flags) const {
  return defcompat::MoveFileEx(source, target, flags);
}

defcompat::BOOL CDuTx::DuMoveFile(const char* source, const char* target) const {
  // No flags are passed, so nothing asks for an existing target to be replaced or for a copy
  // across volumes. CDefUtils::IntegrateDefs copies the files instead when this returns zero.
  return defcompat::MoveFileEx(source, target, 0);
}

defcompat::BOOL CDuTx::DuCreateDirectory(const char* path) const { return defcompat::CreateDirectory(path); }

defcompat::BOOL CDuTx::DuRemoveDirectory(const char* path) const { return defcompat::RemoveDirectory(path); }

defcompat::HANDLE CDuTx::DuFindFirstFile(const char* pattern, defcompat::WIN32_FIND_DATA* data) const {
  return defcompat::FindFirstFile(pattern, data);
}

// A result of 0 does not tell an empty file from one that stat cannot reach.
uint32_t CDuTx::DuGetFileSize(const char* path) const {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_size);
}

bool DuAppendFileName(char* path, const char* name, int size) {
  if (path == nullptr || name == nullptr || size < 1) return false;
  size_t nameLength = strlen(name);
  // An empty path takes the name as it is; a separator here would turn a relative name into one
  // below the root.
  if (*path == '\0') {
    if (nameLength + 1 >= static_cast<size_t>(size)) return false;
    memcpy(path, name, nameLength + 1);
    return true;
  }
  size_t pathLength = strlen(path);
  char last = path[pathLength - 1];
  const char* separator = "/";
  // Both sides bring a slash, so the one of the name is skipped: "/a/" and "/b" give "/a/b".
  if (last == '/' && name[0] == '/') {
    ++name;
    --nameLength;
    separator = "";
  } else if (last == '/' || last == ':' || name[0] == '/') {
    separator = "";
  }
  // Counted after the slashes are settled and before anything is written, which leaves path
  // unchanged on failure. "/a" and "b" need 2 + 1 + 1 + 1 = 5 bytes.
  size_t needed = pathLength + strlen(separator) + nameLength + 1;
  if (needed > static_cast<size_t>(size)) return false;
  strcat(path, separator);
  strcat(path, name);
  return true;
}

char* DuFindFileName(char* path, bool bSkipSlash) {
  if (path == nullptr) return nullptr;
  size_t length = strlen(path);
  // A path such as //host/share has no file name, so the result points at its terminator and
  // DuStripFileName cuts nothing. With one more slash, as in //host/share/x, the normal search
  // applies.
  if (length >= 2 && path[0] == '/' && path[1] == '/') {
    int more = 0;
    for (const char* p = path + 2; *p != '\0'; ++p) more += *p == '/';
    if (more <= 1) return path + length;
  }
  char* last = nullptr;
  for (char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == ':') last = p;
  if (last == nullptr) return path;
  // A ':' or the leading '/' belongs to the directory part, so the name starts after it even
  // without bSkipSlash. That is why stripping /c.dat leaves "/" and not an empty text.
  if (*last == ':' || last == path) return last + 1;
  return bSkipSlash ? last + 1 : last;
}

void DuStripFileName(char* dir, const char* path) {
  if (dir == nullptr) return;
  // The cut is made in the copy, so the caller's path stays whole.
  DuStrCopy(dir, path != nullptr ? path : "", kDuPathSize);
  *DuFindFileName(dir, false) = '\0';
}

void DuStrCopy(char* dst, const char* src, int size) {
  if (dst == nullptr || size < 1) return;
  if (src == nullptr) src = "";
  // strncpy writes no terminator when src fills size, hence the line below: size 4 with "abcdef"
  // gives "abc". It also pads a shorter text with zeros, so all size bytes of dst must be
  // writable.
  strncpy(dst, src, static_cast<size_t>(size));
  dst[size - 1] = '\0';
}

void DuStrCat(char* dst, const char* src, int size) {
  if (dst == nullptr || size < 1) return;
  // The search for the end stops at size. If no terminator is found there, nothing is appended and
  // just the last byte is set to zero.
  size_t length = strnlen(dst, static_cast<size_t>(size));
  if (src != nullptr && length < static_cast<size_t>(size)) {
    size_t room = static_cast<size_t>(size) - 1 - length;
    // A text that does not fit is cut, not refused: "abc" and "defg" in 6 bytes leave room for 2
    // and give "abcde".
    size_t n = std::min(strlen(src), room);
    memcpy(dst + length, src, n);
    dst[length + n] = '\0';
  }
  dst[size - 1] = '\0';
}

char* DuStrDup(const char* src) { return src != nullptr ? strdup(src) : nullptr; }

void DuStripExtension(char* path) {
  if (path == nullptr) return;
  char* name = DuFindFileName(path, true);
  char* p = name + strlen(name);
  // Searches backwards within the last component, so a dot in a directory name is not touched:
  // x.tar.gz becomes x.tar, and .conf becomes empty. CharPrev steps by whole characters, so a byte
  // inside a multibyte character is not taken for a dot.
  while (p > name) {
    p = defcompat::CharPrev(name, p);
    if (*p == '.') {
      *p = '\0';
      return;
    }
  }
}

char DuLastChar(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  const char* last = text;
  // Walks from the front because the start of a multibyte character cannot be told reliably from
  // its last byte.
  for (const char* p = text; *p != '\0'; p = defcompat::CharNext(p)) last = p;
  return *last;
}
