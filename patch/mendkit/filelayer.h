// The Windows-style file layer the patch library is written against, on
// POSIX descriptors and paths: files, whole-file mappings, file times,
// directory walks and the file CRC (CRC-32 from all ones, no final
// inversion: the complement of zlib's crc32).
#pragma once

#include <cstdint>

#define MENDKIT_EXPORT __attribute__((visibility("default")))

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

enum PAFileAction { PA_COPY = 0, PA_DELETE = 1, PA_COUNT = 2 };

// Longest path the layer handles (longer ones are refused).
inline constexpr unsigned kMaxLayerPath = 2047;

extern "C" MENDKIT_EXPORT uint32_t gadwCRC32Table[256];

// Access codes and creation codes of CreateFile.
inline constexpr uint32_t kAccessRead = 0;
inline constexpr uint32_t kAccessWrite = 1;
inline constexpr uint32_t kOpenAlways = 64;
inline constexpr uint32_t kCreateNew = 512;
inline constexpr uint32_t kCreateAlways = 576;
inline constexpr uint32_t kOpenExisting = 1024;

MENDKIT_EXPORT long CreateFile(const char* path, uint32_t access, uint32_t share, void* security, uint32_t creation,
                               uint32_t flags, long templ);
MENDKIT_EXPORT int ReadFile(long handle, void* buffer, uint32_t count, uint32_t* done, void* overlapped);
MENDKIT_EXPORT int WriteFile(long handle, const void* buffer, uint32_t count, uint32_t* done, void* overlapped);
MENDKIT_EXPORT long SetFilePointer(long handle, long offset, long* high, int origin);
MENDKIT_EXPORT uint32_t GetFileSize(long handle, uint32_t* high);
MENDKIT_EXPORT int SetEndOfFile(long handle);
MENDKIT_EXPORT int CloseHandle(long handle);
MENDKIT_EXPORT long CreateFileMapping(long handle, void* attributes, uint32_t protection, uint32_t maxHigh,
                                      uint32_t maxLow, const char* name);
MENDKIT_EXPORT void* MapViewOfFile(long mapping, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow,
                                   uint32_t bytes);
MENDKIT_EXPORT int UnmapViewOfFile(const void* view);
MENDKIT_EXPORT int CloseMappingHandle(long mapping);
// The size of a mapping's view.
uint64_t MappingSize(long mapping);
MENDKIT_EXPORT int DeleteFile(const char* path);
MENDKIT_EXPORT int CopyFile(const char* from, const char* to, int failIfExists);
MENDKIT_EXPORT int MoveFileEx(const char* from, const char* to, uint32_t flags);
MENDKIT_EXPORT int SetFileTime(const char* path, const FILETIME* creation, const FILETIME* access,
                               const FILETIME* write);
MENDKIT_EXPORT uint64_t LunixToWindowsDate(uint32_t unixTime);
MENDKIT_EXPORT uint32_t WindowsToLunixDate(uint64_t fileTime);
MENDKIT_EXPORT int CreateContainingHierarchy(const char* path);
MENDKIT_EXPORT int PerformActionOnAllFiles(PAFileAction action, const char* directory, const char* second,
                                           unsigned* count);
MENDKIT_EXPORT uint32_t ComputeCRC32(const unsigned char* buffer, int length, uint32_t crc);
MENDKIT_EXPORT int ComputeFileCRC(long handle, uint32_t* crc);
MENDKIT_EXPORT int ComputeFileNameCRC(const char* path, uint32_t* crc);

namespace mendkit {
// True for one plain path component: not empty, ".", ".." or longer than
// NAME_MAX, and without '/'.
bool PlainName(const char* name);
// Opens a file of the patch directory for reading: never through a link,
// regular files only. -1 on failure.
long OpenPatchFile(const char* path);
}  // namespace mendkit
