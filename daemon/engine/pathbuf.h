// Path buffers: small self-checking text buffers that grow on demand, in
// which the adapter keeps its directory and file paths. The owner holds a
// pointer to the buffer (null when none); every operation refuses a buffer
// whose validity word is wrong. Capacities are full width, so texts of any
// length are kept whole.
#pragma once

#include <cstddef>
#include <cstdint>

struct PathBuffer;

// Mode of PathAppend.
enum PathAppendMode : int {
  kAppendPlain = 0,   // the text unchanged
  kAppendPath = 1,    // a "/" between, unless the text so far ends in "/" or ":"
  kAppendWord = 2,    // " %s" ("%s" to an empty text)
  kAppendParens = 3,  // " (%s)" ("(%s)" to an empty text)
};

// Overwrites the buffer with text, making a new one when it is too small.
// Returns the buffer's text, or null (null text or owner, no memory: the
// owner pointer is then null).
char* PathSet(PathBuffer** owner, const char* text);
// Appends text by mode; a missing buffer is made from the text alone.
char* PathAppend(PathBuffer** owner, int mode, const char* text);
inline char* PathJoin(PathBuffer** owner, const char* text) { return PathAppend(owner, kAppendPath, text); }
// Cuts the text at length when the buffer is valid and length is below its capacity.
void PathTruncate(PathBuffer* buffer, size_t length);
// Frees a valid buffer and clears the owner pointer.
void PathFree(PathBuffer** owner);
// The buffer's text, or null for a null or invalid buffer.
const char* PathText(const PathBuffer* buffer);
size_t PathCapacity(const PathBuffer* buffer);

// Owns one path buffer for a scope.
class PathHolder {
 public:
  PathHolder() = default;
  PathHolder(const PathHolder&) = delete;
  PathHolder& operator=(const PathHolder&) = delete;
  ~PathHolder() { PathFree(&buffer_); }
  PathBuffer** operator&() { return &buffer_; }
  PathBuffer* get() const { return buffer_; }
  const char* text() const { return PathText(buffer_); }
  PathBuffer* release() {
    PathBuffer* b = buffer_;
    buffer_ = nullptr;
    return b;
  }

 private:
  PathBuffer* buffer_ = nullptr;
};

// Pointer to the n-th character from the end (multibyte characters); null
// for a null or empty text or n above 4; a shorter text gives "" (or null
// when nullWhenShort).
const char* LastChars(const char* text, int n, bool nullWhenShort);
// Pointer to the last character; null for a null or empty text.
const char* LastChar(const char* text);
// The part after the last "/" or, when there is none, after the last ":";
// copied into out (outSize bytes, terminated) when out is given. A null path
// traces "invalid parameter!" and gives "".
const char* BaseName(const char* path, char* out = nullptr, size_t outSize = 0);
