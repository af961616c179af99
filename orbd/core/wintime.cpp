/*
 * Converts between Unix seconds, FILETIME counts and calendar fields, creates temporary files,
 * copies files and builds growing strings. The time functions are plain arithmetic around the
 * epoch offset, while the file functions report failure through their result. The string builder
 * switches from its inline buffer to heap blocks as the text grows.
 */
#include "orbd/core/wintime.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/platform/uniquefd.h"

void TimeToFileTime(int32_t seconds, uint64_t* out) {
  *out = uint64_t(int64_t(seconds) * int64_t(kFileTimePerSecond) + int64_t(kFileTimeUnixEpoch));
}

void FileTimeToTime(const uint64_t* fileTime, int32_t* out) {
  *out = int32_t((int64_t(*fileTime) - int64_t(kFileTimeUnixEpoch)) / int64_t(kFileTimePerSecond));
}

int CopyFileTime(const uint64_t* in, uint64_t* out) {
  *out = *in;
  return 1;
}

void TimeToSystemTime(int32_t seconds, SYSTEMTIME* out) {
  const time_t t = seconds;
  tm parts{};
  gmtime_r(&t, &parts);
  out->wYear = uint16_t(parts.tm_year + 1900);
  out->wMonth = uint16_t(parts.tm_mon + 1);
  out->wDayOfWeek = uint16_t(parts.tm_wday);
  out->wDay = uint16_t(parts.tm_mday);
  out->wHour = uint16_t(parts.tm_hour);
  out->wMinute = uint16_t(parts.tm_min);
  out->wSecond = uint16_t(parts.tm_sec);
  out->wMilliseconds = 0;
}

int64_t GetTimeMilliseconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

uint32_t GetTimeSeconds() { return uint32_t(uint64_t(GetTimeMilliseconds()) / 1000); }

char* MakeTempName(char* nameTemplate) {
  if (!nameTemplate) return nullptr;
  const size_t length = strlen(nameTemplate);
  // Time and process id make the starting digits. Two calls in one process within the same second
  // start from the same number, which the letter loop below resolves.
  uint32_t number = uint32_t(time(nullptr)) + uint32_t(getpid()) * 65536u;
  size_t run = 0;
  // Digits replace the trailing "X" from the right while they are counted, so a template with a
  // run of the wrong length comes back altered although the result is null.
  while (run < length && nameTemplate[length - 1 - run] == 'X') {
    nameTemplate[length - 1 - run] = char('0' + number % 10);
    number /= 10;
    ++run;
  }
  if (run != 6) return nullptr;
  const int saved = errno;
  char* first = nameTemplate + length - 6;
  char* result = nullptr;
  for (char letter = 'a';; ++letter) {
    // O_EXCL makes checking and creating one step, so a name taken by another process in between
    // is not reused.
    const int fd = open(nameTemplate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      result = nameTemplate;
      break;
    }
    // Only a taken or refused name is worth another letter; other errors end the search. The
    // digits are tried first, then "a" to "z" in the first position, 27 names at most.
    if ((errno != EEXIST && errno != EACCES) || letter > 'z') break;
    *first = letter;
  }
  errno = saved;
  return result;
}

int CopyFile(const char* source, const char* destination, bool failIfExists) {
  if (!source || !destination) return 0;
  kor::UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return 0;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
  int out = open(destination, flags, 0666);
  if (out < 0) return 0;
  bool ok = true;
  char block[65536];
  for (;;) {
    const ssize_t n = read(in.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest of the block is offered again from where
    // it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, block + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // close can report a write error that was delayed until then, so its result counts too.
  if (close(out) != 0) ok = false;
  return ok ? 1 : 0;
}

outputstr::outputstr() : text(buffer), capacity(kInline), length(0) { buffer[0] = '\0'; }

outputstr::~outputstr() {
  if (text != buffer) free(text);
}

void outputstr::Reset() {
  if (text != buffer) free(text);
  text = buffer;
  buffer[0] = '\0';
  capacity = kInline;
  length = 0;
}

outputstr& outputstr::Append(const char* more) {
  if (!more || !*more) return *this;
  const size_t add = strlen(more);
  // Leaves room for the terminator and up to 256 bytes of rounding, so the 32-bit sums below
  // cannot wrap.
  if (add > UINT32_MAX - length - 257) return *this;
  const uint32_t need = length + uint32_t(add) + 1;
  if (need > capacity) {
    // Rounds down to a multiple of 256 and adds 256: 204 gives 256, and 256 itself gives 512.
    const uint32_t grown = (need & ~0xffu) + 256;
    char* block = static_cast<char*>(malloc(grown));
    if (!block) return *this;
    memcpy(block, text, length);
    if (text != buffer) free(text);
    text = block;
    capacity = grown;
  }
  memcpy(text + length, more, add + 1);
  length += uint32_t(add);
  return *this;
}
