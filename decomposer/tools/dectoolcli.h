// dectool's command line as every tool of ours has it: the usage, the tool
// object that prints it and the errors, and the look at each input before
// the decomposer opens it.
#pragma once

#include <cstdint>
#include <string>

#include "base/files/toolcli.h"

extern const kor::cli::Tool kDectool;

// True to read the file; false when it is missing, a directory or
// unreadable (an error) or a FIFO, socket or device node (skipped, since
// opening one may block for ever), each said on standard error.
bool UsableInput(const std::string& path);

// A number of the command line: decimal, 0x hexadecimal or 0 octal, at most
// `max`, never negative.
bool ParseCount(const char* text, uint64_t max, uint64_t* out);

// The usage error of an option whose value is not a number of its range.
int InvalidValue(const std::string& option, const std::string& value);
