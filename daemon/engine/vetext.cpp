/*
 * Turns numeric codes of the engine layer into text for trace lines. VeResultText searches a table
 * first, then tests high bits for error ranges, and passes what is left to EngineStatusText, which
 * indexes a short array and formats the numbers beyond it. Fixed texts are string literals and
 * stay valid; formatted ones sit in thread-local rings, so threads do not disturb each other, but
 * a caller must use the pointer before its own later calls reuse the slot.
 */
#include "daemon/engine/vetext.h"

#include <cstdio>

#include "daemon/engine/enginetrace.h"
#include "daemon/engine/vehandle.h"

namespace {

struct CodeText {
  VERESULT code;
  const char* text;
};

// The codes have gaps, so the table is searched and not indexed. Code 10 has no entry, for
// example: it passes the bit tests in VeResultText and comes out of EngineStatusText as
// "Definitions Error".
const CodeText kTexts[] = {
    {0, "\"VEOK\""},
    {1, "\"VEBADPARAMS: One or more parameters was invalid\""},
    {2, "\"VENOFILENAME: The filename is invalid\""},
    {3, "\"VEOPENFAIL: The file could not be opened\""},
    {4, "\"VEMEMERROR: A memory error occurred\""},
    {5, "\"VENOTEMPFILE: The file is a .ZIP file; no temp file can be created\""},
    {6, "\"VEMISMATCH: MisMatch\""},
    {7, "\"VEFILEREADERROR: An error occurred while reading the file\""},
    {8, "\"VEFILEWRITEERROR: An error occurred while writing the file\""},
    {9, "\"VENOVALIDPATTERNS: No valid patterns were found\""},
    {16, "\"VEFILECORRUPT: The file being examined is corrupted\""},
    {17, "\"VENOMATCH: No Match\""},
    {18, "\"VEEXPANDFAILED: The expand attempt failed\""},
    {19, "\"VEDONOTCLOSE: Do not close\""},
    {20, "\"VECLOSING: The Virus Engine is closing\""},
    {21, "\"VECLOSED: The Virus Engine is closed\""},
    {22, "\"VENOTSUPPORTED: An attempt was made to call an unimplemented function\""},
    {23, "\"VEEXCEPTION: An exception occurred\""},
    {24, "\"VEZIPDEPTHREACHED: The zip depth was reached and the scan was stopped\""},
    {25, "\"VEBREAKSCAN: The current scan was stopped\""},
    {32, "\"VEBUSY: The Virus Engine is busy\""},
    {33, "\"VEBADHANDLE: The handle was invalid\""},
    {34, "\"VECANNOTCLEAN: The file cannot be cleaned\""},
    {35, "\"VECLEANFAIL: The attempt to clean the virus failed\""},
    {36, "\"VEPATTERNINVALID: Pattern is invalid\""},
    {37, "\"VEFILESKIPPED: The file was not scanned due to VESCANBYTYPE\""},
    {46, "\"VEBADDEFSUSINGOLD: The current definitions were corrupt; using last known good set\""},
    {47, "\"VEBADDEFSNORECOVERY: All local virus definitions are corrupt\""},
    {80, "\"VEUNLOADING: The Virus Engine is unloading\""},
    {83, "\"VEPROGRESS: Zip file progress notification\""},
};

// The position is the status value, so the order must not change: 0 is "OK" and 10 is "Definitions
// Error".
const char* const kEngineTexts[] = {"OK",          "General Error",    "Insufficient Buffer", "Invalid Argument",
                                    "Memory Error", "No Access",        "Can't Repair",        "Can't Delete",
                                    "Engine in use", "VxD Init Failure", "Definitions Error"};

// Rotating buffers of the calling thread: a trace line may hold a few texts
// at once.
char* NextBuffer(char (*ring)[64], unsigned& index, unsigned count) {
  // Steps before use: with a count of 3 the slots go 1, 2, 0, 1, so the fourth text overwrites the
  // first. The count must be the ring's real length.
  index = (index + 1) % count;
  return ring[index];
}

}  // namespace

const char* EngineStatusText(uint32_t status) {
  if (status < sizeof kEngineTexts / sizeof kEngineTexts[0]) return kEngineTexts[status];
  thread_local char ring[3][64];
  thread_local unsigned index = 0;
  char* out = NextBuffer(ring, index, 3);
  std::snprintf(out, sizeof ring[0], "Unknown error: %s", HandleToText(status));
  return out;
}

const char* VeResultText(VERESULT code) {
  for (const CodeText& t : kTexts)
    if (t.code == code) return t.text;
  thread_local char ring[4][64];
  thread_local unsigned index = 0;
  // Tested before the plain 0x20000000 case, which would match these codes too. 0x20010005 gives
  // "Application Import Error: 5", while 0x20000005 gives "Application Error: 5".
  if ((code & 0x20010000u) == 0x20010000u) {
    char* out = NextBuffer(ring, index, 4);
    std::snprintf(out, sizeof ring[0], "Application Import Error: %u", code & 0xFFFFu);
    return out;
  }
  if (code & 0x20000000u) {
    char* out = NextBuffer(ring, index, 4);
    std::snprintf(out, sizeof ring[0], "Application Error: %u", code & 0xFFFFu);
    return out;
  }
  if (code & 0x40000000u) {
    char* out = NextBuffer(ring, index, 4);
    std::snprintf(out, sizeof ring[0], "Unzip Error: %u", code & 0xFFFFu);
    return out;
  }
  return EngineStatusText(code);
}

const char* VeStateText(uint32_t state) {
  switch (state) {
    case kVeStateInitialized: return "Initialized";
    case kVeStateUninitializing: return "Uninitializing";
    case kVeStateInitializing: return "Initializing";
    case kVeStateUninitialized: return "Uninitialized";
    default: return "???";
  }
}

const char* VeValidityText(const void* handleRecord, uint32_t validity) {
  // The pointer is only compared with null, not read, so the validity word counts only when there
  // is a record.
  if (!handleRecord) return "Not Allocated";
  if (validity == kVeHandleActive) return "Active";
  if (validity == kVeHandleFreed) return "Freed";
  if (validity == 0) return "Not set";
  return "Invalid!";
}
