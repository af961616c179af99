// Pattern store housekeeping: pattern and set names as comparable versions,
// the wildcard of the engine's pattern files, keeping a few old pattern
// files, hiding refused ones in "BadPatts" and bringing them back, moving
// files delivered into "xfer", and rolling back to an older version on
// request. Removals and copies never follow a link planted in the store:
// files are removed through their directory's descriptor, sources are opened
// as regular files without following links, and targets are replaced by
// rename.
#pragma once

#include <cstdint>
#include <string>

#include "base/platform/wintypes.h"

// Result codes.
inline constexpr DWORD kHidePatternFailed = 0x2000001D;
inline constexpr DWORD kNoPatterns = 0x20000017;
inline constexpr DWORD kPatternDeleteFailed = 0x20000069;
inline constexpr DWORD kPatternGeneralFailure = 0x20000000;

inline constexpr size_t kPatternMaskSize = 64;
inline constexpr size_t kMaxKeptPatternNames = 256;

// Packed version of a pattern file or set name ("AV"/"QV" numbers with
// letters, "VD" hexadecimal, "LPT$QVN.n", "YYYYMMDD.RRR"); 0 otherwise.
uint32_t PatternNameToVersion(const char* name);
// The mask built from an engine's pattern file template ('#n' gives n '?',
// "#0" gives '*' and the template's extension), at most 63 characters.
std::string BuildPatternFileMask(const char* patternTemplate);
// The mask of the loaded engine, built on first use; "" without an engine.
const char* GetPatternFileMask();
// Forgets the cached mask (engine start).
void ClearPatternFileMask();

// 1 when the file (and its "iad", "iex", "xdb" companions) is gone.
int DeletePatternFile(const char* path);
// Removes the directory's files, its "WILD" subdirectory's, then both; 1.
int NukeExpandedDefsDir(const char* dir);
// Moves the file into "BadPatts" below the store; a definitions set (a
// directory) is given up by the store instead (GiveUpRefusedSet): 0 or
// kHidePatternFailed.
DWORD HidePattern(const char* path);
// Deletes the hidden pattern files matching the mask (after a good load).
void PurgeHiddenPatterns();
// Copies hidden pattern files back unless the store holds that name (engine start).
void RestoreHiddenPatterns();
// Keeps "PatternsToKeep" pattern files at or below `version`; deletes the rest.
void KeepOldPatternFiles(uint32_t version);
// Moves the files of <Home>/xfer into <Home>.
void MoveXferPatternFiles();
// Rolls back to `target`: 0, kNoPatterns, kPatternDeleteFailed or
// kPatternGeneralFailure.
DWORD MakeActivePattern(DWORD target);
// Thread routine: retries a pending rollback until "MakeActivePatternTimeout".
void RetryMakeActivePattern(void* argument);
