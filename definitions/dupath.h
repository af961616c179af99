// The file operations object of the definitions utilities and the bounded
// path and string helpers every operation uses. Paths live in buffers of
// kDuPathSize bytes unless a caller says otherwise; no helper writes past the
// size it is given, and every result is terminated.
#pragma once

#include <cstdint>

#include "definitions/compat/winemul.h"

inline constexpr int kDuPathSize = 4097;

// Tests, deletes, copies, moves and lists files through the Windows-style
// emulation.
class CDuTx {
 public:
  // True when a search for the path itself finds an entry, else for the last
  // component in upper case, else in lower case. The name is a search
  // pattern: '*' and '?' match as wildcards.
  bool DuFileExists(const char* path) const;
  defcompat::BOOL DuDeleteFile(const char* path) const;
  defcompat::BOOL DuSetFileAttributes(const char* path, defcompat::DWORD attributes) const;
  defcompat::BOOL DuCopyFile(const char* source, const char* target, bool failIfExists) const;
  defcompat::BOOL DuMoveFileEx(const char* source, const char* target, defcompat::DWORD flags) const;
  defcompat::BOOL DuMoveFile(const char* source, const char* target) const;
  defcompat::BOOL DuCreateDirectory(const char* path) const;
  defcompat::BOOL DuRemoveDirectory(const char* path) const;
  defcompat::HANDLE DuFindFirstFile(const char* pattern, defcompat::WIN32_FIND_DATA* data) const;
  // The size from stat, 0 when stat fails.
  uint32_t DuGetFileSize(const char* path) const;

 private:
  bool m_bInitialised = true;
};

// Joins name to path with a single '/' (none after a trailing '/' or ':' or
// before a leading '/'); false, with path unchanged, when the result and its
// terminator do not fit into size bytes.
bool DuAppendFileName(char* path, const char* name, int size);
// dir = path without its last component: /a/b/c.dat gives /a/b, /c.dat gives
// /, c.dat gives the empty text. dir holds kDuPathSize bytes.
void DuStripFileName(char* dir, const char* path);
void DuStrCopy(char* dst, const char* src, int size);
void DuStrCat(char* dst, const char* src, int size);
// A copy the caller frees with free(); null for null or when memory runs out.
char* DuStrDup(const char* src);
// The last component: at its separator without bSkipSlash, after it with.
char* DuFindFileName(char* path, bool bSkipSlash);
// Cuts the last component at its last '.'.
void DuStripExtension(char* path);
// The last character (its first byte), 0 for an empty text.
char DuLastChar(const char* text);
