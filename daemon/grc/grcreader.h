// The reader of one policy settings file: applies its keys and values to
// the settings through the registry client, within the key rules (only the
// product's own keys; protected keys take only administrator and locked
// values unless reset), with the lock markers "<name>-L" derived from the
// '!' prefix and the side effects of the special value names.
#pragma once

#include <functional>
#include <string>

// Reads the next line (at most kGrcMaxLine characters, without its line
// feed) into `line`: 1 with a line, 0 at the end, -1 on a read error.
using GrcLineSource = std::function<int(std::string* line)>;

// Reads a file: 1 when the whole file was read, 0 when it cannot be opened
// (symbolic links are not followed) or a read error occurred.
int ReadGRCFile(const char* path);
// The same over an open descriptor (read from its current offset).
int ReadGRCDescriptor(int fd);
// The same over any line source.
int ReadGRCLines(const GrcLineSource& next);

// A line source over a descriptor: lines longer than kGrcMaxLine arrive in
// pieces.
GrcLineSource GrcDescriptorLines(int fd, size_t maxLine);
