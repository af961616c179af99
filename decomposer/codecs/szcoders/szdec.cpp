/*
 * Decodes bzip2 and raw deflate folders with one shared loop and holds the process-wide limits
 * that loop obeys. Packed bytes are pulled from the sequential input in pieces of up to 1 MiB, run
 * through the library, and land straight in the caller's buffer or in a scratch buffer that is
 * written to a file. After a step that does not finish the stream, the loop reads the ratio and
 * abort settings, so another thread can stop a running decode. Once Init has succeeded End must
 * run, so the loop is left by break and not by return.
 */
#include "decomposer/codecs/szcoders/szdec.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "decomposer/io/deccalls.h"

void* SzDecAlloc(const ISzAlloc*, size_t size) { return malloc(size); }
void SzDecFree(const ISzAlloc*, void* address) { free(address); }
const ISzAlloc g_SzDecAllocZip = {SzDecAlloc, SzDecFree};
const ISzAlloc g_SzDecAlloc7z = {SzDecAlloc, SzDecFree};

// One instance for the process, built on first use; its zero defaults leave the ratio test and the
// abort off.
Sz7zSettings& Sz7zLimits() {
  static Sz7zSettings settings;
  return settings;
}

bool DecIsCompressionRatioExceeded(uint32_t outputSize, uint32_t inputSize) {
  Sz7zSettings& s = Sz7zLimits();
  int32_t maxRatio = s.maxRatio.load(std::memory_order_relaxed);
  if (maxRatio == 0 || inputSize == 0) return false;
  if (int64_t(outputSize) < int64_t(s.ratioThreshold.load(std::memory_order_relaxed))) return false;
  // The division drops the fraction: with a maximum of 10, 109 bytes from 10 pass (10), 110 from
  // 10 do not (11). The 64-bit casts keep outputs of 2 GiB and more positive.
  return int64_t(maxRatio) < int64_t(outputSize / inputSize);
}

SRes SzDecGetFileSize(const char* path, uint32_t* size) {
  if (!path || !size) return SZ_ERROR_PARAM;
  struct stat st {};
  if (dec_stat(path, &st) != 0) {
    *size = 0;
    return SZ_ERROR_PARAM;
  }
  *size = uint32_t(st.st_size);
  return SZ_OK;
}

namespace {

// Upper bound of one read and of one step's output room, and so also of the output made between
// two looks at the limits.
constexpr uint32_t kPiece = 0x100000;

// The two libraries behind one step: bzip2 or raw inflate.
class Bzip2Step {
 public:
  static constexpr bool kBzip2 = true;
  SRes Init() {
    int r = BZ2_bzDecompressInit(&s_, 0, 0);
    if (r == BZ_OK) return SZ_OK;
    return r == BZ_MEM_ERROR ? SZ_ERROR_MEM : SZ_ERROR_FAIL;
  }
  void SetInput(const uint8_t* p, uint32_t n) {
    s_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(p));
    s_.avail_in = n;
  }
  uint32_t InputLeft() const { return s_.avail_in; }
  void SetOutput(uint8_t* p, uint32_t n) {
    s_.next_out = reinterpret_cast<char*>(p);
    s_.avail_out = n;
  }
  uint32_t OutputLeft() const { return s_.avail_out; }
  // 0 go on, 1 stream end, -1 library error, -2 memory.
  int Run() {
    int r = BZ2_bzDecompress(&s_);
    if (r == BZ_OK) return 0;
    if (r == BZ_STREAM_END) return 1;
    return r == BZ_MEM_ERROR ? -2 : -1;
  }
  bool End() { return BZ2_bzDecompressEnd(&s_) == BZ_OK; }

 private:
  // Zeroed before Init, which makes the library use its default allocator and not the ISzAlloc
  // record.
  bz_stream s_{};
};

class InflateStep {
 public:
  static constexpr bool kBzip2 = false;
  SRes Init() {
    // Negative window bits select raw deflate, with no zlib header or checksum, and a window of 32
    // KiB.
    int r = inflateInit2(&s_, -15);
    if (r == Z_OK) return SZ_OK;
    return r == Z_MEM_ERROR ? SZ_ERROR_MEM : SZ_ERROR_FAIL;
  }
  void SetInput(const uint8_t* p, uint32_t n) {
    s_.next_in = const_cast<Bytef*>(p);
    s_.avail_in = n;
  }
  uint32_t InputLeft() const { return s_.avail_in; }
  void SetOutput(uint8_t* p, uint32_t n) {
    s_.next_out = p;
    s_.avail_out = n;
  }
  uint32_t OutputLeft() const { return s_.avail_out; }
  int Run() {
    int r = inflate(&s_, Z_FINISH);
    // Z_FINISH answers Z_BUF_ERROR whenever input or room runs out before the stream's end. That
    // is the normal case between pieces, so it means go on; the caller's progress check catches a
    // real standstill.
    if (r == Z_OK || r == Z_BUF_ERROR) return 0;
    if (r == Z_STREAM_END) return 1;
    return r == Z_MEM_ERROR ? -2 : -1;
  }
  bool End() { return inflateEnd(&s_) == Z_OK; }

 private:
  z_stream s_{};
};

// Frees what the coder took, on every way out.
class Buffer {
 public:
  // A refused allocation leaves a null pointer, which the user has to test through get().
  Buffer(const ISzAlloc* alloc, size_t size)
      : alloc_(alloc), p_(static_cast<uint8_t*>(alloc->Alloc(alloc, size))) {}
  ~Buffer() {
    if (p_) alloc_->Free(alloc_, p_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* get() const { return p_; }

 private:
  const ISzAlloc* alloc_;
  uint8_t* p_;
};

// Reads the next piece of the packed bytes still due into buffer.
SRes ReadPiece(const ISeqInStream* input, uint8_t* buffer, uint32_t* due, uint32_t* got) {
  size_t n = std::min(*due, kPiece);
  *got = 0;
  if (n == 0) return SZ_OK;
  SRes r = input->Read(input, buffer, &n);
  if (r != SZ_OK) return r;
  // Held to what was due, so that the unsigned subtraction below cannot wrap.
  n = std::min<size_t>(n, *due);
  *due -= uint32_t(n);
  *got = uint32_t(n);
  return SZ_OK;
}

// One coder for both libraries and both outputs: with a stream handle the
// bytes go through a buffer of our own and are written after each step.
template <class Step>
SRes Decode(uint64_t packedSize, const ISeqInStream* input, uint8_t* output, uint32_t outputSize,
            const ISzAlloc* alloc, uint32_t referenceSize, DecFile stream) {
  if (!input || !alloc) return SZ_ERROR_PARAM;
  if (!stream && !output) return outputSize ? SZ_ERROR_PARAM : SZ_OK;
  uint32_t due = uint32_t(packedSize);
  Buffer in(alloc, kPiece);
  if (!in.get()) return SZ_ERROR_MEM;
  uint32_t got = 0;
  // Read before Init, so an error here is returned unchanged for both libraries and there is no
  // library state to release.
  SRes r = ReadPiece(input, in.get(), &due, &got);
  if (r != SZ_OK) return r;
  // Without a stream the request is for 0 bytes, and a null answer to it is accepted.
  Buffer own(alloc, stream ? kPiece : 0);
  if (stream && !own.get()) return SZ_ERROR_MEM;

  Step step;
  r = step.Init();
  if (r != SZ_OK) return r;
  step.SetInput(in.get(), got);
  uint8_t* window = stream ? own.get() : output;
  uint32_t left = outputSize;  // output bytes still allowed
  uint64_t produced = 0;
  step.SetOutput(window, std::min(left, kPiece));
  SRes result = SZ_OK;
  Sz7zSettings& limits = Sz7zLimits();
  // Until the stream's own end: a coder whose input is used up while the
  // library still holds output goes on, and a step without progress stops.
  for (;;) {
    // The next piece overwrites the buffer the library reads from, so it is fetched only when the
    // last one is used up.
    if (step.InputLeft() == 0 && due > 0) {
      r = ReadPiece(input, in.get(), &due, &got);
      if (r != SZ_OK) {
        result = Step::kBzip2 ? r : SZ_ERROR_FAIL;
        break;
      }
      if (got == 0) due = 0;  // the stream ended early
      step.SetInput(in.get(), got);
    }
    // Both counters are noted before the step, since a step may take input without giving output,
    // or give held output without taking input.
    uint32_t inBefore = step.InputLeft();
    uint32_t room = step.OutputLeft();
    int run = step.Run();
    uint32_t made = room - step.OutputLeft();
    bool consumed = step.InputLeft() != inBefore;
    if (run < 0) {
      result = run == -2 ? SZ_ERROR_MEM : SZ_ERROR_FAIL;
      break;
    }
    produced += made;
    left -= made;
    // Written before the end test, so that the bytes of the final step reach the file too. The
    // scratch window is then reused from its start.
    if (stream && made && dec_fwrite(window, 1, made, stream) != made) {
      result = SZ_DEC_WRITE_FAILED;
      break;
    }
    // The last step leaves before the ratio and abort checks.
    if (run == 1) break;
    if (made == 0 && !consumed) {
      result = SZ_ERROR_FAIL;
      break;
    }
    if (!stream) window += made;
    step.SetOutput(window, std::min(left, kPiece));
    // With the output full and packed bytes left, bzip2 fails at once. Deflate is given further
    // steps with no room and fails when one makes no progress.
    if (Step::kBzip2 && left == 0 && (step.InputLeft() > 0 || due > 0)) {
      result = SZ_ERROR_FAIL;
      break;
    }
    int32_t maxRatio = limits.maxRatio.load(std::memory_order_relaxed);
    // Whole-number division again: a maximum of 100 with a reference of 1000 trips from 101000
    // bytes on. A negative threshold counts as 0.
    if (maxRatio != 0 && referenceSize != 0 &&
        produced >= uint64_t(uint32_t(std::max(limits.ratioThreshold.load(std::memory_order_relaxed), 0))) &&
        uint64_t(maxRatio) < produced / referenceSize) {
      result = SZ_DEC_RATIO_EXCEEDED;
      break;
    }
    if (limits.abort.load(std::memory_order_relaxed)) {
      result = SZ_DEC_ABORTED;
      break;
    }
  }
  bool ended = step.End();
  // A failed End only replaces success; an earlier error keeps its own code.
  if (result == SZ_OK && !ended) result = SZ_ERROR_MEM;
  return result;
}

}  // namespace

SRes SzDecodeBzip2(uint64_t packedSize, const ISeqInStream* input, uint8_t* output, uint32_t outputSize,
                   const ISzAlloc* alloc, uint32_t referenceSize) {
  return Decode<Bzip2Step>(packedSize, input, output, outputSize, alloc, referenceSize, nullptr);
}

SRes SzDecodeDeflate(uint64_t packedSize, const ISeqInStream* input, uint8_t* output, uint32_t outputSize,
                     const ISzAlloc* alloc, uint32_t referenceSize) {
  return Decode<InflateStep>(packedSize, input, output, outputSize, alloc, referenceSize, nullptr);
}

SRes SzDecodeBzip2ToStream(uint64_t packedSize, const ISeqInStream* input, uint32_t outputSize,
                           const ISzAlloc* alloc, uint32_t referenceSize, DecFile output) {
  // Refused here because Decode takes a null handle to mean buffer output, and would answer SZ_OK
  // for a null buffer of size 0.
  if (!output) return SZ_ERROR_PARAM;
  return Decode<Bzip2Step>(packedSize, input, nullptr, outputSize, alloc, referenceSize, output);
}

SRes SzDecodeDeflateToStream(uint64_t packedSize, const ISeqInStream* input, uint32_t outputSize,
                             const ISzAlloc* alloc, uint32_t referenceSize, DecFile output) {
  if (!output) return SZ_ERROR_PARAM;
  return Decode<InflateStep>(packedSize, input, nullptr, outputSize, alloc, referenceSize, output);
}
