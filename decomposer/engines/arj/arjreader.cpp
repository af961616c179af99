/*
 * Finds and reads ARJ headers and decodes item data by plain copy, by Huffman-coded LZ77 or by a
 * simpler LZ with fixed bit patterns. OpenArchive locates the main header; each successful
 * ReadHeader then leaves the stream at the item's data, which the caller must step over before
 * asking for the next header. Decode picks the method, and the decoders send their bytes through
 * Output, which keeps the CRC and writes to the child. Both LZ decoders draw bits from a 64-bit
 * store that StartBits resets, and build output in a circular dictionary that is flushed each time
 * it fills.
 */
#include "decomposer/engines/arj/arjreader.h"

#include <cstring>

#include "decomposer/core/decutil.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

constexpr int kDictionary = 26624;
// Symbols 0 to 255 are literal bytes and 256 to 509 are match lengths 3 to 256. The class writes
// the array sizes 510 and 1019 out as numbers, so they must change together with these constants.
constexpr int kNC = 510;
constexpr int kNT = 19;
constexpr int kNP = 17;
constexpr int kNodes = 1019;
constexpr uint32_t kMaxHeader = 2600;
constexpr int64_t kSearchLimit = 500000;

uint32_t ArjLe32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }


}  // namespace

uint32_t ArjCrc32(uint32_t crc, const uint8_t* data, size_t size) {
  // ARJ's CRC-32 is zlib's without the inversions zlib applies on entry and
  // exit.
  return ~DecCRC32Update(~crc, data, size);
}

int64_t CArjReader::FindHeader() {
  if (dec_fseek64(stream_, 0, SEEK_END) != 0) return -1;
  const int64_t size = dec_ftell64(stream_);
  if (size < 0) return -1;
  int64_t end = size - 2;
  if (mode_ != 3 && end > kSearchLimit) end = kSearchLimit;
  // The extra byte lets neighbouring chunks overlap by one, so an id split across a chunk edge is
  // still seen.
  std::vector<uint8_t> chunk(65536 + 1);
  std::vector<uint8_t> header(kMaxHeader + 8);
  for (int64_t base = 0; base < end;) {
    if (dec_fseek64(stream_, base, SEEK_SET) != 0) return -1;
    const size_t want = size_t(std::min<int64_t>(int64_t(chunk.size()), end - base + 1));
    const size_t got = dec_fread(chunk.data(), 1, want, stream_);
    if (got < 2) return -1;
    for (size_t i = 0; i + 1 < got && int64_t(base + i) < end; ++i) {
      if (chunk[i] != 0x60 || chunk[i + 1] != 0xEA) continue;
      const int64_t at = base + int64_t(i);
      // The header size, its bytes and their CRC.
      if (dec_fseek64(stream_, at + 2, SEEK_SET) != 0) continue;
      uint8_t sizeBytes[2];
      if (dec_fread(sizeBytes, 1, 2, stream_) != 2) continue;
      const uint32_t length = uint32_t(sizeBytes[0] | sizeBytes[1] << 8);
      if (length == 0 || length > kMaxHeader) continue;
      if (dec_fread(header.data(), 1, length + 4, stream_) != length + 4) continue;
      if ((ArjCrc32(0xFFFFFFFFu, header.data(), length) ^ 0xFFFFFFFFu) != ArjLe32(header.data() + length)) continue;
      // Back to the id bytes, where ReadHeader expects to start.
      if (dec_fseek64(stream_, at, SEEK_SET) != 0) return -1;
      return at;
    }
    // A full chunk of 65537 bytes advances by 65536. As got is at least 2, the search moves on
    // each round.
    base += int64_t(got) - 1;
  }
  return -1;
}

int CArjReader::ReadHeader(bool first, ArjItem* item) {
  uint8_t id[2];
  if (dec_fread(id, 1, 2, stream_) != 2) return kArjNotFound;
  if (id[0] != 0x60 || id[1] != 0xEA) return first ? kArjNotFound : kArjBadHeader;
  uint8_t sizeBytes[2];
  if (dec_fread(sizeBytes, 1, 2, stream_) != 2) return kArjBadHeader;
  const uint32_t length = uint32_t(sizeBytes[0] | sizeBytes[1] << 8);
  // A zero size is the end mark; no header bytes or CRC are read for it.
  if (length == 0) return kArjEnd;
  if (length > kMaxHeader) return kArjBadHeader;
  uint8_t h[kMaxHeader + 4];
  if (dec_fread(h, 1, length + 4, stream_) != length + 4) return kArjBadHeader;
  if ((ArjCrc32(0xFFFFFFFFu, h, length) ^ 0xFFFFFFFFu) != ArjLe32(h + length)) return kArjBadHeaderCrc;
  // The fixed fields below reach up to h[27], and bytes of h beyond what was read are
  // uninitialised.
  if (length < 30) return kArjBadHeader;
  item->firstHeaderSize = h[0];
  item->version = h[1];
  item->minVersion = h[2];
  item->hostOs = h[3];
  item->flags = h[4];
  item->method = h[5];
  item->fileType = h[6];
  item->dosTime = ArjLe32(h + 8);
  item->packedSize = ArjLe32(h + 12);
  item->size = ArjLe32(h + 16);
  item->crc = ArjLe32(h + 20);
  item->fileMode = uint16_t(h[26] | h[27] << 8);
  // Sizes from 2 GiB up are refused, so both fit a signed 32-bit value.
  if ((item->packedSize | item->size) & 0x80000000u) return kArjBadHeader;
  if (length < uint32_t(item->firstHeaderSize) + 2) return kArjBadHeader;
  const char* name = reinterpret_cast<const char*>(h + item->firstHeaderSize);
  // The name ends at its NUL, at 511 bytes or at the end of the header. With a first part of 30
  // bytes in a header of 45, at most 15 bytes are looked at.
  item->name.assign(name, strnlen(name, std::min<size_t>(511, length - item->firstHeaderSize)));
  // Extended headers: skipped with their CRCs.
  for (;;) {
    if (dec_fread(sizeBytes, 1, 2, stream_) != 2) return kArjBadHeader;
    const uint32_t extended = uint32_t(sizeBytes[0] | sizeBytes[1] << 8);
    if (extended == 0) return kArjOk;
    if (dec_fseek64(stream_, int64_t(extended) + 4, SEEK_CUR) != 0) return kArjBadHeader;
  }
}

int CArjReader::OpenArchive(ArjItem* mainHeader) {
  if (FindHeader() < 0) return kArjNotFound;
  return ReadHeader(true, mainHeader) == kArjOk ? kArjOk : kArjNoMainHeader;
}

// The order decides which reason is given: a garbled item that also continues on another volume
// counts as garbled, and a garbled directory is not kArjNoChild.
int CArjReader::CheckItem(const ArjItem& item) {
  if (item.minVersion > 3) return kArjBadVersion;
  if (item.flags & 0x01) return kArjGarbled;
  if (item.flags & 0x04) return kArjNextVolume;
  if (item.flags & 0x08) return kArjPreviousVolume;
  if (item.method > 4 || (item.method == 4 && item.version == 1)) return kArjBadMethod;
  if (item.fileType >= 2 && item.fileType <= 4) return kArjNoChild;
  if (item.fileType >= 5) return kArjBadType;
  return kArjOk;
}

// Bit reader: bytes of the item's packed data, 0 after its end, 0xFF for
// a failed read.
int CArjReader::GetByte() {
  if (inputPos_ < inputCount_) {
    --remaining_;
    return input_[inputPos_++];
  }
  if (remaining_ == 0) return 0;
  // The buffer is empty at this point, so remaining_ equals what is still unread in the stream. An
  // item of 70000 packed bytes is read as 65535 and then 4465, never into the next header.
  const size_t want = remaining_ < 0xFFFF ? remaining_ : 0xFFFF;
  inputCount_ = dec_fread(input_.data(), 1, want, stream_);
  inputPos_ = 0;
  if (inputCount_ == 0 || dec_ferror(stream_)) {
    inputCount_ = 0;
    // A failed read still uses up a byte, so the count runs down to 0.
    --remaining_;
    return 0xFF;
  }
  --remaining_;
  return input_[inputPos_++];
}

void CArjReader::TopUp() {
  // Adds whole bytes below the bits already held while one fits: from 20 held bits, five bytes
  // bring it to 60. At least 57 are held afterwards.
  while (accBits_ <= 56) {
    acc_ |= uint64_t(uint8_t(GetByte())) << (56 - accBits_);
    accBits_ += 8;
  }
}

// Handles drops that need more input or exceed 16 bits; ReadPtLen can drop 17 at once. At least 16
// bits are held on return, which bitBuffer_ relies on.
void CArjReader::FillSlow(int n) {
  while (n > 0) {
    if (accBits_ < 32) TopUp();
    const int k = n < 32 ? n : 32;
    acc_ <<= k;
    accBits_ -= k;
    n -= k;
  }
  if (accBits_ < 16) TopUp();
}

uint32_t CArjReader::GetBits(int n) {
  if (n == 0) return 0;
  // n may be at most 16, the width of bitBuffer_. With 0xA000 in it and n = 3 the result is 5.
  const uint32_t x = bitBuffer_ >> (16 - n);
  FillBuffer(n);
  return x;
}

void CArjReader::StartBits(uint32_t packed) {
  if (input_.empty()) input_.resize(0xFFFF);
  // Bits and bytes left from an earlier item are discarded; the stream must already stand at the
  // new item's data.
  remaining_ = packed;
  inputPos_ = inputCount_ = 0;
  acc_ = 0;
  accBits_ = 0;
  TopUp();
  bitBuffer_ = uint16_t(acc_ >> 48);
}

DECRESULT CArjReader::Output(const uint8_t* data, size_t n) {
  // With the CRC off, crc_ keeps its start value and Decode reports 0.
  if (crcOn_) crc_ = ArjCrc32(crc_, data, n);
  return out_->Write(data, n);
}

DECRESULT CArjReader::Decode(const ArjItem& item, CDecChildWriter& out, bool crcOn, uint32_t* crc) {
  if (!stream_) return DecErr(DECERR_CHILD_EXTRACT);
  out_ = &out;
  crcOn_ = crcOn;
  crc_ = 0xFFFFFFFFu;
  DECRESULT rc;
  switch (item.method) {
    case 0: rc = Unstore(item); break;
    case 1:
    case 2:
    case 3: rc = DecodeHuffman(item); break;
    case 4: rc = DecodeFast(item); break;
    default: rc = DecErr(DECERR_CHILD_EXTRACT);
  }
  *crc = crc_ ^ 0xFFFFFFFFu;
  return rc;
}

DECRESULT CArjReader::Unstore(const ArjItem& item) {
  std::vector<uint8_t> buffer(4096);
  uint32_t left = item.packedSize;
  const int64_t at = dec_ftell64(stream_);
  // The first piece ends at a multiple of 4096 in the file, so later reads are aligned: from
  // offset 10000 it is 2288 bytes.
  uint32_t piece = 4096 - uint32_t((at < 0 ? 0 : at) % 4096);
  while (left > 0) {
    if (piece > left) piece = left;
    if (dec_fread(buffer.data(), 1, piece, stream_) != piece) return DecErr(DECERR_CHILD_EXTRACT);
    left -= piece;
    DECRESULT rc = Output(buffer.data(), piece);
    if (rc < 0) return rc;
    piece = 4096;
  }
  return 0;
}

// Builds the decoding table for a canonical Huffman code. Codes of up to tableBits bits are
// answered by the table alone; longer ones go on through left_ and right_. Values below count are
// symbols, values from count up are tree nodes.
bool CArjReader::MakeTable(int count, const uint8_t* lengths, int tableBits, uint16_t* table, int tableSize) {
  uint32_t lengthCount[17] = {}, weight[17] = {}, start[18] = {};
  for (int i = 0; i < count; ++i) {
    if (lengths[i] > 16) return false;
    lengthCount[lengths[i]]++;
  }
  for (int i = 1; i <= 16; ++i) start[i + 1] = start[i] + (lengthCount[i] << (16 - i));
  // A code of length L covers 2^(16-L) of the 65536 possible 16-bit values, and together they must
  // cover them exactly. Lengths 1, 2, 2 give 32768 + 16384 + 16384; incomplete or oversubscribed
  // sets are refused.
  if (start[17] != 0x10000) return false;
  const int jut = 16 - tableBits;
  for (int i = 1; i <= tableBits; ++i) {
    start[i] >>= jut;
    weight[i] = 1u << (tableBits - i);
  }
  for (int i = tableBits + 1; i <= 16; ++i) weight[i] = 1u << (16 - i);
  uint32_t i = start[tableBits + 1] >> jut;
  // Entries left for longer codes are cleared, because the tree building below takes 0 to mean
  // that no node exists yet.
  if (i != 0x10000u >> jut) {
    const uint32_t k = 1u << tableBits;
    if (k > uint32_t(tableSize)) return false;
    while (i < k) table[i++] = 0;
  }
  // Literal nodes start at 510 and position nodes at 17. A tree of 17 symbols has at most 16 inner
  // nodes, so both trees can share left_ and right_ within a block.
  int avail = count;
  const uint32_t mask = 1u << (15 - tableBits);
  for (int ch = 0; ch < count; ++ch) {
    const int len = lengths[ch];
    if (len == 0) continue;
    uint32_t k = start[len];
    const uint32_t next = k + weight[len];
    if (len <= tableBits) {
      if (next > uint32_t(tableSize)) return false;
      for (uint32_t j = k; j < next; ++j) table[j] = uint16_t(ch);
    } else {
      if ((k >> jut) >= uint32_t(tableSize)) return false;
      // The top tableBits bits choose the entry and each further bit a branch. With an 8-bit
      // table, a code of length 10 takes two steps down.
      uint16_t* p = &table[k >> jut];
      for (int j = len - tableBits; j != 0; --j) {
        if (*p == 0) {
          if (avail >= kNodes) return false;
          right_[avail] = left_[avail] = 0;
          *p = uint16_t(avail++);
        }
        if (*p >= kNodes) return false;
        p = (k & mask) ? &right_[*p] : &left_[*p];
        k <<= 1;
      }
      *p = uint16_t(ch);
    }
    start[len] = next;
  }
  return true;
}

bool CArjReader::ReadPtLen(int nn, int nbit, int special) {
  const int n = int(GetBits(nbit));
  if (n == 0) {
    // A count of 0 means the block uses one symbol only: it fills the table with length 0, so
    // decoding it consumes no bits.
    const uint32_t c = GetBits(nbit);
    if (c >= uint32_t(nn)) return false;
    for (int i = 0; i < nn; ++i) ptLen_[i] = 0;
    for (uint16_t& t : ptTable_) t = uint16_t(c);
    return true;
  }
  if (n > kNT) return false;
  int i = 0;
  while (i < n) {
    int c = bitBuffer_ >> 13;
    if (c == 7) {
      // Three bits give lengths 0 to 6; from 7 on, each further 1 bit adds one until a 0. So 1110
      // is 7 and 11110 is 8. MakeTable refuses results above 16.
      for (uint32_t mask = 1u << 12; mask & bitBuffer_; mask >>= 1) ++c;
    }
    FillBuffer(c < 7 ? 3 : c - 3);
    ptLen_[i++] = uint8_t(c);
    // After the third length, two bits tell how many of the following lengths, 0 to 3, are zero.
    if (i == special) {
      int z = int(GetBits(2));
      if (i + z > kNT) return false;
      while (z-- > 0) ptLen_[i++] = 0;
    }
  }
  while (i < nn) ptLen_[i++] = 0;
  return MakeTable(nn, ptLen_, 8, ptTable_, 256);
}

// The literal code's lengths are themselves coded with the table ReadPtLen has just built, so this
// must run before the position code overwrites ptTable_ and ptLen_.
bool CArjReader::ReadCLen() {
  const int n = int(GetBits(9));
  if (n == 0) {
    const uint32_t c = GetBits(9);
    if (c >= uint32_t(kNC)) return false;
    memset(cLen_, 0, sizeof cLen_);
    for (uint16_t& t : cTable_) t = uint16_t(c);
    return true;
  }
  if (n > kNC) return false;
  int i = 0;
  while (i < n) {
    int c = ptTable_[bitBuffer_ >> 8];
    for (uint32_t mask = 1u << 7; c >= kNT; mask >>= 1) {
      if (!mask) return false;
      c = (bitBuffer_ & mask) ? right_[c] : left_[c];
      if (c >= kNodes) return false;
    }
    FillBuffer(ptLen_[c]);
    if (c <= 2) {
      // Symbols 0 to 2 are runs of zero lengths: one, 3 to 18, or 20 to 531. Symbol 1 followed by
      // the value 5 gives 8 zeros. Higher symbols stand for a length two smaller.
      int run = c == 0 ? 1 : c == 1 ? int(GetBits(4)) + 3 : int(GetBits(9)) + 20;
      if (i + run > kNC) return false;
      while (run-- > 0) cLen_[i++] = 0;
    } else {
      cLen_[i++] = uint8_t(c - 2);
    }
  }
  while (i < kNC) cLen_[i++] = 0;
  return MakeTable(kNC, cLen_, 12, cTable_, 4096);
}

DECRESULT CArjReader::DecodeHuffman(const ArjItem& item) {
  std::vector<uint8_t> dictionary(kDictionary);
  StartBits(item.packedSize);
  uint32_t blockSize = 0;
  int position = 0;
  uint64_t produced = 0;
  const DECRESULT kBad = DecErr(DECERR_CHILD_EXTRACT);
  auto flush = [&]() { return Output(dictionary.data(), size_t(position)); };
  // The symbol loop keeps the bit reader in locals: every byte stored into
  // the dictionary may alias the members, which would be reloaded and
  // stored again around each one. The members take the state back before
  // the table readers, which work on them.
  uint64_t acc = acc_;
  int held = accBits_;
  auto toMembers = [&]() {
    acc_ = acc;
    accBits_ = held;
    bitBuffer_ = uint16_t(acc >> 48);
  };
  auto fromMembers = [&]() {
    acc = acc_;
    held = accBits_;
  };
  // Drops n (at most 16) bits; the next 16 stay held, as FillBuffer keeps them.
  auto drop = [&](int n) {
    if (held < n + 16) {
      // Whole bytes at once while eight are buffered.
      if (inputCount_ - inputPos_ >= 8) {
        // With 20 bits held, five bytes fit and 4 bits stay free; those are cleared, as they
        // belong to a byte not yet counted as taken. The swap puts the first stream byte on top on
        // a little-endian host.
        const int bytes = (64 - held) >> 3;
        uint64_t v;
        memcpy(&v, input_.data() + inputPos_, 8);
        v = __builtin_bswap64(v) >> held;
        const int rest = 64 - held - bytes * 8;
        acc |= rest ? v & ~((uint64_t(1) << rest) - 1) : v;
        inputPos_ += size_t(bytes);
        remaining_ -= uint32_t(bytes);
        held += bytes * 8;
      }
      while (held <= 56) {
        acc |= uint64_t(uint8_t(GetByte())) << (56 - held);
        held += 8;
      }
    }
    acc <<= n;
    held -= n;
  };
  auto take = [&](int n) -> uint32_t {
    // Without this, n = 0 would shift a 64-bit value by 64, which is undefined.
    if (n == 0) return 0;
    const uint32_t x = uint32_t(acc >> (64 - n));
    drop(n);
    return x;
  };
  while (produced < item.size) {
    if (blockSize == 0) {
      toMembers();
      // Each block starts with its number of symbols, then the code for the lengths, the literal
      // code and the position code, in this order.
      blockSize = GetBits(16);
      if (!ReadPtLen(kNT, 5, 3) || !ReadCLen() || !ReadPtLen(kNP, 5, -1)) return kBad;
      fromMembers();
      // Symbol and code length side by side: a code of up to 12 bits
      // needs one table read before its bits are dropped, not a second
      // read that waits on the first.
      for (size_t i = 0; i < 4096; ++i) {
        const uint32_t symbol = cTable_[i];
        cFast_[i] = symbol < uint32_t(kNC) ? symbol | uint32_t(cLen_[symbol]) << 16 : symbol;
      }
      for (size_t i = 0; i < 256; ++i) {
        const uint32_t symbol = ptTable_[i];
        ptFast_[i] = symbol < uint32_t(kNP) ? symbol | uint32_t(ptLen_[symbol]) << 16 : symbol;
      }
    }
    --blockSize;
    const uint32_t entry = cFast_[acc >> 52];
    int c = int(entry & 0xFFFF);
    int codeLength = int(entry >> 16);
    if (c >= kNC) {
      // The table used up 12 bits, so the walk down the tree starts at the 13th, bit 3 of the next
      // 16.
      for (uint32_t mask = 1u << 3; c >= kNC; mask >>= 1) {
        if (!mask || c >= kNodes) return kBad;
        c = (uint32_t(acc >> 48) & mask) ? right_[c] : left_[c];
      }
      codeLength = cLen_[c];
    }
    drop(codeLength);
    if (c <= 255) {
      dictionary[size_t(position++)] = uint8_t(c);
      ++produced;
      if (position == kDictionary) {
        DECRESULT rc = flush();
        if (rc < 0) return rc;
        position = 0;
      }
      continue;
    }
    const int length = c - 253;
    const uint32_t pEntry = ptFast_[acc >> 56];
    int p = int(pEntry & 0xFFFF);
    int pLength = int(pEntry >> 16);
    if (p >= kNP) {
      for (uint32_t mask = 1u << 7; p >= kNP; mask >>= 1) {
        if (!mask || p >= kNodes) return kBad;
        p = (uint32_t(acc >> 48) & mask) ? right_[p] : left_[p];
      }
      pLength = ptLen_[p];
    }
    drop(pLength);
    if (p != 0) {
      --p;
      // Symbol 0 is the byte just before. Above that, the symbol less one gives the number of
      // extra bits: symbol 5 means 16 plus 4 bits, so 16 to 31.
      p = (1 << p) + int(take(p));
    }
    // A match may not reach before the start of the output.
    if (uint64_t(p) + 1 > produced || p + 1 > kDictionary) return kBad;
    int source = position - p - 1;
    // The dictionary keeps its old bytes after a flush, so a match may reach back across the wrap:
    // position 10 with p = 19 gives -10, which becomes 26614.
    if (source < 0) source += kDictionary;
    produced += uint64_t(length);
    // Away from both ends of the window the copy needs no wrap tests; byte
    // by byte, since a match may overlap what it writes.
    if (source + length < kDictionary && position + length < kDictionary) {
      uint8_t* out = dictionary.data() + position;
      const uint8_t* in = dictionary.data() + source;
      for (int k = 0; k < length; ++k) out[k] = in[k];
      position += length;
      continue;
    }
    for (int k = 0; k < length; ++k) {
      dictionary[size_t(position++)] = dictionary[size_t(source++)];
      if (source == kDictionary) source = 0;
      if (position == kDictionary) {
        DECRESULT rc = flush();
        if (rc < 0) return rc;
        position = 0;
      }
    }
  }
  toMembers();
  return flush();
}

DECRESULT CArjReader::DecodeFast(const ArjItem& item) {
  std::vector<uint8_t> dictionary(kDictionary);
  StartBits(item.packedSize);
  int position = 0;
  uint64_t produced = 0;
  auto flush = [&]() { return Output(dictionary.data(), size_t(position)); };
  while (produced < item.size) {
    // Length: unary-prefixed width, then that many bits.
    uint32_t plus = 0, power = 1;
    int width = 0;
    // The 1 bits before a 0 give the width, with no 0 after the seventh. 110 means width 2 and a
    // start of 3, so codes 3 to 6. Code 0 is a literal; others are matches of code + 2 bytes.
    for (; width < 7; ++width) {
      if (!GetBits(1)) break;
      plus += power;
      power <<= 1;
    }
    const uint32_t code = plus + GetBits(width);
    if (code == 0) {
      dictionary[size_t(position++)] = uint8_t(GetBits(8));
      ++produced;
    } else {
      uint32_t base = 0, step = 1u << 9;
      int bits = 9;
      // The distance works alike with 9 to 13 bits: prefix 0 covers 0 to 511, 10 covers 512 to
      // 1535, and 1111 covers 7680 to 15871. Distance 0 is the previous byte.
      for (; bits < 13; ++bits) {
        if (!GetBits(1)) break;
        base += step;
        step <<= 1;
      }
      const uint32_t distance = base + GetBits(bits);
      if (uint64_t(distance) + 1 > produced || distance + 1 > uint32_t(kDictionary))
        return DecErr(DECERR_CHILD_EXTRACT);
      int source = position - int(distance) - 1;
      if (source < 0) source += kDictionary;
      const uint32_t length = code + 2;
      produced += length;
      for (uint32_t k = 0; k < length; ++k) {
        dictionary[size_t(position++)] = dictionary[size_t(source++)];
        if (source == kDictionary) source = 0;
        if (position == kDictionary) {
          DECRESULT rc = flush();
          if (rc < 0) return rc;
          position = 0;
        }
      }
      continue;
    }
    // Only literals get here; the match copy flushes on its own.
    if (position == kDictionary) {
      DECRESULT rc = flush();
      if (rc < 0) return rc;
      position = 0;
    }
  }
  // Writes what has gathered since the last full window.
  return flush();
}
