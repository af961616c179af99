#include "scanbroker/broker/plugin/texthelpers.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text/charset.h"

namespace sb {

int32_t ParseDecimal(const char* text, uint32_t* value) {
  if (!text || !value) return kSbInvalidArg;
  long parsed = strtol(text, nullptr, 10);
  // A long is 64 bits here: clamp as a 32-bit reader would.
  if (parsed > INT32_MAX) parsed = INT32_MAX;
  if (parsed < INT32_MIN) parsed = INT32_MIN;
  *value = static_cast<uint32_t>(static_cast<int32_t>(parsed));
  return (parsed == INT32_MAX || parsed == INT32_MIN) ? kSbFail : 0;
}

int32_t TextToString(std::string* out, const char* text) {
  if (!text || !out) return kSbInvalidArg;
  if (IsUtf8Locale()) {
    *out = text;
    return 0;
  }
  std::vector<char> converted;
  if (ConvertLocaleToUtf8(text, -1, converted, false) && !converted.empty()) {
    *out = std::string(converted.data());
  } else {
    *out = text;
  }
  return 0;
}

int32_t CopyTextOut(char* buffer, uint32_t* size, const char* text) {
  if (!text || !size) return kSbInvalidArg;
  if (*size != 0 && !buffer) return kSbInvalidArg;
  const uint32_t needed = static_cast<uint32_t>(strlen(text)) + 1;
  if (*size == 0) {
    *size = needed;
    return 0;
  }
  if (*size < needed) return kSbInsufficientBuffer;
  if (IsUtf8Locale()) {
    memcpy(buffer, text, needed);
    *size = needed;
    return 0;
  }
  std::vector<char> converted;
  if (!ConvertUtf8ToLocale(text, -1, converted, false) || converted.empty()) {
    converted.assign(text, text + needed);
  }
  const uint32_t n = static_cast<uint32_t>(strnlen(converted.data(), converted.size())) + 1;
  if (n > *size) return kSbInsufficientBuffer;
  memcpy(buffer, converted.data(), n - 1);
  buffer[n - 1] = '\0';
  *size = n;
  return 0;
}

int32_t CopyStringOut(char* buffer, uint32_t* size, const std::string& text) {
  if (!size) return kSbInvalidArg;
  const uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
  if (*size == 0) {
    *size = needed;
    return 0;
  }
  if (!buffer || *size < needed) return kSbInvalidArg;
  memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return 0;
}

}  // namespace sb
