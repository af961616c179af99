// The pattern manager: decides which definitions set the scanning engine
// uses, records the set in use in the configuration database and flushes
// the real-time device's clean-file cache after a change. Its log lines
// carry the prefix "DEFMGMT: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/wintypes.h"

// Debug output of the pattern manager: written under the tag 0x400003 when
// the debug flags hold both bits of 0x400001.
void DefMgmtLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Packed definitions version of a set directory named "YYYYMMDD.RRR" (the
// last component of `path`): (year - 1998) << 18 | month << 14 | day << 9 |
// revision; 0 when the name has another form.
uint32_t PatternVersionOfName(const char* path);

// The 8-byte "PatternFileDate" value of a packed version: years since 1970,
// month - 1, day, then five zero bytes. All zero for version 0.
void PatternFileDateBytes(uint32_t version, uint8_t out[8]);

// The version text of the definitions event for an engine vendor.
std::string DefinitionsVersionText(const char* vendor, uint32_t version);

// Records the set in use under the product key: "PatternFileDate",
// "PatternFileRevision", "PatternFileSequence", "UsingPattern" and
// "CurrentPatternName" (the last component of `setPath`, empty for none).
void RecordPatternInUse(const char* setPath, uint32_t version, uint32_t revision, uint32_t sequence);
// Records that no usable definitions exist: the date as eight zero bytes,
// revision, sequence and "UsingPattern" 0.
void RecordNoPattern();

// Flushes the real-time device's clean-file cache: true when the device
// carried the command out. The device layer may install its own flush.
bool FlushCleanFileCache();
using CleanFileCacheFlusher = bool (*)();
CleanFileCacheFlusher SetCleanFileCacheFlusher(CleanFileCacheFlusher flusher);
