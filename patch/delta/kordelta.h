// The delta interface of libKorDltCl as its clients see it: identifiers and
// the one operation, DoDelta (source, target, delta: the second path is the
// file written, the third the delta read).
#pragma once

#include "sdk/cx/include/cx_interfaces.h"

namespace KorDelta {

// {E701735E-6051-4CA6-AA83-14B92CF351C1}
inline constexpr _KORCXGUID IID_KorDelta = {0xE701735E, 0x6051, 0x4CA6, {0xAA, 0x83, 0x14, 0xB9, 0x2C, 0xF3, 0x51, 0xC1}};
// {254E0850-227A-4430-9EFE-B15B3149F278}: VCDIFF
inline constexpr _KORCXGUID OBJID_KorDeltaEngine =
    {0x254E0850, 0x227A, 0x4430, {0x9E, 0xFE, 0xB1, 0x5B, 0x31, 0x49, 0xF2, 0x78}};
// {58450226-E0CB-4583-B645-4199F373A3C0}: bsdiff
inline constexpr _KORCXGUID OBJID_KorBSDiffEngine =
    {0x58450226, 0xE0CB, 0x4583, {0xB6, 0x45, 0x41, 0x99, 0xF3, 0x73, 0xA3, 0xC0}};

class IKorDelta : public cx::IKorBase {
 public:
  virtual int32_t DoDelta(bool encode, cx::IKeyValueCollection* options, const wchar_t* source,
                          const wchar_t* target, const wchar_t* delta) = 0;

 protected:
  ~IKorDelta() = default;
};

}  // namespace KorDelta
