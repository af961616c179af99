/*
 * Decodes a VCDIFF delta from a stream into a target, one window at a time. Run reads the header
 * once, then calls ReadWindow until the delta ends between two windows. ReadWindow pulls bytes
 * through Take and its buffer, checks the lengths, unpacks LZMA sections with Decompress, and has
 * Execute rebuild the window in target_; the result goes to the caller's io once its checksum, if
 * it has one, matches. Copies from the segment go through CopySegment, either to a cache of source
 * blocks or back to the target already written. Error codes travel up through the returns, and
 * Fail keeps the first message.
 */
#include "patch/delta/vcdiff/vcdiffdecoder.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "patch/delta/deltacodes.h"

namespace KorDelta {

namespace {

constexpr uint8_t kMagic[4] = {0xD6, 0xC3, 0xC4, 0x00};
// Header indicator bits.
constexpr uint8_t kVcdSecondary = 0x01;
constexpr uint8_t kVcdCodeTable = 0x02;
constexpr uint8_t kVcdAppHeader = 0x04;
// Window indicator bits (the checksum bit is xdelta3's).
constexpr uint8_t kVcdSource = 0x01;
constexpr uint8_t kVcdTarget = 0x02;
constexpr uint8_t kVcdAdler32 = 0x04;
// Delta indicator bits.
constexpr uint8_t kVcdDataComp = 0x01;
constexpr uint8_t kVcdInstComp = 0x02;
constexpr uint8_t kVcdAddrComp = 0x04;
// xdelta3's secondary compressor ids.
constexpr uint8_t kSecondaryDjw = 1;
constexpr uint8_t kSecondaryLzma = 2;
constexpr uint8_t kSecondaryFgk = 16;

enum : uint8_t { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };
constexpr int kNear = 4;
constexpr int kSame = 3;

constexpr size_t kReadAhead = 1 << 20;
constexpr size_t kBlockSize = 1 << 20;
constexpr size_t kBlocksKept = 32;
// Decoded sections of one window: data never exceeds the window; the
// instruction and address sections stay within a few bytes per target byte.
constexpr uint64_t kMaxDecodedSection = 4 * kMaxWindowSize;

// Builds the 256 entries in index order, so the order of the loops is part of the format: 1 + 18 +
// 9 * 16 + 6 * 12 + 3 * 4 + 9 = 256. The single COPY codes of a mode start at 19 + 16 * mode. Size
// 0 means that the size follows in the instruction section.
struct CodeTable {
  VcdiffDecoder::Code entries[256];
  CodeTable() {
    int i = 0;
    entries[i++] = {kRun, 0, 0, kNoop, 0, 0};
    for (uint8_t size = 0; size <= 17; ++size) entries[i++] = {kAdd, size, 0, kNoop, 0, 0};
    for (uint8_t mode = 0; mode <= 8; ++mode) {
      entries[i++] = {kCopy, 0, mode, kNoop, 0, 0};
      for (uint8_t size = 4; size <= 18; ++size) entries[i++] = {kCopy, size, mode, kNoop, 0, 0};
    }
    for (uint8_t mode = 0; mode <= 5; ++mode)
      for (uint8_t add = 1; add <= 4; ++add)
        for (uint8_t copy = 4; copy <= 6; ++copy) entries[i++] = {kAdd, add, 0, kCopy, copy, mode};
    for (uint8_t mode = 6; mode <= 8; ++mode)
      for (uint8_t add = 1; add <= 4; ++add) entries[i++] = {kAdd, add, 0, kCopy, 4, mode};
    for (uint8_t mode = 0; mode <= 8; ++mode) entries[i++] = {kCopy, 4, mode, kAdd, 1, 0};
  }
};

// Reads one varint from a section.
bool SectionVarint(const uint8_t* p, size_t left, size_t& at, uint64_t& out) {
  // Seven bits a byte, highest group first, with the top bit set on all but the last: 0x87 0x68
  // gives 7 * 128 + 104 = 1000. `at` can move even on failure; `out` is set on success.
  uint64_t v = 0;
  for (int n = 0; n < 10; ++n) {
    if (at >= left) return false;
    uint8_t b = p[at++];
    // Tested before the shift, which would otherwise push high bits out unnoticed.
    if (v > (UINT64_MAX >> 7)) return false;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

const VcdiffDecoder::Code* VcdiffDecoder::DefaultCodeTable() {
  static const CodeTable table;
  return table.entries;
}

int32_t VcdiffDecoder::Fail(int32_t code, std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return code;
}

// Hands out `count` bytes across buffer refills, or skips them when `out` is null. consumed_
// advances by exactly what is taken, which ReadWindow uses to measure the window header.
int32_t VcdiffDecoder::Take(uint8_t* out, size_t count) {
  while (count > 0) {
    if (inAt_ == inEnd_) {
      if (in_.empty()) in_.resize(ReadAheadSize());
      int64_t n = io_.ReadDelta(in_.data(), in_.size());
      if (n < 0) return Fail(kE_READ_INPUT_STREAM, "reading the delta failed");
      if (n == 0) return Fail(kE_XD3_DECODE, "the delta ends inside a window");
      inAt_ = 0;
      inEnd_ = static_cast<size_t>(n);
    }
    size_t piece = std::min(count, inEnd_ - inAt_);
    if (out) {
      std::memcpy(out, in_.data() + inAt_, piece);
      out += piece;
    }
    inAt_ += piece;
    count -= piece;
    consumed_ += piece;
  }
  return 0;
}

// The result is at least 1, because with an empty buffer ReadDelta would be asked for nothing and
// its 0 would look like the end of the delta.
size_t VcdiffDecoder::ReadAheadSize() {
  // No more than the delta holds: small deltas stay cheap.
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(kReadAhead, io_.DeltaLeft())));
}

int32_t VcdiffDecoder::TakeByte(uint8_t& out) { return Take(&out, 1); }

int32_t VcdiffDecoder::TakeVarint(uint64_t& out) {
  uint64_t v = 0;
  for (int n = 0; n < 10; ++n) {
    uint8_t b;
    if (int32_t r = TakeByte(b)) return r;
    if (v > (UINT64_MAX >> 7)) break;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      out = v;
      return 0;
    }
  }
  return Fail(kE_XD3_DECODE, "an integer of the delta is too large");
}

int32_t VcdiffDecoder::ReadHeader() {
  if (io_.DeltaLeft() < 5) return Fail(kE_XD3_DECODE, "not a VCDIFF delta (too short)");
  uint8_t magic[4];
  if (int32_t r = Take(magic, 4)) return r;
  if (std::memcmp(magic, kMagic, 3) != 0) return Fail(kE_XD3_DECODE, "not a VCDIFF delta");
  if (magic[3] != kMagic[3]) return Fail(kE_XD3_DECODE, "unsupported VCDIFF version");
  uint8_t indicator;
  if (int32_t r = TakeByte(indicator)) return r;
  // An unknown bit could announce fields of unknown length, so reading on would lose its place.
  if (indicator & ~(kVcdSecondary | kVcdCodeTable | kVcdAppHeader))
    return Fail(kE_XD3_DECODE, "unknown bits in the VCDIFF header indicator");
  if (indicator & kVcdSecondary) {
    uint8_t id;
    if (int32_t r = TakeByte(id)) return r;
    if (id == kSecondaryDjw) return Fail(kE_XD3_DECODE, "secondary compressor DJW is not supported");
    if (id == kSecondaryFgk) return Fail(kE_XD3_DECODE, "secondary compressor FGK is not supported");
    if (id != kSecondaryLzma) return Fail(kE_XD3_DECODE, "unknown secondary compressor " + std::to_string(id));
    secondary_ = true;
  }
  if (indicator & kVcdCodeTable) return Fail(kE_XD3_DECODE, "custom code tables are not supported");
  if (indicator & kVcdAppHeader) {
    uint64_t length;
    if (int32_t r = TakeVarint(length)) return r;
    if (length > io_.DeltaLeft() + (inEnd_ - inAt_)) return Fail(kE_XD3_DECODE, "the delta ends inside its header");
    if (int32_t r = Take(nullptr, static_cast<size_t>(length))) return r;
  }
  return 0;
}

// Windows completed before a failure have already been written, so a nonzero result can leave a
// partial target with the caller.
int32_t VcdiffDecoder::Run() {
  if (int32_t r = ReadHeader()) return r;
  for (;;) {
    bool done = false;
    if (int32_t r = ReadWindow(done)) return r;
    if (done) return 0;
  }
}

struct VcdiffDecoder::LzmaState {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~LzmaState() { lzma_end(&strm); }
};

VcdiffDecoder::VcdiffDecoder(VcdiffIo& io) : io_(io) {}

VcdiffDecoder::~VcdiffDecoder() = default;

// Replaces a section by its decoded bytes. The section starts with a varint giving its decoded
// size, and LZMA input follows. `kind` picks the stream for data, instructions or addresses; the
// three must stay apart, since each carries its state from window to window.
int32_t VcdiffDecoder::Decompress(int kind, Section& section, const char* name, uint64_t limit) {
  size_t at = 0;
  uint64_t size;
  if (!SectionVarint(section.bytes.data(), section.bytes.size(), at, size))
    return Fail(kE_XD3_DECODE, std::string("bad size of the compressed ") + name + " section");
  if (size > limit) return Fail(kE_XD3_DECODE, std::string("compressed ") + name + " section too large");
  if (!lzma_[kind]) {
    try {
      lzma_[kind] = std::make_unique<LzmaState>();
    } catch (const std::bad_alloc&) {
      return Fail(kE_OUTOFMEMORY, "out of memory");
    }
    if (lzma_stream_decoder(&lzma_[kind]->strm, uint64_t{256} << 20, 0) != LZMA_OK)
      return Fail(kE_OUTOFMEMORY, "cannot start the LZMA decoder");
  }
  lzma_stream& strm = lzma_[kind]->strm;
  std::vector<uint8_t> out;
  try {
    // One byte more than declared shows a section that holds more.
    out.resize(static_cast<size_t>(size) + 1);
  } catch (const std::bad_alloc&) {
    return Fail(kE_OUTOFMEMORY, "out of memory");
  }
  strm.next_in = section.bytes.data() + at;
  strm.avail_in = section.bytes.size() - at;
  strm.next_out = out.data();
  strm.avail_out = out.size();
  // The section's input continues the stream of the earlier windows; all of
  // it must be taken, giving exactly the declared size (the stream itself
  // may stay unfinished).
  bool ok = true;
  while (strm.avail_in > 0 && strm.avail_out > 0) {
    // The sum of both counters falls with any progress; if it stays the same, another turn of the
    // loop would gain nothing.
    size_t before = strm.avail_in + strm.avail_out;
    lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK || strm.avail_in + strm.avail_out == before) {
      ok = false;
      break;
    }
  }
  size_t produced = out.size() - strm.avail_out;
  // With 100 bytes declared, out has 101: a section holding more fills all 101 and fails here, and
  // one holding less leaves produced under 100.
  if (!ok || strm.avail_in != 0 || produced != size)
    return Fail(kE_XD3_DECODE, std::string("corrupt LZMA ") + name + " section");
  out.resize(produced);
  section.bytes.swap(out);
  section.at = 0;
  return 0;
}

// Handles one window from its indicator to the written output, or sets `done` when the delta ends
// on a window boundary. An end later in the window is an error.
int32_t VcdiffDecoder::ReadWindow(bool& done) {
  // The end of the delta between windows ends the target.
  if (inAt_ == inEnd_) {
    if (in_.empty()) in_.resize(ReadAheadSize());
    int64_t n = io_.ReadDelta(in_.data(), in_.size());
    if (n < 0) return Fail(kE_READ_INPUT_STREAM, "reading the delta failed");
    inAt_ = 0;
    inEnd_ = static_cast<size_t>(n);
    if (n == 0) {
      done = true;
      return 0;
    }
  }
  std::string at = "window " + std::to_string(windows_) + ": ";
  if (int32_t r = TakeByte(winIndicator_)) return r;
  if (winIndicator_ & ~(kVcdSource | kVcdTarget | kVcdAdler32))
    return Fail(kE_XD3_DECODE, at + "unknown bits in the window indicator");
  if ((winIndicator_ & kVcdSource) && (winIndicator_ & kVcdTarget))
    return Fail(kE_XD3_DECODE, at + "both a source and a target segment");
  // Without a segment both stay 0, so `here` in Execute starts at 0 and nothing left from the last
  // window counts.
  segLength_ = segPosition_ = 0;
  if (winIndicator_ & (kVcdSource | kVcdTarget)) {
    if (int32_t r = TakeVarint(segLength_)) return r;
    if (int32_t r = TakeVarint(segPosition_)) return r;
    // A target segment may use what earlier windows wrote, not this window's own output.
    uint64_t limit = (winIndicator_ & kVcdSource) ? io_.SourceSize() : written_;
    if (segPosition_ > limit || segLength_ > limit - segPosition_)
      return Fail(kE_XD3_DECODE, at + ((winIndicator_ & kVcdSource) ? "copy window past the source"
                                                                     : "copy window past the target so far"));
  }
  uint64_t encLength;
  if (int32_t r = TakeVarint(encLength)) return r;
  // encLength counts from here, after its own varint, to the end of the address section.
  uint64_t encStart = consumed_;
  uint64_t targetLength;
  if (int32_t r = TakeVarint(targetLength)) return r;
  if (targetLength > kMaxWindowSize)
    return Fail(kE_XD3_DECODE, at + "target window of " + std::to_string(targetLength) + " bytes over the limit");
  // Each window passes this test before written_ grows, so written_ stays within kMaxTargetSize
  // and the subtraction cannot wrap.
  if (targetLength > kMaxTargetSize - written_) return Fail(kE_XD3_DECODE, at + "target over the size limit");
  uint8_t deltaIndicator;
  if (int32_t r = TakeByte(deltaIndicator)) return r;
  if (deltaIndicator & ~(kVcdDataComp | kVcdInstComp | kVcdAddrComp))
    return Fail(kE_XD3_DECODE, at + "unknown bits in the delta indicator");
  if (deltaIndicator && !secondary_) return Fail(kE_XD3_DECODE, at + "compressed section without a compressor");
  uint64_t lengths[3];
  for (uint64_t& l : lengths)
    if (int32_t r = TakeVarint(l)) return r;
  uint8_t sum[4] = {0, 0, 0, 0};
  if (winIndicator_ & kVcdAdler32)
    if (int32_t r = Take(sum, 4)) return r;
  uint64_t headerBytes = consumed_ - encStart;
  uint64_t sections = 0;
  for (uint64_t l : lengths) {
    if (l > encLength) return Fail(kE_XD3_DECODE, at + "section longer than the window");
    sections += l;
  }
  // An empty window without a checksum shows the sum: target length, indicator and three zero
  // lengths take five bytes, so encLength must be 5.
  if (headerBytes + sections != encLength) return Fail(kE_XD3_DECODE, at + "window length does not match its sections");
  // Nothing is allocated for more than the delta still holds.
  if (sections > io_.DeltaLeft() + (inEnd_ - inAt_)) return Fail(kE_XD3_DECODE, "the delta ends inside a window");

  Section parts[3];
  static const char* const kNames[3] = {"data", "instruction", "address"};
  try {
    for (int i = 0; i < 3; ++i) parts[i].bytes.resize(static_cast<size_t>(lengths[i]));
    target_.resize(static_cast<size_t>(targetLength));
  } catch (const std::bad_alloc&) {
    return Fail(kE_OUTOFMEMORY, "out of memory");
  }
  for (int i = 0; i < 3; ++i)
    if (int32_t r = Take(parts[i].bytes.data(), parts[i].bytes.size())) return r;
  for (int i = 0; i < 3; ++i)
    if (deltaIndicator & (1 << i)) {
      uint64_t limit = i == 0 ? targetLength : kMaxDecodedSection;
      if (int32_t r = Decompress(i, parts[i], kNames[i], limit)) return r;
    }
  targetAt_ = 0;
  if (int32_t r = Execute(parts[0], parts[1], parts[2])) return r;
  if (winIndicator_ & kVcdAdler32) {
    uint32_t expected = (uint32_t{sum[0]} << 24) | (uint32_t{sum[1]} << 16) | (uint32_t{sum[2]} << 8) | sum[3];
    uLong actual = adler32(adler32(0L, Z_NULL, 0), target_.data(), static_cast<uInt>(target_.size()));
    if (actual != expected) return Fail(kE_XD3_DECODE, at + "target window checksum mismatch");
  }
  // The window goes out after its checks, so bytes that fail the checksum do not reach the target.
  // An empty window skips the call.
  if (!target_.empty() && !io_.WriteTarget(target_.data(), target_.size()))
    return Fail(kE_WRITE_TARGET, "writing the target failed");
  written_ += target_.size();
  ++windows_;
  return 0;
}

// Copies source bytes through the block cache, piece by piece where a range crosses blocks: offset
// 1048570 with count 10 takes 6 bytes from block 0 and 4 from block 1. The range must start inside
// the source, or sourceSize - start could wrap; ReadWindow's segment check sees to that.
int32_t VcdiffDecoder::SourceBytes(uint64_t offset, uint8_t* out, size_t count) {
  if (blocks_.empty()) blocks_.resize(kBlocksKept);
  uint64_t sourceSize = io_.SourceSize();
  while (count > 0) {
    uint64_t number = offset / kBlockSize;
    size_t within = static_cast<size_t>(offset % kBlockSize);
    Block* block = nullptr;
    for (Block& b : blocks_)
      if (b.number == number) block = &b;
    if (!block) {
      block = &blocks_[nextVictim_];
      nextVictim_ = (nextVictim_ + 1) % blocks_.size();
      uint64_t start = number * kBlockSize;
      size_t length = static_cast<size_t>(std::min<uint64_t>(kBlockSize, sourceSize - start));
      // The block loses its number first: if the resize or the read fails, no later lookup may
      // find it under the old number with other bytes inside.
      block->number = UINT64_MAX;
      try {
        block->bytes.resize(length);
      } catch (const std::bad_alloc&) {
        return Fail(kE_OUTOFMEMORY, "out of memory");
      }
      if (!io_.ReadSource(start, block->bytes.data(), length))
        return Fail(kE_READ_SOURCE_FILE_TO_CACHE, "reading the source failed");
      block->number = number;
    }
    if (within >= block->bytes.size()) return Fail(kE_XD3_DECODE, "copy past the source");
    size_t piece = std::min(count, block->bytes.size() - within);
    std::memcpy(out, block->bytes.data() + within, piece);
    out += piece;
    offset += piece;
    count -= piece;
  }
  return 0;
}

int32_t VcdiffDecoder::CopySegment(uint64_t offset, uint8_t* out, size_t count) {
  uint64_t absolute = segPosition_ + offset;
  if (winIndicator_ & kVcdSource) return SourceBytes(absolute, out, count);
  if (!io_.ReadTarget(absolute, out, count)) return Fail(kE_READ_INPUT_STREAM, "reading the target back failed");
  return 0;
}

// Rebuilds one window in target_, with targetAt_ as the count of bytes done. Success needs the
// instructions to fill the window exactly and to use up all three sections.
int32_t VcdiffDecoder::Execute(Section& data, Section& inst, Section& addr) {
  const Code* table = DefaultCodeTable();
  uint64_t near[kNear] = {0, 0, 0, 0};
  uint64_t same[kSame * 256] = {};
  int nextNear = 0;
  const size_t targetLength = target_.size();
  auto bad = [&](const char* what) { return Fail(kE_XD3_DECODE, std::string("window ") + std::to_string(windows_) + ": " + what); };

  while (inst.Left() > 0) {
    const Code& code = table[inst.bytes[inst.at++]];
    const uint8_t types[2] = {code.type1, code.type2};
    const uint8_t sizes[2] = {code.size1, code.size2};
    const uint8_t modes[2] = {code.mode1, code.mode2};
    for (int half = 0; half < 2; ++half) {
      uint8_t type = types[half];
      if (type == kNoop) continue;
      uint64_t size = sizes[half];
      if (size == 0 && !SectionVarint(inst.bytes.data(), inst.bytes.size(), inst.at, size))
        return bad("instruction section overflow");
      // Because of this test targetAt_ stays at or below targetLength, so the subtraction cannot
      // wrap and the writes below stay inside target_.
      if (size > targetLength - targetAt_) return bad("instruction past the target window");
      size_t n = static_cast<size_t>(size);
      uint8_t* out = target_.data() + targetAt_;
      if (type == kAdd) {
        if (n > data.Left()) return bad("data section overflow");
        if (n) std::memcpy(out, data.bytes.data() + data.at, n);  // an empty section has no buffer
        data.at += n;
      } else if (type == kRun) {
        if (data.Left() < 1) return bad("data section overflow");
        const uint8_t value = data.bytes[data.at++];
        if (n) std::memset(out, value, n);
      } else {
        // Addresses count the segment first and then the window's output: with a 36-byte segment
        // and 12 bytes written, here is 48, and the window's first byte is at 36.
        uint64_t here = segLength_ + targetAt_;
        uint8_t mode = modes[half];
        uint64_t address;
        if (mode == 0) {
          if (!SectionVarint(addr.bytes.data(), addr.bytes.size(), addr.at, address)) return bad("address section overflow");
        } else if (mode == 1) {
          uint64_t back;
          if (!SectionVarint(addr.bytes.data(), addr.bytes.size(), addr.at, back)) return bad("address section overflow");
          if (back > here) return bad("copy address before the start");
          address = here - back;
        } else if (mode < 2 + kNear) {
          uint64_t plus;
          if (!SectionVarint(addr.bytes.data(), addr.bytes.size(), addr.at, plus)) return bad("address section overflow");
          address = near[mode - 2] + plus;
          // An unsigned sum that wraps is smaller than either of its terms.
          if (address < plus) return bad("copy address overflow");
        } else {
          if (addr.Left() < 1) return bad("address section overflow");
          // Modes 6, 7 and 8 pick a group of 256 slots: mode 8 with byte 5 reads same[517].
          address = same[(mode - 2 - kNear) * 256 + addr.bytes[addr.at++]];
        }
        // The start must be written already; the end may lie beyond here, as the copy then reads
        // its own output.
        if (address >= here) return bad("copy past the target so far");
        // Done for every copy, whatever its mode. The encoder keeps the same caches, so a missed
        // update would misplace later addresses.
        near[nextNear] = address;
        nextNear = (nextNear + 1) % kNear;
        // Address 1000 goes to slot 1000 % 768 = 232, which mode 6 with byte 232 reads back.
        same[address % (kSame * 256)] = address;
        size_t left = n;
        if (address < segLength_) {
          // A copy may run from the segment into the window: 5 bytes from address 34 of a 36-byte
          // segment are 2 segment bytes and the window's first 3.
          size_t piece = static_cast<size_t>(std::min<uint64_t>(left, segLength_ - address));
          if (int32_t r = CopySegment(address, out, piece)) return r;
          out += piece;
          left -= piece;
          address += piece;
        }
        if (left > 0) {
          // From the window itself; may overlap what it writes.
          const uint8_t* from = target_.data() + (address - segLength_);
          // The loop must go forwards byte by byte: a copy of 6 from 4 bytes back repeats its
          // first 2, which memmove would read before they are written.
          for (size_t i = 0; i < left; ++i) out[i] = from[i];
        }
      }
      targetAt_ += n;
    }
  }
  // target_ is resized without being cleared, so an unfilled tail could hold bytes of the last
  // window.
  if (targetAt_ != targetLength) return bad("instructions do not fill the target window");
  if (data.Left() != 0 || addr.Left() != 0) return bad("unused section bytes");
  return 0;
}

}  // namespace KorDelta
