// Text helpers of the scan broker: a decimal reader and the moves between
// the plug-in's UTF-8 texts and callers that use the locale's encoding,
// with the size-query protocol of the plug-in's copy-out operations (a size
// of 0 asks for the size needed, terminator included).
#pragma once

#include <cstdint>
#include <string>

namespace sb {

inline constexpr int32_t kSbInsufficientBuffer = 122;
inline constexpr int32_t kSbInvalidArg = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kSbFail = static_cast<int32_t>(0x80004005u);

// A signed decimal (leading blanks and a sign allowed, stops at the first
// non-digit): 0, or 0x80004005 for the values an overflow gives (stored).
int32_t ParseDecimal(const char* text, uint32_t* value);
// Locale text to UTF-8 (unchanged bytes when it cannot be converted).
int32_t TextToString(std::string* out, const char* text);
int32_t CopyTextOut(char* buffer, uint32_t* size, const char* text);
int32_t CopyStringOut(char* buffer, uint32_t* size, const std::string& text);

}  // namespace sb
