/*
 * Splits and joins Windows-style paths for narrow and wide characters, with one template behind
 * each pair of exported functions. Both slash kinds separate on input, and directory parts are
 * written with "/". No buffer sizes are passed: each output of a split needs room for the whole
 * path and its terminator.
 */
#include "base/files/pathsplit.h"

namespace {

template <typename C>
bool IsSeparator(C c) {
  return c == C('/') || c == C('\\');
}

template <typename C>
C Slashed(C c) {
  return c == C('\\') ? C('/') : c;
}

template <typename C>
void SetEmpty(C* out) {
  if (out) *out = C(0);
}

// Copies [begin, end) and terminates; with `slash`, "\\" becomes "/".
template <typename C>
void CopyRange(C* out, const C* begin, const C* end, bool slash) {
  if (!out) return;
  for (const C* s = begin; s < end; ++s) *out++ = slash ? Slashed(*s) : *s;
  *out = C(0);
}

template <typename C>
const C* EndOf(const C* s) {
  while (*s) ++s;
  return s;
}

// "C:\dir\a.tar.gz" gives the directory "/dir/", the name "a.tar" and the extension ".gz"; the
// drive is always left empty. Null outputs are skipped. The outputs are cleared before the path is
// read, so none may overlap it.
template <typename C>
void SplitPath(const C* path, C* drive, C* dir, C* name, C* ext) {
  SetEmpty(drive);
  SetEmpty(dir);
  SetEmpty(name);
  SetEmpty(ext);
  if (!path) return;
  const C* end = EndOf(path);
  const C* rest = path;
  for (const C* s = path; s < end; ++s) {
    if (*s == C(':')) {
      rest = s + 1;
      break;
    }
  }
  // A directory part is taken only when a separator comes first, after the colon if there is one.
  if (rest < end && IsSeparator(*rest)) {
    const C* last = rest;
    for (const C* s = rest; s < end; ++s) {
      if (IsSeparator(*s)) last = s;
    }
    CopyRange(dir, rest, last + 1, true);
    rest = last + 1;
  }
  // The search starts after the directory, so dots in directory names do not count; ".profile" is
  // all extension.
  const C* dot = nullptr;
  for (const C* s = rest; s < end; ++s) {
    if (*s == C('.')) dot = s;
  }
  if (!dot) dot = end;
  CopyRange(name, rest, dot, false);
  CopyRange(ext, dot, end, false);
}

template <typename C>
int MakePath(C* out, const C* dir, const C* name, const C* ext) {
  if (!out) return 0;
  C* o = out;
  if (dir && *dir) {
    for (const C* s = dir; *s; ++s) *o++ = Slashed(*s);
    // The directory is not empty here, so there is a character to look back at. "a\b", "c" and
    // "txt" give "a/b/c.txt".
    if (o[-1] != C('/')) *o++ = C('/');
  }
  if (name) {
    for (const C* s = name; *s; ++s) *o++ = *s;
  }
  if (ext && *ext) {
    if (*ext != C('.')) *o++ = C('.');
    for (const C* s = ext; *s; ++s) *o++ = *s;
  }
  *o = C(0);
  return 0;
}

}  // namespace

void _splitpath(const char* path, char* drive, char* dir, char* name, char* ext) {
  SplitPath(path, drive, dir, name, ext);
}

void _wsplitpath(const wchar_t* path, wchar_t* drive, wchar_t* dir, wchar_t* name, wchar_t* ext) {
  SplitPath(path, drive, dir, name, ext);
}

int _makepath(char* out, const char*, const char* dir, const char* name, const char* ext) {
  return MakePath(out, dir, name, ext);
}

int _wmakepath(wchar_t* out, const wchar_t*, const wchar_t* dir, const wchar_t* name,
               const wchar_t* ext) {
  return MakePath(out, dir, name, ext);
}

char* SlashPath(char* path) {
  if (!path) return path;
  for (char* s = path; *s; ++s) {
    if (*s == '\\') *s = '/';
  }
  return path;
}
