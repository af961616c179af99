// The definitions utilities' own Windows-style system interface on POSIX:
// file handles, directory searches with wildcard patterns, temporary names,
// attributes and times, library loading and character functions. It keeps the
// names of the Windows calls it imitates with its own argument encodings, and
// lives in the namespace defcompat so it never meets the portability layer's
// functions of the same names.
//
// Every call that opens a file refuses a symbolic link as the last path
// component, and searches and attribute queries look at links themselves
// (lstat): the definitions store is group-writable, and root must never be
// led outside it by a planted link.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace defcompat {

using DWORD = uint32_t;
using WORD = uint16_t;
using LONG = int32_t;
using BOOL = int;

// A file or find handle: a pointer to a tagged heap record; -1 is invalid.
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});
inline constexpr DWORD kInvalidDword = 0xFFFFFFFFu;

inline constexpr DWORD kFileHandleTag = 4112;
inline constexpr DWORD kFindHandleTag = 20;
inline constexpr size_t kMaxPath = 4096;  // characters of a path

// File attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x40;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x200;

// CreateFile access, share modes, dispositions and flags.
inline constexpr DWORD GENERIC_READ = 1;
inline constexpr DWORD GENERIC_WRITE = 2;
inline constexpr DWORD FILE_SHARE_REQUIRED = 0x10;
inline constexpr DWORD FILE_SHARE_READ = 0x20;
inline constexpr DWORD FILE_SHARE_WRITE = 0x40;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 4;
inline constexpr DWORD OPEN_ALWAYS = 8;
inline constexpr DWORD TRUNCATE_EXISTING = 16;
inline constexpr DWORD FILE_FLAG_READONLY = 0x20;

// SetFilePointer methods.
inline constexpr DWORD FILE_BEGIN = 1;
inline constexpr DWORD FILE_CURRENT = 2;
inline constexpr DWORD FILE_END = 3;

// MoveFileEx flags.
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 1;
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 2;

// OpenFile flags.
inline constexpr DWORD OF_READ = 0x01;
inline constexpr DWORD OF_WRITE = 0x02;
inline constexpr DWORD OF_SHARE_A = 0x04;
inline constexpr DWORD OF_SHARE_B = 0x08;
inline constexpr DWORD OF_CREATE = 0x10;
inline constexpr DWORD OF_DELETE = 0x20;
inline constexpr DWORD OF_EXIST = 0x40;
inline constexpr DWORD OF_PARSE = 0x80;
inline constexpr DWORD OF_REOPEN = 0x100;

// CompareString results.
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

// 100-nanosecond units since 1601-01-01 UTC, low word first.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATA {
  DWORD dwFileAttributes;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;  // always 0
  DWORD nFileSizeLow;
  char cFileName[4100];
  char* pName;  // points at cFileName after every copy
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

// The record OpenFile fills (size tag 4104).
struct OFSTRUCT {
  WORD cBytes;
  WORD fFixedDisk;
  DWORD nErrCode;
  char szPathName[4096];
};
static_assert(sizeof(OFSTRUCT) == 4104);
inline constexpr WORD kOfStructSize = 4104;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// ---- Files and handles (1 success, 0 failure unless stated) -----------------

HANDLE CreateFile(const char* path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                  DWORD disposition, DWORD flags, HANDLE templateFile);
// As CreateFile; the share mode must hold both 0x10 and 0x20.
HANDLE CreateFileShared(const char* path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* security,
                        DWORD disposition, DWORD flags, HANDLE templateFile);
// A handle, 0 for delete, exist and parse-only requests, -1 on failure (the
// record's error then holds errno).
HANDLE OpenFile(const char* path, OFSTRUCT* record, DWORD flags);
HANDLE _lopen(const char* path, int flags);
HANDLE _lcreat(const char* path, int attribute);
BOOL CloseHandle(HANDLE handle);
BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* count, void* overlapped);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* count, void* overlapped);
DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh);
DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method);
BOOL SetEndOfFile(HANDLE handle);
BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* access, const FILETIME* write);

// ---- Paths ---------------------------------------------------------------------

DWORD GetFileAttributes(const char* path);
BOOL GetFileAttributesEx(const char* path, int level, WIN32_FILE_ATTRIBUTE_DATA* data);
BOOL SetFileAttributes(const char* path, DWORD attributes);
BOOL DeleteFile(const char* path);
BOOL CopyFile(const char* source, const char* target, BOOL failIfExists);
BOOL MoveFileEx(const char* source, const char* target, DWORD flags);
// The number used, 0 on failure. With unique 0 the file is created, and only
// in a directory that belongs to the caller and that nobody else may write.
unsigned int GetTempFileName(const char* directory, const char* prefix, unsigned int unique, char* name);
BOOL CreateDirectory(const char* path, const SECURITY_ATTRIBUTES* security = nullptr);
BOOL RemoveDirectory(const char* path);
BOOL SetCurrentDirectory(const char* path);
DWORD GetCurrentDirectory(DWORD size, char* buffer);
void* LoadLibrary(const char* path);
void* GetProcAddress(void* library, const char* name);
BOOL FreeLibrary(void* library);

// ---- Directory search ----------------------------------------------------------

HANDLE FindFirstFile(const char* pattern, WIN32_FIND_DATA* data);
BOOL FindNextFile(HANDLE search, WIN32_FIND_DATA* data);
BOOL FindClose(HANDLE search);

// ---- Times ---------------------------------------------------------------------

void UnixTimeToFileTime(time_t seconds, FILETIME* fileTime);
time_t FileTimeToUnixTime(const FILETIME* fileTime);
BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate, WORD* dosTime);
BOOL DosDateTimeToFileTime(WORD dosDate, WORD dosTime, FILETIME* fileTime);

// ---- Text in the locale's multibyte encoding ----------------------------------

const char* CharNext(const char* text);
const char* CharPrev(const char* start, const char* position);
inline char* CharNext(char* t) { return const_cast<char*>(CharNext(static_cast<const char*>(t))); }
inline char* CharPrev(char* s, char* p) {
  return const_cast<char*>(CharPrev(static_cast<const char*>(s), static_cast<const char*>(p)));
}
DWORD CharUpperBuff(char* text, DWORD length);
DWORD CharLowerBuff(char* text, DWORD length);
// A pointer value of 255 or less is a character; its converted value is
// returned the same way.
char* CharUpper(char* text);
char* CharLower(char* text);
BOOL IsCharLower(char c);
BOOL IsCharUpper(char c);
BOOL IsCharAlpha(char c);
BOOL IsCharAlphaNumeric(char c);
int CompareString(DWORD locale, DWORD flags, const char* text1, int length1, const char* text2, int length2);
int WideCharToMultiByte(unsigned int codePage, DWORD flags, const wchar_t* wide, int count, char* buffer, int size,
                        const char* defaultChar, BOOL* defaultUsed);
char* _ultoa(unsigned long value, char* buffer, int radix);

}  // namespace defcompat
