/*
 * Runs a bsdiff decode over streams in two steps. InitializeDecoding keeps the streams, reads the
 * delta's header and loads the whole source; Decode then checks the header, loads the rest of the
 * delta, has BsApply build the target in memory and writes it out. `ready_` links the two: it is
 * set only once the source is loaded, and one Decode uses it up. Encoding is not implemented.
 */
#include "patch/delta/bsdiff/bspatchengine.h"

#include <new>
#include <string>

#include "patch/delta/deltacodes.h"
#include "src/cx_util/debuglog.h"

namespace KorDelta {

namespace {
constexpr const char* kBspatchengineSource = "patch/delta/bsdiff/bspatchengine.cpp";
constexpr uint32_t kPiece = 1u << 30;

// Reads `count` bytes in pieces the stream interface can take.
bool ReadAll(cx::IStream* stream, uint8_t* out, uint64_t count) {
  while (count > 0) {
    uint32_t piece = count > kPiece ? kPiece : static_cast<uint32_t>(count);
    if (!stream->Read(out, piece)) return false;
    out += piece;
    count -= piece;
  }
  return true;
}

bool WriteAll(cx::IStream* stream, const uint8_t* data, uint64_t count) {
  while (count > 0) {
    uint32_t piece = count > kPiece ? kPiece : static_cast<uint32_t>(count);
    if (!stream->Write(data, piece)) return false;
    data += piece;
    count -= piece;
  }
  return true;
}
}  // namespace

int32_t CBSPatchDecodeEngine::Encode(bool, bool) { return kE_NOTIMPL; }

int32_t CBSPatchDecodeEngine::InitializeEncoding(uint64_t, cx::IKeyValueCollection*, cx::IStream*, cx::IStream*,
                                                 cx::IStream*) {
  return kE_NOTIMPL;
}

void CBSPatchDecodeEngine::Cleanup() {
  ready_ = false;
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  // The stream pointers and the header are left as they are.
  std::vector<uint8_t>().swap(sourceData_);
  std::vector<uint8_t>().swap(body_);
  std::vector<uint8_t>().swap(targetData_);
}

int32_t CBSPatchDecodeEngine::InitializeDecoding(uint64_t sourceSize, cx::IKeyValueCollection*, cx::IStream* source,
                                                 cx::IStream* target, cx::IStream* delta) {
  source_ = source;
  target_ = target;
  delta_ = delta;
  sourceSize_ = sourceSize;
  // Drops buffers and readiness from an earlier run, so a failure below cannot leave Decode
  // working on old data.
  Cleanup();
  CX_LOG(kBspatchengineSource, 4, "Start: source size %llu", static_cast<unsigned long long>(sourceSize));
  if (!source || !target || !delta) return kE_INVALIDARG;
  // Read from the delta's current position and only stored; its content is not checked until
  // Decode, which knows the delta's size.
  if (!delta->Read(header_, kBsHeaderSize)) {
    CX_LOG(kBspatchengineSource, 2, "Failed to read delta stream for header");
    return kE_READ_INPUT_STREAM;
  }
  try {
    sourceData_.resize(static_cast<size_t>(sourceSize));
  } catch (const std::bad_alloc&) {
    CX_LOG(kBspatchengineSource, 2, "Failed to allocate memory for source file");
    return kE_OUTOFMEMORY;
  }
  if (!ReadAll(source, sourceData_.data(), sourceSize)) {
    Cleanup();
    CX_LOG(kBspatchengineSource, 2, "Failed to Read memory for source file");
    return kE_READ_INPUT_STREAM;
  }
  // Set last, so each earlier return leaves Decode refusing to run.
  ready_ = true;
  return 0;
}

// Both flags are only logged. Success returns kS_FALSE, not 0, so a caller must not take every
// nonzero result for a failure.
int32_t CBSPatchDecodeEngine::Decode(bool sourceFinalized, bool deltaFinalized) {
  CX_LOG(kBspatchengineSource, 4, "Start; bSourceFinalized %d; bDeltaFinalized %d", sourceFinalized, deltaFinalized);
  if (!ready_) {
    CX_LOG(kBspatchengineSource, 2, "Decode not initialized");
    return kE_BSDIFF;
  }
  // Cleared before any work: after a failure too, a second Decode needs a new InitializeDecoding.
  ready_ = false;
  uint64_t deltaSize;
  if (!delta_->GetSize(deltaSize)) {
    CX_LOG(kBspatchengineSource, 2, "Error getting delta size");
    return kE_FAIL;
  }
  BsHeader header;
  std::string message;
  int32_t r = BsParseHeader(header_, deltaSize, header, message);
  if (r != 0) {
    CX_LOG(kBspatchengineSource, 2, "%s", message.c_str());
    return r;
  }
  // Cannot wrap, because BsParseHeader has refused a delta shorter than its header.
  uint64_t bodySize = deltaSize - kBsHeaderSize;
  try {
    body_.resize(static_cast<size_t>(bodySize));
  } catch (const std::bad_alloc&) {
    CX_LOG(kBspatchengineSource, 2, "Failed to allocate memory for diff data");
    return kE_OUTOFMEMORY;
  }
  // Seeks to an absolute offset, so the body is read from just after the header wherever the
  // stream stood.
  if (!delta_->SetPosition(kBsHeaderSize) || !ReadAll(delta_, body_.data(), bodySize)) {
    CX_LOG(kBspatchengineSource, 2, "Failed to read delta stream for ctrl data");
    return kE_READ_INPUT_STREAM;
  }
  r = BsApply(header, body_.data(), sourceData_.data(), sourceData_.size(), targetData_, message);
  // The compressed blocks are no longer needed, so their memory is freed before the target is
  // written.
  std::vector<uint8_t>().swap(body_);
  if (r != 0) {
    CX_LOG(kBspatchengineSource, 2, "%s", message.c_str());
    return r;
  }
  // The target stream is first touched here, after BsApply has succeeded, so a corrupt delta
  // leaves its content alone. A failed write, though, comes after the truncation, and the old
  // content is gone by then.
  if (!target_->SetSize(0) || !WriteAll(target_, targetData_.data(), targetData_.size())) {
    CX_LOG(kBspatchengineSource, 2, "Failed to write to stream");
    return kE_FAIL;
  }
  Cleanup();
  CX_LOG(kBspatchengineSource, 4, "Completed Decoding");
  return kS_FALSE;
}

}  // namespace KorDelta
