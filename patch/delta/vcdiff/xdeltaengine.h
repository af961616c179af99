// The VCDIFF engine: the decoder over the three streams of the controller.
#pragma once

#include "patch/delta/deltaengine.h"
#include "sdk/cx/include/cx_loader"

namespace KorDelta {

// Decoding only: both encode methods return kE_NOTIMPL. InitializeDecoding must succeed before
// each decoding run.
class CXDeltaDecodeEngine : public IDeltaEngine {
 public:
  int32_t Decode(bool sourceFinalized, bool deltaFinalized) override;
  int32_t Encode(bool, bool) override;
  int32_t InitializeDecoding(uint64_t sourceSize, cx::IKeyValueCollection* options, cx::IStream* source,
                             cx::IStream* target, cx::IStream* delta) override;
  int32_t InitializeEncoding(uint64_t, cx::IKeyValueCollection*, cx::IStream*, cx::IStream*, cx::IStream*) override;

 private:
  cx::CKorPtr<cx::IStream> source_, target_, delta_;
  uint64_t sourceSize_ = 0;
  // Stays set when Decode fails to measure a stream, so that call can be repeated; cleared once
  // decoding starts.
  bool ready_ = false;
};

}  // namespace KorDelta
