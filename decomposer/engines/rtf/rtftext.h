// The text reader of the RTF engine: writes the printable text of a stretch
// of an RTF document (for RTF that encapsulates HTML, the HTML source),
// leaving out the destinations that hold no document text.
#pragma once

#include <cstdint>

#include "decomposer/datasource/dataaccessor.h"
#include "decomposer/io/fileops.h"

namespace rtfengine {

enum RtfTextResult {
  kRtfTextEnd = 0,              // the data ended with every group closed
  kRtfTextGroupClosed = 1,      // the group open at the start closed
  kRtfTextNoMemory = 2,
  kRtfTextUnmatchedBrace = 3,   // the data ended inside a group
  kRtfTextInvalidHex = 4,
  kRtfTextWriteFailed = 7,
};

// Nesting deeper than this ends the reader as the end of the data would.
inline constexpr uint32_t kRtfTextMaxDepth = 4096;

// Reads from `start` and writes to `out`; `groups` is the group counter's
// start (the depth outside the first group).
RtfTextResult ExtractRtfText(dataSource::DataAccessor& accessor, int64_t start, DecFile out, int32_t groups);

}  // namespace rtfengine
