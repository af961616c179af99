// The engine interface inside the delta library: one engine per delta
// object, driven by the process controller.
#pragma once

#include <cstdint>

#include "sdk/cx/include/cx_interfaces.h"

namespace KorDelta {

class IDeltaEngine {
 public:
  // 0: call again; 1: finished; negative: failure.
  virtual int32_t Decode(bool sourceFinalized, bool deltaFinalized) = 0;
  virtual int32_t Encode(bool sourceFinalized, bool deltaFinalized) = 0;
  virtual int32_t InitializeDecoding(uint64_t sourceSize, cx::IKeyValueCollection* options, cx::IStream* source,
                                     cx::IStream* target, cx::IStream* delta) = 0;
  virtual int32_t InitializeEncoding(uint64_t sourceSize, cx::IKeyValueCollection* options, cx::IStream* source,
                                     cx::IStream* target, cx::IStream* delta) = 0;
  virtual ~IDeltaEngine() = default;
};

}  // namespace KorDelta
