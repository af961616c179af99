// Clean-up of the adapter's working directories. Entries are removed
// through a descriptor of the directory (never through a symbolic link put
// in its place), each by its own name.
#pragma once

// Clears the subdirectory "Wild" of dir and removes it.
void DeleteWildFiles(const char* dir);
// Removes every entry that is not a directory from dir (or from its
// subdirectory sub), after clearing the target's "Wild" subdirectory (unless
// sub is "Wild" itself); with removeDir the target directory is removed too
// when nothing is left in it.
void DeleteFiles(const char* dir, const char* sub, bool removeDir);

// A directory the adapter may trust by its path: a real directory (not a
// symbolic link) owned by the effective user.
bool IsTrustedDirectory(const char* path);
// Makes sure a directory exists as a trusted one: created with mode 0700
// when missing; false when it cannot be made or what is there is not trusted.
bool EnsureTrustedDirectory(const char* path);
