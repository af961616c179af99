/*
 * Converts names between their stored byte forms and wide strings, and strips leading parts off
 * archive paths. Three decoders build wide strings from local multibyte text, UTF-8, or the packed
 * form that refers back to a narrow name; Utf8FromWide turns wide strings into bytes again.
 * WideFromLocal and Utf8FromWide share a private coding for undecodable bytes, so a change to one
 * needs the matching change in the other. No state is kept between calls.
 */
#include "decomposer/engines/rar/rarnames.h"

#include <cwchar>

#include "decomposer/engines/rar/rarbase.h"

namespace DecRarEngine {

bool WideFromLocal(const char* text, size_t length, std::wstring* out) {
  out->clear();
  std::mbstate_t state{};
  bool marked = false;
  size_t i = 0;
  while (i < length && text[i] && out->size() < kNameChars - 1) {
    wchar_t c = 0;
    size_t n = mbrtowc(&c, text + i, length - i, &state);
    if (n == 0) break;
    if (n == size_t(-1) || n == size_t(-2)) {
      // A failed mbrtowc leaves the state unspecified or holding half a character; without this
      // reset the next byte would be decoded as a continuation of the bad one.
      state = std::mbstate_t{};
      uint8_t b = uint8_t(text[i]);
      if (b < 0x80) return false;
      if (!marked) {
        out->push_back(wchar_t(0xFFFE));
        marked = true;
      }
      // Byte 0x85 becomes 0xE085. Only this one byte is consumed, so decoding resumes at the byte
      // right after it.
      out->push_back(wchar_t(0xE000 + b));
      ++i;
      continue;
    }
    out->push_back(c);
    i += n;
  }
  return true;
}

bool WideFromUtf8(const char* text, size_t length, std::wstring* out) {
  out->clear();
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  bool ok = true;
  size_t i = 0;
  while (i < length && s[i] && out->size() < kNameChars - 1) {
    uint32_t c = s[i];
    int extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07;
      extra = 3;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must lie inside the input: with length 3
    // and i = 1, a three-byte character would need index 3 and is refused.
    if (extra > 0 && i + size_t(extra) >= length) return false;
    for (int k = 1; k <= extra; ++k) {
      uint8_t b = s[i + size_t(k)];
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six low bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
      c = c << 6 | (b & 0x3F);
    }
    // Step past the character before the range check, so that skipping F4 90 80 80 (0x110000) goes
    // on with the next character instead of looping on this one.
    i += size_t(extra) + 1;
    if (c >= 0x110000) {
      ok = false;
      continue;
    }
    out->push_back(wchar_t(c));
  }
  return ok;
}

size_t Utf8FromWide(const std::wstring& text, char* out, size_t size) {
  if (size == 0) return 0;
  size_t o = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = uint32_t(text[i]);
    if (c == 0xFFFE) continue;  // marker of raw bytes
    uint8_t bytes[4];
    size_t n = 0;
    if (c >= 0xE080 && c <= 0xE0FF) {
      bytes[0] = uint8_t(c - 0xE000);
      n = 1;
    } else {
      // A high and a low surrogate give one character: D83D DE00 is (0x3D << 10) + 0x200 + 0x10000
      // = 0x1F600. A surrogate without its partner falls through and is encoded alone in three
      // bytes.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && uint32_t(text[i + 1]) >= 0xDC00 &&
          uint32_t(text[i + 1]) <= 0xDFFF) {
        c = ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00) + 0x10000;
        ++i;
      }
      if (c < 0x80) {
        bytes[0] = uint8_t(c);
        n = 1;
      } else if (c < 0x800) {
        bytes[0] = uint8_t(0xC0 | c >> 6);
        bytes[1] = uint8_t(0x80 | (c & 0x3F));
        n = 2;
      } else if (c < 0x10000) {
        bytes[0] = uint8_t(0xE0 | c >> 12);
        bytes[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = uint8_t(0x80 | (c & 0x3F));
        n = 3;
      } else if (c <= 0x1FFFFF) {
        bytes[0] = uint8_t(0xF0 | c >> 18);
        bytes[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = uint8_t(0x80 | (c & 0x3F));
        n = 4;
      } else {
        continue;
      }
    }
    // size is at least 1 here, so size - 1 cannot wrap; it reserves the terminator's byte, and a
    // size of 4 holds at most 3 bytes of text.
    if (o + n > size - 1) break;  // never cut inside a character
    for (size_t k = 0; k < n; ++k) out[o++] = char(bytes[k]);
  }
  out[o] = 0;
  return o;
}

std::string Utf8FromWide(const std::wstring& text, size_t maxBytes) {
  // One byte more than maxBytes, for the terminator; the resize then drops it along with the
  // unused tail.
  std::string out(maxBytes + 1, '\0');
  out.resize(Utf8FromWide(text, out.data(), out.size()));
  return out;
}

std::wstring DecodeUnicodeName(const uint8_t* narrow, size_t narrowLength, const uint8_t* encoded,
                               size_t encodedLength) {
  std::wstring out;
  if (encodedLength == 0) return out;
  size_t pos = 0;
  // The first byte is the high byte shared by modes 1 and 3; the rest is flag bytes, each followed
  // by the data of up to four 2-bit modes, top bits first. Flags 0x6C mean modes 1, 2, 3, 0.
  const uint32_t high = encoded[pos++];
  uint32_t flags = 0;
  int flagBits = 0;
  auto narrowAt = [&](size_t i) -> uint32_t { return i < narrowLength ? narrow[i] : 0; };  // unsigned bytes
  while (pos < encodedLength && out.size() < kNameChars - 1) {
    if (flagBits == 0) {
      flags = encoded[pos++];
      flagBits = 8;
      if (pos >= encodedLength) break;
    }
    switch (flags >> 6) {
      case 0:
        out.push_back(wchar_t(encoded[pos++]));
        break;
      case 1:
        out.push_back(wchar_t(encoded[pos++] + (high << 8)));
        break;
      case 2:
        // With a single byte left nothing is appended, but pos still moves past the end and so
        // stops the loop.
        if (pos + 1 < encodedLength) out.push_back(wchar_t(Get16(encoded + pos)));
        pos += 2;
        break;
      case 3: {
        uint32_t length = encoded[pos++];
        // The low seven bits plus 2 give the run length, so 0x83 stands for 5 characters. The top
        // bit says that a correction byte follows.
        if (length & 0x80) {
          if (pos >= encodedLength) return out;
          uint32_t correction = encoded[pos++];
          for (length = (length & 0x7F) + 2; length > 0 && out.size() < kNameChars - 1; --length) {
            // The run reads the narrow name at the output's own index, so the two stay aligned.
            // The mask drops the carry before the high byte is added: 0x10 with correction 0x20
            // and high byte 0x04 gives 0x0430.
            out.push_back(wchar_t(((narrowAt(out.size()) + correction) & 0xFF) + (high << 8)));
          }
        } else {
          for (length += 2; length > 0 && out.size() < kNameChars - 1; --length) {
            out.push_back(wchar_t(narrowAt(out.size())));
          }
        }
        break;
      }
    }
    flags = (flags << 2) & 0xFF;
    flagBits -= 2;
  }
  return out;
}

std::wstring SafePath(const std::wstring& name) {
  std::wstring s = name;
  size_t cut = s.rfind(L"/../");
  // Everything through the last "/../" goes, so "a/../b/../c" becomes "c".
  if (cut != std::wstring::npos) s.erase(0, cut + 4);
  // Removing one prefix can expose another, so passes repeat until one changes nothing; each
  // repeat follows a shortening, which makes the loop end.
  for (bool changed = true; changed;) {
    changed = false;
    if (s.size() > 2 && s[0] == L'\\' && s[1] == L'\\') {
      size_t a = s.find(L'\\', 2);
      // b is the backslash after the second component: "\\host\share\x" becomes "x". With fewer
      // components the name is left as it is.
      size_t b = a == std::wstring::npos ? a : s.find(L'\\', a + 1);
      if (b != std::wstring::npos) {
        s.erase(0, b + 1);
        changed = true;
      }
    }
    size_t i = 0;
    for (;;) {
      if (i < s.size() && s[i] == L'/') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < s.size() && s[j] == L'.') ++j;
      // A run of dots of whatever length counts only when a slash follows, so "./x" and ".../x"
      // lose it while ".x" stays whole.
      if (j > i && j < s.size() && s[j] == L'/') {
        i = j + 1;
        continue;
      }
      break;
    }
    if (i > 0) {
      s.erase(0, i);
      changed = true;
    }
  }
  if (s == L"..") s.clear();
  return s;
}

}  // namespace DecRarEngine
