// The daily log line: the one text form of an event block, 64 comma-separated
// fields in at most 1111 characters. The daemon appends these lines to its
// daily log files, keeps them in alert records and quarantine headers, and
// reads them back into event blocks; other programs read the same files, so
// field numbers, text forms and quoting are fixed.
#pragma once

#include <cstddef>

#include "base/platform/wintypes.h"
#include "daemon/logs/eventblock.h"

inline constexpr int kLogLineFields = 64;
// Bytes of a composed line with its terminator.
inline constexpr size_t kLogLineSize = 1112;

// Composes the line of `block` into `line` (kLogLineSize bytes); returns line.
// Fields are appended in order while each, with the commas still to come,
// fits; a field that does not fit empties itself and every later field. The
// file path of a threat (field 7) is first shortened (head, "...", last
// component) to the room that the other fields leave, so a long path never
// costs the action taken and the numbers after it.
char* FormatLogLine(char* line, const EventBlock* block);

// Parses a line into a newly allocated flat block (one allocation holding
// the block, its user identity and its texts; free it with FreeEventBlock).
// 0, or 0x20000002 when memory is short.
DWORD ParseLogLine(const char* line, EventBlock** block);

// Field n (from 0) into out (size bytes with the terminator); a longer field
// gives its first size - 2 characters and "+". Empty when the line has fewer
// fields; the empty text (not out) when a quoted field is not closed.
const char* GetLogField(const char* line, int n, char* out, size_t size);
// Field n as a base-10 number (0 when it does not start with one).
DWORD GetLogFieldInt(const char* line, int n);
