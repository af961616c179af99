// Pieces the 7z engine borrows from the ZIP decoders: the LZMA SDK's
// allocator and sequential-input shapes, the 7z engine's process-wide
// settings, the bzip2 and deflate folder coders (into a caller buffer or
// through an open decomposer file), the ratio and size helpers, and the
// temporary-file manager the 7z archive object implements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "decomposer/io/fileops.h"

// Results in the LZMA SDK's numbering, and two of this system.
using SRes = int32_t;
constexpr SRes SZ_OK = 0;
constexpr SRes SZ_ERROR_MEM = 2;
constexpr SRes SZ_ERROR_PARAM = 5;
constexpr SRes SZ_ERROR_FAIL = 11;
constexpr SRes SZ_DEC_ABORTED = 14;
constexpr SRes SZ_DEC_RATIO_EXCEEDED = 15;
// A short write of a stream coder (the decomposer's write failure).
constexpr SRes SZ_DEC_WRITE_FAILED = int32_t(0x80040221u);

// The SDK's allocator record: two function pointers.
struct ISzAlloc {
  void* (*Alloc)(const ISzAlloc* p, size_t size);
  void (*Free)(const ISzAlloc* p, void* address);
};

// The SDK's sequential input: reads at most *size bytes, sets *size to the
// count read (0 at the end) and answers SZ_OK or a read error.
struct ISeqInStream {
  SRes (*Read)(const ISeqInStream* p, void* buffer, size_t* size);
};

void* SzDecAlloc(const ISzAlloc* p, size_t size);
void SzDecFree(const ISzAlloc* p, void* address);
// Two identical records: the ZIP LZMA decoder's and the 7z engine's.
extern const ISzAlloc g_SzDecAllocZip;
extern const ISzAlloc g_SzDecAlloc7z;

// The 7z engine's settings, apart from the ZIP engine's: written by the 7z
// engine, read at every step of the folder coders. Relaxed atomics: an
// abort set by another thread is seen at the next step.
struct Sz7zSettings {
  std::atomic<int32_t> maxRatio{0};        // 0: ratio test off
  std::atomic<int32_t> ratioThreshold{0};  // bytes
  std::atomic<uint8_t> abort{0};
};
Sz7zSettings& Sz7zLimits();

// True when the ratio test is on, the input size is not 0, the output has
// reached the threshold and output / input exceeds the maximum ratio.
bool DecIsCompressionRatioExceeded(uint32_t outputSize, uint32_t inputSize);
// The file's size from dec_stat and 0; 5 for a null argument, 5 and size 0
// when the stat fails.
SRes SzDecGetFileSize(const char* path, uint32_t* size);

// Folder coders of 7z methods 0x40202 (bzip2) and 0x40108 (deflate): the
// packed bytes come from the stream (the low 32 bits of packedSize), the
// output goes into the caller's buffer of outputSize bytes; referenceSize
// divides the ratio test (0: off). SZ_OK, SZ_ERROR_MEM, SZ_ERROR_PARAM,
// SZ_ERROR_FAIL, a read error of the stream (bzip2 passes it on),
// SZ_DEC_ABORTED or SZ_DEC_RATIO_EXCEEDED.
SRes SzDecodeBzip2(uint64_t packedSize, const ISeqInStream* input, uint8_t* output, uint32_t outputSize,
                   const ISzAlloc* alloc, uint32_t referenceSize);
SRes SzDecodeDeflate(uint64_t packedSize, const ISeqInStream* input, uint8_t* output, uint32_t outputSize,
                     const ISzAlloc* alloc, uint32_t referenceSize);
// The same, writing each piece to an open decomposer file; a short write
// gives SZ_DEC_WRITE_FAILED.
SRes SzDecodeBzip2ToStream(uint64_t packedSize, const ISeqInStream* input, uint32_t outputSize,
                           const ISzAlloc* alloc, uint32_t referenceSize, DecFile output);
SRes SzDecodeDeflateToStream(uint64_t packedSize, const ISeqInStream* input, uint32_t outputSize,
                             const ISzAlloc* alloc, uint32_t referenceSize, DecFile output);

// Temporary files of one 7z archive: one shared file made on first use and
// fresh files on demand. Results are decomposer codes.
class ITempFileManager {
 public:
  virtual ~ITempFileManager() = default;
  // The shared file's path into buffer; *length below 4095 gets 4095 back
  // and 0x8004025a; *created 1 only on the call that made the file.
  virtual int32_t GetTempFileName(char* buffer, uint32_t* length, uint8_t* created) = 0;
  virtual int32_t HasTempFile() = 0;
  // Deletes the shared file when there is one (0x80040242 when that
  // fails); *deleted 1 then.
  virtual int32_t DeleteTempFile(uint8_t* deleted) = 0;
  // A fresh temporary file on every call; *length its path's length.
  virtual int32_t NewTempFileName(char* buffer, uint32_t* length) = 0;
};
