/*
 * Converts registry names and string data between the locale encoding and UTF-8 around the calls
 * ending in Utf8. A name going out is held by a Utf8Name for the length of the call, and string
 * data going out is rewritten by ConvertStringData. Data coming in is read into a temporary buffer
 * sized by Quadruple, then HandOver converts it, fits it to the caller's buffer and picks the
 * result. RegCreateKeyEx and RegEnumKeyEx check their arguments and go through RegCreateKey and
 * RegEnumKey. No state is kept here between calls.
 */
#include "base/registry/reglocale.h"

#include <cstring>
#include <vector>

#include "base/text/charset.h"
#include "base/registry/regcodec.h"

namespace {

// A name converted to UTF-8; null stays null.
class Utf8Name {
 public:
  // The pointer from get() leads into buffer_, so the object must outlive the call that uses the
  // name. A copy of the object would still point into the original's buffer.
  explicit Utf8Name(const char* text) {
    if (text) {
      ConvertLocaleToUtf8(text, -1, buffer_, false);
      text_ = buffer_.data();
    }
  }
  const char* get() const { return text_; }

 private:
  std::vector<char> buffer_;
  const char* text_ = nullptr;
};

// Converts every run of non-zero bytes and keeps each zero byte where it
// is, so a multi-string keeps all of its strings and its terminators.
std::vector<char> ConvertRuns(const char* text, size_t length, bool toUtf8) {
  std::vector<char> out;
  std::vector<char> piece;
  size_t i = 0;
  while (i < length) {
    if (text[i] == 0) {
      out.push_back(0);
      ++i;
      continue;
    }
    size_t end = i;
    while (end < length && text[end] != 0) ++end;
    if (toUtf8) {
      ConvertLocaleToUtf8(text + i, static_cast<ptrdiff_t>(end - i), piece, false);
    } else {
      ConvertUtf8ToLocale(text + i, static_cast<ptrdiff_t>(end - i), piece, false);
    }
    // The converter ends each piece with a zero byte of its own, which is dropped here because the
    // source's zero bytes are copied by the branch above. "a\0b\0\0" thus gives a, 0, b, 0, 0 and
    // not doubled zeros.
    out.insert(out.end(), piece.begin(), piece.end() - 1);
    i = end;
  }
  return out;
}

// String data in the other encoding, ending with a zero byte counted in its
// size. Types 1 and 2 are one text (conversion stops at its first zero
// byte); a multi-string is converted string by string.
std::vector<char> ConvertStringData(DWORD type, const char* text, size_t length, bool toUtf8) {
  if (type == REG_MULTI_SZ) {
    std::vector<char> out = ConvertRuns(text, length, toUtf8);
    // Empty input, or input whose last string is not terminated, still ends with a zero byte.
    if (out.empty() || out.back() != 0) out.push_back(0);
    return out;
  }
  std::vector<char> out;
  if (toUtf8) {
    ConvertLocaleToUtf8(text, static_cast<ptrdiff_t>(length), out, false);
  } else {
    ConvertUtf8ToLocale(text, static_cast<ptrdiff_t>(length), out, false);
  }
  return out;
}

// Room for text of n bytes in the other encoding: four bytes a character.
// No name or value is longer than one message, so larger buffers are cut
// there rather than allocated.
DWORD Quadruple(DWORD n) {
  // The cut comes before the multiplication, so the result is at most four times kLongest whatever
  // length a caller passes. A length of 10 gives 40.
  constexpr DWORD kLongest = kor::reg::kMaxData + 1;
  return (n < kLongest ? n : kLongest) * 4;
}

// Hands data received in UTF-8 (`received` bytes of `temp`, `reported` the
// length the service told) to the caller, converting string data.
LONG HandOver(LONG status, DWORD type, const BYTE* temp, DWORD tempSize, DWORD reported, BYTE* data,
              DWORD* length) {
  // On entry *length is the caller's capacity and on return the value's size, so the capacity is
  // saved before it is overwritten.
  const DWORD given = *length;
  if (reported == 0) {
    *length = 0;
    return status;
  }
  if (!data) {
    *length = IsRegStringType(type) ? Quadruple(reported) : reported;
    return status;
  }
  // The service may tell a length greater than what fitted into `temp`; only the bytes that are
  // really there may be read.
  DWORD received = reported < tempSize ? reported : tempSize;
  if (IsRegStringType(type)) {
    std::vector<char> text(reinterpret_cast<const char*>(temp), reinterpret_cast<const char*>(temp) + received);
    // Text cut by the service has lost its terminator, so one is added before the conversion.
    if (status == ERROR_MORE_DATA) text.push_back(0);
    std::vector<char> local = ConvertStringData(type, text.data(), text.size(), false);
    DWORD size = static_cast<DWORD>(local.size());
    *length = reported > size ? reported : size;
    LONG result = *length > given ? ERROR_MORE_DATA : ERROR_SUCCESS;
    // Copies what fits and sets the last copied byte to zero, so cut text is still terminated.
    // With a capacity of 0 nothing is written, since data[copy - 1] would lie before the buffer.
    DWORD copy = size < given ? size : given;
    if (copy) {
      memcpy(data, local.data(), copy);
      data[copy - 1] = 0;
    }
    return result;
  }
  // Other types are copied byte for byte. With a capacity of 4 and a 10-byte value, `temp` has 17
  // bytes and receives all 10, 4 are copied, *length becomes 10 and the result is ERROR_MORE_DATA.
  DWORD copy = received < given ? received : given;
  if (copy) memcpy(data, temp, copy);
  *length = reported;
  return reported > given ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKey(HKEY key, const char* subKey, PHKEY result) {
  if (IsUtf8Locale()) return RegOpenKeyUtf8(key, subKey, result);
  Utf8Name name(subKey);
  return RegOpenKeyUtf8(key, name.get(), result);
}

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, DWORD access, PHKEY result) {
  if (IsUtf8Locale()) return RegOpenKeyExUtf8(key, subKey, options, access, result);
  Utf8Name name(subKey);
  return RegOpenKeyExUtf8(key, name.get(), options, access, result);
}

LONG RegCreateKey(HKEY key, const char* subKey, PHKEY result) {
  if (IsUtf8Locale()) return RegCreateKeyUtf8(key, subKey, result);
  Utf8Name name(subKey);
  return RegCreateKeyUtf8(key, name.get(), result);
}

// A null or empty subkey, or one that starts with a backslash, is refused before any request is
// sent. The unnamed parameters have no effect, and the caller's disposition variable is not
// written.
LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD, char*, DWORD, DWORD, void*, PHKEY result, DWORD*) {
  if (!subKey || !*subKey || *subKey == '\\') return ERROR_BAD_PATHNAME;
  return RegCreateKey(key, subKey, result);
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
  if (IsUtf8Locale()) return RegDeleteKeyUtf8(key, subKey);
  Utf8Name name(subKey);
  return RegDeleteKeyUtf8(key, name.get());
}

LONG RegDeleteValue(HKEY key, const char* valueName) {
  if (IsUtf8Locale()) return RegDeleteValueUtf8(key, valueName);
  Utf8Name name(valueName);
  return RegDeleteValueUtf8(key, name.get());
}

LONG RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD length) {
  if (IsUtf8Locale()) return RegSetValueExUtf8(key, valueName, reserved, type, data, length);
  Utf8Name name(valueName);
  // The test for a length above 0 also keeps `length - 1` below from wrapping. Null data, empty
  // data and other types go on unchanged, with only the name converted.
  if (data && length > 0 && IsRegStringType(type)) {
    // The last byte is the terminator; the converted text brings its own.
    const char* text = reinterpret_cast<const char*>(data);
    // A single string must be passed with its terminator counted: "abc" has length 4, 3 bytes are
    // converted and the converter adds the zero byte again. A multi-string goes in whole because
    // ConvertRuns keeps its zero bytes.
    std::vector<char> utf8 = type == REG_MULTI_SZ ? ConvertStringData(type, text, length, true)
                                                   : ConvertStringData(type, text, length - 1, true);
    return RegSetValueExUtf8(key, name.get(), reserved, type, reinterpret_cast<const BYTE*>(utf8.data()),
                             static_cast<DWORD>(utf8.size()));
  }
  return RegSetValueExUtf8(key, name.get(), reserved, type, data, length);
}

LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* length) {
  if (IsUtf8Locale()) return RegQueryValueExUtf8(key, valueName, reserved, type, data, length);
  Utf8Name name(valueName);
  // HandOver reads and writes *length, so a call without one goes straight through.
  if (!length) return RegQueryValueExUtf8(key, name.get(), reserved, type, data, length);
  // Without a data buffer one byte is enough, as only the type and length are wanted. The extra
  // byte keeps `temp` from being empty when the caller's capacity is 0.
  DWORD tempSize = data ? Quadruple(*length) + 1 : 1;
  std::vector<BYTE> temp(tempSize);
  // Asked for even when the caller passes no `type`, because HandOver needs it to decide whether
  // to convert.
  DWORD valueType = 0;
  DWORD reported = tempSize;
  LONG status = RegQueryValueExUtf8(key, name.get(), reserved, &valueType, temp.data(), &reported);
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return status;
  if (type) *type = valueType;
  return HandOver(status, valueType, temp.data(), tempSize, reported, data, length);
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type, BYTE* data,
                  DWORD* dataLength) {
  // Arguments that leave no name buffer to convert into, or data without a length, are left for
  // the UTF-8 call to judge.
  if (IsUtf8Locale() || !name || !nameLength || *nameLength == 0 || (data && !dataLength)) {
    return RegEnumValueUtf8(key, index, name, nameLength, reserved, type, data, dataLength);
  }
  const DWORD nameGiven = *nameLength;
  DWORD utf8NameSize = Quadruple(nameGiven);
  std::vector<char> utf8Name(utf8NameSize);
  DWORD valueType = 0;
  LONG status;
  DWORD tempSize = 0;
  std::vector<BYTE> temp;
  DWORD reported = 0;
  if (dataLength) {
    tempSize = data ? Quadruple(*dataLength) + 1 : 0;
    temp.resize(tempSize);
    // Set to the room in `temp`, and replaced by the call with the value's length. With a length
    // but no data buffer it starts at 0 and only the length is fetched.
    reported = tempSize;
    status = RegEnumValueUtf8(key, index, utf8Name.data(), &utf8NameSize, reserved, &valueType,
                              data ? temp.data() : nullptr, &reported);
  } else {
    status = RegEnumValueUtf8(key, index, utf8Name.data(), &utf8NameSize, reserved, &valueType, nullptr, nullptr);
  }
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return status;
  // A UTF-8 name that did not fit four bytes per character cannot fit the
  // caller's buffer once converted.
  if (utf8NameSize > utf8Name.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::vector<char> local;
  // The search for the end of the name is bounded by utf8NameSize, which the check above keeps
  // within the buffer.
  ConvertUtf8ToLocale(utf8Name.data(), static_cast<ptrdiff_t>(strnlen(utf8Name.data(), utf8NameSize)), local, false);
  // The converted size counts the terminator, the length handed back does not: "abcde" needs a
  // capacity of 6 and sets *nameLength to 5. When it does not fit, the caller's name, type and
  // data are left untouched.
  if (local.size() > nameGiven) return ERROR_INSUFFICIENT_BUFFER;
  memcpy(name, local.data(), local.size());
  *nameLength = static_cast<DWORD>(local.size() - 1);
  if (type) *type = valueType;
  if (!dataLength) return status;
  return HandOver(status, valueType, temp.data(), tempSize, reported, data, dataLength);
}

LONG RegEnumKey(HKEY key, DWORD index, char* name, DWORD size) {
  if (IsUtf8Locale() || !name || size == 0) return RegEnumKeyUtf8(key, index, name, size);
  DWORD utf8Size = Quadruple(size);
  std::vector<char> utf8(utf8Size);
  LONG status = RegEnumKeyUtf8(key, index, utf8.data(), utf8Size);
  if (status != ERROR_SUCCESS) return status;
  std::vector<char> local;
  ConvertUtf8ToLocale(utf8.data(), static_cast<ptrdiff_t>(strnlen(utf8.data(), utf8Size)), local, false);
  // Unlike RegEnumValue, this hands over a cut name. "alpha" takes 6 bytes; with a size of 4 the
  // caller gets "alp", a zero byte and ERROR_MORE_DATA.
  DWORD copy = local.size() < size ? static_cast<DWORD>(local.size()) : size;
  memcpy(name, local.data(), copy);
  name[copy - 1] = 0;
  return local.size() > size ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, char* className,
                  DWORD* classLength, FILETIME* lastWrite) {
  if (!name || !nameLength || reserved) return ERROR_INVALID_PARAMETER;
  // *nameLength goes in as the capacity with the terminator and comes back as the length without
  // it; on failure it keeps its value.
  LONG result = RegEnumKey(key, index, name, *nameLength);
  if (result != ERROR_SUCCESS) return result;
  *nameLength = static_cast<DWORD>(strnlen(name, *nameLength));
  // RegEnumKey yields a name only, so the class is given as empty and the time as zero. className
  // needs room for at least one byte, since *classLength is not consulted.
  if (className) className[0] = 0;
  if (classLength) *classLength = 0;
  if (lastWrite) *lastWrite = FILETIME{0, 0};
  return ERROR_SUCCESS;
}
