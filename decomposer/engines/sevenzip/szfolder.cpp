#include "decomposer/engines/sevenzip/szfolder.h"

#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decomposer/codecs/ppmd7/ppmd7.h"
#include "decomposer/codecs/ppmd7/rangedecoder7z.h"
#include "decomposer/core/decutil.h"
#include "decomposer/engines/sevenzip/szfilters.h"
#include "decomposer/foundation/hugepages.h"
#include "decomposer/io/decstream.h"

namespace sevenzip {

namespace {

constexpr uint64_t kCopy = 0x00;
constexpr uint64_t kLzma = 0x030101;
constexpr uint64_t kLzma2 = 0x21;
constexpr uint64_t kPpmd = 0x030401;
constexpr uint64_t kDeflate = 0x040108;
constexpr uint64_t kBzip2 = 0x040202;
constexpr uint64_t kBcj2 = 0x0303011B;
constexpr uint64_t kFolderDelta = 0x03;
constexpr size_t kPiece = 0x100000;

bool IsMainMethod(uint64_t id) {
  return id == kCopy || id == kLzma || id == kLzma2 || id == kPpmd || id == kDeflate || id == kBzip2;
}

// The ids 7-Zip gives to ciphers (its AES coder among them).
bool LooksEncrypted(uint64_t id) {
  if (id >= 0x10000 && id <= 0xFFFFFF) return (id & 0x060000) == 0x060000;
  if (id >= 0x1000000 && id <= 0xFFFFFFFF) return (id & 0x06000000) == 0x06000000;
  return false;
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// A temporary file the decoder made for itself, removed on every way out.
struct OwnTempFile {
  char path[kDecNameSize] = {};
  ~OwnTempFile() {
    if (path[0]) dec_remove(path);
  }
};

// The packed bytes of one pack stream, read through the decomposer's
// file calls, as the SDK's sequential input.
struct PackReader : ISeqInStream {
  DecFile file = nullptr;
  uint64_t left = 0;
  // Where the next read starts, for a reader that shares its stream with
  // other reads between its own (-1: the stream's position is its own).
  int64_t at = -1;

  static SRes ReadFn(const ISeqInStream* p, void* buffer, size_t* size) {
    auto* self = static_cast<PackReader*>(const_cast<ISeqInStream*>(p));
    size_t want = size_t(std::min<uint64_t>(*size, self->left));
    if (want && self->at >= 0 && dec_fseek64(self->file, self->at, SEEK_SET) != 0) want = 0;
    size_t got = want ? dec_fread(buffer, 1, want, self->file) : 0;
    self->left -= got;
    if (self->at >= 0) self->at += int64_t(got);
    *size = got;
    return SZ_OK;
  }
  PackReader() { Read = ReadFn; }
  size_t Pull(uint8_t* buffer, size_t size) {
    size_t n = size;
    ReadFn(this, buffer, &n);
    return n;
  }
};

// Where a coder's output goes: a memory block or an open file.
struct Target {
  uint8_t* memory = nullptr;
  DecFile file = nullptr;
  uint32_t size = 0;
};

// The ratio test against the whole archive file and the abort flag, run
// after each decoding step.
struct StepTests {
  uint64_t archiveSize = 0;
  bool header = false;
  SRes Test(uint64_t produced) const {
    DecEngineGlobals& g = SevenZipGlobals();
    const uint32_t ratio = g.maxRatio.load();
    if (!header && ratio != 0 && archiveSize != 0 && produced >= g.ratioThreshold.load() &&
        produced / archiveSize > ratio)
      return SZ_DEC_RATIO_EXCEEDED;
    if (g.abort.load() != 0) return SZ_DEC_ABORTED;
    return SZ_OK;
  }
};

// A buffer that the code fills before it reads: no zeroing, so no page is
// touched before its bytes are needed.
using Scratch = std::unique_ptr<uint8_t[]>;
Scratch NewScratch(uint64_t size) {
  return std::make_unique_for_overwrite<uint8_t[]>(size_t(std::max<uint64_t>(size, 1)));
}

// liblzma's dictionary is filled as it decodes: large ones get huge pages,
// start on a huge-page boundary and end on one, so that no part of them is
// left to be faulted in page by page.
void* SzLzmaAlloc(void*, size_t count, size_t size) {
  if (count && size > SIZE_MAX / count) return nullptr;
  return decomposer::DecMallocWorkBlock(count * size, decomposer::kDecHugeAdviceFrom);
}
void SzLzmaFree(void*, void* p) { free(p); }
const lzma_allocator kSzLzmaAllocator = {SzLzmaAlloc, SzLzmaFree, nullptr};

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  LzmaStream() { s.allocator = &kSzLzmaAllocator; }
  ~LzmaStream() { lzma_end(&s); }
};

// Starts a raw LZMA or LZMA2 decoder for a coder's output of `outSize`
// bytes.
// The dictionary an LZMA or LZMA2 coder's properties ask for, and the
// literal and position settings of LZMA (into `opt`); 0 for properties
// that are not valid, with the result in *error.
uint64_t LzmaDictionary(const SzCoder& coder, bool lzma2, lzma_options_lzma* opt, SRes* error) {
  *error = SZ_OK;
  if (lzma2) {
    const uint8_t p = coder.props.size() == 1 ? coder.props[0] : 0;
    if (coder.props.size() != 1) *error = SZ_ERROR_DATA;
    else if (p > 40) *error = SZ_ERROR_UNSUPPORTED;
    if (*error != SZ_OK) return 0;
    return p == 40 ? 0xFFFFFFFFu : uint64_t(2 | (p & 1)) << (p / 2 + 11);
  }
  uint32_t d = coder.props.size() == 5 ? coder.props[0] : 9 * 5 * 5;
  if (d >= 9 * 5 * 5) {
    *error = SZ_ERROR_UNSUPPORTED;
    return 0;
  }
  opt->lc = d % 9;
  d /= 9;
  opt->lp = d % 5;
  opt->pb = d / 5;
  return uint32_t(coder.props[1]) | uint32_t(coder.props[2]) << 8 | uint32_t(coder.props[3]) << 16 |
         uint32_t(coder.props[4]) << 24;
}

// A dictionary never needs to be larger than what it decodes: a hostile
// property of 4 GiB over a small folder takes only the folder's size.
uint64_t DictionaryFor(uint64_t asked, uint64_t outSize) {
  return std::max<uint64_t>(std::min<uint64_t>(asked, std::max<uint64_t>(outSize, 4096)), LZMA_DICT_SIZE_MIN);
}

SRes StartLzma(const SzCoder& coder, bool lzma2, uint64_t outSize, LzmaStream& z) {
  lzma_options_lzma opt{};
  SRes error = SZ_OK;
  const uint64_t dictionary = LzmaDictionary(coder, lzma2, &opt, &error);
  if (error != SZ_OK) return error;
  opt.dict_size = uint32_t(DictionaryFor(dictionary, outSize));
  lzma_filter filters[2] = {{lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma2) {
    opt.lc = 0;
    opt.lp = 0;
    opt.pb = 0;
  } else {
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt.ext_size_low = uint32_t(outSize);
    opt.ext_size_high = uint32_t(outSize >> 32);
  }
  const lzma_ret ret = lzma_raw_decoder(&z.s, filters);
  if (ret == LZMA_MEM_ERROR) return SZ_ERROR_MEM;
  if (ret != LZMA_OK) return SZ_ERROR_UNSUPPORTED;
  return SZ_OK;
}

SRes RunLzma(const SzCoder& coder, bool lzma2, PackReader& in, const Target& out, const StepTests& tests) {
  LzmaStream z;
  SRes started = StartLzma(coder, lzma2, out.size, z);
  if (started != SZ_OK) return started;
  lzma_ret ret;

  // The input piece is no larger than the pack stream (the call and jump
  // streams of BCJ2 are small).
  const size_t inputSize = size_t(std::min<uint64_t>(in.left, kPiece));
  Scratch input = NewScratch(inputSize);
  Scratch own = out.file ? NewScratch(std::min<uint64_t>(out.size, kPiece)) : nullptr;
  uint64_t produced = 0;
  while (produced < out.size) {
    if (z.s.avail_in == 0 && in.left > 0) {
      z.s.next_in = input.get();
      z.s.avail_in = in.Pull(input.get(), inputSize);
      if (z.s.avail_in == 0) in.left = 0;  // the file ended early
    }
    const lzma_action action = (z.s.avail_in == 0 && in.left == 0) ? LZMA_FINISH : LZMA_RUN;
    const size_t room = size_t(std::min<uint64_t>(out.size - produced, kPiece));
    uint8_t* window = out.file ? own.get() : out.memory + produced;
    z.s.next_out = window;
    z.s.avail_out = room;
    ret = lzma_code(&z.s, action);
    const size_t made = room - z.s.avail_out;
    if (out.file && made && dec_fwrite(window, 1, made, out.file) != made) return SZ_ERROR_FAIL;
    produced += made;
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_MEM_ERROR) return SZ_ERROR_MEM;
    if (ret != LZMA_OK) return SZ_ERROR_DATA;
    SRes r = tests.Test(produced);
    if (r != SZ_OK) return r;
  }
  return produced == out.size ? SZ_OK : SZ_ERROR_DATA;
}

// A main coder of LZMA or LZMA2 decoded as its reader asks, so that
// BCJ2 takes the main stream piece by piece and never holds it whole.
class LzmaPull {
 public:
  SRes Start(const SzCoder& coder, PackReader reader, uint64_t size) {
    in_ = reader;
    size_ = size;
    inputSize_ = size_t(std::min<uint64_t>(reader.left, kPiece));
    input_ = NewScratch(inputSize_);
    return StartLzma(coder, coder.methodId == kLzma2, size, z_);
  }
  // Answers up to `size` bytes; 0 at the declared end or on an error
  // (kept in error()).
  size_t Read(uint8_t* buffer, size_t size) {
    if (error_ != SZ_OK || ended_ || produced_ >= size_) return 0;
    z_.s.next_out = buffer;
    z_.s.avail_out = size_t(std::min<uint64_t>(size, size_ - produced_));
    while (z_.s.avail_out > 0) {
      if (z_.s.avail_in == 0 && in_.left > 0) {
        z_.s.next_in = input_.get();
        z_.s.avail_in = in_.Pull(input_.get(), inputSize_);
        if (z_.s.avail_in == 0) in_.left = 0;  // the file ended early
      }
      const lzma_action action = (z_.s.avail_in == 0 && in_.left == 0) ? LZMA_FINISH : LZMA_RUN;
      const size_t before = z_.s.avail_out;
      const lzma_ret ret = lzma_code(&z_.s, action);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret == LZMA_MEM_ERROR) error_ = SZ_ERROR_MEM;
      else if (ret != LZMA_OK) error_ = SZ_ERROR_DATA;
      else if (z_.s.avail_out == before && action == LZMA_FINISH) error_ = SZ_ERROR_DATA;
      if (error_ != SZ_OK) break;
    }
    const size_t made = size_t(z_.s.next_out - buffer);
    produced_ += made;
    return made;
  }
  SRes error() const { return error_; }
  bool complete() const { return error_ == SZ_OK && produced_ == size_; }

 private:
  LzmaStream z_;
  PackReader in_;
  Scratch input_;
  size_t inputSize_ = 0;
  uint64_t size_ = 0;
  uint64_t produced_ = 0;
  bool ended_ = false;
  SRes error_ = SZ_OK;
};

SRes RunCopy(PackReader& in, uint64_t packSize, const Target& out) {
  if (packSize != out.size) return SZ_ERROR_DATA;
  DecEngineGlobals& g = SevenZipGlobals();
  if (DecSizeLimitExceeded(g, packSize)) return SZ_DEC_SIZE_LIMIT;
  if (g.abort.load() != 0) return SZ_DEC_ABORTED;
  Scratch own = out.file ? NewScratch(std::min<uint64_t>(out.size, kPiece)) : nullptr;
  uint64_t done = 0;
  while (done < out.size) {
    const size_t want = size_t(std::min<uint64_t>(out.size - done, kPiece));
    uint8_t* window = out.file ? own.get() : out.memory + done;
    const size_t got = in.Pull(window, want);
    if (got == 0) return SZ_ERROR_INPUT_EOF;
    if (out.file && dec_fwrite(window, 1, got, out.file) != got) return SZ_DEC_TEMP_WRITE;
    done += got;
  }
  return SZ_OK;
}

struct PpmdFeed {
  const ISeqInStream* input;
  uint64_t left;
  std::vector<uint8_t> buffer;
  static bool Refill(void* context, const uint8_t** data, size_t* size) {
    auto* self = static_cast<PpmdFeed*>(context);
    size_t n = size_t(std::min<uint64_t>(self->left, self->buffer.size()));
    if (n == 0 || self->input->Read(self->input, self->buffer.data(), &n) != SZ_OK || n == 0) return false;
    self->left -= n;
    *data = self->buffer.data();
    *size = n;
    return true;
  }
};

// The reference of the in-folder ratio test: none. The ratio is tested on
// each item's declared size before it is decoded (the engine's walk), and
// the coders stop at the folder's declared size: a folder's output against
// the whole archive would fail every item of a solid folder after one
// large item, where only that item is past the ratio.
uint64_t ArchiveSize(const SzDatabase&) { return 0; }

// One main coder of the folder from its pack stream into the target.
SRes RunMainCoder(const FolderRequest& rq, const SzCoder& coder, uint32_t packIndex, const Target& out,
                  const StepTests& tests) {
  const SzDatabase& db = *rq.db;
  const SzFolder& folder = db.folders[rq.folder];
  const uint32_t pack = folder.firstPackStream + packIndex;
  if (pack >= db.packSizes.size()) return SZ_ERROR_FAIL;
  const uint64_t at = uint64_t(db.dataStart) + db.packOffsets[pack];
  if (at > (uint64_t(1) << 62) || dec_fseek64(rq.stream, int64_t(at), SEEK_SET) != 0) return SZ_ERROR_READ;
  PackReader in;
  in.file = rq.stream;
  in.left = db.packSizes[pack];
  const uint32_t reference = uint32_t(std::min<uint64_t>(tests.header ? 0 : tests.archiveSize, UINT32_MAX));
  switch (coder.methodId) {
    case kCopy:
      return RunCopy(in, db.packSizes[pack], out);
    case kLzma:
    case kLzma2:
      return RunLzma(coder, coder.methodId == kLzma2, in, out, tests);
    case kPpmd:
      return SzDecodePpmd(coder.props.data(), uint32_t(coder.props.size()), db.packSizes[pack], &in, out.memory,
                          out.size, out.file, tests.archiveSize, tests.header);
    case kDeflate:
      return out.file ? SzDecodeDeflateToStream(in.left, &in, out.size, &g_SzDecAlloc7z, reference, out.file)
                      : SzDecodeDeflate(in.left, &in, out.memory, out.size, &g_SzDecAlloc7z, reference);
    case kBzip2:
      return out.file ? SzDecodeBzip2ToStream(in.left, &in, out.size, &g_SzDecAlloc7z, reference, out.file)
                      : SzDecodeBzip2(in.left, &in, out.memory, out.size, &g_SzDecAlloc7z, reference);
    default:
      return SZ_ERROR_UNSUPPORTED;
  }
}

// Runs a main coder into a file at path ("wb"); the file must come out at
// its declared size.
SRes RunMainCoderToFile(const FolderRequest& rq, const SzCoder& coder, uint32_t packIndex, uint32_t size,
                        const char* path, const StepTests& tests) {
  DecStream file(dec_fopen(path, "wb"));
  if (!file) return SZ_ERROR_FAIL;
  Target out;
  out.file = file.get();
  out.size = size;
  SRes r = RunMainCoder(rq, coder, packIndex, out, tests);
  const int64_t length = dec_ftell64(file.get());
  if (!DecCloseStream(file) && r == SZ_OK) r = SZ_ERROR_FAIL;
  if (r == SZ_OK && length != int64_t(size)) r = SZ_ERROR_DATA;
  return r;
}

// Converts a file in place through a fresh file: pieces of 1 MiB, the
// bytes a converter leaves offered again with the next piece.
SRes ConvertFile(SzConverter& converter, const char* path, ITempFileManager* manager) {
  char fresh[kDecNameSize] = {};
  uint32_t length = kDecNameSize;
  if (!manager || manager->NewTempFileName(fresh, &length) < 0) return SZ_ERROR_FAIL;
  OwnTempFile freshFile;
  memcpy(freshFile.path, fresh, sizeof fresh);
  {
    DecStream in(dec_fopen(path, "rb"));
    DecStream out(dec_fopen(fresh, "wb"));
    if (!in || !out) return SZ_ERROR_FAIL;
    std::vector<uint8_t> buffer(kPiece + 16);
    size_t held = 0;
    for (;;) {
      const size_t got = dec_fread(buffer.data() + held, 1, kPiece, in.get());
      held += got;
      const bool end = got == 0;
      size_t done = end ? held : converter.Convert(buffer.data(), held);
      if (done > held) done = held;
      if (done && dec_fwrite(buffer.data(), 1, done, out.get()) != done) return SZ_ERROR_FAIL;
      memmove(buffer.data(), buffer.data() + done, held - done);
      held -= done;
      if (end) break;
    }
    if (dec_ferror(in.get())) return SZ_ERROR_FAIL;
    if (!DecCloseStream(out)) return SZ_ERROR_FAIL;
  }
  if (dec_remove(path) != 0 || dec_rename(fresh, path) != 0) return SZ_ERROR_FAIL;
  freshFile.path[0] = 0;
  return SZ_OK;
}

SRes CheckGraph(const SzFolder& f) {
  const size_t n = f.coders.size();
  const SzCoder& first = f.coders[0];
  if (first.numStreams != 1 || !IsMainMethod(first.methodId))
    return LooksEncrypted(first.methodId) ? SZ_ERROR_ENCRYPTED : SZ_ERROR_UNSUPPORTED;
  if (n == 1) {
    return f.packStreams.size() == 1 && f.packStreams[0] == 0 && f.bonds.empty() ? SZ_OK : SZ_ERROR_UNSUPPORTED;
  }
  if (n == 2) {
    const SzCoder& c = f.coders[1];
    if (c.numStreams != 1 || !SzIsFilterMethod(c.methodId)) return SZ_ERROR_UNSUPPORTED;
    if (f.packStreams.size() != 1 || f.packStreams[0] != 0) return SZ_ERROR_UNSUPPORTED;
    if (f.bonds.size() != 1 || f.bonds[0].inIndex != 1 || f.bonds[0].outIndex != 0) return SZ_ERROR_UNSUPPORTED;
    return SZ_OK;
  }
  if (n == 4) {
    if (f.coders[1].numStreams != 1 || !IsMainMethod(f.coders[1].methodId)) return SZ_ERROR_UNSUPPORTED;
    if (f.coders[2].numStreams != 1 || !IsMainMethod(f.coders[2].methodId)) return SZ_ERROR_UNSUPPORTED;
    if (f.coders[3].methodId != kBcj2 || f.coders[3].numStreams != 4) return SZ_ERROR_UNSUPPORTED;
    static const uint32_t kPack[4] = {2, 6, 1, 0};
    static const SzBond kBonds[3] = {{5, 0}, {4, 1}, {3, 2}};
    if (f.packStreams.size() != 4 || f.bonds.size() != 3) return SZ_ERROR_UNSUPPORTED;
    for (int i = 0; i < 4; ++i)
      if (f.packStreams[i] != kPack[i]) return SZ_ERROR_UNSUPPORTED;
    for (int i = 0; i < 3; ++i)
      if (f.bonds[i].inIndex != kBonds[i].inIndex || f.bonds[i].outIndex != kBonds[i].outIndex)
        return SZ_ERROR_UNSUPPORTED;
    return SZ_OK;
  }
  return SZ_ERROR_UNSUPPORTED;
}

// Allocates a sub-stream buffer of a coder's declared size; the pages are
// only touched as the coder fills them.
SRes SubBuffer(uint64_t size, HeapBytes* out) {
  if (size > UINT32_MAX) return SZ_ERROR_MEM;
  out->reset(static_cast<uint8_t*>(decomposer::DecCallocLarge(size_t(size))));
  return *out ? SZ_OK : SZ_ERROR_MEM;
}

SRes DecodeBcj2(const FolderRequest& rq, const StepTests& tests) {
  const SzDatabase& db = *rq.db;
  const SzFolder& f = db.folders[rq.folder];
  const uint64_t jumpSize = f.unpackSizes[0], callSize = f.unpackSizes[1], mainSize = f.unpackSizes[2];
  if (jumpSize % 4 != 0 || callSize % 4 != 0 || mainSize + callSize + jumpSize != rq.outputSize) return SZ_ERROR_DATA;
  HeapBytes jump, call, main, rc;
  SRes r = SubBuffer(jumpSize, &jump);
  if (r == SZ_OK) r = SubBuffer(callSize, &call);
  if (r != SZ_OK) return r;
  Target t;
  t.memory = jump.get();
  t.size = uint32_t(jumpSize);
  if ((r = RunMainCoder(rq, f.coders[0], 3, t, tests)) != SZ_OK) return r;
  t.memory = call.get();
  t.size = uint32_t(callSize);
  if ((r = RunMainCoder(rq, f.coders[1], 2, t, tests)) != SZ_OK) return r;
  // The main stream: LZMA and LZMA2 are decoded as BCJ2 takes their
  // bytes; other coders first into memory, or into a file of their own for
  // a folder in temporary-file mode.
  const SzCoder& mainCoder = f.coders[2];
  const bool streamed = mainCoder.methodId == kLzma || mainCoder.methodId == kLzma2;
  OwnTempFile mainFile;
  LzmaPull pull;
  if (streamed) {
  } else if (rq.tempMode) {
    uint32_t length = kDecNameSize;
    if (!rq.manager || rq.manager->NewTempFileName(mainFile.path, &length) < 0) return SZ_ERROR_FAIL;
    if ((r = RunMainCoderToFile(rq, mainCoder, 0, uint32_t(mainSize), mainFile.path, tests)) != SZ_OK) return r;
  } else {
    if ((r = SubBuffer(mainSize, &main)) != SZ_OK) return r;
    t.memory = main.get();
    t.size = uint32_t(mainSize);
    if ((r = RunMainCoder(rq, mainCoder, 0, t, tests)) != SZ_OK) return r;
  }
  // The selector stream, packed as it is.
  const uint32_t rcPack = f.firstPackStream + 1;
  const uint64_t rcSize = db.packSizes[rcPack];
  if ((r = SubBuffer(rcSize, &rc)) != SZ_OK) return r;
  const uint64_t at = uint64_t(db.dataStart) + db.packOffsets[rcPack];
  if (at > (uint64_t(1) << 62) || dec_fseek64(rq.stream, int64_t(at), SEEK_SET) != 0) return SZ_ERROR_READ;
  if (rcSize && dec_fread(rc.get(), 1, size_t(rcSize), rq.stream) != rcSize) return SZ_ERROR_INPUT_EOF;

  // From here on the archive stream belongs to the streamed main coder.
  if (streamed) {
    const uint32_t mainPack = f.firstPackStream;
    const uint64_t mainAt = uint64_t(db.dataStart) + db.packOffsets[mainPack];
    if (mainAt > (uint64_t(1) << 62) || dec_fseek64(rq.stream, int64_t(mainAt), SEEK_SET) != 0)
      return SZ_ERROR_READ;
    PackReader reader;
    reader.file = rq.stream;
    reader.left = db.packSizes[mainPack];
    if ((r = pull.Start(mainCoder, reader, mainSize)) != SZ_OK) return r;
  }
  DecStream mainIn;
  if (!streamed && rq.tempMode) {
    mainIn.reset(dec_fopen(mainFile.path, "rb"));
    if (!mainIn) return SZ_ERROR_FAIL;
  }
  size_t mainAt = 0;
  Bcj2Input in;
  in.readMain = [&](uint8_t* buffer, size_t size) -> size_t {
    if (streamed) return pull.Read(buffer, size);
    if (mainIn) return dec_fread(buffer, 1, size, mainIn.get());
    const size_t n = std::min<size_t>(size, size_t(mainSize) - mainAt);
    memcpy(buffer, main.get() + mainAt, n);
    mainAt += n;
    return n;
  };
  in.call = call.get();
  in.callSize = size_t(callSize);
  in.jump = jump.get();
  in.jumpSize = size_t(jumpSize);
  in.rc = rc.get();
  in.rcSize = size_t(rcSize);

  DecStream outFile;
  if (rq.tempMode) {
    outFile.reset(dec_fopen(rq.outputPath, "wb"));
    if (!outFile) return SZ_ERROR_FAIL;
  }
  uint64_t written = 0;
  SRes stepResult = SZ_OK;
  auto write = [&](const uint8_t* data, size_t n) -> bool {
    if (outFile) {
      if (dec_fwrite(data, 1, n, outFile.get()) != n) return false;
    } else {
      memcpy(rq.output + written, data, n);
    }
    written += n;
    stepResult = tests.Test(written);
    return stepResult == SZ_OK;
  };
  bool consumed = false;
  const int rcResult = SzBcj2Decode(in, rq.outputSize, write, &consumed);
  if (outFile && !DecCloseStream(outFile) && rcResult == 0) return SZ_ERROR_FAIL;
  if (stepResult != SZ_OK) return stepResult;
  if (rcResult == 2) return SZ_ERROR_FAIL;
  if (streamed && pull.error() != SZ_OK) return pull.error();
  if (streamed && !pull.complete()) return SZ_ERROR_DATA;
  if (rcResult != 0 || !consumed || written != rq.outputSize) return SZ_ERROR_DATA;
  return SZ_OK;
}

}  // namespace

DecEngineGlobals& SevenZipGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

SRes SzDecodePpmd(const uint8_t* props, uint32_t propsSize, uint64_t packedSize, const ISeqInStream* input,
                  uint8_t* output, uint32_t outputSize, DecFile file, uint64_t archiveSize, bool header) {
  if (propsSize != 5) return SZ_ERROR_UNSUPPORTED;
  const uint32_t order = props[0];
  const uint32_t memory = uint32_t(props[1]) | uint32_t(props[2]) << 8 | uint32_t(props[3]) << 16 |
                          uint32_t(props[4]) << 24;
  if (order < DecPpmd7::Model::kMinOrder || order > DecPpmd7::Model::kMaxOrder || memory < DecPpmd7::Model::kMinSize ||
      memory > DecPpmd7::Model::kMaxSize)
    return SZ_ERROR_UNSUPPORTED;
  if (!output && !file && outputSize) return SZ_ERROR_PARAM;
  // The pool comes out of the process-wide PPMd budget.
  DecPpmd7::Model model;
  if (!model.Allocate(memory)) return SZ_ERROR_MEM;
  PpmdFeed feed{input, packedSize, std::vector<uint8_t>(std::min<uint64_t>(std::max<uint64_t>(packedSize, 1), kPiece))};
  DecPpmd7::RangeDecoder7z rc(nullptr, 0);
  rc.SetRefill(&PpmdFeed::Refill, &feed);
  if (!rc.Init()) return SZ_ERROR_DATA;
  model.Init(order);
  StepTests tests;
  tests.archiveSize = archiveSize;
  tests.header = header;
  std::vector<uint8_t> own(file ? kPiece : 0);
  size_t held = 0;
  uint32_t i = 0;
  SRes result = SZ_OK;
  for (; i < outputSize; ++i) {
    const int symbol = model.DecodeSymbol(rc);
    if (symbol < 0 || rc.Overrun()) {
      result = SZ_ERROR_DATA;
      break;
    }
    if (i % kPiece == 0 || i == outputSize - 1) {
      result = tests.Test(i);
      if (result != SZ_OK) break;
    }
    if (file) {
      own[held++] = uint8_t(symbol);
      if (held == own.size()) {
        if (dec_fwrite(own.data(), 1, held, file) != held) return SZ_DEC_TEMP_WRITE;
        held = 0;
      }
    } else {
      output[i] = uint8_t(symbol);
    }
  }
  if (file && held && dec_fwrite(own.data(), 1, held, file) != held) return SZ_DEC_TEMP_WRITE;
  if (result != SZ_OK) return result;
  if (rc.Consumed() != packedSize || !rc.FinishedCleanly()) return SZ_ERROR_DATA;
  return SZ_OK;
}

namespace {
struct CursorState : SzFolderCursor::State {
  LzmaPull pull;
  StepTests tests;
};
CursorState& Cursor(const std::unique_ptr<SzFolderCursor::State>& state) { return static_cast<CursorState&>(*state); }
}  // namespace

SzFolderCursor::SzFolderCursor() = default;
SzFolderCursor::~SzFolderCursor() = default;

bool SzFolderCursor::Applies(const SzDatabase& db, uint32_t folder, uint64_t maxDictionary) {
  if (folder >= db.folders.size()) return false;
  const SzFolder& f = db.folders[folder];
  if (f.coders.size() != 1 || (f.coders[0].methodId != kLzma && f.coders[0].methodId != kLzma2)) return false;
  // A folder whose size does not fit 32 bits is refused as a whole (code 2).
  if (f.UnpackSize() > UINT32_MAX) return false;
  // A folder CRC is tested on the whole folder before any item of it is
  // handed out; such a folder is decoded whole.
  if (db.enforceCRC && f.crcDefined) return false;
  lzma_options_lzma opt{};
  SRes error = SZ_OK;
  const uint64_t asked = LzmaDictionary(f.coders[0], f.coders[0].methodId == kLzma2, &opt, &error);
  return error == SZ_OK && DictionaryFor(asked, f.UnpackSize()) <= maxDictionary;
}

void SzFolderCursor::Reset() {
  state_.reset();
  folder_ = -1;
  position_ = 0;
  failed_ = SZ_OK;
}

SRes SzFolderCursor::Restart(const SzDatabase& db, DecFile stream, uint32_t folder) {
  Reset();
  folder_ = int64_t(folder);
  const SzFolder& f = db.folders[folder];
  if (f.coders.empty() || f.firstPackStream >= db.packSizes.size()) return failed_ = SZ_ERROR_FAIL;
  const uint64_t at = uint64_t(db.dataStart) + db.packOffsets[f.firstPackStream];
  if (at > (uint64_t(1) << 62)) return failed_ = SZ_ERROR_READ;
  state_.reset(new (std::nothrow) CursorState);
  if (!state_) return failed_ = SZ_ERROR_MEM;
  Cursor(state_).tests.archiveSize = ArchiveSize(db);
  PackReader in;
  in.file = stream;
  in.left = db.packSizes[f.firstPackStream];
  in.at = int64_t(at);
  const SRes r = Cursor(state_).pull.Start(f.coders[0], in, f.UnpackSize());
  if (r != SZ_OK) failed_ = r;
  return r;
}

SRes SzFolderCursor::Pull(uint8_t* out, size_t size) {
  for (size_t done = 0; done < size;) {
    CursorState& state = Cursor(state_);
    const size_t made = state.pull.Read(out + done, size - done);
    if (made == 0) {
      // The coder's error, or its end (or the file's) before the bytes.
      const SRes error = state.pull.error();
      return failed_ = error != SZ_OK ? error : SZ_ERROR_DATA;
    }
    done += made;
    position_ += made;
    const SRes r = state.tests.Test(position_);
    if (r != SZ_OK) return failed_ = r;
  }
  return SZ_OK;
}

SRes SzFolderCursor::Read(const SzDatabase& db, DecFile stream, uint32_t folder, uint64_t offset, uint8_t* out,
                          size_t size) {
  if (!Applies(db, folder, UINT64_MAX) || offset > db.folders[folder].UnpackSize() ||
      size > db.folders[folder].UnpackSize() - offset)
    return SZ_ERROR_FAIL;
  if (size == 0) return SZ_OK;
  // An item before the point reached (or in another folder) starts the
  // folder again; a folder that failed on the way stays failed for the
  // items after the failure, as decoding it again would fail there again.
  if (folder_ != int64_t(folder) || offset < position_) {
    const SRes r = Restart(db, stream, folder);
    if (r != SZ_OK) return r;
  }
  if (failed_ != SZ_OK) return failed_;
  if (position_ < offset) {
    Scratch skipped = NewScratch(std::min<uint64_t>(offset - position_, kPiece));
    while (position_ < offset) {
      const SRes r = Pull(skipped.get(), size_t(std::min<uint64_t>(offset - position_, kPiece)));
      if (r != SZ_OK) return r;
    }
  }
  return Pull(out, size);
}

SRes SzDecodeFolder(const FolderRequest& rq) {
  if (!rq.db || rq.folder >= rq.db->folders.size()) return SZ_ERROR_FAIL;
  const SzDatabase& db = *rq.db;
  const SzFolder& f = db.folders[rq.folder];
  if (f.coders.empty() || f.UnpackSize() != rq.outputSize) return SZ_ERROR_FAIL;
  if (rq.tempMode && !rq.header && (!rq.outputPath || !rq.manager)) return SZ_ERROR_FAIL;
  if (!rq.tempMode && !rq.output && rq.outputSize) return SZ_ERROR_PARAM;
  SRes r = CheckGraph(f);
  if (r != SZ_OK) return r;
  const bool toFile = rq.tempMode && !rq.header;
  StepTests tests;
  tests.header = rq.header;
  tests.archiveSize = rq.header ? 0 : ArchiveSize(db);

  if (f.coders.size() == 4) {
    FolderRequest sub = rq;
    sub.tempMode = toFile;
    r = DecodeBcj2(sub, tests);
  } else if (toFile) {
    r = RunMainCoderToFile(rq, f.coders[0], 0, rq.outputSize, rq.outputPath, tests);
  } else {
    Target out;
    out.memory = rq.output;
    out.size = rq.outputSize;
    r = RunMainCoder(rq, f.coders[0], 0, out, tests);
  }
  if (r != SZ_OK) return r;

  if (f.coders.size() == 2) {
    const SzCoder& filter = f.coders[1];
    uint32_t distance = 1;
    if (filter.methodId == kFolderDelta) {
      if (filter.props.size() != 1) return SZ_ERROR_UNSUPPORTED;
      distance = uint32_t(filter.props[0]) + 1;
    } else if (!filter.props.empty()) {
      return SZ_ERROR_UNSUPPORTED;
    }
    std::unique_ptr<SzConverter> converter = SzMakeConverter(filter.methodId, distance);
    if (!converter) return SZ_ERROR_UNSUPPORTED;
    if (toFile) {
      // A conversion that fails must not pass the unconverted bytes on.
      r = ConvertFile(*converter, rq.outputPath, rq.manager);
      if (r != SZ_OK) return r;
    } else if (rq.outputSize) {
      converter->Convert(rq.output, rq.outputSize);
    }
  }

  if (db.enforceCRC && f.crcDefined) {
    uint32_t crc = 0;
    if (toFile) {
      if (!DecCRC32File(rq.outputPath, rq.outputSize, &crc)) return SZ_ERROR_READ;
    } else {
      crc = SzCrc32(rq.output, rq.outputSize);
    }
    if (crc != f.crc) return SZ_ERROR_CRC;
  }
  return SZ_OK;
}

void SzFreeCache(FolderCache& cache, const ISzAlloc* alloc) {
  if (cache.buffer) alloc->Free(alloc, cache.buffer);
  cache.buffer = nullptr;
}

SRes SzDecExtract(const SzDatabase& db, DecFile stream, uint32_t itemIndex, FolderCache& cache,
                  ITempFileManager* manager, bool tempMode, uint32_t* offset, uint32_t* size, const ISzAlloc* mainAlloc,
                  const ISzAlloc*) {
  *offset = 0;
  *size = 0;
  if (itemIndex >= db.items.size()) return SZ_ERROR_PARAM;
  const SzItem& item = db.items[itemIndex];
  if (item.folder < 0) {
    if (tempMode) {
      uint8_t deleted = 0;
      if (manager && manager->DeleteTempFile(&deleted) < 0) return SZ_ERROR_FAIL;
    } else {
      SzFreeCache(cache, mainAlloc);
    }
    cache.folder = -1;
    cache.size = 0;
    return SZ_OK;
  }
  if (tempMode && !manager) return SZ_DEC_NO_MANAGER;
  char shared[kDecNameSize] = {};
  const bool held = tempMode ? manager->HasTempFile() != 0 : cache.buffer != nullptr;
  if (!held || cache.folder != item.folder) {
    const uint64_t unpack = db.folders[item.folder].UnpackSize();
    if (unpack > UINT32_MAX) return SZ_ERROR_MEM;
    cache.folder = item.folder;
    if (tempMode) {
      uint8_t deleted = 0;
      if (manager->DeleteTempFile(&deleted) < 0) return SZ_ERROR_FAIL;
    } else {
      SzFreeCache(cache, mainAlloc);
    }
    cache.size = uint32_t(unpack);
    if (tempMode) {
      uint32_t length = kDecNameSize;
      uint8_t created = 0;
      if (manager->GetTempFileName(shared, &length, &created) < 0) return SZ_ERROR_FAIL;
    } else if (unpack != 0) {
      cache.buffer = static_cast<uint8_t*>(mainAlloc->Alloc(mainAlloc, size_t(unpack)));
      if (!cache.buffer) return SZ_ERROR_MEM;
    }
    FolderRequest rq;
    rq.db = &db;
    rq.folder = uint32_t(item.folder);
    rq.stream = stream;
    rq.output = cache.buffer;
    rq.outputSize = uint32_t(unpack);
    rq.outputPath = tempMode ? shared : nullptr;
    rq.tempMode = tempMode;
    rq.manager = manager;
    SRes r = SzDecodeFolder(rq);
    if (r != SZ_OK) {
      // Nothing half-decoded stays in the cache.
      if (tempMode) {
        uint8_t deleted = 0;
        manager->DeleteTempFile(&deleted);
      } else {
        SzFreeCache(cache, mainAlloc);
      }
      cache.folder = -1;
      return r;
    }
  } else if (tempMode) {
    uint32_t length = kDecNameSize;
    uint8_t created = 0;
    if (manager->GetTempFileName(shared, &length, &created) < 0) return SZ_ERROR_FAIL;
  }
  if (item.offset > UINT32_MAX || item.size > UINT32_MAX || item.offset + item.size > cache.size) return SZ_ERROR_FAIL;
  *offset = uint32_t(item.offset);
  *size = uint32_t(item.size);
  if (item.crcDefined && db.enforceCRC && !(tempMode && cache.sharedCrcByCaller)) {
    uint32_t crc = 0;
    if (tempMode) {
      DecStream in(dec_fopen(shared, "rb"));
      if (!in || dec_fseek64(in.get(), int64_t(item.offset), SEEK_SET) != 0 ||
          !DecCRC32File(in.get(), item.size, &crc))
        return SZ_ERROR_READ;
    } else {
      crc = SzCrc32(cache.buffer + item.offset, size_t(item.size));
    }
    if (crc != item.crc) return SZ_ERROR_CRC;
  }
  return SZ_OK;
}

}  // namespace sevenzip
