/*
 * Stores growing path texts in single heap blocks and finds the last characters or base name of a
 * path. Setting and appending go through the owner's pointer, because growth replaces the block;
 * text pointers obtained earlier are then stale. A validity word is checked before a block is used
 * or freed. The search helpers work on plain strings and step by character, not by byte.
 */
#include "daemon/engine/pathbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/text/strings.h"
#include "daemon/engine/enginetrace.h"

struct PathBuffer {
  uint32_t validity;
  size_t capacity;  // bytes of text, the terminator included
  char text[1];
};

namespace {

constexpr uint32_t kPathValid = 0x76546341;  // "AcTv"

bool Valid(const PathBuffer* b) { return b && b->validity == kPathValid; }

PathBuffer* NewBuffer(size_t capacity) {
  // The capacity counts from the text member, and zeroed memory makes the new text empty.
  void* p = std::calloc(1, offsetof(PathBuffer, text) + capacity);
  if (!p) return nullptr;
  auto* b = static_cast<PathBuffer*>(p);
  b->validity = kPathValid;
  b->capacity = capacity;
  return b;
}

void DeleteBuffer(PathBuffer* b) {
  b->validity = 0;
  std::free(b);
}

}  // namespace

char* PathSet(PathBuffer** owner, const char* text) {
  if (!owner || !text) return nullptr;
  size_t len = std::strlen(text);
  PathBuffer* b = *owner;
  if (b && !Valid(b)) return nullptr;
  // Strictly less, since the terminator needs a byte too. A 10-character text gets capacity 146,
  // so later texts of up to 145 characters reuse the block.
  if (b && len < b->capacity) {
    std::memmove(b->text, text, len + 1);
    return b->text;
  }
  // The text may lie in the old block: copy before freeing it.
  PathBuffer* n = NewBuffer(len + 136);
  if (n) std::memcpy(n->text, text, len + 1);
  // The old block goes even when the allocation failed, so the old text is lost; a failed append
  // keeps it.
  if (b) DeleteBuffer(b);
  *owner = n;
  return n ? n->text : nullptr;
}

char* PathAppend(PathBuffer** owner, int mode, const char* text) {
  if (!owner || !text) return nullptr;
  PathBuffer* b = *owner;
  if (!b) {
    if (!PathSet(owner, "")) return nullptr;
    b = *owner;
  }
  if (!Valid(b)) return nullptr;
  size_t add = std::strlen(text);
  // Returns before any separator is written, so appending "" as a path adds no trailing "/".
  if (add == 0) return b->text;
  size_t cur = std::strlen(b->text);
  // Five covers the space, both parentheses and the terminator, with one byte to spare.
  size_t need = cur + add + 5;
  if (need > b->capacity) {
    PathBuffer* n = NewBuffer(need + 128);
    if (!n) return nullptr;
    std::memcpy(n->text, b->text, cur + 1);
    // A text taken from the buffer itself moves with it.
    if (text >= b->text && text <= b->text + cur) text = n->text + (text - b->text);
    DeleteBuffer(b);
    *owner = b = n;
  }
  char* end = b->text + cur;
  switch (mode) {
    case kAppendPath: {
      // An empty text has no last character and gets no "/": "" and "b" give "b", while "a" and
      // "b" give "a/b".
      const char* last = LastChar(b->text);
      if (last && *last != '/' && *last != ':') *end++ = '/';
      break;
    }
    case kAppendWord:
    case kAppendParens:
      if (cur) *end++ = ' ';
      if (mode == kAppendParens) *end++ = '(';
      break;
    default: break;
  }
  // The length was taken before a separator could replace the old terminator, so text from this
  // same buffer is still copied at its original length.
  std::memmove(end, text, add);
  end += add;
  if (mode == kAppendParens) *end++ = ')';
  *end = '\0';
  return b->text;
}

void PathTruncate(PathBuffer* buffer, size_t length) {
  // A length beyond the current end leaves the text as it is.
  if (Valid(buffer) && length < buffer->capacity) buffer->text[length] = '\0';
}

void PathFree(PathBuffer** owner) {
  if (!owner || !Valid(*owner)) return;
  DeleteBuffer(*owner);
  *owner = nullptr;
}

const char* PathText(const PathBuffer* buffer) { return Valid(buffer) ? buffer->text : nullptr; }

size_t PathCapacity(const PathBuffer* buffer) { return Valid(buffer) ? buffer->capacity : 0; }

const char* LastChars(const char* text, int n, bool nullWhenShort) {
  if (!text || !*text || n > 4 || n < 1) return nullptr;
  const char* end = text + std::strlen(text);
  const char* p = end;
  for (int i = 0; i < n; ++i) {
    // Reached only when characters run out: "abc" with n 3 gives "abc", with n 4 "" or null.
    if (p == text) return nullWhenShort ? nullptr : end;
    p = CharPrev(text, p);
  }
  return p;
}

const char* LastChar(const char* text) { return LastChars(text, 1, true); }

const char* BaseName(const char* path, char* out, size_t outSize) {
  if (!path) {
    VeTrace(kTraceError, "invalid parameter!");
    if (out && outSize) *out = '\0';
    return "";
  }
  const char* slash = MbcsStrRChr(path, '/');
  // A slash wins over a colon, and a path ending in "/" gives "".
  const char* base = slash ? slash + 1 : nullptr;
  if (!base) {
    const char* colon = MbcsStrRChr(path, ':');
    base = colon ? colon + 1 : path;
  }
  if (out && outSize) {
    SafeStrCopy(out, base, outSize);
    return out;
  }
  // Without an output buffer the result points into the caller's path and lives only as long as it
  // does.
  return base;
}
