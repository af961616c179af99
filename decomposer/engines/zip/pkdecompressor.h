// ALPkDecompressor: the ZIP decompressor of the archive class library. It
// maps a member's method to a decoder (deflate by zlib, bzip2 by libbz2,
// LZMA by liblzma's raw decoder, deflate64, shrink, implode and PPMd by hand) and runs it
// between the archive storage and the member's storage.
#pragma once

#include <cstdint>
#include <memory>

#include "decomposer/engines/zip/archive/alengine.h"

namespace al {

class ALPkDecompressor : public ALDecompressor {
 public:
  enum Kind : int32_t {
    kInflate = 0,  // to 3: deflate with its option bits
    kImplode = 4,
    kShrink = 5,
    kUnknown = 6,
    kBzip2 = 7,
    kLzma = 8,
    kPpmd = 9,
    kInflate64 = 10,  // to 13
  };
  // The largest LZMA dictionary taken for a member whose size is unknown.
  static constexpr uint32_t kMaxUnsizedLzmaDictionary = 64u << 20;

  ALPkDecompressor();
  explicit ALPkDecompressor(int32_t kind);
  ~ALPkDecompressor() override;
  // Stored members get the copy decompressor; methods without a decoder
  // here (reduce and the rest) get none.
  std::unique_ptr<ALDecompressor> Clone(int32_t type) const override;
  int32_t Decompress(ALStorage* input, ALStorage* output, int64_t compressedLength, int64_t uncompressedSize) override;
  int32_t Kind() const { return kind_; }

 private:
  void DecompressInflate(ALStorage* input, ALStorage* output, int64_t compressedLength);
  void DecompressInflate64(ALStorage* input, ALStorage* output, int64_t compressedLength);
  void DecompressBZip2(ALStorage* input, ALStorage* output, int64_t compressedLength);
  void DecompressLzma(ALStorage* input, ALStorage* output, int64_t compressedLength, int64_t uncompressedSize);
  void DecompressPPMd(ALStorage* input, ALStorage* output, int64_t compressedLength);
  void DecompressLegacy(ALStorage* input, ALStorage* output, int64_t compressedLength, int64_t uncompressedSize);

  int32_t kind_ = 0;
  // zlib's inflate state, kept from one member to the next (reset between
  // them): its allocations are the larger part of a small member's cost.
  struct InflateState;
  std::unique_ptr<InflateState> inflate_;
};

}  // namespace al
