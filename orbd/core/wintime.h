// Windows-style time conversions, a temporary-name maker, a whole-file copy
// and the output string builder, shared by orbd and its plug-ins (static
// library orbtime). The clock functions of the event-log library
// (GetSystemTimeAsFileTime, GetSystemTime, FileTimeToSystemTime) are the same
// ones: eventlog/filetime.h.
#pragma once

#include <cstdint>

#include "eventlog/filetime.h"

// Seconds since 1970 (signed 32-bit) to a FILETIME and back (truncating
// toward zero, kept to 32 bits).
void TimeToFileTime(int32_t seconds, uint64_t* out);
void FileTimeToTime(const uint64_t* fileTime, int32_t* out);
int CopyFileTime(const uint64_t* in, uint64_t* out);  // always 1
void TimeToSystemTime(int32_t seconds, SYSTEMTIME* out);
int64_t GetTimeMilliseconds();
uint32_t GetTimeSeconds();

// Turns a template ending in exactly six "X" into the name of a file it has
// just created (0600, O_EXCL, no link followed): the template, or null when
// the template is bad or no name from "a" to "z" could be created. errno is
// left as it was.
char* MakeTempName(char* nameTemplate);

// Copies a whole file: 1 when every byte reached the destination and both
// files closed cleanly, else 0. The destination is never reached through a
// symbolic link; with failIfExists an existing destination is left alone.
int CopyFile(const char* source, const char* destination, bool failIfExists);

// A string builder that keeps texts under 128 bytes inline.
class outputstr {
 public:
  static constexpr uint32_t kInline = 128;
  outputstr();
  outputstr(const outputstr&) = delete;
  outputstr& operator=(const outputstr&) = delete;
  virtual ~outputstr();
  // A null or empty text changes nothing. When the larger block cannot be
  // had the builder keeps its text unchanged.
  virtual outputstr& Append(const char* text);
  virtual void Reset();

  char buffer[kInline];
  char* text;
  uint32_t capacity;
  uint32_t length;
};
