// The bsdiff engine: the whole source in memory, the target built in a
// buffer and written at once.
#pragma once

#include <cstdint>
#include <vector>

#include "patch/delta/bsdiff/bspatch.h"
#include "patch/delta/deltaengine.h"
#include "sdk/cx/include/cx_loader"

namespace KorDelta {

class CBSPatchDecodeEngine : public IDeltaEngine {
 public:
  int32_t Decode(bool sourceFinalized, bool deltaFinalized) override;
  int32_t Encode(bool, bool) override;
  int32_t InitializeDecoding(uint64_t sourceSize, cx::IKeyValueCollection* options, cx::IStream* source,
                             cx::IStream* target, cx::IStream* delta) override;
  int32_t InitializeEncoding(uint64_t, cx::IKeyValueCollection*, cx::IStream*, cx::IStream*, cx::IStream*) override;

 private:
  void Cleanup();

  cx::CKorPtr<cx::IStream> source_, target_, delta_;
  uint64_t sourceSize_ = 0;
  bool ready_ = false;
  uint8_t header_[kBsHeaderSize] = {};
  std::vector<uint8_t> sourceData_;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> targetData_;
};

}  // namespace KorDelta
