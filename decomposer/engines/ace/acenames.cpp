/*
 * Turns stored name bytes into UTF-8 by looking each one up in a table of 16-bit code points, so
 * one to three output bytes are enough for a character.
 */
#include "decomposer/engines/ace/acenames.h"

namespace KorACE {

namespace {

const uint16_t kCodePage[256] = {
#include "decomposer/engines/ace/acecodepage.inc"
};

void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | (c >> 6));
    *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xE0 | (c >> 12));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

uint32_t AceCodePoint(uint8_t byte) { return kCodePage[byte]; }

std::string AceConvertName(const uint8_t* stored, size_t length) {
  if (length > kStoredNameLimit) length = kStoredNameLimit;
  if (length > kConvertedBytesLimit) length = kConvertedBytesLimit;
  std::string out;
  for (size_t i = 0; i < length && stored[i] != 0; ++i) {
    // Tested before the append: a name of 313 bytes still takes one more character and can end at
    // 316.
    if (out.size() > kUtf8Stop) break;
    const uint8_t b = stored[i] == '\\' ? uint8_t('/') : stored[i];
    AppendUtf8(&out, kCodePage[b]);
  }
  return out;
}

}  // namespace KorACE
