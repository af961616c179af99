/*
 * Parses decimal text and converts text between the locale's charset and UTF-8, answering with
 * small result codes. Both text helpers skip conversion in a UTF-8 locale and fall back to the
 * unconverted bytes when conversion fails, so a failed conversion is not reported to the caller.
 */
#include "scanbroker/logpipe/textutil.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text/charset.h"

namespace kor::logpipe {

int ParseDecimal(const char* text, uint32_t* value) {
  if (!text || !value) return kTextInvalidArg;
  // Text without digits gives 0 and kTextOk; "-5" is stored as 4294967291.
  long v = strtol(text, nullptr, 10);
  // A long is 64-bit here: clamp as a 32-bit long would saturate.
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *value = static_cast<uint32_t>(static_cast<int32_t>(v));
  return (v == INT32_MAX || v == INT32_MIN) ? kTextFail : kTextOk;
}

int TextToString(std::string& out, const char* text) {
  if (!text) return kTextInvalidArg;
  if (IsUtf8Locale()) {
    out.assign(text);
    return kTextOk;
  }
  std::vector<char> converted;
  if (ConvertLocaleToUtf8(text, -1, converted, false) && !converted.empty()) {
    out.assign(converted.data());
  } else {
    out.assign(text);
  }
  return kTextOk;
}

int CopyTextOut(char* buffer, uint32_t* size, const char* text) {
  if (!text || !size) return kTextInvalidArg;
  if (*size != 0 && !buffer) return kTextInvalidArg;
  size_t needed = strlen(text) + 1;
  if (*size == 0) {
    *size = static_cast<uint32_t>(needed);
    return kTextOk;
  }
  if (*size < needed) return kTextTooSmall;
  if (IsUtf8Locale()) {
    memcpy(buffer, text, needed);
    *size = static_cast<uint32_t>(needed);
    return kTextOk;
  }
  std::vector<char> converted;
  if (!ConvertUtf8ToLocale(text, -1, converted, false) || converted.empty()) {
    // The count in needed includes the terminator, so the fallback copy carries it too.
    converted.assign(text, text + needed);
  }
  // The converted text ends at its first terminator, wherever that is.
  const size_t n = strnlen(converted.data(), converted.size()) + 1;
  if (n > *size) return kTextTooSmall;
  // If converted holds no terminator, n is its size plus one; hence only n - 1 bytes are copied
  // and the terminator is written separately.
  memcpy(buffer, converted.data(), n - 1);
  buffer[n - 1] = '\0';
  *size = static_cast<uint32_t>(n);
  return kTextOk;
}

}  // namespace kor::logpipe
