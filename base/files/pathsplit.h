// Splitting and joining paths written with either separator ("/" or "\\").
// Outputs are plain buffers: each output of a split needs room for the
// whole path and its terminator; a join's output for all parts, one
// separator, one dot and the terminator.
#pragma once

#include <cwchar>

// Splits the path into directory, name and extension (each output may be
// null). Text up to the first ":" is skipped; the drive output is always
// empty. Only a path beginning with a separator has a directory part, which
// ends with its last separator and is given with "/" throughout.
void _splitpath(const char* path, char* drive, char* dir, char* name, char* ext);
void _wsplitpath(const wchar_t* path, wchar_t* drive, wchar_t* dir, wchar_t* name, wchar_t* ext);

// Joins directory ("\\" turned into "/", a "/" added when missing), name and
// extension (a "." added in front when missing). The drive is not read.
// Returns 0.
int _makepath(char* out, const char* drive, const char* dir, const char* name, const char* ext);
int _wmakepath(wchar_t* out, const wchar_t* drive, const wchar_t* dir, const wchar_t* name,
               const wchar_t* ext);

// Replaces every "\\" by "/" in place; returns the path.
char* SlashPath(char* path);
