/*
 * Decodes BinHex text in layers and encodes it again: Group turns four characters into three
 * bytes, ReadByte expands runs and feeds the CRC, and ReadHeader and ExtractFork draw on that one
 * byte stream. The order is fixed, since the resource fork is reached only by reading the header
 * and data fork first. SetReplacement and MarkDeleted merely note edits; Rebuild joins them with
 * the kept header fields and work files into a new section, then clears paths and edits.
 */
#include "decomposer/engines/text/binhex/hqxcodec.h"

#include <sys/stat.h>

#include <boost/crc.hpp>
#include <cstring>
#include <new>

#include "decomposer/engines/text/textengine.h"
#include "decomposer/io/decstream.h"

using namespace decomposer;

namespace {

const char kHqxAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr size_t kHqxReadBuffer = 65535;
constexpr size_t kHqxWriteBuffer = 32768;
constexpr uint8_t kHqxRun = 0x90;
// CRC-16/XMODEM (0x1021, initial 0, not reflected). Boost's own
// crc_xmodem_type is the reflected variant and gives other values
// (0x0C73 for "123456789" where XMODEM gives 0x31C3).
using HqxCrc = boost::crc_optimal<16, 0x1021, 0, 0, false, false>;

// Character values: 0..63, 0xFE for bytes that decode as 0 (controls,
// 0x80 up), 0xFF for invalid characters.
struct HqxValues {
  uint8_t v[256];
  HqxValues() {
    for (int c = 0; c < 256; ++c) v[c] = (c < 32 || c >= 0x80) ? 0xFE : 0xFF;
    for (int i = 0; i < 64; ++i) v[uint8_t(kHqxAlphabet[i])] = uint8_t(i);
  }
};
const HqxValues kHqxValues;

// A limit or container size of 0 turns the test off. The division drops the remainder: with a
// limit of 100 and a container of 1000 bytes, 100999 passes and 101000 fails, if the threshold is
// reached.
bool HqxRatioExceeded(uint64_t size, uint64_t container) {
  const uint32_t ratio = TextSettings().maxRatio.load();
  return ratio != 0 && container != 0 && size >= TextSettings().ratioThreshold.load() && ratio < size / container;
}

uint16_t HqxXmodem(uint16_t crc, uint8_t b) {
  // The running value is the register: continue from it.
  HqxCrc r;
  // Works because this CRC has no reflection and no final XOR: checksum() returns the register as
  // it stands.
  r.reset(crc);
  r.process_byte(b);
  return r.checksum();
}

}  // namespace

CHQXCodec::~CHQXCodec() {
  if (!dataWork_.empty()) dec_remove(dataWork_.c_str());
  if (!resourceWork_.empty()) dec_remove(resourceWork_.c_str());
}

// Clears position and run state, so no half-used group or run carries over into the next decoding;
// header fields, edits and work paths survive.
void CHQXCodec::Reset() {
  input_ = nullptr;
  memory_ = nullptr;
  memoryLength_ = memoryPosition_ = 0;
  bufferLength_ = bufferPosition_ = 0;
  bufferBase_ = 0;
  groupPosition_ = -1;
  groupEnded_ = false;
  crc_ = 0;
  last_ = 0;
  runLeft_ = 0;
  error_ = false;
}

// Reads from memory_ when it is set, otherwise from input_. A colon may cut a group short: the
// lacking characters count as 0, three bytes still come out, and the caller's lengths decide how
// many are used. A colon with no character before it fails, as does a further call after it.
bool CHQXCodec::Group() {
  uint8_t values[4] = {0, 0, 0, 0};
  int got = 0;
  while (got < 4 && !groupEnded_) {
    int c;
    if (memory_) {
      if (memoryPosition_ >= memoryLength_) {
        error_ = true;
        return false;
      }
      c = memory_[memoryPosition_++];
      if (c == 0xFF) {
        error_ = true;
        return false;
      }
    } else {
      if (bufferPosition_ == bufferLength_) {
        // bufferBase_ is the file offset of buffer_[0], from which ExtractForks computes the end
        // of the data, so it must advance by the old length before the refill changes that.
        bufferBase_ += bufferLength_;
        bufferPosition_ = 0;
        bufferLength_ = input_ ? dec_fread(buffer_.data(), 1, kHqxReadBuffer, input_) : 0;
        if (bufferLength_ == 0) {
          error_ = true;
          return false;
        }
      }
      c = buffer_[bufferPosition_++];
    }
    // Blanks, like line breaks, are no characters of the text: hexbin
    // skips them, and a blank added to every line (as mail transport may
    // add them) must neither fail the forks nor, a tab, turn into zero
    // bits inside them.
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == ':') {
      groupEnded_ = true;
      break;
    }
    const uint8_t v = kHqxValues.v[c];
    if (v == 0xFF) {
      error_ = true;
      return false;
    }
    values[got++] = v == 0xFE ? 0 : v;
  }
  if (got == 0) {
    error_ = true;
    return false;
  }
  // Four 6-bit values make 24 bits, high bits first: 16, 16, 0, 0 give 0x41, 0, 0.
  group_[0] = uint8_t(values[0] << 2 | values[1] >> 4);
  group_[1] = uint8_t(values[1] << 4 | values[2] >> 2);
  group_[2] = uint8_t(values[2] << 6 | values[3]);
  groupPosition_ = 0;
  return true;
}

// The CRC covers bytes after run expansion, not the encoded ones. Run state lasts between calls,
// so a run may cross from the header into a fork. Stored checksums are read with crc false, to
// stay out of the value they are compared with.
bool CHQXCodec::ReadByte(uint8_t* out, bool crc) {
  auto raw = [&](uint8_t* b) -> bool {
    if (groupPosition_ < 0 || groupPosition_ >= 3) {
      if (!Group()) return false;
    }
    *b = group_[groupPosition_++];
    return true;
  };
  if (runLeft_ > 0) {
    --runLeft_;
    *out = last_;
  } else {
    uint8_t b;
    if (!raw(&b)) return false;
    if (b == kHqxRun) {
      uint8_t count;
      if (!raw(&count)) return false;
      if (count == 0) {
        last_ = kHqxRun;
        *out = kHqxRun;
      } else {
        // The count includes the copy already returned and the one returned now: for 0x41 0x90 5,
        // this call gives the second 0x41 and runLeft_ becomes 3.
        runLeft_ = count > 2 ? count - 2u : 0;
        *out = last_;
      }
    } else {
      last_ = b;
      *out = b;
    }
  }
  if (crc) crc_ = HqxXmodem(crc_, *out);
  return true;
}

// The CRC must match here whatever enforceCrc_ says. The fields are stored before that check, so
// they can be relied on only after a true result.
bool CHQXCodec::ReadHeader() {
  crc_ = 0;
  uint8_t n;
  if (!ReadByte(&n, true) || n < 1 || n > 63) return false;
  nameLength_ = n;
  uint8_t bytes[64 + 19];
  // The name with the version byte that follows it.
  for (uint32_t i = 0; i < uint32_t(n) + 1; ++i) {
    if (!ReadByte(&bytes[i], true)) return false;
  }
  memcpy(name_, bytes, n);
  name_[n] = 0;
  uint8_t rest[18];
  for (uint8_t& b : rest) {
    if (!ReadByte(&b, true)) return false;
  }
  auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
  type_ = be32(rest);
  creator_ = be32(rest + 4);
  flags_ = uint16_t(rest[8] << 8 | rest[9]);
  dataLength_ = be32(rest + 10);
  resourceLength_ = be32(rest + 14);
  const uint16_t computed = crc_;
  uint8_t stored[2];
  if (!ReadByte(&stored[0], false) || !ReadByte(&stored[1], false)) return false;
  return uint16_t(stored[0] << 8 | stored[1]) == computed;
}

DECRESULT CHQXCodec::IdentifyHeader(const char* text, uint32_t length) {
  if (!text || length < 20) return DecErr(DECERR_INVALID_PARAMS);
  Reset();
  memory_ = reinterpret_cast<const uint8_t*>(text);
  memoryLength_ = length;
  const bool ok = ReadHeader();
  // Group prefers memory_ to the file, and the text belongs to the caller, so the pointer must not
  // outlive this call.
  memory_ = nullptr;
  return ok ? 0 : DecErr(DECERR_GENERIC);
}

DECRESULT CHQXCodec::ExtractFork(int fork, const char* path) {
  const uint64_t length = fork == 1 ? dataLength_ : resourceLength_;
  if (!path) return DecErr(DECERR_OUT_OF_MEMORY);
  DecStream out(dec_fopen(path, "wb"));
  if (!out || !input_) return DecErr(DECERR_CHILD_EXTRACT);
  if (HqxRatioExceeded(length, containerSize_)) return DecErr(DECERR_CHILD_RATIO_LIMIT);
  const TextLimits limits = CurrentTextLimits();
  std::vector<uint8_t> block;
  block.reserve(kHqxWriteBuffer);
  uint64_t written = 0;
  crc_ = 0;
  auto flush = [&]() -> DECRESULT {
    if (!block.empty() && dec_fwrite(block.data(), 1, block.size(), out.get()) != block.size())
      return DecErr(DECERR_CHILD_EXTRACT);
    written += block.size();
    block.clear();
    // Tested after the write, so the file may hold up to one block beyond the limit when this
    // fails.
    if (limits.maxSize != 0 && written > limits.maxSize) return DecErr(DECERR_CHILD_SIZE_LIMIT);
    if (HqxRatioExceeded(written, containerSize_)) return DecErr(DECERR_CHILD_RATIO_LIMIT);
    return 0;
  };
  for (uint64_t i = 0; i < length; ++i) {
    uint8_t b;
    if (!ReadByte(&b, enforceCrc_)) return DecErr(DECERR_CHILD_EXTRACT);
    block.push_back(b);
    if (block.size() == kHqxWriteBuffer) {
      const DECRESULT rc = flush();
      if (rc < 0) return rc;
      if (limits.Aborted()) return DecErr(DECERR_USER_CANCEL);
    }
  }
  DECRESULT rc = flush();
  if (rc < 0) return rc;
  const uint16_t computed = crc_;
  uint8_t stored[2];
  // Read even when CRCs are not enforced: these two bytes lie before the next fork, which would
  // otherwise start two bytes early.
  if (!ReadByte(&stored[0], false) || !ReadByte(&stored[1], false)) return DecErr(DECERR_CHILD_EXTRACT);
  // A damaged fork is not handed over as if it were whole.
  if (enforceCrc_ && uint16_t(stored[0] << 8 | stored[1]) != computed) return DecErr(DECERR_CHILD_EXTRACT);
  return DecCloseStream(out) ? 0 : DecErr(DECERR_CHILD_EXTRACT);
}

// dataStart is the offset just after the opening colon. Reading the header again leaves the stream
// at the data fork. A return of 0 means only that the header was good; each fork has its own
// result. On an error return neither result is written, so the caller must set them.
DECRESULT CHQXCodec::ExtractForks(DecFile input, uint64_t dataStart, const char* dataPath, const char* resourcePath,
                                  DECRESULT* dataResult, DECRESULT* resourceResult, uint64_t* dataEnd) {
  Reset();
  *dataEnd = 0;
  if (!input || dec_fseek64(input, int64_t(dataStart), SEEK_SET) != 0) return DecErr(DECERR_CONTAINER_OPEN);
  try {
    buffer_.resize(kHqxReadBuffer);
  } catch (const std::bad_alloc&) {
    return DecErr(DECERR_OUT_OF_MEMORY);
  }
  input_ = input;
  bufferBase_ = dataStart;
  if (!ReadHeader()) return DecErr(DECERR_GENERIC);
  dataWork_ = dataPath ? dataPath : "";
  resourceWork_ = resourcePath ? resourcePath : "";
  *dataResult = ExtractFork(1, dataPath);
  *resourceResult = *dataResult < 0 ? DecErr(DECERR_CHILD_EXTRACT) : ExtractFork(2, resourcePath);
  if (*resourceResult >= 0) {
    // The data ends at the colon (or line break) after the last group.
    if (groupEnded_) {
      *dataEnd = bufferBase_ + bufferPosition_ - 1;
    } else {
      // The last group had all four characters, so the closing colon is still unread.
      // bufferPosition_ is already past the character found, hence the - 1: base 1000 and position
      // 41 give offset 1040.
      for (;;) {
        if (bufferPosition_ == bufferLength_) {
          bufferBase_ += bufferLength_;
          bufferPosition_ = 0;
          bufferLength_ = dec_fread(buffer_.data(), 1, kHqxReadBuffer, input_);
          if (bufferLength_ == 0) {
            *dataEnd = bufferBase_;
            break;
          }
        }
        const uint8_t c = buffer_[bufferPosition_++];
        if (c == ':' || c == '\r' || c == '\n') {
          *dataEnd = bufferBase_ + bufferPosition_ - 1;
          break;
        }
      }
    }
  }
  input_ = nullptr;
  return 0;
}

DECRESULT CHQXCodec::GetForkName(uint32_t fork, char* buffer, uint32_t size) const {
  if (!buffer) return DecErr(DECERR_OUT_OF_MEMORY);
  if (fork > 2) return DecErr(DECERR_CONTAINER_ACCESS);
  if (fork == 0) return DecErr(DECERR_SIZE_UNKNOWN);
  // "_rsc_", ".rsc" and the terminator take 10 bytes, so a size of 12 leaves two characters of the
  // name, for either fork. Below 10 the subtraction would wrap around.
  size_t n = size < 10 ? 0 : std::min<size_t>(strlen(name_), size - 10);
  const std::string name(name_, n);
  const std::string text = fork == 1 ? name : "_rsc_" + name + ".rsc";
  snprintf(buffer, size, "%s", text.c_str());
  return 0;
}

DECRESULT CHQXCodec::GetForkLength(uint32_t fork, uint64_t* out) const {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  if (fork != 1 && fork != 2) return DecErr(DECERR_SIZE_UNKNOWN);
  *out = fork == 1 ? dataLength_ : resourceLength_;
  return 0;
}

// Rebuild reads the replacement and deletes it, so the file is the codec's from here on. In
// edits_, 0x02 and 0x04 mean data fork replaced and deleted, 0x10 and 0x20 the same for the
// resource fork, and 0x40 a new name, which both forks share.
DECRESULT CHQXCodec::SetReplacement(uint32_t fork, const char* path, const char* newName) {
  if (!path) return DecErr(DECERR_INVALID_PARAMS);
  if (fork == 1) {
    edits_ |= 0x02;
    dataReplacement_ = std::string(path).substr(0, 4094);
  } else if (fork == 2) {
    edits_ |= 0x10;
    resourceReplacement_ = std::string(path).substr(0, 4094);
  } else {
    return DecErr(DECERR_INVALID_REPLACE);
  }
  changed_ = true;
  if (newName && strlen(newName) > 63) return DecErr(DECERR_INVALID_PARAMS);
  if (newName && newName[0]) {
    edits_ |= 0x40;
    newName_ = newName;
  }
  return 0;
}

DECRESULT CHQXCodec::MarkDeleted(uint32_t fork) {
  if (fork == 1) {
    edits_ |= 0x04;
  } else if (fork == 2) {
    edits_ |= 0x20;
  } else {
    return DecErr(DECERR_INVALID_DELETE);
  }
  changed_ = true;
  return 0;
}

// Groups run on across header, forks and CRCs, as up to two bytes wait in pending. column starts
// at 1 for the opening colon, which lies before the section: the first line gets 63 characters,
// later ones 64.
void CHQXCodec::Encoder::Byte(uint8_t b) {
  pending[pendingCount++] = b;
  if (pendingCount < 3) return;
  const uint8_t v[4] = {uint8_t(pending[0] >> 2), uint8_t((pending[0] & 3) << 4 | pending[1] >> 4),
                        uint8_t((pending[1] & 15) << 2 | pending[2] >> 6), uint8_t(pending[2] & 63)};
  for (uint8_t x : v) {
    text += kHqxAlphabet[x];
    if (++column == 64) {
      text += "\r\n";
      column = 0;
    }
  }
  pendingCount = 0;
}

// Zeros fill up the last group: a lone 0x41 becomes the values 16, 16, 0, 0, written as 33!!, and
// then the colon.
void CHQXCodec::Encoder::Finish() {
  if (pendingCount > 0) {
    while (pendingCount < 3) pending[pendingCount++] = 0;
    pendingCount = 2;
    Byte(pending[2]);
  }
  text += ':';
}

// Runs do not join across calls, which is harmless as each starts with the byte itself. Five 0x41
// become 0x41 0x90 5, five 0x90 become 0x90 0 0x90 5, and 300 equal bytes split into 255 and 45,
// since the count must fit one byte.
void CHQXCodec::RunLengthBlock(const uint8_t* data, size_t n, Encoder* out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = data[i];
    size_t run = 1;
    while (i + run < n && data[i + run] == b && run < 255) ++run;
    out->Byte(b);
    if (b == kHqxRun) out->Byte(0);
    if (run >= 3) {
      out->Byte(kHqxRun);
      out->Byte(uint8_t(run));
    } else if (run == 2) {
      out->Byte(b);
      if (b == kHqxRun) out->Byte(0);
    }
    i += run;
  }
}

// Without an edit this only cleans up and returns 0. Otherwise rc stays an error until the output
// is closed; a partly written output is left for the caller to delete, as the lexer's Finish does.
DECRESULT CHQXCodec::Rebuild(const char* output) {
  DECRESULT rc = 0;
  if (changed_) {
    rc = DecErr(DECERR_CONTAINER_CLOSE);
    DecStream out(output ? dec_fopen(output, "wb") : nullptr);
    const bool both = ((edits_ & 0x02) && (edits_ & 0x04)) || ((edits_ & 0x10) && (edits_ & 0x20));
    if (out && !both) {
      struct Fork {
        std::string path;
        uint64_t length = 0;
      } forks[2];
      bool ok = true;
      // A deleted fork keeps an empty path and length 0. A replacement is measured on disk and
      // refused above 32 bits, which the header's length field could not hold.
      auto choose = [&](Fork& f, bool deleted, bool replaced, const std::string& replacement, const std::string& work,
                        uint32_t headerLength) {
        if (deleted) return;
        f.path = replaced ? replacement : work;
        if (replaced) {
          struct stat st {};
          if (dec_stat(f.path.c_str(), &st) != 0 || uint64_t(st.st_size) > 0xFFFFFFFFu) ok = false;
          f.length = uint64_t(st.st_size);
        } else {
          f.length = headerLength;
        }
      };
      choose(forks[0], edits_ & 0x04, edits_ & 0x02, dataReplacement_, dataWork_, dataLength_);
      choose(forks[1], edits_ & 0x20, edits_ & 0x10, resourceReplacement_, resourceWork_, resourceLength_);
      Encoder enc;
      auto writeOut = [&]() -> bool {
        if (!enc.text.empty() && dec_fwrite(enc.text.data(), 1, enc.text.size(), out.get()) != enc.text.size())
          return false;
        enc.text.clear();
        return true;
      };
      // ReadByte takes the CRC through the run layer too, so a byte equal to the marker needs its
      // 0 here as well.
      auto crcBytes = [&](uint16_t crc) {
        for (uint8_t b : {uint8_t(crc >> 8), uint8_t(crc)}) {
          enc.Byte(b);
          if (b == kHqxRun) enc.Byte(0);
        }
      };
      const std::string name = (edits_ & 0x40) ? newName_.substr(0, 63) : std::string(name_, nameLength_);
      std::vector<uint8_t> header;
      header.push_back(uint8_t(name.size()));
      header.insert(header.end(), name.begin(), name.end());
      header.push_back(0);
      auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) header.push_back(uint8_t(v >> s));
      };
      be32(type_);
      be32(creator_);
      header.push_back(uint8_t(flags_ >> 8));
      header.push_back(uint8_t(flags_));
      be32(uint32_t(forks[0].length));
      be32(uint32_t(forks[1].length));
      if (ok && !name.empty()) {
        HqxCrc crc;
        crc.process_bytes(header.data(), header.size());
        RunLengthBlock(header.data(), header.size(), &enc);
        crcBytes(crc.checksum());
        std::vector<uint8_t> block(4096);
        for (Fork& f : forks) {
          HqxCrc forkCrc;
          // A deleted fork adds no data, yet its CRC of 0 is still written below, since
          // ExtractFork reads one for each fork.
          if (!f.path.empty() || f.length != 0) {
            DecStream in(dec_fopen(f.path.c_str(), "rb"));
            if (!in) {
              ok = false;
              break;
            }
            uint64_t left = f.length;
            while (ok && left > 0) {
              const size_t want = size_t(std::min<uint64_t>(block.size(), left));
              // A work file shorter than the header's length fails the rebuild instead of yielding
              // a cut fork.
              if (dec_fread(block.data(), 1, want, in.get()) != want) {
                ok = false;
                break;
              }
              forkCrc.process_bytes(block.data(), want);
              RunLengthBlock(block.data(), want, &enc);
              left -= want;
              // Only the text is emptied; column and pending bytes stay in enc, so lines and
              // groups continue unbroken.
              if (enc.text.size() >= 65536 && !writeOut()) ok = false;
            }
          }
          if (!ok) break;
          crcBytes(forkCrc.checksum());
        }
        if (ok) {
          enc.Finish();
          ok = writeOut() && DecCloseStream(out);
        }
      } else {
        ok = false;
      }
      if (ok) rc = 0;
    }
  }
  // This runs after a failure too, so a rebuild cannot be retried: the files are gone and the
  // edits forgotten.
  if (edits_ & 0x02) dec_remove(dataReplacement_.c_str());
  if (edits_ & 0x10) dec_remove(resourceReplacement_.c_str());
  if (!dataWork_.empty()) dec_remove(dataWork_.c_str());
  if (!resourceWork_.empty()) dec_remove(resourceWork_.c_str());
  dataWork_.clear();
  resourceWork_.clear();
  dataReplacement_.clear();
  resourceReplacement_.clear();
  edits_ = 0;
  changed_ = false;
  return rc;
}
