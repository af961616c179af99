// Embedded archive detection: where would an archive start inside or behind
// a DOS, PE, NE, LE or LX executable (a self-extractor)? Only the layout of
// the executable is read, through the dec_* calls on the given stream; the
// archive's own signature is tested by the caller. Any failure is the
// absence of an embedded archive: start offset 0.
#pragma once

#include <cstdint>

#include "decomposer/io/fileops.h"

namespace decomposer {

// The failure answer of both calls.
inline constexpr int32_t kEmbeddedNotFound = int32_t(0x80004005u);

// Reads the DOS header at the stream's position. Sets the start offset (0
// when there is none or it would lie past the end of the file) and the
// self-extracting-ZIP flag. The mode is not used. The stream is left where
// the last read put it.
int32_t FindEmbeddedArchive(DecFile stream, uint32_t* start, uint8_t* sfx, int32_t mode);

// The PE part: the stream stands at the PE signature.
int32_t FindArchiveInPEImage(DecFile stream, uint32_t* start, uint32_t sizeLow, uint32_t sizeHigh, uint8_t* sfx);

}  // namespace decomposer
