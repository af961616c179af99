// The identifier type and result codes of the component contract: the binary
// interface between separately built component libraries and their clients.
#pragma once

#include <cstdint>
#include <cstring>

// 16-byte class or interface identifier, in memory order.
struct _KORCXGUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(_KORCXGUID) == 16, "identifier layout");

// The index-value collection's GUID overload takes this name; same layout.
typedef _KORCXGUID _GUID;

typedef int32_t KORCXRESULT;

inline constexpr KORCXRESULT KORCX_S_OK = 0x00010000;
inline constexpr KORCXRESULT KORCX_E_NOINTERFACE = static_cast<KORCXRESULT>(0x80010200u);
inline constexpr KORCXRESULT KORCX_E_OUTOFMEMORY = static_cast<KORCXRESULT>(0x80010201u);
inline constexpr KORCXRESULT KORCX_E_INVALIDARG = static_cast<KORCXRESULT>(0x80010203u);
inline constexpr KORCXRESULT KORCX_E_MODULE = static_cast<KORCXRESULT>(0x8001FFFFu);

inline bool KORCX_SUCCEEDED(KORCXRESULT r) { return r >= 0; }
inline bool KORCX_FAILED(KORCXRESULT r) { return r < 0; }

inline bool KorCXIsEqualGUID(const _KORCXGUID& a, const _KORCXGUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Order of identifiers where they are sorted: unsigned bytewise over the 16
// stored bytes.
struct KorCXGuidLess {
  bool operator()(const _KORCXGUID& a, const _KORCXGUID& b) const {
    return std::memcmp(&a, &b, sizeof a) < 0;
  }
};

// Windows time record stored by the value collections (eight u16 fields).
struct _SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(_SYSTEMTIME) == 16, "time record layout");

// The Windows variant; its slots exist in the collection interfaces but no
// value of this type is ever read or stored.
struct _VARIANT {
  uint16_t vt;
  uint16_t reserved[3];
  uint64_t value;
};

// Each component library's identity for a module lifetime manager and its
// live-object count. Every member library defines both and binds them inside
// itself.
extern "C" {
extern int32_t __ImageBase;
extern int32_t g_DLLObjectCount;
}
