// File utilities for definitions directories: making a directory, copying
// files (times kept), renaming over a target, and the definitions version
// read from a set's "VIRSCAN1.DAT". Each copy ends with a trace line naming
// its outcome and error word.
#pragma once

#include <cstdint>

// Error words.
inline constexpr int kDefsFileOk = 0;
inline constexpr int kDefsFileOpen = 1;
inline constexpr int kDefsFileRead = 2;
inline constexpr int kDefsFileWrite = 3;
inline constexpr int kDefsFilePath = 4;
inline constexpr int kDefsFileNoDir = 42;
inline constexpr int kDefsFileRename = 43;
inline constexpr int kDefsFileExists = 44;

// 0 when the directory exists or was made (mode 0700), else 42.
int DefsMakeDirectory(const char* path);
// Copies source to target in 1024-byte blocks and gives the target the
// source's access and modification times. With mustNotExist an existing
// target gives 44. A symbolic link at the target is never followed.
int CopyFileToFile(const char* source, const char* target, bool mustNotExist = false);
// Copies source into dir under name.
int CopyFileToDirFile(const char* source, const char* dir, const char* name);
// Copies source into dir under its own base name.
int CopyFileToDir(const char* source, const char* dir);
// Copies source into dir as "<base>.<tmpExt>", then renames it to
// "<base>.<finalExt>" (base: the source's base name without its extension).
int CopyFileToDirExtRename(const char* source, const char* dir, const char* tmpExt, const char* finalExt);
// rename; when that fails the target is made writable and removed and the
// rename tried again; when that fails too and deleteSourceOnFailure, the
// source is removed. 0 or 43.
int RenameOver(const char* source, const char* target, bool deleteSourceOnFailure);

// Packed definitions version of a set directory from the first 12 bytes of
// its "VIRSCAN1.DAT" (the name matched without regard to case); 0 when the
// file is missing, short or not a definitions file.
uint32_t DefsVersionOfDirectory(const char* dir);
// The same from the 12 header bytes themselves.
uint32_t DefsVersionFromHeader(const uint8_t header[12]);
