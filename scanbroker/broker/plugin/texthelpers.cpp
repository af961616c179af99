/*
 * Passes conversions on to the pipeline's helpers and adds a copy-out for std::string that follows
 * the size-query protocol.
 */
#include "scanbroker/broker/plugin/texthelpers.h"

#include <cstring>

#include "scanbroker/logpipe/textutil.h"

namespace sb {

// The pipeline's helpers are the same texts with the same results: one copy.
int32_t ParseDecimal(const char* text, uint32_t* value) { return kor::logpipe::ParseDecimal(text, value); }

int32_t TextToString(std::string* out, const char* text) {
  if (!out) return kSbInvalidArg;
  return kor::logpipe::TextToString(*out, text);
}

int32_t CopyTextOut(char* buffer, uint32_t* size, const char* text) {
  return kor::logpipe::CopyTextOut(buffer, size, text);
}

// For "abc", a *size of 0 is answered with 4. A second call with at least 4 copies the text and
// its terminator, while a smaller non-zero size is refused and nothing is written.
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
