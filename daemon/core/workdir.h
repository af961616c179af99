// The scanning engine's working directory: where the engine and the
// decomposer put what they take out of containers ("I2_MERV.TMP" and its
// "dec" below it). It is private to the daemon: made with a name of its
// own (mkdtemp-style, mode 0700) under a parent only root can write, which
// no cleaner of temporary files ages away, and trusted only after its owner
// and mode were checked. A fixed name in a shared directory could be made
// first by anyone, and its owner then decides what the engine may open.
//
// It is made once at start and held for the run (its directory descriptor
// stays open); its path is asked of this module only. When it cannot be
// had, the daemon says so at the error level at start and once a day, and
// every container scan is a failed scan (never a clean file).
#pragma once

#include <string>

// Where the daemon makes it: a directory of the product's own, created 0700
// when missing.
inline constexpr char kEngineWorkParent[] = "/var/lib/korvalis";
// Name stem of the working directories in the parent.
inline constexpr char kEngineWorkStem[] = "engine-";

// Makes a working directory under `parent`: the parent (made 0700 when
// missing) must be a real directory of root's that nobody else may write;
// what earlier runs left there (names beginning with kEngineWorkStem) is
// removed; the new directory is checked by type, owner and mode. True with
// its path and an open directory descriptor (close-on-exec); false with the
// reason in words.
bool MakeEngineWorkDirectory(const char* parent, std::string* path, int* directoryFd, std::string* reason);
// Removes a tree through directory descriptors, never following a link; true
// when it is gone.
bool RemoveDirectoryTree(int parentFd, const char* name);

// The daemon's working directory: made by SetUpEngineWorkDirectory, "" when
// it could not be had (or before).
std::string EngineWorkDirectory();
// At start: makes it under kEngineWorkParent, or logs why it cannot be had
// (message 1499, the error level). True when it was made.
bool SetUpEngineWorkDirectory();
// Once a day while it is missing: says so again.
void RemindMissingEngineWorkDirectory();
// At shutdown: removes it.
void RemoveEngineWorkDirectory();
