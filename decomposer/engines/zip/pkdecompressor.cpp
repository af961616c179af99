#include "decomposer/engines/zip/pkdecompressor.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <new>

#include "decomposer/codecs/ppmd7/ppmd8.h"
#include "decomposer/engines/zip/explode.h"
#include "decomposer/engines/zip/inflate64.h"
#include "decomposer/foundation/hugepages.h"

namespace al {

namespace {

// The member's compressed bytes as they sit in the input's buffer, never
// more than the bytes still due (all when the size is unknown). The buffer
// is refilled with a large read while the member has that much left.
class InputFeed {
 public:
  InputFeed(ALStorage* input, int64_t due) : input_(input), due_(due) {}
  // The next bytes without consuming them; 0 when none are left.
  size_t Peek(const uint8_t** p) {
    if (due_ == 0) return 0;
    size_t n = 0;
    *p = input_->InputBytes(&n);
    if (n == 0) {
      if (input_->Refill(due_) <= 0) return 0;
      *p = input_->InputBytes(&n);
    }
    if (due_ > 0 && int64_t(n) > due_) n = size_t(due_);
    return n;
  }
  void Consume(size_t n) {
    input_->Consume(n);
    if (due_ > 0) due_ -= int64_t(n);
  }
  int64_t Due() const { return due_; }

 private:
  ALStorage* input_;
  int64_t due_;  // -1: unknown
};

// The feed as the PPMd range decoder's byte source: each piece is taken
// whole, and stays valid until the next is asked for.
class FeedSource : public DecPpmd7::ByteSource {
 public:
  explicit FeedSource(InputFeed* feed) : feed_(feed) {}
  bool NextPiece(const uint8_t** data, size_t* size) override {
    *size = feed_->Peek(data);
    feed_->Consume(*size);
    return *size != 0;
  }

 private:
  InputFeed* feed_;
};

int64_t DueOf(int64_t compressedLength) { return compressedLength == -1 ? -1 : compressedLength; }

// The decoders' large blocks (libbz2's block of up to 3.6 MB that the
// output walks at random, liblzma's dictionary) go on huge pages: a walk
// over 4 KiB pages spends much of its time on address translation and
// page faults. Blocks under one huge page are taken as usual.
constexpr size_t kWorkBlockFrom = decomposer::kDecHugePage;
void* Bzip2Alloc(void*, int count, int size) {
  if (count < 0 || size < 0) return nullptr;
  return decomposer::DecMallocWorkBlock(size_t(count) * size_t(size), kWorkBlockFrom);
}
void Bzip2Free(void*, void* p) { free(p); }
void* LzmaAlloc(void*, size_t count, size_t size) {
  if (count && size > SIZE_MAX / count) return nullptr;
  return decomposer::DecMallocWorkBlock(count * size, kWorkBlockFrom);
}
void LzmaFree(void*, void* p) { free(p); }
const lzma_allocator kLzmaAllocator = {LzmaAlloc, LzmaFree, nullptr};

}  // namespace

struct ALPkDecompressor::InflateState {
  z_stream stream{};
  bool ready = false;
  ~InflateState() {
    if (ready) inflateEnd(&stream);
  }
};

ALPkDecompressor::ALPkDecompressor() : ALDecompressor(108, "Inflate") {}
ALPkDecompressor::ALPkDecompressor(int32_t kind) : ALDecompressor(108, "Inflate"), kind_(kind) {}
ALPkDecompressor::~ALPkDecompressor() = default;

std::unique_ptr<ALDecompressor> ALPkDecompressor::Clone(int32_t type) const {
  int32_t kind;
  if (type == 0 || type == 100) return std::unique_ptr<ALDecompressor>(new (std::nothrow) ALCopyDecompressor());
  if (type == 101) {
    kind = kShrink;
  } else if (type == 106) {
    kind = kImplode;
  } else if (type == 108 || type == -1) {
    kind = kInflate;
  } else if (type >= 109 && type <= 111) {
    kind = type - 108;
  } else if (type == 112) {
    kind = kBzip2;
  } else if (type == 114) {
    kind = kLzma;
  } else if (type >= 209 && type <= 212) {
    kind = kInflate64 + (type - 209);
  } else if (type == 198) {
    kind = kPpmd;
  } else {
    // Reduce and unknown methods have no decoder.
    return nullptr;
  }
  return std::unique_ptr<ALDecompressor>(new (std::nothrow) ALPkDecompressor(kind));
}

int32_t ALPkDecompressor::Decompress(ALStorage* input, ALStorage* output, int64_t compressedLength,
                                     int64_t uncompressedSize) {
  if (compressedLength < 0 && compressedLength != -1) {
    return error_.SetError(AL_CORRUPT, "Compressed data length is negative");
  }
  if (input->Status() < 0) return error_.CopyError(input->Error()).Code();
  if (output->Status() < 0) return error_.CopyError(output->Error()).Code();
  output->StartCrc();
  output->FlushBuffer();
  switch (kind_) {
    case 0:
    case 1:
    case 2:
    case 3:
      DecompressInflate(input, output, compressedLength);
      break;
    case kImplode:
    case kShrink:
    case kUnknown:
      DecompressLegacy(input, output, compressedLength, uncompressedSize);
      break;
    case kBzip2:
      DecompressBZip2(input, output, compressedLength);
      break;
    case kLzma:
      DecompressLzma(input, output, compressedLength, uncompressedSize);
      break;
    case kPpmd:
      DecompressPPMd(input, output, compressedLength);
      break;
    case 10:
    case 11:
    case 12:
    case 13:
      DecompressInflate64(input, output, compressedLength);
      break;
    default:
      error_.SetError(AL_UNKNOWN_METHOD, "Unknown compression format");
      break;
  }
  output->FlushBuffer();
  if (input->Status() < 0) {
    error_.CopyError(input->Error());
  } else if (output->Status() < 0) {
    error_.CopyError(output->Error());
  }
  return error_.Code();
}

void ALPkDecompressor::DecompressInflate(ALStorage* input, ALStorage* output, int64_t compressedLength) {
  if (!inflate_) inflate_.reset(new (std::nothrow) InflateState());
  if (!inflate_) {
    error_.SetError(AL_NO_MEMORY, "inflateInit2 encountered a memory error.");
    return;
  }
  z_stream& zs = inflate_->stream;
  int r = inflate_->ready ? inflateReset(&zs) : inflateInit2(&zs, -15);
  if (r != Z_OK) {
    if (r == Z_MEM_ERROR) {
      error_.SetError(AL_NO_MEMORY, "inflateInit2 encountered a memory error.");
    } else {
      error_.SetError(AL_READ_DECODE, "inflateInit2 had a stream error.");
    }
    return;
  }
  inflate_->ready = true;
  InputFeed feed(input, DueOf(compressedLength));
  for (;;) {
    const uint8_t* in = nullptr;
    size_t avail = feed.Peek(&in);
    size_t room = 0;
    uint8_t* out = output->OutputRoom(&room);
    if (room == 0) {
      if (output->FlushBuffer() < 0) break;
      continue;
    }
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = uInt(avail);
    zs.next_out = out;
    zs.avail_out = uInt(room);
    r = inflate(&zs, Z_NO_FLUSH);
    size_t consumed = avail - zs.avail_in;
    size_t produced = room - zs.avail_out;
    feed.Consume(consumed);
    // The buffer is written out when it is full (above) and once at the
    // end: a write per decoder call would mostly write part of a buffer.
    output->Produced(produced);
    // A data error ends the member with what it gave; the CRC check tells.
    if (r != Z_OK && r != Z_BUF_ERROR) break;
    // Empty blocks consume input without output: only a step without any
    // progress ends the member.
    if (consumed == 0 && produced == 0) break;
  }
}

void ALPkDecompressor::DecompressInflate64(ALStorage* input, ALStorage* output, int64_t compressedLength) {
  InputFeed feed(input, DueOf(compressedLength));
  size_t pending = 0;
  std::function<size_t(const uint8_t**)> in = [&](const uint8_t** p) {
    feed.Consume(pending);
    pending = feed.Peek(p);
    return pending;
  };
  std::function<bool(const uint8_t*, size_t)> out = [&](const uint8_t* p, size_t n) {
    return output->WriteBuffer(p, n) == n && output->Status() >= 0;
  };
  bool inputEnded = false;
  int r = zipcodec::Inflate64(in, out, &inputEnded);
  feed.Consume(pending);
  switch (r) {
    case zipcodec::kInflate64End:
      break;
    case zipcodec::kInflate64MemError:
      error_.SetError(AL_NO_MEMORY, "could not allocate memory for the state");
      break;
    case zipcodec::kInflate64DataError:
      error_.SetError(AL_CORRUPT, "Deflate format error");
      break;
    case zipcodec::kInflate64BufError:
      error_.SetError(inputEnded ? AL_READ_ERROR : AL_WRITE_ERROR, "in()/out() function failure.");
      break;
    default:
      error_.SetError(AL_READ_DECODE, "Internal Error.");
      break;
  }
}

void ALPkDecompressor::DecompressBZip2(ALStorage* input, ALStorage* output, int64_t compressedLength) {
  bz_stream bz{};
  bz.bzalloc = Bzip2Alloc;
  bz.bzfree = Bzip2Free;
  int r = BZ2_bzDecompressInit(&bz, 0, 0);
  if (r != BZ_OK) {
    if (r == BZ_MEM_ERROR) {
      error_.SetError(AL_NO_MEMORY, "DecompressBZip2 encountered a memory\terror.");
    } else {
      error_.SetError(AL_READ_DECODE, "DecompressBZip2 had a stream error.");
    }
    return;
  }
  InputFeed feed(input, DueOf(compressedLength));
  bool streamEnd = false;
  for (;;) {
    const uint8_t* in = nullptr;
    size_t avail = feed.Peek(&in);
    size_t room = 0;
    uint8_t* out = output->OutputRoom(&room);
    if (room == 0) {
      if (output->FlushBuffer() < 0) break;
      continue;
    }
    bz.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
    bz.avail_in = unsigned(avail);
    bz.next_out = reinterpret_cast<char*>(out);
    bz.avail_out = unsigned(room);
    r = BZ2_bzDecompress(&bz);
    size_t consumed = avail - bz.avail_in;
    size_t produced = room - bz.avail_out;
    feed.Consume(consumed);
    // The buffer is written out when it is full (above) and once at the
    // end: a write per decoder call would mostly write part of a buffer.
    output->Produced(produced);
    if (r == BZ_STREAM_END) {
      streamEnd = true;
      break;
    }
    if (r != BZ_OK) {
      if (r == BZ_MEM_ERROR) {
        error_.SetError(AL_NO_MEMORY, "DecompressBZip2 encountered a memory\terror.");
      } else {
        error_.SetError(AL_READ_DECODE, "DecompressBZip2 had a stream error.");
      }
      break;
    }
    // A stream cut short never ends by itself: a step without progress
    // stops it.
    if (consumed == 0 && produced == 0) {
      error_.SetError(AL_READ_DECODE, "DecompressBZip2 had a stream error.");
      break;
    }
  }
  if (BZ2_bzDecompressEnd(&bz) != BZ_OK && streamEnd && error_.Code() >= 0) {
    error_.SetError(AL_READ_DECODE, "DecompressBZip2 had a stream error.");
  }
}

void ALPkDecompressor::DecompressLzma(ALStorage* input, ALStorage* output, int64_t compressedLength,
                                      int64_t uncompressedSize) {
  uint8_t header[9];
  for (uint8_t& b : header) {
    int32_t c = input->ReadByte();
    b = c < 0 ? 0 : uint8_t(c);
  }
  // Bytes 0-3 (version, properties size) are not examined.
  uint8_t d = header[4];
  uint32_t dictionary = uint32_t(header[5]) | uint32_t(header[6]) << 8 | uint32_t(header[7]) << 16 |
                        uint32_t(header[8]) << 24;
  if (d >= 9 * 5 * 5) {
    error_.SetError(AL_LZMA_FAILED, "LZMA Failed");
    return;
  }
  // The dictionary never needs to exceed the member; with the size unknown
  // a huge announced one is refused rather than allocated.
  if (uncompressedSize >= 0) {
    uint64_t wanted = std::max<uint64_t>(uint64_t(uncompressedSize), 4096);
    dictionary = uint32_t(std::min<uint64_t>(dictionary, wanted));
  } else if (dictionary > kMaxUnsizedLzmaDictionary) {
    error_.SetError(AL_NO_MEMORY, "Memory Error");
    return;
  }
  lzma_options_lzma options{};
  options.dict_size = std::max<uint32_t>(dictionary, LZMA_DICT_SIZE_MIN);
  options.lc = d % 9;
  d /= 9;
  options.lp = d % 5;
  options.pb = d / 5;
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  uint64_t size = uncompressedSize >= 0 ? uint64_t(uncompressedSize) : LZMA_VLI_UNKNOWN;
  options.ext_size_low = uint32_t(size);
  options.ext_size_high = uint32_t(size >> 32);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  strm.allocator = &kLzmaAllocator;
  lzma_ret r = lzma_raw_decoder(&strm, filters);
  if (r != LZMA_OK) {
    if (r == LZMA_MEM_ERROR) {
      error_.SetError(AL_NO_MEMORY, "Memory Error");
    } else {
      error_.SetError(AL_LZMA_FAILED, "LZMA Failed");
    }
    lzma_end(&strm);
    return;
  }
  InputFeed feed(input, compressedLength < 0 ? -1 : std::max<int64_t>(compressedLength - 9, 0));
  uint64_t producedTotal = 0;
  if (compressedLength >= 0 && compressedLength <= 9) {
    // Nothing after the header: only an empty member is complete.
    if (uncompressedSize != 0) error_.SetError(AL_LZMA_FAILED, "LZMA Failed");
    lzma_end(&strm);
    return;
  }
  for (;;) {
    const uint8_t* in = nullptr;
    size_t avail = feed.Peek(&in);
    size_t room = 0;
    uint8_t* out = output->OutputRoom(&room);
    if (room == 0) {
      if (output->FlushBuffer() < 0) break;
      continue;
    }
    strm.next_in = in;
    strm.avail_in = avail;
    strm.next_out = out;
    strm.avail_out = room;
    r = lzma_code(&strm, avail == 0 ? LZMA_FINISH : LZMA_RUN);
    size_t consumed = avail - strm.avail_in;
    size_t produced = room - strm.avail_out;
    feed.Consume(consumed);
    producedTotal += produced;
    // The buffer is written out when it is full (above) and once at the
    // end: a write per decoder call would mostly write part of a buffer.
    output->Produced(produced);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK && r != LZMA_BUF_ERROR) {
      if (r == LZMA_MEM_ERROR) {
        error_.SetError(AL_NO_MEMORY, "Memory Error");
      } else {
        error_.SetError(AL_LZMA_FAILED, "LZMA Failed");
      }
      break;
    }
    if (consumed == 0 && produced == 0) {
      // A finished member, or all its bytes out, is complete.
      bool complete = uncompressedSize >= 0 && producedTotal >= uint64_t(uncompressedSize);
      if (!complete) error_.SetError(AL_LZMA_FAILED, "LZMA Failed");
      break;
    }
  }
  lzma_end(&strm);
}

void ALPkDecompressor::DecompressLegacy(ALStorage* input, ALStorage* output, int64_t compressedLength,
                                        int64_t uncompressedSize) {
  int32_t r = -1;
  if (kind_ == kShrink) {
    r = Unshrink(input, output, uncompressedSize);
  } else if (kind_ == kImplode) {
    // The format's sizes are 32-bit: an unknown compressed size reads on to
    // the end of the input.
    uint32_t packed = compressedLength < 0 || compressedLength > UINT32_MAX ? UINT32_MAX : uint32_t(compressedLength);
    int32_t size = int32_t(std::clamp<int64_t>(uncompressedSize, 0, INT32_MAX));
    r = Explode(input, output, uint8_t(zipFlags_ & 0xff), packed, size);
  }
  if (kind_ == kUnknown) error_.SetError(AL_UNKNOWN_METHOD, "Unknown compression format");
  if (r < 0) error_.SetError(AL_READ_DECODE, "Internal error during decompression");
}

void ALPkDecompressor::DecompressPPMd(ALStorage* input, ALStorage* output, int64_t compressedLength) {
  InputFeed feed(input, DueOf(compressedLength));
  uint8_t word[2];
  for (uint8_t& b : word) {
    const uint8_t* p = nullptr;
    if (feed.Peek(&p) == 0) {
      input->Error().SetError(AL_END_OF_FILE, "Attempt to read past end of file");
      return;
    }
    b = *p;
    feed.Consume(1);
  }
  const uint32_t param = uint32_t(word[0]) | uint32_t(word[1]) << 8;
  const uint32_t order = (param & 0x0F) + 1;
  const uint32_t megabytes = ((param >> 4) & 0xFF) + 1;
  const uint32_t restore = param >> 12;
  // The model lives for this member only; its block counts against the
  // process-wide PPMd budget (over it: the memory error).
  auto model = std::unique_ptr<DecPpmd7::ModelI>(new (std::nothrow) DecPpmd7::ModelI());
  if (!model || !model->Allocate(megabytes << 20)) {
    error_.SetError(AL_NO_MEMORY, "DecompressPPMd encountered a\tmemory error.");
    return;
  }
  // Order 1 starts no model: an empty member.
  if (order < DecPpmd7::ModelI::kMinOrder) return;
  model->Init(order, restore);
  FeedSource source(&feed);
  model->StartDecoder(&source);
  // Decoding ends at the end mark, and also when the input is used up or
  // the output refuses bytes (limits, abort): a damaged member never runs on.
  for (;;) {
    size_t room = 0;
    uint8_t* out = output->OutputRoom(&room);
    if (room == 0) {
      if (output->FlushBuffer() < 0) break;
      continue;
    }
    size_t n = 0;
    int symbol = 0;
    while (n < room) {
      symbol = model->DecodeSymbol();
      if (symbol < 0 || model->Overrun()) break;
      out[n++] = uint8_t(symbol);
    }
    if (n) {
      output->Produced(n);
      if (output->FlushBuffer() < 0) break;
    }
    if (symbol < 0 || model->Overrun()) {
      // Input used up before the end mark, or bytes no encoder writes: the
      // member is damaged, not complete.
      if (model->Overrun()) input->Error().mark = 1;
      if (model->Overrun() || symbol == DecPpmd7::ModelI::kCorrupt) {
        error_.SetError(AL_READ_DECODE, "Internal error during decompression");
      }
      break;
    }
  }
}

}  // namespace al
