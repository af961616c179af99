#include "decomposer/engines/lha/lhadecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "decomposer/io/deccalls.h"

namespace KorLHA {

const char* const kMethods[kMethodCount] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                            "-lh6-", "-lh7-", "-lzs-", "-lz5-", "-lz4-", "-lhd-"};

int FindMethod(const char* method) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (memcmp(method, kMethods[i], 5) == 0) return i;
  }
  return -1;
}

namespace {
constexpr int kLengthCodes = 19;
constexpr int kLh3Chars = 286;
constexpr uint32_t kLhaOutputRing = uint32_t(1) << 17;

// One bit test: the decoders ask after every item.
constexpr uint64_t kLhaStopErrors = uint64_t(1) << E_LHA_BAD_TABLE | uint64_t(1) << E_LHA_READ | uint64_t(1) << E_LHA_WRITE;
bool IsStop(_E_LHA_ERROR e) { return uint32_t(e) < 64 && (kLhaStopErrors >> uint32_t(e) & 1) != 0; }
}  // namespace

bool CLHADecoder::StartBlockForm(int dictionaryBits) {
  if (dictionaryBits == 12 || dictionaryBits == 13) {
    positionCountBits_ = 4;
    positionCodes_ = 14;
  } else if (dictionaryBits == 15) {
    positionCountBits_ = 5;
    positionCodes_ = 16;
  } else if (dictionaryBits == 16) {
    positionCountBits_ = 5;
    positionCodes_ = 17;
  } else {
    errors_->Add(E_LHA_BAD_DATA);
    return false;
  }
  blockCount_ = 0;
  return true;
}

bool CLHADecoder::ReadLengths(int symbols, int countBits, int special, CHuffmanTable* table) {
  int n = int(bits_.Read(countBits));
  if (n == 0) {
    int c = int(bits_.Read(countBits));
    if (c >= symbols) {
      errors_->Add(E_LHA_BAD_TABLE);
      return false;
    }
    table->SetSingle(symbols, uint16_t(c), 8);
    return true;
  }
  uint8_t lengths[128] = {};
  int limit = n < 128 ? n : 128;
  int i = 0;
  while (i < limit) {
    uint32_t top = bits_.Peek(16);
    int c = int(top >> 13);
    if (c == 7) {
      for (uint32_t mask = 1u << 12; mask && (top & mask); mask >>= 1) ++c;
    }
    bits_.Skip(c < 7 ? 3 : c - 3);
    lengths[i++] = uint8_t(c);
    if (i == special) {
      int zeros = int(bits_.Read(2));
      while (zeros-- > 0 && i < 128) lengths[i++] = 0;
    }
  }
  if (bits_.Failed()) return false;
  return table->Build(errors_, symbols, lengths, 8);
}

bool CLHADecoder::ReadCharLengths() {
  int n = int(bits_.Read(9));
  if (n == 0) {
    int c = int(bits_.Read(9));
    if (c >= kCharSymbols) {
      errors_->Add(E_LHA_BAD_TABLE);
      return false;
    }
    chars_.SetSingle(kCharSymbols, uint16_t(c), 12);
    return true;
  }
  uint8_t lengths[kCharSymbols] = {};
  int limit = n < kCharSymbols ? n : kCharSymbols;
  int i = 0;
  while (i < limit) {
    int c = lengthCodes_.Decode(errors_, bits_);
    if (c < 0 || bits_.Failed()) return false;
    if (c <= 2) {
      int run = c == 0 ? 1 : c == 1 ? int(bits_.Read(4)) + 3 : int(bits_.Read(9)) + 20;
      while (run-- > 0 && i < kCharSymbols) lengths[i++] = 0;
    } else {
      lengths[i++] = uint8_t(c - 2);
    }
  }
  return chars_.Build(errors_, kCharSymbols, lengths, 12);
}

bool CLHADecoder::ReadBlockTables() {
  blockCount_ = bits_.Read(16);
  if (!ReadLengths(kLengthCodes, 5, 3, &lengthCodes_) || !ReadCharLengths() ||
      !ReadLengths(positionCodes_, positionCountBits_, -1, &positions_)) {
    if (errors_->Last() != E_LHA_READ) errors_->Add(E_LHA_BAD_TABLE);
    return false;
  }
  return true;
}

inline int CLHADecoder::DecodeBlockChar() {
  if (blockCount_ == 0 && !ReadBlockTables()) return -1;
  --blockCount_;
  return chars_.Decode(errors_, bits_);
}

inline int CLHADecoder::DecodeBlockPosition() {
  int j = positions_.Decode(errors_, bits_);
  if (j < 0) return -1;
  if (j == 0) return 0;
  return int((1u << (j - 1)) + bits_.Read(j - 1));
}

int CLHADecoder::DecodeTablePosition() {
  int j = positions_.Decode(errors_, bits_);
  if (j < 0) return -1;
  return int(uint32_t(j) * 64 + bits_.Read(6));
}

bool CLHADecoder::ReadLh3Tables() {
  uint8_t lengths[kLh3Chars] = {};
  bool single = false;
  for (int i = 0; i < kLh3Chars; ++i) {
    lengths[i] = bits_.Read(1) ? uint8_t(bits_.Read(4) + 1) : 0;
    if (i == 2 && lengths[0] == 1 && lengths[1] == 1 && lengths[2] == 1) {
      int c = int(bits_.Read(9));
      if (c >= kLh3Chars) {
        errors_->Add(E_LHA_BAD_TABLE);
        return false;
      }
      chars_.SetSingle(kLh3Chars, uint16_t(c), 12);
      single = true;
      break;
    }
  }
  if (!single && !chars_.Build(errors_, kLh3Chars, lengths, 12)) return false;
  uint8_t positionLengths[128] = {};
  int count = 128;
  if (bits_.Read(1)) {
    for (int i = 0; i < count; ++i) {
      positionLengths[i] = uint8_t(bits_.Read(4));
      if (i == 2 && positionLengths[0] == 1 && positionLengths[1] == 1 && positionLengths[2] == 1) {
        positions_.SetSingle(count, uint16_t(bits_.Read(7)), 8);
        return !bits_.Failed();
      }
    }
  } else {
    FixedPositionLengths(3, positionLengths, &count);
  }
  return positions_.Build(errors_, count, positionLengths, 8);
}

int CLHADecoder::DecodeLh3Char() {
  if (blockCount_ == 0) {
    blockCount_ = bits_.Read(16);
    if (!ReadLh3Tables()) {
      if (errors_->Last() != E_LHA_READ) errors_->Add(E_LHA_BAD_TABLE);
      return -1;
    }
  }
  --blockCount_;
  int c = chars_.Decode(errors_, bits_);
  if (c == kLh3Chars - 1) c += int(bits_.Read(8));
  return c;
}

int CLHADecoder::DecodeLzsChar() {
  if (bits_.Read(1)) return int(bits_.Read(8));
  larcMatch_ = bits_.Read(11);
  return int(bits_.Read(4)) + 0x100;
}

int CLHADecoder::DecodeLz5Char() {
  if (larcFlagsLeft_ == 0) {
    larcFlags_ = bits_.Read(8);
    larcFlagsLeft_ = 8;
  }
  --larcFlagsLeft_;
  const bool literal = larcFlags_ & 1;
  larcFlags_ >>= 1;
  int c = int(bits_.Read(8));
  if (literal) return c;
  const uint32_t high = bits_.Read(8);
  larcMatch_ = uint32_t(c) | (high & 0xF0) << 4;
  return int(high & 0x0F) + 0x100;
}

// The preset ring of "-lz5-": runs of 13 of every byte value, the values
// rising and falling, zeros, then spaces, from place 18 on.
void CLHADecoder::StartLz5(uint8_t* ring) {
  larcFlagsLeft_ = 0;
  larcFlags_ = 0;
  for (int i = 0; i < 256; ++i) memset(ring + 18 + i * 13, i, 13);
  for (int i = 0; i < 256; ++i) ring[18 + 256 * 13 + i] = uint8_t(i);
  for (int i = 0; i < 256; ++i) ring[18 + 256 * 13 + 256 + i] = uint8_t(255 - i);
  memset(ring + 18 + 256 * 13 + 512, 0, 128);
  memset(ring + 18 + 256 * 13 + 512 + 128, ' ', 128 - 18);
}

uint16_t CLHADecoder::DecodeLArc(DecFile in, DecFile out, uint32_t uncompressed, uint32_t packed, int method,
                                 DecodeStops* stops) {
  larc_ = method == kLzs || method == kLz5;
  const uint16_t crc = Decode(in, out, uncompressed, packed, method, RatioSettings{}, stops);
  larc_ = false;
  return crc;
}

uint16_t CLHADecoder::Decode(DecFile in, DecFile out, uint32_t uncompressed, uint32_t packed, int method,
                             const RatioSettings& ratio, DecodeStops* stops) {
  *stops = DecodeStops{};
  LhaProcessLimits& limits = ProcessLimits();
  uint16_t crc = 0;
  int dictionaryBits = 0;
  switch (method) {
    case kLh0:
    case kLz4: {
      StoredStop stop = StoredStop::kNone;
      CopyStored(errors_, in, out, uncompressed, &crc, &limits, &stop);
      stops->sizeLimit = stop == StoredStop::kSizeLimit;
      stops->abort = stop == StoredStop::kAbort;
      return crc;
    }
    case kLh1:
    case kLh4:
      dictionaryBits = 12;
      break;
    // "-lh2-" and "-lh3-" address 128 position codes of 64 bytes: their
    // window is 8 KiB, or the far half of their distances would wrap.
    case kLh2:
    case kLh3:
    case kLh5:
      dictionaryBits = 13;
      break;
    case kLh6:
      dictionaryBits = 15;
      break;
    case kLh7:
      dictionaryBits = 16;
      break;
    case kLzs:
      if (!larc_) {
        errors_->Add(E_LHA_UNSUPPORTED_METHOD);
        return 0;
      }
      dictionaryBits = 11;
      break;
    case kLz5:
      if (!larc_) {
        errors_->Add(E_LHA_UNSUPPORTED_METHOD);
        return 0;
      }
      dictionaryBits = 12;
      break;
    default:
      errors_->Add(E_LHA_UNSUPPORTED_METHOD);
      return 0;
  }
  // The methods' windows are 2 to 64 KiB; the output runs through a ring
  // of at least 128 KiB so that it is written and summed in large pieces
  // and most matches copy without wrapping. A distance taken modulo the
  // window reads the same byte from the larger ring (before the first
  // byte both hold spaces). LArc's preset ring sits at fixed places of its
  // small window, so "-lzs-" and "-lz5-" keep the window as their ring.
  const uint32_t windowMask = (1u << dictionaryBits) - 1;
  const uint32_t dictionarySize = larc_ ? 1u << dictionaryBits : std::max(1u << dictionaryBits, kLhaOutputRing);
  const uint32_t mask = dictionarySize - 1;
  std::unique_ptr<uint8_t[]> dictionary(new (std::nothrow) uint8_t[dictionarySize]);
  if (!dictionary) {
    errors_->Add(E_LHA_NO_MEMORY);
    return 0;
  }
  memset(dictionary.get(), ' ', dictionarySize);
  bits_.Start(in, packed);
  blockCount_ = 0;
  if (method == kLh1) {
    dynamic_.Start();
    uint8_t lengths[64];
    int count = 0;
    FixedPositionLengths(1, lengths, &count);
    positions_.Build(errors_, count, lengths, 8);
  } else if (method == kLh2) {
    growing_.Start(kLh3Chars, 256, dictionaryBits);
  } else if (method == kLz5) {
    StartLz5(dictionary.get());
  } else if (method == kLzs) {
    // Nothing to set up: every item carries its own flag bit.
  } else if (method >= kLh4) {
    StartBlockForm(dictionaryBits);
  }

  uint32_t position = 0;
  uint32_t count = 0;
  auto flush = [&](uint32_t n) {
    if (n == 0) return;
    crc = Crc16(crc, dictionary.get(), n);
    if (out && dec_fwrite(dictionary.get(), 1, n, out) != n) errors_->Add(E_LHA_WRITE);
  };
  const bool blockForm = method >= kLh4 && method <= kLh7;
  // count / packed > limit from this count on, without a division per item.
  const uint64_t ratioFrom = ratio.limit != 0 && packed != 0
                                 ? std::max<uint64_t>(ratio.threshold, (uint64_t(ratio.limit) + 1) * packed)
                                 : UINT64_MAX;
  // The loop is compiled twice: for the block-form methods, the common
  // case, with the look-ahead in a local window (bits_ is synchronised only
  // around table reads), and for the others through the reader itself.
  auto run = [&]<bool kBlockForm>(std::bool_constant<kBlockForm>) {
    [[maybe_unused]] CBitReader::Window w = bits_.Take();
    const bool stopped = [&] {
      while (count < uncompressed) {
        int c;
        if constexpr (kBlockForm) {
          if (blockCount_ == 0) {
            bits_.Put(w);
            const bool read = ReadBlockTables();
            w = bits_.Take();
            if (!read) break;
          }
          --blockCount_;
          c = chars_.Decode(errors_, bits_, w);
        } else {
          c = method == kLh1   ? dynamic_.Decode(bits_)
              : method == kLh2 ? growing_.DecodeChar(bits_)
              : method == kLh3 ? DecodeLh3Char()
              : method == kLzs ? DecodeLzsChar()
              : method == kLz5 ? DecodeLz5Char()
                               : DecodeBlockChar();
        }
        if (c < 0 || IsStop(errors_->Last())) break;
        if (c <= 255) {
          dictionary[position++] = uint8_t(c);
          ++count;
          if (position == dictionarySize) {
            flush(dictionarySize);
            position = 0;
          }
        } else {
          uint32_t length = uint32_t(c) - (!kBlockForm && method == kLzs ? 254 : 253);
          int p;
          if constexpr (kBlockForm) {
            p = positions_.Decode(errors_, bits_, w);
            if (p > 0) p = int((1u << (p - 1)) + bits_.Read(w, p - 1));
          } else {
            // LArc names the match by its place in the ring; the distance
            // follows from the current place.
            p = method == kLzs   ? int((position - larcMatch_ - 18) & 0x7FF)
                : method == kLz5 ? int((position - larcMatch_ - 19) & 0xFFF)
                : method >= kLh4 ? DecodeBlockPosition()
                : method == kLh2 ? growing_.DecodePosition(bits_, count)
                                 : DecodeTablePosition();
          }
          if (p < 0 || IsStop(errors_->Last())) break;
          count += length;
          const uint32_t distance = uint32_t(p) & windowMask;
          uint32_t from = (position - distance - 1) & mask;
          if (from + length <= dictionarySize && position + length < dictionarySize) {
            // Neither end wraps and no flush falls inside: a plain forward
            // copy; an overlap repeats the pattern.
            uint8_t* d = dictionary.get() + position;
            const uint8_t* src = dictionary.get() + from;
            position += length;
            if (distance >= 7) {
              // Eight bytes a step read only bytes that are final already.
              // A match reaching back almost a whole ring starts just ahead
              // of the write in the ring: the pieces then overlap, and the
              // byte-wise copy they stand for equals a move.
              for (; length >= 8; length -= 8, d += 8, src += 8) memmove(d, src, 8);
            }
            for (; length > 0; --length) *d++ = *src++;
          }
          for (uint32_t k = 0; k < length; ++k) {
            dictionary[position++] = dictionary[(from + k) & mask];
            if (position == dictionarySize) {
              flush(dictionarySize);
              position = 0;
            }
          }
        }
        if (IsStop(errors_->Last())) break;
        uint32_t sizeLimit = limits.sizeLimit.load(std::memory_order_relaxed);
        if (sizeLimit != 0 && count > sizeLimit) {
          stops->sizeLimit = true;
          return true;
        }
        if (count >= ratioFrom) {
          stops->ratio = true;
          return true;
        }
        if (limits.abort.load(std::memory_order_relaxed)) {
          stops->abort = true;
          return true;
        }
      }
      return false;
    }();
    if constexpr (kBlockForm) bits_.Put(w);
    return stopped;
  };
  if (blockForm ? run(std::true_type{}) : run(std::false_type{})) return crc;
  flush(position);
  return crc;
}

}  // namespace KorLHA
