// Functions of the daemon core and of the registry client that the event
// modules call, declared here until their own headers are in the tree.
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <cstdint>

#include "base/account.h"
#include "base/wintypes.h"

// ---- Registry client ------------------------------------------------------
using HKEY = DWORD;
using PHKEY = HKEY*;
// The three type numbers are those of the Windows registry.
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, DWORD access, PHKEY result);
LONG RegCloseKey(HKEY key);
LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* length);
HKEY GetMainKey();
DWORD GetRegDword(HKEY key, const char* path, DWORD defaultValue);
char* GetRegStringFromKeys(const HKEY* keys, const char* path, char* buffer, DWORD size, const char* defaultString);
DWORD GetRegDwordFromKeys(const HKEY* keys, const char* path, DWORD defaultValue);

DWORD SetUserIdentityNames(Sid* record, const char* user, const char* domain);
DWORD UserIdentityToText(Sid* record);
void GetUserIdentityNames(const Sid* record, char* user, char* domain, char* extra);

// ---- Daemon core ----------------------------------------------------------
void Real_dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The format is the third argument here, after the two tag words, and the compiler checks the
// values against it.
void Real_dprintfTagged(DWORD tagLow, DWORD tagHigh, const char* format, ...) __attribute__((format(printf, 3, 4)));
const char* GetMessageString(DWORD number);
// Each word is atomic by itself, but the pair is not: a reader of both may see one before and the
// other after a change.
extern std::atomic<uint32_t> debug[2];

using NamedThreadRoutine = void (*)(void* argument);
// POSIX reserves no invalid pthread_t, so this value serves as the marker and has to be compared
// before a thread is joined.
inline constexpr pthread_t kNoThread = static_cast<pthread_t>(-1);
pthread_t StartNamedThread(NamedThreadRoutine routine, void* argument, const char* name);

// Atomic, so threads can poll it without holding a lock.
extern std::atomic<bool> SystemRunning;
// 1 while the "WDN Do Events" thread runs.
extern std::atomic<bool> EventThreadRunning;

int GetHomeDir(char* out);
HKEY GetCommonKey();
int InitServiceSid(Sid* record);

#pragma pack(push, 1)
// Eight single bytes without padding. The year has one byte, 0 to 255, so a full year such as 2024
// does not fit and cannot be stored directly.
struct VTIME {
  uint8_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t extra[2];
};
#pragma pack(pop)
VTIME GetVTimeLocal(time_t seconds);
VTIME HexToVTime(const char* text);
time_t VTimeToTime(const VTIME& vtime);
