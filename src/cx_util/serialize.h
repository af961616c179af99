// The serialization framework: archives with the primitive encodings of every
// saved form (little-endian integers, counted strings, doubles as text), the
// counting streams that measure a saved form, and the persistence base.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "sdk/cx/include/cx_interfaces.h"
#include "src/cx_util/cxbaseimpl.h"
#include "src/cx_util/debuglog.h"

namespace cx::Util {

// A stream that refused a write or read, or input that ends early.
class CArchiveException : public std::exception {};

// Puts the encodings of the basic types on top of one virtual Write, so a subclass decides only
// where the bytes go. Each operator returns the archive, so fields can be chained in the order
// CInputArchive has to read them.
class COutputArchive {
 public:
  virtual ~COutputArchive() = default;
  virtual void Write(const void* data, uint32_t count) = 0;

  COutputArchive& operator<<(bool v);
  COutputArchive& operator<<(int8_t v);
  COutputArchive& operator<<(uint8_t v);
  // char is a type of its own in C++; without this overload it would be promoted to int and take
  // four bytes instead of one.
  COutputArchive& operator<<(char v) { return *this << static_cast<int8_t>(v); }
  COutputArchive& operator<<(int16_t v);
  COutputArchive& operator<<(uint16_t v);
  COutputArchive& operator<<(int32_t v);
  COutputArchive& operator<<(uint32_t v);
  COutputArchive& operator<<(long long v);
  COutputArchive& operator<<(unsigned long long v);
  // Stored in eight bytes whatever the width of long, and read back as a long long.
  COutputArchive& operator<<(long v) { return *this << static_cast<long long>(v); }
  COutputArchive& operator<<(unsigned long v) { return *this << static_cast<unsigned long long>(v); }
  COutputArchive& operator<<(double v);
  COutputArchive& operator<<(const _KORCXGUID& v);
  COutputArchive& operator<<(const _SYSTEMTIME& v);
  COutputArchive& operator<<(const std::string& v);
  COutputArchive& operator<<(const std::wstring& v);
};

// The reading counterpart of COutputArchive. A subclass supplies the bytes and tells how many are
// left; with 10 left, a string whose count says 4000000000 throws at once.
class CInputArchive {
 public:
  virtual ~CInputArchive() = default;
  virtual void Read(void* data, uint32_t count) = 0;
  // Bytes that can still be read; a length read from input is checked
  // against it before anything is allocated.
  virtual uint64_t Remaining() const = 0;
  // Throws CArchiveException when fewer than `count` bytes are left.
  void Require(uint64_t count) const {
    if (count > Remaining()) throw CArchiveException();
  }

  CInputArchive& operator>>(bool& v);
  CInputArchive& operator>>(int8_t& v);
  CInputArchive& operator>>(uint8_t& v);
  CInputArchive& operator>>(char& v);
  CInputArchive& operator>>(int16_t& v);
  CInputArchive& operator>>(uint16_t& v);
  CInputArchive& operator>>(int32_t& v);
  CInputArchive& operator>>(uint32_t& v);
  CInputArchive& operator>>(long long& v);
  CInputArchive& operator>>(unsigned long long& v);
  CInputArchive& operator>>(double& v);
  CInputArchive& operator>>(_KORCXGUID& v);
  CInputArchive& operator>>(_SYSTEMTIME& v);
  CInputArchive& operator>>(std::string& v);
  CInputArchive& operator>>(std::wstring& v);
};

class CStreamOutputArchive : public COutputArchive {
 public:
  explicit CStreamOutputArchive(IStream* stream) : stream_(stream) {}
  void Write(const void* data, uint32_t count) override;

 private:
  // Held without taking a reference, so the stream must outlive the archive.
  IStream* stream_;
};

class CStreamInputArchive : public CInputArchive {
 public:
  explicit CStreamInputArchive(IStream* stream) : stream_(stream) {}
  void Read(void* data, uint32_t count) override;
  uint64_t Remaining() const override;

 private:
  IStream* stream_;
};

namespace serialization::detail {

// Counts the bytes written to it and stores none.
class CNullStream : public CKorImpl<IStream> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  bool GetSize(uint64_t&) const override { return false; }
  bool SetSize(uint64_t) override { return false; }
  bool GetPosition(uint64_t& position) const override {
    position = total_;
    return true;
  }
  bool SetPosition(uint64_t) override { return false; }
  // Accepts any write and ignores the data, so measuring an object cannot fail on account of the
  // stream.
  bool Write(const void*, uint32_t count) override {
    total_ += count;
    return true;
  }
  bool Read(void*, uint32_t) override { return false; }
  uint64_t Total() const { return total_; }

 private:
  uint64_t total_ = 0;
};

// A counting stream that lives as a local variable.
class CStackNullStream : public CNullStream {
 public:
  // Counts nothing and returns a fixed non-zero number. The Release of CKorImpl deletes the object
  // when its count reaches zero, which must not happen to a local variable.
  int32_t AddRef() const override { return 2; }
  int32_t Release() const override { return 2; }
};

}  // namespace serialization::detail

namespace serialization {

// Writes a version byte of 1 and then the object's own fields through save;
// InflateObjectFromStream expects the same layout.
template <class T>
void SerializeObjectToStream(const T& object, IStream* stream) {
  CStreamOutputArchive archive(stream);
  archive << static_cast<uint8_t>(1);
  object.save(archive);
}

// Runs the real save against a counting stream, so the measure follows each change to save. An
// object that saves a uint32_t and the string "ab" gives 1 + 4 + 4 + 2 = 11 bytes, version byte
// included.
template <class T>
uint32_t GetSerializedSize(const T& object) {
  detail::CStackNullStream counter;
  SerializeObjectToStream(object, &counter);
  return static_cast<uint32_t>(counter.Total());
}

template <class T>
void InflateObjectFromStream(T& object, IStream* stream) {
  CStreamInputArchive archive(stream);
  uint8_t version = 0;
  archive >> version;
  // load gets the stored byte as it is, so the class itself has to decide which versions it
  // accepts.
  object.load(archive, version);
}

}  // namespace serialization

// The dirty flag of a persistent class and the exception-to-result plumbing
// of its persistence slots.
template <class T>
class CSerializeImpl {
 public:
  virtual ~CSerializeImpl() = default;

 protected:
  // The static_cast holds only if T is the class that derives from this template with itself as
  // the argument. The object is measured even when size is null, so the result still tells whether
  // save threw.
  bool DoGetSerializedSize(uint64_t* size) {
    try {
      uint64_t n = serialization::GetSerializedSize(*static_cast<T*>(this));
      if (size) *size = n;
      return true;
    } catch (const std::exception& e) {
      // The logger rewrites the Windows-style %hs to %s before formatting.
      CX_LOG(kSerializeSource, 2, "Exception caught: %hs", e.what());
      return false;
    }
  }
  bool DoSave(IStream* stream) {
    try {
      // Thrown inside the try, so a null stream is logged and answered with false like a failed
      // write.
      if (!stream) throw std::invalid_argument("no stream");
      serialization::SerializeObjectToStream(*static_cast<T*>(this), stream);
      // Reached only once the whole object is written; a save that throws leaves the flag as it
      // was.
      m_bDirty = false;
      return true;
    } catch (const CArchiveException&) {
      // CArchiveException derives from std::exception, so its handler has to come first.
      CX_LOG(kSerializeSource, 2, "CArchiveException caught");
    } catch (const std::exception& e) {
      CX_LOG(kSerializeSource, 2, "Exception caught: %hs", e.what());
    }
    return false;
  }
  // Nothing is rolled back: fields that load set before an exception keep their new values, so
  // after false the object may be a mix of old and new.
  bool DoLoad(IStream* stream) {
    try {
      if (!stream) throw std::invalid_argument("no stream");
      serialization::InflateObjectFromStream(*static_cast<T*>(this), stream);
      return true;
    } catch (const CArchiveException&) {
      CX_LOG(kSerializeSource, 2, "CArchiveException caught");
    } catch (const std::exception& e) {
      CX_LOG(kSerializeSource, 2, "Exception caught: %hs", e.what());
    }
    return false;
  }

  // Nothing in this template raises the flag; the derived class has to do so when a field changes,
  // directly or through SetDirty.
  bool m_bDirty = false;

 private:
  static constexpr const char* kSerializeSource = "src/include/cx_util/cxutil_serializeimpl";
};

}  // namespace cx::Util

// The six persistence slots of a class T deriving from CSerializeImpl<T>.
#define CX_SERIALIZE_SLOTS(CLASS_ID)                                                       \
  bool GetSerializedSize(uint64_t* size) override { return DoGetSerializedSize(size); } \
  bool Save(::cx::IStream* stream) override { return DoSave(stream); }                   \
  bool Load(::cx::IStream* stream) override { return DoLoad(stream); }                   \
  bool IsDirty() override { return m_bDirty; }                                           \
  bool SetDirty(bool dirty) override {                                                   \
    m_bDirty = dirty;                                                                    \
    return true;                                                                         \
  }                                                                                      \
  bool GetClassID(_KORCXGUID* id) override {                                             \
    if (id) *id = (CLASS_ID);                                                            \
    return true;                                                                         \
  }
