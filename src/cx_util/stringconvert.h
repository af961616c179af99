// Text conversions of the component family: narrow and wide text through the
// C library's locale, and UTF-32 to UTF-8 and back in the six-byte form of
// RFC 2279.
#pragma once

#include <cstddef>
#include <string>

namespace cx::Util {

// Conversion codes of the UTF converters.
enum : int {
  kConvertOk = 0,
  kConvertNullArgument = 1,
  kConvertMalformed = 2,
  kConvertTooSmall = 3,
  kConvertOutOfRange = 4,
  kConvertNoMemory = 5,
};

bool WideToNarrow(const std::wstring& in, std::string& out);
bool NarrowToWide(const std::string& in, std::wstring& out);

// buffer null: measures (bytes including the NUL) into *size.
int ConvertUTF32ToUTF8(char* buffer, const wchar_t* source, size_t* size);
// buffer null: measures (code points including the terminator) into *size.
int ConvertUTF8ToUTF32(wchar_t* buffer, const char* source, size_t* size);

int WideToUTF8(const std::wstring& in, std::string& out);
int UTF8ToWide(const std::string& in, std::wstring& out);

}  // namespace cx::Util
