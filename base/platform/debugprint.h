// The host program's debug print routine. The portability layer writes the
// errors it does not return through it; the scanning daemon installs its
// debug log here, other programs keep the default (standard error).
#pragma once

#include <cstdarg>

using HostDebugPrintFn = void (*)(const char* format, ...);

// Installs the routine (null restores the default) and returns the previous one.
HostDebugPrintFn SetHostDebugPrint(HostDebugPrintFn fn);

// Hands one finished text to the routine with the format "%s".
void HostDebugPrint(const char* text);

// Formats an error report into a 4096-byte buffer: a newline is appended when
// the format does not end with one; a text that does not fit is cut and ends
// with "<eol>" and a newline. The result goes to HostDebugPrint.
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportErrorV(const char* format, va_list args);
