/*
 * Stores text in one form and converts it to the other when a getter first asks, keeping the
 * converted copy beside the original. In CStringImpl type_ says which member holds the real value,
 * while CUTF8StringImpl has its value in text_ and a wide copy in wideCache_. Each setter must
 * drop the converted copy, or the getters would go on returning old text. Setters, Copy and load
 * change the value and the dirty flag; Clone and save read only the real value.
 */
#include "src/foundry/stringimpl.h"

#include <new>
#include <stdexcept>

#include "src/cx_util/stringconvert.h"

namespace cx::Foundation {

namespace {
constexpr const char* kStringimplSource = "src/foundry/cxstringimpl";
constexpr const char* kSourceUtf8 = "src/foundry/cxutf8stringimpl";
}  // namespace

// ---- CStringImpl ----

CStringImpl::CStringImpl(const CStringImpl& other)
    : cx::CKorImpl<IString, IClone, ISerialize>(other), cx::Util::CSerializeImpl<CStringImpl>(), type_(other.type_) {
  // Only the form named by type_ is taken; a converted copy in the other member is left behind and
  // rebuilt on demand.
  if (type_ == 1) narrow_ = other.narrow_;
  if (type_ == 2) wide_ = other.wide_;
}

CStringImpl& CStringImpl::operator=(const CStringImpl& other) {
  if (this == &other) return *this;
  // Both texts are built before any member changes, so a failed allocation leaves this object as
  // it was; the swaps do not throw.
  std::string narrow = other.type_ == 1 ? other.narrow_ : std::string();
  std::wstring wide = other.type_ == 2 ? other.wide_ : std::wstring();
  narrow_.swap(narrow);
  wide_.swap(wide);
  type_ = other.type_;
  m_bDirty = true;
  return *this;
}

IKorBase* CStringImpl::CreateObject() {
  try {
    auto* object = new CStringImpl();
    // The caller receives this one reference. The pointer goes through IString, the same base
    // QueryInterface answers with for IID_KorBase.
    object->AddRef();
    return static_cast<IString*>(object);
  } catch (const std::bad_alloc&) {
    CX_LOG(kStringimplSource, 2, "std::bad_alloc caught.");
    return nullptr;
  }
}

KORCXRESULT CStringImpl::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const void* p = nullptr;
  // Each cast moves the address to the matching base, so it must happen before the pointer becomes
  // void. An unknown id leaves p null for Give.
  if (KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_String))
    p = static_cast<const IString*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Clone))
    p = static_cast<const IClone*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Serialize))
    p = static_cast<const ISerialize*>(this);
  return Give(p, out);
}

void CStringImpl::Free() {
  // Swapping with a temporary gives the memory back, where clear would normally keep the capacity.
  std::wstring().swap(wide_);
  std::string().swap(narrow_);
  type_ = 0;
  m_bDirty = false;
}

// Counts units of the stored form, so a multibyte character in a narrow string counts once per
// byte. Converting to the other form does not change the result.
uint32_t CStringImpl::GetLength() const {
  if (type_ == 1) return static_cast<uint32_t>(narrow_.size());
  if (type_ == 2) return static_cast<uint32_t>(wide_.size());
  return 0;
}

const char* CStringImpl::GetStringA() const {
  // An empty narrow_ stands for not converted yet. After a failure it is empty again, so the next
  // call retries, and the caller gets an empty string, never null.
  if (type_ == 2 && narrow_.empty()) {
    try {
      if (!cx::Util::WideToNarrow(wide_, narrow_)) {
        narrow_.clear();
        CX_LOG(kStringimplSource, 2, "Failed to convert string to MBCS");
      }
    } catch (const std::bad_alloc&) {
      narrow_.clear();
    }
  }
  return narrow_.c_str();
}

const wchar_t* CStringImpl::GetStringW() const {
  // The test is not the mirror of GetStringA: type 0 also gets here and converts the empty
  // narrow_.
  if (type_ != 2 && wide_.empty()) {
    try {
      if (!cx::Util::NarrowToWide(narrow_, wide_)) {
        wide_.clear();
        CX_LOG(kStringimplSource, 2, "Failed to convert string to UNICODE");
      }
    } catch (const std::bad_alloc&) {
      wide_.clear();
    }
  }
  return wide_.c_str();
}

bool CStringImpl::SetStringA(const char* text) {
  if (!text) {
    Free();
    return true;
  }
  try {
    // The new text is copied before anything is dropped, because text may point into narrow_, as
    // in SetStringA(GetStringA()).
    std::string value(text);
    narrow_.swap(value);
    std::wstring().swap(wide_);
    type_ = 1;
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kStringimplSource, 2, "std::bad_alloc caught.");
    // Out of memory loses the old value too: the string ends empty with type 0.
    Free();
    return false;
  }
}

bool CStringImpl::SetStringW(const wchar_t* text) {
  if (!text) {
    Free();
    return true;
  }
  try {
    std::wstring value(text);
    wide_.swap(value);
    std::string().swap(narrow_);
    type_ = 2;
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kStringimplSource, 2, "std::bad_alloc caught.");
    Free();
    return false;
  }
}

bool CStringImpl::Copy(const IKorBase* source) {
  CKorPtr<IString> string;
  if (!source || source->QueryInterface(IID_String, string.out()) < 0 || !string) {
    CX_LOG(kStringimplSource, 2, "pString == NULL");
    return false;
  }
  // Copy from itself keeps the value (emptying first would lose it).
  if (static_cast<const IString*>(this) == string.get()) return true;
  try {
    Free();
    int32_t type = string->GetType();
    // Assigning from a pointer stops at the first NUL, while Clone copies the whole std::string.
    if (type == 1) narrow_ = string->GetStringA();
    if (type == 2) wide_ = string->GetStringW();
    // A source of type 0 gives an empty value marked dirty, unlike SetStringA(nullptr), where Free
    // leaves the flag clear.
    type_ = type;
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kStringimplSource, 2, "std::bad_alloc caught.");
    Free();
    return false;
  }
}

bool CStringImpl::Clone(IKorBase*& out) const {
  try {
    auto* copy = new CStringImpl(*this);
    // The caller owns the reference taken here. out is written only once the copy exists, so a
    // failure leaves it untouched.
    copy->AddRef();
    out = static_cast<IString*>(copy);
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kStringimplSource, 2, "std::bad_alloc caught.");
    return false;
  }
}

void CStringImpl::save(cx::Util::COutputArchive& archive) const {
  // The type byte comes first because load needs it to pick the string to read. Type 0 is that
  // byte alone.
  archive << static_cast<uint8_t>(type_);
  if (type_ == 1) archive << narrow_;
  if (type_ == 2) archive << wide_;
}

void CStringImpl::load(cx::Util::CInputArchive& archive, uint8_t version) {
  // Checked before Free, so an unknown version keeps the present value, while a bad type byte such
  // as 3 is found later and leaves the string empty.
  if (version != 1) throw std::runtime_error("Unknown object version");
  Free();
  uint8_t type = 0;
  archive >> type;
  if (type > 2) {
    CX_LOG(kStringimplSource, 2, "Invalid string type");
    throw std::runtime_error("Invalid string type");
  }
  type_ = type;
  if (type == 1) archive >> narrow_;
  if (type == 2) archive >> wide_;
}

// ---- CUTF8StringImpl ----

CUTF8StringImpl::CUTF8StringImpl(const CUTF8StringImpl& other)
    : cx::CKorImpl<IUTF8String, IClone, ISerialize>(other),
      cx::Util::CSerializeImpl<CUTF8StringImpl>(),
      text_(other.text_) {}

CUTF8StringImpl& CUTF8StringImpl::operator=(const CUTF8StringImpl& other) {
  if (this == &other) return *this;
  text_ = other.text_;
  wideCache_.clear();
  m_bDirty = true;
  return *this;
}

IKorBase* CUTF8StringImpl::CreateObject() {
  try {
    auto* object = new CUTF8StringImpl();
    object->AddRef();
    return static_cast<IUTF8String*>(object);
  } catch (const std::bad_alloc&) {
    CX_LOG(kSourceUtf8, 2, "std::bad_alloc caught.");
    return nullptr;
  }
}

KORCXRESULT CUTF8StringImpl::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const void* p = nullptr;
  if (KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_UTF8String))
    p = static_cast<const IUTF8String*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Clone))
    p = static_cast<const IClone*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Serialize))
    p = static_cast<const ISerialize*>(this);
  return Give(p, out);
}

void CUTF8StringImpl::Free() {
  std::string().swap(text_);
  std::wstring().swap(wideCache_);
  m_bDirty = false;
}

bool CUTF8StringImpl::SetString(const char* text) {
  if (!text) {
    Free();
    return true;
  }
  try {
    std::string value(text);
    text_.swap(value);
    std::wstring().swap(wideCache_);
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kSourceUtf8, 2, "std::bad_alloc caught.");
    Free();
    return false;
  }
}

bool CUTF8StringImpl::SetString(const char* text, uint32_t length) {
  if (!text && length != 0) {
    CX_LOG(kSourceUtf8, 2, "Invalid input.");
    return false;
  }
  if (length == 0) {
    Free();
    return true;
  }
  try {
    // The length form keeps embedded NULs: the three bytes a, NUL, b give GetLength 3, though a
    // reader of GetString sees only a.
    std::string value(text, length);
    text_.swap(value);
    std::wstring().swap(wideCache_);
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kSourceUtf8, 2, "std::bad_alloc caught.");
    Free();
    return false;
  }
}

const wchar_t* CUTF8StringImpl::GetStringW() const {
  // Conversion fills a local, so a failure leaves the cache empty and the next call tries again.
  // The result is then null, unlike CStringImpl::GetStringW, which gives an empty string.
  if (wideCache_.empty() && !text_.empty()) {
    std::wstring wide;
    if (cx::Util::UTF8ToWide(text_, wide) != 0) {
      CX_LOG(kSourceUtf8, 2, "Failed UNICODE conversion");
      return nullptr;
    }
    wideCache_.swap(wide);
  }
  return wideCache_.c_str();
}

uint32_t CUTF8StringImpl::GetLengthW() const {
  // Called to fill the cache; when conversion fails the cache stays empty and the length is 0.
  GetStringW();
  return static_cast<uint32_t>(wideCache_.size());
}

bool CUTF8StringImpl::SetStringW(const wchar_t* text) {
  if (!text) {
    Free();
    return true;
  }
  try {
    std::string utf8;
    // Members change only after the conversion succeeds, so bad input or lack of memory keeps the
    // old text, where SetString ends empty when memory runs out.
    if (cx::Util::WideToUTF8(text, utf8) != 0) {
      CX_LOG(kSourceUtf8, 2, "Failed UTF8 conversion");
      return false;
    }
    text_.swap(utf8);
    std::wstring().swap(wideCache_);
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kSourceUtf8, 2, "std::bad_alloc caught.");
    return false;
  }
}

bool CUTF8StringImpl::SetStringW(const wchar_t* text, uint32_t length) {
  if (!text && length != 0) {
    CX_LOG(kSourceUtf8, 2, "Invalid input.");
    return false;
  }
  if (length == 0) {
    Free();
    return true;
  }
  try {
    std::wstring value(text, length);  // conversion stops at an embedded NUL
    return SetStringW(value.c_str());
  } catch (const std::bad_alloc&) {
    CX_LOG(kSourceUtf8, 2, "std::bad_alloc caught.");
    return false;
  }
}

bool CUTF8StringImpl::Copy(const IKorBase* source) {
  CKorPtr<IUTF8String> string;
  if (!source || source->QueryInterface(IID_UTF8String, string.out()) < 0 || !string) {
    CX_LOG(kSourceUtf8, 2, "pString == NULL");
    return false;
  }
  if (static_cast<const IUTF8String*>(this) == string.get()) {
    // From itself: the copy ends at the first NUL, as from any other source.
    std::string head(text_.c_str());
    return SetString(head.c_str());
  }
  return SetString(string->GetString());
}

bool CUTF8StringImpl::Clone(IKorBase*& out) const {
  try {
    auto* copy = new CUTF8StringImpl(*this);
    copy->AddRef();
    out = static_cast<IUTF8String*>(copy);
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kSourceUtf8, 2, "std::bad_alloc caught.");
    return false;
  }
}

void CUTF8StringImpl::save(cx::Util::COutputArchive& archive) const { archive << text_; }

void CUTF8StringImpl::load(cx::Util::CInputArchive& archive, uint8_t version) {
  if (version != 1) throw std::runtime_error("Unknown object version");
  // Drops the wide copy of the old text and clears the dirty flag, so a loaded object starts
  // unmodified.
  Free();
  archive >> text_;
}

}  // namespace cx::Foundation
