/*
 * Formats error reports into a bounded buffer and hands them to one process-wide print routine.
 * The pointer is atomic and never null, so it can be swapped while other threads report.
 */
#include "base/platform/debugprint.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

void DefaultPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

std::atomic<HostDebugPrintFn> g_print{&DefaultPrint};

}  // namespace

HostDebugPrintFn SetHostDebugPrint(HostDebugPrintFn fn) {
  return g_print.exchange(fn ? fn : &DefaultPrint);
}

// The fixed "%s" keeps percent signs in the text from being read as conversions.
void HostDebugPrint(const char* text) { g_print.load()("%s", text); }

void ReportErrorV(const char* format, va_list args) {
  constexpr size_t kSize = 4096;
  static constexpr char kCut[] = "<eol>\n";
  char buffer[kSize];
  size_t flen = format ? strlen(format) : 0;
  bool needNewline = flen == 0 || format[flen - 1] != '\n';
  // Returns the length the full text needs, which may exceed the buffer.
  int n = vsnprintf(buffer, kSize, format ? format : "", args);
  if (n < 0) n = 0;
  size_t len = static_cast<size_t>(n);
  size_t room = kSize - 1;  // characters that fit before the terminator
  if (len + (needNewline ? 1 : 0) > room) {
    // Cut so that "<eol>\n" ends the text inside the buffer.
    size_t keep = room - (sizeof(kCut) - 1);
    // Copies 7 bytes, terminator included, from offset 4089 to the buffer's last byte.
    memcpy(buffer + keep, kCut, sizeof(kCut));
  } else if (needNewline) {
    buffer[len] = '\n';
    buffer[len + 1] = '\0';
  }
  HostDebugPrint(buffer);
}

void ReportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportErrorV(format, args);
  va_end(args);
}
