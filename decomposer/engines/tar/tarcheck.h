// A second reading of a tar archive's headers, written apart from
// CTARFile's, and the check of a rebuilt archive made from both.
//
// TarLayoutReader places every entry of an archive the way GNU tar, bsdtar
// and Python's tarfile place them: a header is a block whose chksum is its
// unsigned or its signed sum; GNU long names, long link names and pax
// extended headers go with the header after them; a pax size gives the
// size; a GNU sparse header's map goes on in blocks of its own; a block
// that is no header is stepped over alone, as GNU tar steps over it. What
// those readers would place differently (a size field that is no number,
// a pax size only some of them read, pax records that do not hold
// together, a negative size) makes the archive damaged: no answer is
// given for it.
//
// TarCheckRebuild refuses a rebuilt archive unless
//   - the engine's reading of the original placed every entry where the
//     second reading places it (first block, header, next entry);
//   - the rebuilt archive, read the second way, holds every entry of the
//     original that was not acted on, in order and byte for byte, one
//     entry for each one replaced, nothing for each one left out and
//     nothing else;
//   - every hard link whose target came before it in the original still
//     finds its target before it;
//   - bsdtar and Python, which stop at the first block that is no header
//     (and report damage when it follows a pax global header), read no
//     damage in it where they read none in the original, and reach every
//     header they reach in the original, but those left out.
// Members are matched by their place in the original, never by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decomposer/io/decstream.h"

struct TarLayoutEntry {
  int64_t start = 0;   // its first extension entry, else its header
  int64_t header = 0;  // its own header (or the block stepped over)
  int64_t end = 0;     // where the next entry starts
  bool isHeader = false;
  char type = 0;
  std::string name;  // as tar compares names
  std::string link;
};

class TarLayoutReader {
 public:
  enum Step { kEntry, kEnd, kDamaged };
  // Reads `file` from its start; the file stays the caller's. A zero
  // block at the start is the end when `zeroStartEnds` (an archive a
  // rebuild emptied), else a block stepped over as the engine steps over
  // it.
  TarLayoutReader(DecFile file, bool zeroStartEnds);
  Step Next(TarLayoutEntry* entry);

 private:
  bool Block(int64_t at, uint8_t* block, bool* full);
  bool ReadPax(int64_t at, uint64_t size, TarLayoutEntry* entry, bool* haveSize, uint64_t* paxSize);

  DecFile file_;
  bool zeroStartEnds_;
  int64_t at_ = 0;
  bool done_ = false;
};

// One member acted on in a rebuild, by the place of its first block.
struct TarActedEntry {
  int64_t start = 0;
  bool replaced = false;  // else left out
};

// The engine's own placing of the original's entries, in order: first
// block, header, next entry, and whether the block was a header.
struct TarEnginePlace {
  int64_t start = 0;
  int64_t header = 0;
  int64_t end = 0;
  bool isHeader = false;
};

// The check above; `enginePlaces` answers the engine's next entry of the
// original (false at its end; *failed when its walk failed there).
// Empty when the rebuilt copy may stand, else why not.
std::string TarCheckRebuild(DecFile original, const char* rebuiltPath, const std::vector<TarActedEntry>& acted,
                            const std::function<bool(TarEnginePlace*, bool*)>& enginePlaces);
