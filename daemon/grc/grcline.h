// The grammar of the policy settings file "GRC.DAT": a text file of
// registry keys and typed values that the policy translator writes for the
// scanning daemon. These functions only read text: classifying a line,
// splitting a value line's name and prefixes, replacing the macros,
// decoding the typed data (S, D, B, M) and reading which key rules apply to
// a key path. The reader (daemon/grc/grcreader.h) applies what they give to
// the settings. Binary data is written as four hexadecimal digits of byte
// count followed by that many bytes as pairs of hexadecimal digits
// ("B0003A1B2C3"); the translator writes that form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/wintypes.h"

// Longest line; a longer one is read as several lines.
inline constexpr size_t kGrcMaxLine = 8194;
// Longest value text after the macros are replaced.
inline constexpr size_t kGrcMaxValue = 4095;
// Largest binary value and multi-string list (bytes).
inline constexpr size_t kGrcMaxBlock = 1024;
// Longest line of the processing-flags scan.
inline constexpr size_t kGrcMaxFlagLine = 769;

// The product's root key, which "$REGROOT$" stands for.
inline constexpr char kGrcRootKey[] = "\\Korvalis Bexguard\\AV";

enum class GrcLineKind {
  Comment,       // empty, '#', ';', "//" or two backslashes
  KeysSection,   // "[KEYS]": opens the keys section
  OtherSection,  // any other line without '=' starting with '[': closes it
  Ignored,       // another line without '='
  Entry,         // name '=' value: a key line or a value line
};

struct GrcLine {
  GrcLineKind kind = GrcLineKind::Comment;
  std::string name;   // Entry: text before the first '=', trimmed
  std::string value;  // Entry: the rest, trimmed
};

// Classifies one line (without its line feed).
GrcLine ClassifyGrcLine(std::string_view line);

// True for the name of a key line, "!KEY!" in any case.
bool IsGrcKeyName(const std::string& name);

// A value line's name split from its prefixes: '@' administrator value,
// '!' locked value, in the orders @, !, @! and !@.
struct GrcValueName {
  bool admin = false;
  bool locked = false;
  std::string name;  // prefixes removed, quotes still on
};
GrcValueName SplitGrcPrefixes(const std::string& name);
// Removes one pair of enclosing double quotes.
std::string UnquoteGrcName(const std::string& name);
// Names ending in "-L" (any case) are lock markers, never taken from a file.
bool IsGrcLockMarker(const std::string& name);

// Replaces "$REGROOT$" by the root key, "$_CHOME$" by `home` and "$CHOME$"
// by "$_CHOME$", every occurrence, in that order; cut at kGrcMaxValue.
std::string ReplaceGrcMacros(const std::string& value, const std::string& home);

// The typed data of a value line.
struct GrcData {
  char type = 0;                     // 'S', 'D', 'B' or 'M'
  std::string text;                  // S: with line breaks as CR LF
  DWORD number = 0;                  // D
  std::vector<uint8_t> bytes;        // B
  std::vector<std::string> entries;  // M: the non-empty entries in order
};
// Decodes `value` (type letter, then data): false with `error` set for an
// unknown type letter, a D whose data (after an optional '+') does not
// start with a digit (empty data reads 0), or a B whose count is not four
// hexadecimal digits, exceeds the data given or kGrcMaxBlock.
bool DecodeGrcData(const std::string& value, GrcData* out, std::string* error);

// Adds the entries to a multi-string list (a vector of its strings), each
// unless present without regard to case. False when the result, in its
// stored form (each string and its NUL, then a final NUL), would pass
// kGrcMaxBlock bytes.
bool MergeGrcMultiString(std::vector<std::string>* list, const std::vector<std::string>& entries);

// What the key rules say about a key path (after macros).
struct GrcKeyPlan {
  bool outsideProduct = false;   // skipped with an event: not the root key or below it
  bool accessList = false;       // skipped when the AccessList key is missing
  bool keepsExceptions = false;  // the path names VIRUSEXCEPTIONS
  bool protectedKey = false;
  bool common = false;
  bool virusExceptions = false;     // dropped unless allowed, else emptied first
  bool clearValues = false;         // LOCALSCANS\<scan>\DIRECTORIES: emptied first
  bool scheduledScan = false;       // MarkForDelete deleted
  bool dropNoScanDir = false;       // the NoScanDir subkey is deleted
};
GrcKeyPlan PlanGrcKey(const std::string& path);

// Upper-cases ASCII letters.
std::string GrcUpper(std::string text);

// The two lines the daemon reads even when it does not apply a file.
struct GrcProcessFlags {
  bool hasProcessGrc = false;
  DWORD processGrc = 0;
  bool hasVirusSweep = false;
  DWORD virusSweep = 0;
};
// Applies one line (every section counts) to the flags.
void ScanGrcProcessFlagsLine(std::string_view line, GrcProcessFlags* flags);
