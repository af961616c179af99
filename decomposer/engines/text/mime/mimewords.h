// MIME words: the keyword codes of header names, transfer encodings,
// content-type and disposition words, dates and S/MIME values; the charset
// numbers; and the decoders of header text (RFC 2047 encoded words, RFC
// 2231 extended values, in-memory base64).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mimewords {

inline constexpr uint32_t kUnknownWord = 184;
inline constexpr uint32_t kFlagResent = 0x80000000u;
inline constexpr uint32_t kFlagXPrefix = 0x40000000u;
inline constexpr uint32_t kFlagSection = 0x20000000u;

struct Lookup {
  uint32_t code = kUnknownWord;
  uint32_t flags = 0;     // bits of kFlag*
  bool xPrefix = false;   // the word began with X-
  int32_t section = -1;   // contexts 3 and 4: the number after an asterisk (0 when none), -1 without one
  bool extended = false;  // an asterisk ends the name (an RFC 2231 encoded value)
};

// Context 0 header names, 1 Received words, 2 transfer encodings (prefix
// test), 3 disposition words, 4 content-type words, 5 days, 6 months,
// 7 zones, 8 S/MIME values.
Lookup LookupKeyword(std::string_view word, uint32_t context);
// The names a header line may have for LookupKeyword to know it in
// context 0, in lower case: each table word, and each with an X- and a
// Resent- prefix. Those that end in the byte last (lower case).
const std::vector<std::string>& FieldNamesEndingIn(uint8_t last);
// The table words (without a prefix) that end in the two bytes (lower
// case), longest first; null when none does.
const std::vector<std::string>* FieldNamesEndingIn(uint8_t before, uint8_t last);
int32_t ParseDecimal(std::string_view text);

// Position in the charset table; 0 (us-ascii) when unknown.
uint32_t GetCharsetNumber(std::string_view name);
inline constexpr uint32_t kCharsetCount = 273;
const char* CharsetName(uint32_t number);

// Base64 text held in memory: blanks skipped, any other stray byte fails.
// False on failure.
bool DecodeBase64Text(std::string_view text, std::string* out);

// Encoded words replaced by their bytes; charset: of the last word (0 when
// none). defaultName is written in place of a word that decodes to
// nothing, and the decoding stops there.
std::string DecodeEncodedWords(std::string_view text, uint32_t* charset, bool* seen, std::string_view defaultName);

// An RFC 2231 value charset'language'value: true with the percent escapes
// decoded and the charset number when both apostrophes are present.
bool DecodeExtendedValue(std::string_view text, std::string* out, uint32_t* charset);
// Percent escapes alone (continuation sections without a charset).
std::string PercentDecode(std::string_view text);

}  // namespace mimewords
