/*
 * Turns a foundation object into indented text on a stream. PrintObject asks the object for one
 * interface after another and prints it in the form of the first that answers. For the two
 * collection kinds it walks the entries and passes each to PrintValue, which fetches the value by
 * key according to its type. A value that is itself an object goes back to PrintObject one level
 * deeper, so the two functions call each other down to the leaves. No state is kept between calls;
 * the level travels in the indent argument.
 */
#include "src/foundry/tools/dumptree.h"

#include <cstdio>
#include <string>
#include <vector>

#include "sdk/cx/include/cx_loader"
#include "src/cx_util/stringconvert.h"

namespace cxtool {

namespace {

// Gives two digits per byte with a space between bytes, so the bytes 1 and 255 become "01 FF". The
// four-character buffer just holds a space, two digits and the terminator.
std::string Hex(const void* data, size_t size) {
  std::string text;
  const auto* p = static_cast<const uint8_t*>(data);
  char b[4];
  for (size_t i = 0; i < size; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    text += b;
  }
  return text;
}

// The first three fields print as whole numbers and the last eight bytes one by one, which makes
// 38 characters with the braces.
std::string Guid(const _KORCXGUID& g) {
  char b[48];
  snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// Keeps a stored text on one line: quotes and backslashes get a backslash, control characters
// become \x and two digits, so a newline shows as \x0A. Bytes from 0x80 up pass unchanged to keep
// UTF-8 readable. The loop variable must be unsigned, or those bytes could be negative and count
// as control characters.
std::string Quoted(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02X", c);
      q += b;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

std::string Wide(const wchar_t* w) {
  std::string utf8;
  if (!w || cx::Util::WideToUTF8(w, utf8) != 0) return "(unconvertible)";
  return utf8;
}

// Finishes the line that PrintObject began with the key. It works on the interface common to both
// collection kinds, where key is either a real key or an index. The scalar targets start at zero,
// so a read that fails prints zero and not an undefined value.
void PrintValue(std::ostream& out, cx::IValueCollection* c, unsigned key, int indent) {
  using VC = cx::IValueCollection;
  switch (c->GetValueType(key)) {
    case VC::eUnknownValue: out << "empty\n"; return;
    case VC::eBoolValue: { bool v = false; c->GetValue(key, v); out << "bool " << (v ? "true" : "false") << "\n"; return; }
    // The cast makes the stream print a number; a char type would come out as a character.
    case VC::eInt8Value: { signed char v = 0; c->GetValue(key, v); out << "int8 " << int(v) << "\n"; return; }
    case VC::eUInt8Value: { unsigned char v = 0; c->GetValue(key, v); out << "uint8 " << unsigned(v) << "\n"; return; }
    case VC::eInt16Value: { short v = 0; c->GetValue(key, v); out << "int16 " << v << "\n"; return; }
    case VC::eUInt16Value: { unsigned short v = 0; c->GetValue(key, v); out << "uint16 " << v << "\n"; return; }
    case VC::eInt32Value: { int v = 0; c->GetValue(key, v); out << "int32 " << v << "\n"; return; }
    case VC::eUInt32Value: { unsigned v = 0; c->GetValue(key, v); out << "uint32 " << v << "\n"; return; }
    case VC::eInt64Value: { long long v = 0; c->GetValue(key, v); out << "int64 " << v << "\n"; return; }
    case VC::eUInt64Value: { unsigned long long v = 0; c->GetValue(key, v); out << "uint64 " << v << "\n"; return; }
    case VC::eDoubleValue: { double v = 0; c->GetValue(key, v); out << "double " << v << "\n"; return; }
    case VC::eGuidValue: { _KORCXGUID v{}; c->GetValue(key, v); out << "guid " << Guid(v) << "\n"; return; }
    case VC::eSystemTimeValue: {
      _SYSTEMTIME t{};
      c->GetValue(key, t);
      char b[64];
      snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
               t.wSecond, t.wMilliseconds);
      out << "systemtime " << b << "\n";
      return;
    }
    case VC::eStringValue: {
      unsigned n = c->GetValueSize(key);
      // The size counts the terminator, so "abc" needs 4. At least one zeroed element is kept,
      // which leaves a valid empty string if the size is 0.
      std::vector<char> b(n ? n : 1);
      c->GetValue(key, b.data(), static_cast<unsigned>(b.size()));
      out << "string " << Quoted(std::string(b.data())) << "\n";
      return;
    }
    case VC::eWStringValue: {
      unsigned n = c->GetValueSize(key);
      // Sizes of wide strings are in bytes at 4 per character: L"ab" reports 12, which makes 3
      // elements with the terminator.
      std::vector<wchar_t> b(n / 4 ? n / 4 : 1);
      c->GetValue(key, b.data(), static_cast<unsigned>(b.size() * 4));
      out << "wstring " << Quoted(Wide(b.data())) << "\n";
      return;
    }
    case VC::eBufferValue: {
      unsigned n = c->GetValueSize(key);
      std::vector<uint8_t> b(n ? n : 1);
      // A read into a target of size 0 is refused, so an empty buffer is not fetched at all.
      if (n) c->GetValue(key, static_cast<void*>(b.data()), n);
      out << "buffer " << n << " bytes: " << Hex(b.data(), n) << "\n";
      return;
    }
    case VC::eVariantValue: out << "variant\n"; return;
    case VC::eInterfaceValue: {
      cx::IKorBase* object = nullptr;
      if (!c->GetValue(key, object) || !object) {
        out << "object null\n";
        return;
      }
      // GetValue hands over a counted reference. Attach takes it without adding another, and the
      // holder releases it after the nested print.
      cx::CKorPtr<cx::IKorBase> holder;
      holder.Attach(object);
      out << "object ";
      PrintObject(out, object, indent);
      return;
    }
  }
  out << "unknown\n";
}

}  // namespace

// Writes its first line without padding, because the caller may already have written the key and
// "object " in front of it. The padding is for the entries below: two spaces at indent 0, four at
// indent 1. The object must not be null.
void PrintObject(std::ostream& out, cx::IKorBase* object, int indent) {
  std::string pad(static_cast<size_t>(indent) * 2 + 2, ' ');
  cx::CKorPtr<cx::IKeyValueCollection> kvc;
  cx::CKorPtr<cx::IIndexValueCollection> ivc;
  cx::CKorPtr<cx::IString> str;
  cx::CKorPtr<cx::IUTF8String> utf8;
  cx::CKorPtr<cx::IMemory> mem;
  // The first interface that answers decides the form, so the order of these tests matters for an
  // object that offers several.
  if (object->QueryInterface(cx::IID_KeyValueCollection, kvc.out()) >= 0 && kvc) {
    unsigned n = kvc->GetCount();
    out << "kvc " << n << (n == 1 ? " entry\n" : " entries\n");
    for (unsigned i = 0; i < n; ++i) {
      unsigned key = 0;
      // Keys need not run from 0, so the key at each position is looked up first. The index
      // collection below uses the position itself.
      kvc->GetKeyAtIndex(i, key);
      out << pad << "[" << key << "] ";
      PrintValue(out, kvc.get(), key, indent + 1);
    }
  } else if (object->QueryInterface(cx::IID_IndexValueCollection, ivc.out()) >= 0 && ivc) {
    unsigned n = ivc->GetCount();
    out << "ivc " << n << (n == 1 ? " entry\n" : " entries\n");
    for (unsigned i = 0; i < n; ++i) {
      out << pad << "[" << i << "] ";
      PrintValue(out, ivc.get(), i, indent + 1);
    }
  } else if (object->QueryInterface(cx::IID_String, str.out()) >= 0 && str) {
    switch (str->GetType()) {
      case 1: out << "string narrow " << Quoted(str->GetStringA()) << "\n"; break;
      case 2: out << "string wide " << Quoted(Wide(str->GetStringW())) << "\n"; break;
      default: out << "string empty\n"; break;
    }
  } else if (object->QueryInterface(cx::IID_UTF8String, utf8.out()) >= 0 && utf8) {
    // Built with an explicit length, so a null byte inside the text is shown as \x00 and does not
    // end it.
    out << "utf8 " << Quoted(std::string(utf8->GetString(), utf8->GetLength())) << "\n";
  } else if (object->QueryInterface(cx::IID_Memory, mem.out()) >= 0 && mem) {
    out << "memory " << mem->GetSize() << " bytes: " << Hex(mem->GetMemory(), mem->GetSize()) << "\n";
  } else {
    out << "object of an unknown kind\n";
  }
}

}  // namespace cxtool
