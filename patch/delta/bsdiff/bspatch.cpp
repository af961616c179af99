/*
 * Rebuilds a target in memory from a source and a bsdiff delta. BsParseHeader has to succeed
 * first, because BsApply relies on the lengths it checked to split the body into three bzip2
 * streams, which then advance side by side. Each control triple gives a count of diff bytes to add
 * to the source, a count of extra bytes to copy as they are, and a move of the source position.
 * Failures return a result code with the text in `message`, and the target may then be partly
 * built.
 */
#include "patch/delta/bsdiff/bspatch.h"

#include <bzlib.h>

#include <cstring>
#include <new>

#include "patch/delta/deltacodes.h"

namespace KorDelta {

namespace {

// One bzip2 decompression, ended whatever happens.
class BzStream {
 public:
  // Null allocator fields in the zeroed struct make bzlib use malloc and free.
  BzStream() { std::memset(&strm_, 0, sizeof strm_); }
  ~BzStream() {
    // Only a successful init leaves bzlib state to release.
    if (started_) BZ2_bzDecompressEnd(&strm_);
  }
  // bzlib's state points back to its own bz_stream, so a copy could not be used, and two
  // destructors would release the same state.
  BzStream(const BzStream&) = delete;
  BzStream& operator=(const BzStream&) = delete;

  // Nothing is decompressed yet, so an empty or damaged block passes here and fails only at a Fill
  // that asks for bytes. The input is not copied: `data` must outlive the stream.
  int Start(const uint8_t* data, uint64_t length) {
    int r = BZ2_bzDecompressInit(&strm_, 0, 0);
    if (r != BZ_OK) return r;
    started_ = true;
    strm_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    strm_.avail_in = static_cast<unsigned>(length);
    return BZ_OK;
  }

  // Exactly `count` bytes into `out`; false when the stream errs, ends or
  // runs dry first.
  bool Fill(uint8_t* out, uint64_t count, std::string& message) {
    while (count > 0) {
      // avail_out holds 32 bits, so large counts go in pieces of at most 1 GiB: 0x60000000 bytes
      // are taken as 0x40000000, then 0x20000000. A count of 0 succeeds without touching the
      // stream.
      unsigned piece = count > 0x40000000u ? 0x40000000u : static_cast<unsigned>(count);
      strm_.next_out = reinterpret_cast<char*>(out);
      strm_.avail_out = piece;
      while (strm_.avail_out > 0) {
        unsigned inBefore = strm_.avail_in;
        unsigned outBefore = strm_.avail_out;
        int r = BZ2_bzDecompress(&strm_);
        if (r != BZ_OK && r != BZ_STREAM_END) {
          message = "bz error " + std::to_string(r) + " decompressing";
          return false;
        }
        // Tested before the end of the stream, since the call that fills the piece may also return
        // BZ_STREAM_END, and that is a success.
        if (strm_.avail_out == 0) break;
        if (r == BZ_STREAM_END) {
          message = "need " + std::to_string(strm_.avail_out) + " more bytes";
          return false;
        }
        if (strm_.avail_in == inBefore && strm_.avail_out == outBefore) {
          // No input left and nothing produced: the block is cut short.
          message = "need " + std::to_string(strm_.avail_out) + " more bytes";
          return false;
        }
      }
      out += piece;
      count -= piece;
    }
    return true;
  }

 private:
  bz_stream strm_;
  bool started_ = false;
};

}  // namespace

int32_t BsReadNumber(const uint8_t* p) {
  uint32_t low = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  int32_t v = static_cast<int32_t>(low);
  // Sign and magnitude: 05 00 00 00 00 00 00 80 reads as 5, then becomes -5. INT32_MIN is left out
  // because negating it overflows.
  if ((p[7] & 0x80) && v != INT32_MIN) v = -v;
  return v;
}

int32_t BsParseHeader(const uint8_t* header, uint64_t deltaSize, BsHeader& out, std::string& message) {
  if (std::memcmp(header, "BSDIFF40", 8) != 0) {
    message = "Error: Not a BSDiff file format";
    return kE_BSDIFF;
  }
  out.ctrlLength = BsReadNumber(header + 8);
  out.diffLength = BsReadNumber(header + 16);
  out.newSize = BsReadNumber(header + 24);
  if (out.ctrlLength < 0 || out.diffLength < 0 || out.newSize < 0) {
    message = "Bad header length data in patch file, corrupt patch";
    return kE_INVALIDARG;
  }
  if (static_cast<uint64_t>(out.newSize) > kMaxTargetSize) {
    message = "target of " + std::to_string(out.newSize) + " bytes over the size limit";
    return kE_INVALIDARG;
  }
  // Added in 64 bits, as two int32_t lengths could overflow their own type.
  uint64_t blocks = uint64_t(out.ctrlLength) + uint64_t(out.diffLength);
  // The size test comes first so that the subtraction cannot wrap below zero.
  if (deltaSize < kBsHeaderSize || blocks > deltaSize - kBsHeaderSize) {
    message = "negative extra block length, corrupt patch";
    return kE_INVALIDARG;
  }
  // The extra block has no length field and takes what is left: a delta of 200 bytes with ctrl 40
  // and diff 100 leaves 200 - 32 - 140 = 28.
  out.extraLength = deltaSize - kBsHeaderSize - blocks;
  // BzStream::Start narrows the length to bzlib's 32-bit avail_in, so a longer block would be cut
  // without notice.
  if (out.extraLength > 0xFFFFFFFFu) {
    message = "extra block too long, corrupt patch";
    return kE_INVALIDARG;
  }
  return 0;
}

int32_t BsApply(const BsHeader& h, const uint8_t* body, const uint8_t* source, uint64_t sourceSize,
                std::vector<uint8_t>& target, std::string& message) {
  BzStream ctrl, diff, extra;
  int r;
  if ((r = ctrl.Start(body, uint64_t(h.ctrlLength))) != BZ_OK) {
    message = "Failed to BZip2 Init control stream (" + std::to_string(r) + ")";
    return kE_FAIL;
  }
  if ((r = diff.Start(body + h.ctrlLength, uint64_t(h.diffLength))) != BZ_OK) {
    message = "failed to bzinit diff stream (" + std::to_string(r) + ")";
    return kE_FAIL;
  }
  if ((r = extra.Start(body + uint64_t(h.ctrlLength) + uint64_t(h.diffLength), h.extraLength)) != BZ_OK) {
    message = "failed to bzinit extra stream (" + std::to_string(r) + ")";
    return kE_FAIL;
  }
  try {
    // Sized once, before the loop, so pointers into the buffer stay valid while the streams write
    // to it.
    target.assign(static_cast<size_t>(h.newSize), 0);
  } catch (const std::bad_alloc&) {
    message = "Out of Memory!";
    return kE_OUTOFMEMORY;
  }
  // Positions are 64-bit: a hostile z cannot wrap them.
  int64_t newpos = 0, oldpos = 0;
  const int64_t newSize = h.newSize;
  const int64_t oldSize = static_cast<int64_t>(sourceSize);
  // Every triple of a real delta moves the target on; a control block of
  // empty triples must not spin for ever.
  int64_t triplesLeft = newSize + 1024;
  // Ends as soon as the target is full, so a target of 0 bytes reads no triple, and leftover
  // stream data is not looked at.
  while (newpos < newSize) {
    if (--triplesLeft < 0) {
      message = "corrupt patch (control block does not advance)";
      return kE_INVALIDARG;
    }
    uint8_t triple[24];
    std::string why;
    if (!ctrl.Fill(triple, 24, why)) {
      message = why + "; error while reading control stream";
      return kE_FAIL;
    }
    int64_t x = BsReadNumber(triple), y = BsReadNumber(triple + 8), z = BsReadNumber(triple + 16);
    if (x < 0 || y < 0) {
      message = "corrupt patch (negative byte counts)";
      return kE_INVALIDARG;
    }
    // Must precede the Fill, which writes x bytes at newpos without knowing where the buffer ends.
    if (newpos + x > newSize) {
      message = "corrupt patch (new file overrun)";
      return kE_BSDIFF;
    }
    uint8_t* out = target.data() + newpos;
    if (!diff.Fill(out, uint64_t(x), why)) {
      message = why + "; error while reading diff stream";
      return kE_FAIL;
    }
    // Source bytes within the source are added; the rest keep the diff byte.
    int64_t from = oldpos < 0 ? -oldpos : 0;
    // With oldpos -3 and x 10, `from` is 3; with oldpos 95, x 10 and a source of 100 bytes, `to`
    // is 5. When the range lies wholly outside the source, `to` is not above `from` and nothing is
    // added.
    int64_t to = oldpos + x > oldSize ? oldSize - oldpos : x;
    // The sum wraps modulo 256, which lets a diff byte lower a value: 0x20 + 0xF0 gives 0x10.
    for (int64_t i = from; i < to; ++i) out[i] = static_cast<uint8_t>(out[i] + source[oldpos + i]);
    newpos += x;
    oldpos += x;
    if (newpos + y > newSize) {
      message = "corrupt patch (new file overrun)";
      return kE_BSDIFF;
    }
    if (!extra.Fill(target.data() + newpos, uint64_t(y), why)) {
      message = why + "; error while reading extra stream";
      return kE_FAIL;
    }
    newpos += y;
    // z may be negative and may take oldpos outside the source; the bounds above handle that in
    // the next round.
    oldpos += z;
  }
  return 0;
}

}  // namespace KorDelta
