// The pattern manager: decides which definitions set the scanning engine
// uses, records the set in use in the configuration database and flushes
// the real-time device's clean-file cache after a change. Its log lines
// carry the prefix "DEFMGMT: ".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/platform/wintypes.h"
#include "daemon/engine/veapi.h"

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

// ---- Engine start and stop, and the check for new definitions. The
// engine is reached only through the VE table (daemon/vebind.h).

inline constexpr size_t kPatternPathSize = 4096;
// The definitions utilities' code for a missing definitions base directory.
inline constexpr uint32_t kDuMissingBaseDir = 41;

// Result codes.
inline constexpr DWORD kPatternBadOrMissing = 0x20000085;
inline constexpr DWORD kPatternRolledBack = 0x20000093;
inline constexpr DWORD kEngineInitFailed = 0xCC00F000;
inline constexpr DWORD kEngineVersionMismatch = 0xCC016000;

// ReadPattern modes.
inline constexpr int kReadSearch = 1;
inline constexpr int kReadCurrentServer = 2;
inline constexpr int kReadCurrentOnly = 4;

// The engine handle and its information record (valid while the engine is
// started), the vendor text, the packed version of the set in use (0: none)
// and the directory of that set.
extern VEHANDLE VEhan;
extern VEINFO* VeInfo;
extern const char* VendorName;
extern std::atomic<uint32_t> g_dwPatternInUse;
extern char CurrentPatternPath[kPatternPathSize];
extern char PatternStoreDir[kPatternPathSize];
// Set when a remediation was asked for; cleared again once a set loads.
extern std::atomic<bool> g_bRemediationWanted;
// The heuristic level of the loaded set; the ProductControl watcher compares.
extern std::atomic<DWORD> g_currHeuristicLevel;

// Engine start at service start: 0 or an error code.
DWORD LoadVirusEngine();
// Engine stop at service stop (under the writer lock).
void UnloadVirusEngine();
// The same, unless scans hold the engine past `milliseconds`: false then,
// and the engine stays loaded for them (the process is ending).
bool UnloadVirusEngineWithin(uint32_t milliseconds);
// The engine's notify callback (handed to VEInit).
uint32_t PatternManagerNotify(uint32_t code, void* argument);
// Checks for and activates new definitions: 1 when a set was (re)loaded, 0
// when nothing changed or a remediation was started, -1 on failure.
int CheckPattern(BOOL reset);
// Searches (kReadSearch) or loads definitions: 0, kPatternBadOrMissing,
// kPatternRolledBack or -1.
DWORD ReadPattern(int mode, VEPATTINFO* info);

// The ProductControl watcher's step for "NewPatternFile": when the value is
// set it is cleared, the transferred pattern files are moved in and the
// definitions checked. CheckPattern's result, or 0 when the value was clear.
int CheckNewPatternFile();

// ---- Hooks of the neighbouring parts; each does nothing until its part
// installs it.
struct PatternManagerHooks {
  // Found-virus routine handed to VEInit (the daemon core's CallBack).
  VEVirusFoundCallback foundVirus = nullptr;
  // Notify codes 82 (member excluded by extension) and 83 (scanning an
  // archive): the answer to the engine.
  uint32_t (*excludedByExtension)(void* request) = nullptr;
  uint32_t (*scanningArchive)(void* request) = nullptr;
  // Notify code 85: keep a backup of a container before its rebuilt form
  // replaces it; 0 when made (its item number put into the report).
  uint32_t (*backupContainer)(void* report) = nullptr;
  // Notify code 86: the scanned file was replaced by its rebuilt form.
  uint32_t (*fileReplaced)(void* argument) = nullptr;
  // Remediation: may one start now (no download running, today's attempts
  // left), and start it (the "WDN Download" thread).
  bool (*mayRemediate)() = nullptr;
  void (*startRemediation)() = nullptr;
  // Pattern store housekeeping: restore hidden sets at engine start, purge
  // them after a good load, hide a set the engine refused (true when hidden),
  // keep a few old sets after a new one loaded.
  void (*restoreHiddenPatterns)() = nullptr;
  void (*purgeHiddenPatterns)() = nullptr;
  bool (*hidePattern)(const char* setPath) = nullptr;
  void (*keepOldPatterns)(uint32_t version) = nullptr;
  // Moves the pattern files of the transfer directory into the store.
  void (*moveXferPatternFiles)() = nullptr;
  // The definitions events (loaded, rolled back, missing): message number
  // and its text argument.
  void (*definitionsEvent)(uint32_t eventType, uint32_t message, const char* text) = nullptr;
  // The tray's engine and definitions versions.
  void (*setVersions)(uint64_t engineVersion, uint32_t defsVersion) = nullptr;
};
void SetPatternManagerHooks(const PatternManagerHooks& hooks);
