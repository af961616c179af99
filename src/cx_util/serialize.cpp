/*
 * Implements the byte format of saved objects as pairs of stream operators: each << here has a >>
 * that must read the same fields in the same order. Integers go through PutLE and GetLE, while
 * doubles and wide strings become text and travel as counted strings. The operators end in the
 * archive's virtual Write and Read. The stream archives forward these to an IStream and turn a
 * refusal into CArchiveException, so a chain of operators needs no checks in between.
 */
#include "src/cx_util/serialize.h"

#include <locale>
#include <sstream>

#include "src/cx_util/stringconvert.h"

namespace cx::Util {

namespace {
// Shifting instead of copying memory fixes the byte order whatever the host's: a uint16_t of
// 0x1234 is stored as 34 12.
template <class U>
void PutLE(COutputArchive& a, U v) {
  uint8_t bytes[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<uint8_t>(static_cast<unsigned long long>(v) >> (8 * i));
  a.Write(bytes, sizeof bytes);
}
template <class U>
U GetLE(CInputArchive& a) {
  uint8_t bytes[sizeof(U)];
  a.Read(bytes, sizeof bytes);
  unsigned long long v = 0;
  // Each byte is widened before the shift; as a plain int it would be too narrow for the upper
  // bytes of a uint64_t.
  for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
  return static_cast<U>(v);
}
}  // namespace

COutputArchive& COutputArchive::operator<<(bool v) { return *this << static_cast<uint8_t>(v ? 1 : 0); }
COutputArchive& COutputArchive::operator<<(int8_t v) { return *this << static_cast<uint8_t>(v); }
COutputArchive& COutputArchive::operator<<(uint8_t v) {
  Write(&v, 1);
  return *this;
}
COutputArchive& COutputArchive::operator<<(int16_t v) {
  PutLE<uint16_t>(*this, static_cast<uint16_t>(v));
  return *this;
}
COutputArchive& COutputArchive::operator<<(uint16_t v) {
  PutLE<uint16_t>(*this, v);
  return *this;
}
COutputArchive& COutputArchive::operator<<(int32_t v) {
  PutLE<uint32_t>(*this, static_cast<uint32_t>(v));
  return *this;
}
COutputArchive& COutputArchive::operator<<(uint32_t v) {
  PutLE<uint32_t>(*this, v);
  return *this;
}
COutputArchive& COutputArchive::operator<<(long long v) {
  PutLE<uint64_t>(*this, static_cast<uint64_t>(v));
  return *this;
}
COutputArchive& COutputArchive::operator<<(unsigned long long v) {
  PutLE<uint64_t>(*this, v);
  return *this;
}
// 3.14159265 is stored as a count of 7 and the text 3.14159, so the digits after the sixth are not
// kept.
COutputArchive& COutputArchive::operator<<(double v) {
  // Default stream formatting in the classic locale: six significant digits.
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << v;
  return *this << text.str();
}
COutputArchive& COutputArchive::operator<<(const _KORCXGUID& v) {
  *this << v.Data1 << v.Data2 << v.Data3;
  Write(v.Data4, 8);
  return *this;
}
COutputArchive& COutputArchive::operator<<(const _SYSTEMTIME& v) {
  return *this << v.wYear << v.wMonth << v.wDayOfWeek << v.wDay << v.wHour << v.wMinute << v.wSecond
               << v.wMilliseconds;
}
COutputArchive& COutputArchive::operator<<(const std::string& v) {
  *this << static_cast<uint32_t>(v.size());
  // No terminator is written: "ab" takes six bytes, the count 02 00 00 00 and then 61 62.
  if (!v.empty()) Write(v.data(), static_cast<uint32_t>(v.size()));
  return *this;
}
// The saved count is that of the UTF-8 bytes, not of the wide characters. Text that cannot be
// converted is saved as an empty string.
COutputArchive& COutputArchive::operator<<(const std::wstring& v) {
  std::string utf8;
  if (WideToUTF8(v, utf8) != 0) utf8.clear();
  return *this << utf8;
}

CInputArchive& CInputArchive::operator>>(bool& v) {
  uint8_t b = 0;
  *this >> b;
  v = (b == 1);
  return *this;
}
CInputArchive& CInputArchive::operator>>(int8_t& v) {
  v = static_cast<int8_t>(GetLE<uint8_t>(*this));
  return *this;
}
CInputArchive& CInputArchive::operator>>(uint8_t& v) {
  v = GetLE<uint8_t>(*this);
  return *this;
}
CInputArchive& CInputArchive::operator>>(char& v) {
  v = static_cast<char>(GetLE<uint8_t>(*this));
  return *this;
}
CInputArchive& CInputArchive::operator>>(int16_t& v) {
  v = static_cast<int16_t>(GetLE<uint16_t>(*this));
  return *this;
}
CInputArchive& CInputArchive::operator>>(uint16_t& v) {
  v = GetLE<uint16_t>(*this);
  return *this;
}
CInputArchive& CInputArchive::operator>>(int32_t& v) {
  v = static_cast<int32_t>(GetLE<uint32_t>(*this));
  return *this;
}
CInputArchive& CInputArchive::operator>>(uint32_t& v) {
  v = GetLE<uint32_t>(*this);
  return *this;
}
CInputArchive& CInputArchive::operator>>(long long& v) {
  v = static_cast<long long>(GetLE<uint64_t>(*this));
  return *this;
}
CInputArchive& CInputArchive::operator>>(unsigned long long& v) {
  v = GetLE<uint64_t>(*this);
  return *this;
}
CInputArchive& CInputArchive::operator>>(double& v) {
  std::string text;
  *this >> text;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  // Stays 0 when the text does not begin with a number; no exception is raised.
  double parsed = 0;
  in >> parsed;
  v = parsed;
  return *this;
}
CInputArchive& CInputArchive::operator>>(_KORCXGUID& v) {
  *this >> v.Data1 >> v.Data2 >> v.Data3;
  Read(v.Data4, 8);
  return *this;
}
CInputArchive& CInputArchive::operator>>(_SYSTEMTIME& v) {
  return *this >> v.wYear >> v.wMonth >> v.wDayOfWeek >> v.wDay >> v.wHour >> v.wMinute >> v.wSecond >>
         v.wMilliseconds;
}
CInputArchive& CInputArchive::operator>>(std::string& v) {
  uint32_t count = 0;
  *this >> count;
  if (count == 0) {
    v.clear();
    return *this;
  }
  Require(count);  // a length beyond the input is a truncated input, not an allocation
  // Filled as a local string first, so v keeps its old value if Read throws.
  std::string text(count, '\0');
  Read(text.data(), count);
  v.swap(text);
  return *this;
}
CInputArchive& CInputArchive::operator>>(std::wstring& v) {
  std::string utf8;
  *this >> utf8;
  std::wstring wide;
  // The bytes are consumed either way; v keeps its old value when they cannot be converted.
  if (UTF8ToWide(utf8, wide) == 0) v.swap(wide);
  return *this;
}

void CStreamOutputArchive::Write(const void* data, uint32_t count) {
  if (!stream_->Write(data, count)) throw CArchiveException();
}

void CStreamInputArchive::Read(void* data, uint32_t count) {
  if (!stream_->Read(data, count)) throw CArchiveException();
}

// Gives 0 when the stream cannot tell its size or position; Require then refuses any non-empty
// string, though plain integers can still be read. A position past the end also gives 0 instead of
// wrapping around.
uint64_t CStreamInputArchive::Remaining() const {
  uint64_t size = 0, position = 0;
  if (!stream_->GetSize(size) || !stream_->GetPosition(position)) return 0;
  return size > position ? size - position : 0;
}

namespace serialization::detail {
KORCXRESULT CNullStream::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  // The caller must receive the address of the IStream part, hence this conversion before the
  // pointer becomes a void pointer.
  const IStream* s = this;
  bool match = KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_Stream);
  return Give(match ? s : nullptr, out);
}
}  // namespace serialization::detail

}  // namespace cx::Util
