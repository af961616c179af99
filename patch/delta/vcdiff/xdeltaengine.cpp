/*
 * Decodes a VCDIFF delta over three streams handed in beforehand. InitializeDecoding stores the
 * source, target and delta streams and arms the engine; Decode then measures what is left of
 * source and delta, wraps the streams in a StreamIo and lets a VcdiffDecoder pull and push its
 * bytes through it. One successful initialization allows one decoding run, because the ready flag
 * is cleared before the decoder starts. Encoding is refused.
 */
#include "patch/delta/vcdiff/xdeltaengine.h"

#include <algorithm>

#include "patch/delta/deltacodes.h"
#include "patch/delta/vcdiff/vcdiffdecoder.h"
#include "src/cx_util/debuglog.h"

namespace KorDelta {

namespace {

constexpr const char* kXdeltaengineSource = "patch/delta/vcdiff/xdeltaengine.cpp";

// Bytes from the current position to the end. A position beyond the size fails, since the unsigned
// subtraction would wrap to a huge count.
bool AvailableSize(cx::IStream* stream, uint64_t& out) {
  uint64_t size, position;
  if (!stream->GetSize(size) || !stream->GetPosition(position) || position > size) return false;
  out = size - position;
  return true;
}

// The decoder's reads and writes on the controller's streams.
class StreamIo : public VcdiffIo {
 public:
  StreamIo(cx::IStream* source, uint64_t sourceSize, cx::IStream* target, cx::IStream* delta, uint64_t deltaLeft)
      : source_(source), sourceSize_(sourceSize), target_(target), delta_(delta), deltaLeft_(deltaLeft) {}

  int64_t ReadDelta(uint8_t* buffer, size_t max) override {
    // Cut to what is left, so the end of the delta is reported without a stream read: with 10
    // bytes left and a max of 4096, n is 10 and the next call returns 0.
    size_t n = static_cast<size_t>(std::min<uint64_t>(max, deltaLeft_));
    if (n == 0) return 0;
    if (!delta_->Read(buffer, static_cast<uint32_t>(n))) {
      CX_LOG(kXdeltaengineSource, 2, "Error reading %d bytes from delta stream, return E_KORDELTA_READ_INPUT_STREAM",
             static_cast<int>(n));
      return -1;
    }
    deltaLeft_ -= n;
    return static_cast<int64_t>(n);
  }
  uint64_t DeltaLeft() override { return deltaLeft_; }
  uint64_t SourceSize() override { return sourceSize_; }
  bool ReadSource(uint64_t offset, uint8_t* buffer, size_t count) override {
    return source_->SetPosition(offset) && source_->Read(buffer, static_cast<uint32_t>(count));
  }
  bool WriteTarget(const uint8_t* data, size_t count) override {
    // Consecutive writes rely on the stream's own position. After a ReadTarget that position is
    // elsewhere, so it is first put back to written_.
    if (moved_) {
      if (!target_->SetPosition(written_)) return false;
      moved_ = false;
    }
    if (!target_->Write(data, static_cast<uint32_t>(count))) {
      CX_LOG(kXdeltaengineSource, 2, "Error writing to target stream");
      return false;
    }
    written_ += count;
    return true;
  }
  bool ReadTarget(uint64_t offset, uint8_t* buffer, size_t count) override {
    // Set before the seek, so that even a failed read makes the next write restore its position.
    moved_ = true;
    return target_->SetPosition(offset) && target_->Read(buffer, static_cast<uint32_t>(count));
  }

 private:
  cx::IStream* source_;
  uint64_t sourceSize_;
  cx::IStream* target_;
  cx::IStream* delta_;
  uint64_t deltaLeft_;
  uint64_t written_ = 0;
  bool moved_ = false;
};

}  // namespace

int32_t CXDeltaDecodeEngine::Encode(bool, bool) { return kE_NOTIMPL; }

int32_t CXDeltaDecodeEngine::InitializeEncoding(uint64_t, cx::IKeyValueCollection*, cx::IStream*, cx::IStream*,
                                                cx::IStream*) {
  return kE_NOTIMPL;
}

int32_t CXDeltaDecodeEngine::InitializeDecoding(uint64_t sourceSize, cx::IKeyValueCollection*, cx::IStream* source,
                                                cx::IStream* target, cx::IStream* delta) {
  source_ = source;
  target_ = target;
  delta_ = delta;
  sourceSize_ = sourceSize;
  // Cleared before the checks, so a failed call cannot leave the engine armed from an earlier one.
  ready_ = false;
  if (!source || !target || !delta) return kE_INVALIDARG;
  CX_LOG(kXdeltaengineSource, 4, "Source size set to %llu", static_cast<unsigned long long>(sourceSize));
  uint64_t available;
  // Only a probe: the value is dropped, and Decode measures again when it runs.
  if (!AvailableSize(source, available)) {
    CX_LOG(kXdeltaengineSource, 2, "Failed to get available source size");
    return kE_GET_AVAILSOURCESIZE;
  }
  ready_ = true;
  return 0;
}

// Success is kS_FALSE, not 0. Both flags are only logged.
int32_t CXDeltaDecodeEngine::Decode(bool sourceFinalized, bool deltaFinalized) {
  CX_LOG(kXdeltaengineSource, 4, "Start; bSourceFinalized %d; bDeltaFinalized %d", sourceFinalized, deltaFinalized);
  if (!ready_) return kE_FAIL;
  uint64_t sourceLeft, deltaLeft;
  if (!AvailableSize(source_, sourceLeft)) {
    CX_LOG(kXdeltaengineSource, 2, "Error in GetAvailableSourceSize, returning E_KORDELTA_GET_AVAILSOURCESIZE");
    return kE_GET_AVAILSOURCESIZE;
  }
  if (!AvailableSize(delta_, deltaLeft)) {
    CX_LOG(kXdeltaengineSource, 2, "Error in GetAvailableDeltaSize, returning E_KORDELTA_GET_AVAILINPUTSIZE");
    return kE_GET_AVAILINPUTSIZE;
  }
  // Both inputs are whole files: one call decodes the whole delta.
  ready_ = false;
  // The smaller source size counts: 1000 stated with 800 left in the stream gives 800. The decoder
  // keeps a reference to io, so io must be declared first and outlive it.
  StreamIo io(source_, std::min(sourceSize_, sourceLeft), target_, delta_, deltaLeft);
  VcdiffDecoder decoder(io);
  int32_t r = decoder.Run();
  if (r != 0) {
    CX_LOG(kXdeltaengineSource, 2, "xd3_decode_input returned error code %d", r);
    CX_LOG(kXdeltaengineSource, 2, "xd3_decode_input returned error message: %s", decoder.Error().c_str());
    return r;
  }
  CX_LOG(kXdeltaengineSource, 4, "Decode complete, returning S_FALSE");
  return kS_FALSE;
}

}  // namespace KorDelta
