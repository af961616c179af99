// What the on-access path and the detection callback record for display:
// the last infected file and the real-time status (files scanned, current
// file, the last detection). Checker threads, scan threads and the engine's
// callbacks write these at once, so every record is copied in and out whole
// under one lock: a reader never sees half of one file name and half of
// another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/text/account.h"
#include "base/platform/wintypes.h"

inline constexpr size_t kLastInfectedFileSize = 4096;
inline constexpr size_t kStatusTextSize = 4096;
inline constexpr size_t kStatusVirusNameSize = 32;
inline constexpr size_t kStatusUserNameSize = 48;

// ---- The last infected file (the description of the last detection).

// Stores the description (4095 characters at most) and moves the detection
// times on: previous = current, current = now.
void RecordLastInfectedFile(const char* description, time_t now);
// Empties the text (times unchanged).
void ClearLastInfectedFile();
// Copies the text into buffer (size bytes, terminated).
void GetLastInfectedFile(char* buffer, size_t size);
// The previous and the current detection times (seconds).
void GetDetectionTimes(time_t* previous, time_t* current);

// ---- The real-time status.

struct RtsStatusSnapshot {
  uint32_t filesScanned = 0;
  uint32_t infectedFiles = 0;
  char currentFile[kStatusTextSize] = {};
  Sid lastUser = {};
  char lastVirusName[kStatusVirusNameSize] = {};
  char lastInfectedFile[kStatusTextSize] = {};
  time_t lastDetectionTime = 0;
  Sid lastInfectedUser = {};
  char lastInfectedUserName[kStatusUserNameSize] = {};
  DWORD lastActionTaken = 0;
};

// One file scanned on access: adds `count` to the scanned counter and
// records the file as the current one together with the accessing user.
void RtsRecordScanned(uint32_t count, const char* displayName, const Sid& user);
// The container member being scanned becomes the current file.
void RtsSetCurrentFile(const char* text);

struct RtsDetection {
  bool countInfected = true;
  const char* virusName = "";
  const char* file = "";
  time_t time = 0;
  const Sid* user = nullptr;
  const char* userName = "";
  DWORD actionTaken = 0;
};
void RtsRecordDetection(const RtsDetection& detection);

RtsStatusSnapshot RtsStatus();
// Zeroes the status (start-up, tests).
void RtsResetStatus();
