// The test member library's one class and its identifiers.
#pragma once

#include "sdk/cx/include/cx_interfaces.h"

namespace cxtest {

// {6A1F0C52-0D6B-4C0E-9E61-2B7D5C3A9F10}
inline constexpr _KORCXGUID OBJID_COUNTER = {0x6A1F0C52, 0x0D6B, 0x4C0E, {0x9E, 0x61, 0x2B, 0x7D, 0x5C, 0x3A, 0x9F, 0x10}};
// {6A1F0C53-0D6B-4C0E-9E61-2B7D5C3A9F10}
inline constexpr _KORCXGUID IID_Counter = {0x6A1F0C53, 0x0D6B, 0x4C0E, {0x9E, 0x61, 0x2B, 0x7D, 0x5C, 0x3A, 0x9F, 0x10}};

class ICounter : public cx::IKorBase {
 public:
  // Adds one and logs the new value at level 4 (INFO).
  virtual int Next() = 0;

 protected:
  ~ICounter() = default;
};

}  // namespace cxtest
