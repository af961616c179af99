// The canonical form of a file path: doubled slashes, "." and ".." removed
// and, on request, symbolic links replaced by their targets.
#pragma once

#include <string>

// Link replacements allowed in one call; more means a loop (ELOOP).
inline constexpr int kMaxCanonicalLinks = 40;

// Replaces the path by its canonical form and returns 0, or returns the errno
// of the failure with the path holding the part resolved so far: EINVAL for
// an empty result, ENOTDIR when ".." follows something that is not a
// directory, ENOMEM when a link target cannot be buffered, ELOOP after
// kMaxCanonicalLinks link replacements, else the error of getcwd, stat,
// lstat or readlink. A backslash makes the next character ordinary, so an
// escaped slash does not separate. ".." needs the directory before it to
// exist; with link resolution every component must exist.
int GetCanonicalPath(std::string& path, bool resolveLinks);
