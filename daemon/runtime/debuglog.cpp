#include "daemon/runtime/debuglog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/platform/clock.h"
#include "base/text/strings.h"
#include "base/platform/sysinfo.h"
#include "daemon/runtime/debugflags.h"

char DebugLogFile[kDebugLogPathSize];
char DebugLogBackupFile[kDebugLogPathSize];

namespace {

std::atomic<uint64_t> rollOverSize{kor::debuglog::kRollOverSize};

constexpr int kOpenAttempts = 5;
constexpr DWORD kOpenRetryMilliseconds = 50;

// Whole 100-microsecond units of the wall clock, never cut.
uint64_t HundredMicroseconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 10000u + static_cast<uint64_t>(now.tv_usec) / 100u;
}

// 0, or the error number of the last of five attempts. A symbolic link in
// the log's place is refused at once: waiting does not make it go away.
int OpenForAppend(const char* path, int* fd) {
  int error = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt) Sleep(kOpenRetryMilliseconds);
    *fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd >= 0) return 0;
    error = errno;
    if (error == ELOOP) break;
  }
  return error;
}

int AppendOnce(const char* path, const char* text, size_t length) {
  int fd = -1;
  int result = OpenForAppend(path, &fd);
  if (result) return result;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    // A log left readable to others by an older version is closed to them.
    if (st.st_mode & 077) fchmod(fd, st.st_mode & 0700);
    if (static_cast<uint64_t>(st.st_size) + length > rollOverSize.load(std::memory_order_relaxed)) {
      close(fd);
      return EFBIG;
    }
  }
  ssize_t written = write(fd, text, length);
  if (written < 0 || static_cast<size_t>(written) != length) result = errno ? errno : EIO;
  close(fd);
  return result;
}

void AppendToDebugLog(const char* text, size_t length) {
  if (!DebugLogFile[0]) return;
  kor::debuglog::AppendWithRollOver(DebugLogFile, DebugLogBackupFile, text, length);
}

// Kind 0: its own base on the tick counter.
DWORD TickMilliseconds() {
  static const DWORD base = GetCurrentTicks();
  return static_cast<DWORD>(static_cast<uint64_t>(GetCurrentTicks() - base) * 5492u / 100u);
}

struct ClockBase {
  uint64_t hundredMicroseconds = 0;
  uint32_t timeOfDay = 0;
};

// Kinds 1 to 5 start on a whole second of the wall clock, taken on first use.
const ClockBase& TheClockBase() {
  static ClockBase base;
  static std::once_flag once;
  std::call_once(once, [] {
    time_t start = time(nullptr);
    time_t now = start;
    while ((now = time(nullptr)) == start) Sleep(1);
    base.hundredMicroseconds = HundredMicroseconds();
    struct tm local;
    if (localtime_r(&now, &local)) {
      base.timeOfDay = static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    }
  });
  return base;
}

// Whether the text at `at` starts as a line's time stamp does ("12:34:56.").
bool StartsLikeAStamp(const char* at, size_t left) {
  static constexpr char kShape[] = "00:00:00.";
  if (left < sizeof kShape - 1) return false;
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    const bool digit = at[i] >= '0' && at[i] <= '9';
    if (kShape[i] == '0' ? !digit : at[i] != kShape[i]) return false;
  }
  return true;
}

// A name a user chose (a file's path, an archive member's) may hold any
// byte: a line feed in it could start a line that reads as one of ours, an
// escape sequence would act on the terminal of whoever reads the log. A
// line feed followed by what looks like a time stamp, and every control
// byte but the line feed, the tab and the bell (the texts' own), become
// "?". The texts' own line feeds (traces that give each argument a line of
// its own) never start a stamp, so they stay.
void Plain(char* text, size_t from, size_t length) {
  for (size_t i = from; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      if (StartsLikeAStamp(text + i + 1, length - i - 1)) text[i] = '?';
    } else if ((c < 0x20 && c != '\t' && c != '\a') || c == 0x7f) {
      text[i] = '?';
    }
  }
}

// The stamp and the text in one buffer; returns the length.
size_t FormatLine(char* line, const char* format, va_list args) {
  bool withThread = DebugOn(kDebugIdThreads);
  int prefix = kor::debuglog::FormatTimeStamp(GetTimeUnits(5), withThread, pthread_self(), line, kDebugLineSize);
  size_t used = prefix > 0 ? static_cast<size_t>(prefix) : 0;
  if (used >= kDebugLineSize) used = kDebugLineSize - 1;
  if (format) {
    vsnprintf(line + used, kDebugLineSize - used, format, args);
  } else {
    line[used] = 0;
  }
  const size_t length = strlen(line);
  Plain(line, used, length);
  return length;
}

void Emit(const char* format, va_list args) {
  char line[kDebugLineSize];
  size_t length = FormatLine(line, format, args);
  if (DebugOn(kDebugLogging) && length) AppendToDebugLog(line, length);
  if (debug[1].load(std::memory_order_relaxed) & kDebugSyslog) OutputDebugString(line);
}

}  // namespace

namespace kor::debuglog {

void SetRollOverSize(uint64_t bytes) { rollOverSize.store(bytes ? bytes : kRollOverSize); }

int AppendWithRollOver(const char* path, const char* backup, const char* text, size_t length) {
  int result = AppendOnce(path, text, length);
  if (result == EOVERFLOW || result == EFBIG) {
    // Another thread may have rolled the log over already: then this rename
    // fails and the line starts the new log all the same.
    rename(path, backup);
    result = AppendOnce(path, text, length);
  }
  return result;
}

int FormatTimeStamp(DWORD units, bool withThread, pthread_t thread, char* out, size_t size) {
  int hours = static_cast<int>(units / 178920000u % 24u);
  int minutes = static_cast<int>(units / 2982000u % 60u);
  int seconds = static_cast<int>(units / kUnitsPerSecond % 60u);
  int micro = static_cast<int>(static_cast<uint64_t>(units % kUnitsPerSecond) * 80481u / 4000u);
  if (withThread) {
    return snprintf(out, size, "%02d:%02d:%02d.%06d[_%p %p_]|", hours, minutes, seconds, micro,
                    reinterpret_cast<void*>(thread), static_cast<void*>(nullptr));
  }
  return snprintf(out, size, "%02d:%02d:%02d.%06d|", hours, minutes, seconds, micro);
}

DWORD TimeUnitsFrom(int kind, uint64_t elapsed, uint32_t baseTimeOfDay) {
  switch (kind) {
    case 1:
      return static_cast<DWORD>(elapsed / 10u);
    case 2:
      return static_cast<DWORD>(elapsed);
    case 3:
      return static_cast<DWORD>(elapsed * 10u);
    case 4:
      return static_cast<DWORD>(elapsed * 100u);
    case 5: {
      uint64_t units = elapsed * kUnitsPerSecond / 10000u + static_cast<uint64_t>(baseTimeOfDay) * kUnitsPerSecond;
      return static_cast<DWORD>(units % kUnitsPerDay);
    }
    default:
      return 0;
  }
}

}  // namespace kor::debuglog

void SetDebugLogDirectory(const char* directory) {
  SafeSnprintf(DebugLogFile, sizeof(DebugLogFile), "%s/qvdebug.log", directory ? directory : "");
  SafeSnprintf(DebugLogBackupFile, sizeof(DebugLogBackupFile), "%s/qvdebug.bak", directory ? directory : "");
}

DWORD GetTimeUnits(int kind) {
  if (kind == 0) return TickMilliseconds();
  if (kind < 1 || kind > 5) return 0;
  const ClockBase& base = TheClockBase();
  return kor::debuglog::TimeUnitsFrom(kind, HundredMicroseconds() - base.hundredMicroseconds, base.timeOfDay);
}

void Real_dprintf(const char* format, ...) {
  if (!DebugOn(kDebugPrint) || DebugOn(kDebugXcludeUntagged)) return;
  va_list args;
  va_start(args, format);
  Emit(format, args);
  va_end(args);
}

void Real_dprintfTagged(DWORD tagLow, DWORD tagHigh, const char* format, ...) {
  if (!DebugOn(kDebugPrint)) return;
  if (tagLow == 0 && tagHigh == 0 && DebugOn(kDebugXcludeUntagged)) return;
  va_list args;
  va_start(args, format);
  Emit(format, args);
  va_end(args);
}

void DisplayMessage(const char* format, ...) {
  char text[kDebugLineSize];
  va_list args;
  va_start(args, format);
  if (format) {
    vsnprintf(text, sizeof(text), format, args);
  } else {
    text[0] = 0;
  }
  va_end(args);
  Real_dprintf("%s", text);
  fputs(text, stderr);
  fflush(stderr);
  WriteDebugLog(text);
}

int WriteDebugLog(const char* text) {
  if (!DebugOn(kDebugLogging) || !text || !*text || !DebugLogFile[0]) return 1;
  return kor::debuglog::AppendWithRollOver(DebugLogFile, DebugLogBackupFile, text, strlen(text)) ? 1 : 0;
}
