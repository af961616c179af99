// A pass over a document's raw bytes before the parser sees it. The parser
// sizes its object table from numbers in the file (a cross-reference
// section's first number and count, /Size, /Index, "N G obj" headers found
// while it rebuilds a damaged table) and fills every entry at once: a 300-byte
// file can make it take over a GB and seconds of work. Any such number above
// what the document can plausibly hold refuses the document. The pass looks
// for these places wherever they could start (inside strings, comments and
// stream data too), because the parser may be sent to any offset.
#pragma once

#include <cstdint>

#include "decomposer/io/deccalls.h"

// The largest object count a document of `size` bytes may announce:
// half its size, at least 2^19, at most 2^23.
int64_t PDFMaxObjectCount(int64_t size);

// False when some number that sizes the parser's object table exceeds
// PDFMaxObjectCount (or the file cannot be read).
bool PDFObjectCountsPlausible(DecFile file, int64_t size);
