// The small text helpers the pipeline needs: decimal parsing, locale <-> UTF-8
// moves with the size-query protocol, and bounded formatting into strings.
#pragma once

#include <cstdint>
#include <string>

namespace kor::logpipe {

// Windows-style results of the helpers.
inline constexpr int kTextOk = 0;
inline constexpr int kTextTooSmall = 122;
inline constexpr int kTextInvalidArg = static_cast<int>(0x80070057u);
inline constexpr int kTextFail = static_cast<int>(0x80004005u);

// strtol semantics; 0x80004005 when the value is one an overflow gives (the
// value is stored all the same).
int ParseDecimal(const char* text, uint32_t* value);
// Locale text to UTF-8 (unchanged bytes when it cannot be converted).
int TextToString(std::string& out, const char* text);
// UTF-8 to locale text into buffer; size 0 asks the size (terminator
// included); 122 when it does not fit.
int CopyTextOut(char* buffer, uint32_t* size, const char* text);

}  // namespace kor::logpipe
