#include "decomposer/engines/lha/lhaencoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decomposer/io/deccalls.h"

namespace KorLHA {

namespace {
constexpr uint32_t kHashSize = 1u << 15;
constexpr uint32_t kChainLimit = 256;
constexpr size_t kBlockTokens = 16384;  // the block count field has 16 bits

int BitLength(uint32_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}
}  // namespace

bool CLHAEncoder::Fill(DecFile source, uint32_t uncompressed) {
  uint32_t want = std::min<uint32_t>(uint32_t(window_.size()) - filled_, uncompressed - read_);
  if (want == 0) return true;
  size_t got = dec_fread(window_.data() + filled_, 1, want, source);
  if (got != want) {
    errors_->Add(E_LHA_READ);
    sourceFailed_ = true;
  }
  crc_ = Crc16(crc_, window_.data() + filled_, got);
  filled_ += uint32_t(got);
  read_ += uint32_t(got);
  return !sourceFailed_;
}

void CLHAEncoder::Insert(uint32_t position) {
  if (filled_ - position < 3) return;
  const uint8_t* p = window_.data() + position;
  uint32_t h = ((uint32_t(p[0]) << 10) ^ (uint32_t(p[1]) << 5) ^ p[2]) & (kHashSize - 1);
  prev_[position & (dictionarySize_ - 1)] = head_[h];
  head_[h] = int32_t(position);
}

void CLHAEncoder::FindMatch(uint32_t position, uint32_t* length, uint32_t* distance) {
  *length = 0;
  *distance = 0;
  uint32_t avail = filled_ - position;
  if (avail < 3) return;
  const uint32_t maxLength = std::min(maxMatch_, avail);
  const uint8_t* p = window_.data() + position;
  uint32_t h = ((uint32_t(p[0]) << 10) ^ (uint32_t(p[1]) << 5) ^ p[2]) & (kHashSize - 1);
  int32_t candidate = head_[h];
  uint32_t best = 2;
  for (uint32_t visited = 0; candidate >= 0 && visited < kChainLimit; ++visited) {
    uint32_t c = uint32_t(candidate);
    if (c >= position || position - c >= dictionarySize_) break;
    const uint8_t* q = window_.data() + c;
    if (q[best] == p[best] && q[0] == p[0] && q[1] == p[1]) {
      uint32_t n = 0;
      while (n < maxLength && q[n] == p[n]) ++n;
      if (n > best) {
        best = n;
        *length = n;
        *distance = position - c;
        if (n >= maxLength) break;
      }
    }
    int32_t next = prev_[c & (dictionarySize_ - 1)];
    if (next >= candidate) break;
    candidate = next;
  }
}

void CLHAEncoder::Emit(const Token& token) {
  if (kind_ == 1) {
    dynamic_.Encode(out_, token.code);
    if (token.code > 255) {
      uint32_t p = token.distance;
      out_.WriteBits(fixedLengths_[p >> 6], fixedCodes_[p >> 6]);
      out_.WriteBits(6, p & 63);
    }
    return;
  }
  tokens_.push_back(token);
  if (tokens_.size() >= kBlockTokens) SendBlock();
}

void CLHAEncoder::WriteLengthTable(const uint8_t* lengths, int n, int countBits, int special) {
  int count = n;
  while (count > 0 && lengths[count - 1] == 0) --count;
  out_.WriteBits(countBits, uint32_t(count));
  for (int i = 0; i < count; ++i) {
    int k = lengths[i];
    if (k <= 6) {
      out_.WriteBits(3, uint32_t(k));
    } else {
      out_.WriteBits(k - 3, 0xFFFE);
    }
    if (i + 1 == special) {
      int zeros = 0;
      while (zeros < 3 && i + 1 + zeros < count && lengths[i + 1 + zeros] == 0) ++zeros;
      out_.WriteBits(2, uint32_t(zeros));
      i += zeros;
    }
  }
}

void CLHAEncoder::SendBlock() {
  if (tokens_.empty() || out_.NoGain()) {
    tokens_.clear();
    return;
  }
  uint32_t charFreq[kCharSymbols] = {};
  uint32_t positionFreq[17] = {};
  for (const Token& t : tokens_) {
    ++charFreq[t.code];
    if (t.code > 255) ++positionFreq[BitLength(t.distance)];
  }
  uint8_t charLengths[kCharSymbols];
  uint16_t charCodes[kCharSymbols];
  int charSingle = 0;
  int charUsed = BuildHuffmanCode(kCharSymbols, charFreq, charLengths, charCodes, &charSingle);
  out_.WriteBits(16, uint32_t(tokens_.size()));
  if (charUsed >= 2) {
    int n = kCharSymbols;
    while (n > 0 && charLengths[n - 1] == 0) --n;
    // The code-length code: 0 one zero, 1 a run of 3 to 18, 2 a run of 20
    // or more, k + 2 a length k.
    uint32_t lengthFreq[19] = {};
    for (int i = 0; i < n;) {
      int k = charLengths[i++];
      if (k != 0) {
        ++lengthFreq[k + 2];
        continue;
      }
      int run = 1;
      while (i < n && charLengths[i] == 0) {
        ++i;
        ++run;
      }
      if (run <= 2) {
        lengthFreq[0] += uint32_t(run);
      } else if (run <= 18) {
        ++lengthFreq[1];
      } else if (run == 19) {
        ++lengthFreq[0];
        ++lengthFreq[1];
      } else {
        ++lengthFreq[2];
      }
    }
    uint8_t lengthLengths[19];
    uint16_t lengthCodes[19];
    int lengthSingle = 0;
    if (BuildHuffmanCode(19, lengthFreq, lengthLengths, lengthCodes, &lengthSingle) >= 2) {
      WriteLengthTable(lengthLengths, 19, 5, 3);
    } else {
      out_.WriteBits(5, 0);
      out_.WriteBits(5, uint32_t(lengthSingle));
    }
    auto code = [&](int symbol) { out_.WriteBits(lengthLengths[symbol], lengthCodes[symbol]); };
    out_.WriteBits(9, uint32_t(n));
    for (int i = 0; i < n;) {
      int k = charLengths[i++];
      if (k != 0) {
        code(k + 2);
        continue;
      }
      int run = 1;
      while (i < n && charLengths[i] == 0) {
        ++i;
        ++run;
      }
      if (run <= 2) {
        for (int r = 0; r < run; ++r) code(0);
      } else if (run <= 18) {
        code(1);
        out_.WriteBits(4, uint32_t(run - 3));
      } else if (run == 19) {
        code(0);
        code(1);
        out_.WriteBits(4, 15);
      } else {
        code(2);
        out_.WriteBits(9, uint32_t(run - 20));
      }
    }
  } else {
    out_.WriteBits(5, 0);
    out_.WriteBits(5, 0);
    out_.WriteBits(9, 0);
    out_.WriteBits(9, uint32_t(charSingle));
  }
  uint8_t positionLengths[17];
  uint16_t positionCodes[17];
  int positionSingle = 0;
  if (BuildHuffmanCode(positionCodes_, positionFreq, positionLengths, positionCodes, &positionSingle) >= 2) {
    WriteLengthTable(positionLengths, positionCodes_, positionCountBits_, -1);
  } else {
    out_.WriteBits(positionCountBits_, 0);
    out_.WriteBits(positionCountBits_, uint32_t(positionSingle));
  }
  for (const Token& t : tokens_) {
    if (out_.NoGain()) break;
    out_.WriteBits(charLengths[t.code], charCodes[t.code]);
    if (t.code > 255) {
      int c = BitLength(t.distance);
      out_.WriteBits(positionLengths[c], positionCodes[c]);
      if (c > 1) out_.WriteBits(c - 1, t.distance);
    }
  }
  tokens_.clear();
}

uint16_t CLHAEncoder::Encode(DecFile source, DecFile out, uint32_t uncompressed, uint32_t* byteCount,
                             uint32_t* packedCount, const char* method) {
  *byteCount = 0;
  *packedCount = 0;
  crc_ = 0;
  int digit = method ? method[3] - '0' : 0;
  if (digit <= 0) {
    uint16_t crc = 0;
    uint64_t done = CopyStored(errors_, source, out, uncompressed, &crc);
    *byteCount = *packedCount = uint32_t(done);
    return crc;
  }
  switch (digit) {
    case 1:
      kind_ = 1, maxMatch_ = 60, dictionaryBits_ = 12;
      break;
    case 5:
      kind_ = 2, maxMatch_ = 256, dictionaryBits_ = 13, positionCodes_ = 14, positionCountBits_ = 4;
      break;
    case 6:
      kind_ = 2, maxMatch_ = 256, dictionaryBits_ = 15, positionCodes_ = 16, positionCountBits_ = 5;
      break;
    case 7:
      kind_ = 2, maxMatch_ = 256, dictionaryBits_ = 16, positionCodes_ = 17, positionCountBits_ = 5;
      break;
    default:
      errors_->Add(E_LHA_UNKNOWN_METHOD);
      return 0;
  }
  dictionarySize_ = 1u << dictionaryBits_;
  try {
    window_.assign(2 * size_t(dictionarySize_) + 4 * 256, 0);
    head_.assign(kHashSize, -1);
    prev_.assign(dictionarySize_, -1);
    tokens_.clear();
    tokens_.reserve(kBlockTokens);
  } catch (const std::bad_alloc&) {
    errors_->Add(E_LHA_NO_MEMORY);
    return 0;
  }
  filled_ = read_ = 0;
  sourceFailed_ = false;
  out_.Start(out, uncompressed);
  if (kind_ == 1) {
    dynamic_.Start();
    int count = 0;
    FixedPositionLengths(1, fixedLengths_, &count);
    uint32_t start[18] = {};
    uint32_t lengthCount[17] = {};
    for (int i = 0; i < count; ++i) ++lengthCount[fixedLengths_[i]];
    for (int l = 1; l <= 16; ++l) start[l + 1] = start[l] + (lengthCount[l] << (16 - l));
    for (int i = 0; i < count; ++i) {
      int l = fixedLengths_[i];
      fixedCodes_[i] = uint16_t(start[l] >> (16 - l));
      start[l] += 1u << (16 - l);
    }
  }
  Fill(source, uncompressed);

  // One-step lazy matching: a match is taken only when the match at the
  // next byte is not longer.
  uint32_t position = 0;
  bool pending = false;
  uint32_t pendingLength = 0, pendingDistance = 0;
  while (position < filled_ && !out_.NoGain() && !sourceFailed_ && errors_->Last() == E_LHA_OK) {
    if (position >= 2 * dictionarySize_) {
      // Slide by one dictionary.
      memmove(window_.data(), window_.data() + dictionarySize_, filled_ - dictionarySize_);
      position -= dictionarySize_;
      filled_ -= dictionarySize_;
      for (int32_t& v : head_) v = v >= int32_t(dictionarySize_) ? v - int32_t(dictionarySize_) : -1;
      for (int32_t& v : prev_) v = v >= int32_t(dictionarySize_) ? v - int32_t(dictionarySize_) : -1;
      Fill(source, uncompressed);
    }
    uint32_t length = 0, distance = 0;
    FindMatch(position, &length, &distance);
    Insert(position);
    if (pending && pendingLength >= 3 && length <= pendingLength) {
      Emit(Token{uint16_t(pendingLength + 253), uint16_t(pendingDistance - 1)});
      uint32_t end = position - 1 + pendingLength;
      for (uint32_t p = position + 1; p < end; ++p) Insert(p);
      position = end;
      pending = false;
    } else {
      if (pending) Emit(Token{window_[position - 1], 0});
      pending = true;
      pendingLength = length;
      pendingDistance = distance;
      ++position;
    }
  }
  if (pending && !out_.NoGain()) {
    if (pendingLength >= 3) {
      Emit(Token{uint16_t(pendingLength + 253), uint16_t(pendingDistance - 1)});
    } else {
      Emit(Token{window_[position - 1], 0});
    }
  }
  if (kind_ == 2) SendBlock();
  out_.WriteBits(7, 0);
  out_.Finish();
  window_.clear();
  window_.shrink_to_fit();
  head_.clear();
  head_.shrink_to_fit();
  prev_.clear();
  prev_.shrink_to_fit();
  *byteCount = read_;
  *packedCount = out_.NoGain() ? uncompressed : uint32_t(out_.Packed());
  return crc_;
}

}  // namespace KorLHA
