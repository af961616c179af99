/*
 * Builds a ZIP archive front to back in an open output stream: member data goes out at once, while
 * the central records wait in records_ until Finish writes them behind the last member.
 * ALReadCentralRecords turns a source directory into records; CopyMember takes one of these and
 * moves its member over unchanged, and AddMember compresses a file instead. Both take the member's
 * new offset from position_, which Write advances, so output that bypasses Write must leave the
 * stream at its end again. Finish comes last, since its directory start is wherever the members
 * ended.
 */
#include "decomposer/engines/zip/archive/alwriter.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "decomposer/io/deccalls.h"

namespace al {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
// All ones in a 32-bit field means that the real value is in the ZIP64 block. A value equal to it
// must therefore go to 64 bits too, which is why the tests below use >= and not >.
constexpr uint64_t k32 = 0xffffffffu;
constexpr size_t kBlock = 1 << 16;

// ZIP fields are little-endian and may lie at odd addresses, so they are put together byte by
// byte. The caller must have checked that the bytes are there.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | uint32_t(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }
void Put16(std::string* s, uint16_t v) { s->append({char(v), char(v >> 8)}); }
void Put32(std::string* s, uint32_t v) {
  Put16(s, uint16_t(v));
  Put16(s, uint16_t(v >> 16));
}
void Put64(std::string* s, uint64_t v) {
  Put32(s, uint32_t(v));
  Put32(s, uint32_t(v >> 32));
}
// Overwrites four bytes in place, unlike the Put functions, which append; at + 4 must not pass the
// string's end.
void Set32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (8 * i));
}

bool ReadAt(DecFile f, int64_t at, void* p, size_t n) {
  return dec_fseek64(f, at, SEEK_SET) == 0 && dec_fread(p, 1, n, f) == n;
}

struct StreamCloser {
  void operator()(decABICompatibleClasses::IDecomposerFileHandle* f) const { dec_fclose(f); }
};

// A central record with its local header offset replaced; the ZIP64 block
// is written anew from the 32-bit fields that point into it.
std::string MovedRecord(const std::string& raw, uint64_t offset) {
  // The fixed part and the three lengths are trusted to match raw's size, as ALReadCentralRecords
  // makes sure when it fills raw.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data());
  uint16_t nameLength = Get16(p + 28), extraLength = Get16(p + 30), commentLength = Get16(p + 32);
  uint32_t size32 = Get32(p + 24), compressed32 = Get32(p + 20), offset32 = Get32(p + 42);
  uint16_t disk16 = Get16(p + 34);
  // The old ZIP64 values, in their fixed order.
  uint64_t size = size32, compressed = compressed32;
  uint32_t disk = disk16;
  std::string others;
  const uint8_t* e = p + 46 + nameLength;
  size_t used = 0;
  while (used + 4 <= extraLength) {
    uint16_t id = Get16(e + used), length = Get16(e + used + 2);
    if (used + 4 + length > extraLength) break;
    const uint8_t* v = e + used + 4;
    // The block holds a value only for a field that is all ones, so `at` moves only past those.
    // The old offset is stepped over though its value is dropped, or the disk number behind it
    // would be read from the wrong place.
    if (id == 1) {
      size_t at = 0;
      if (size32 == k32 && at + 8 <= length) size = Get64(v + at), at += 8;
      if (compressed32 == k32 && at + 8 <= length) compressed = Get64(v + at), at += 8;
      if (offset32 == k32 && at + 8 <= length) at += 8;
      if (disk16 == 0xffff && at + 4 <= length) disk = Get32(v + at);
    } else {
      others.append(reinterpret_cast<const char*>(e + used), 4 + length);
    }
    used += 4 + length;
  }
  // A last block that runs past the field, or a few bytes that are no
  // block, stay as they were: readers take the name and sizes from them as
  // they took them from the original.
  if (used < extraLength) others.append(reinterpret_cast<const char*>(e + used), extraLength - used);
  std::string block;
  // A value may gain or lose its 64-bit form here. A record with small sizes moved to offset
  // 0x100000000 gets an 8-byte block, so its extra field grows by 12 bytes with the id and length;
  // moved back below 4 GiB it loses them again.
  if (size >= k32) Put64(&block, size);
  if (compressed >= k32) Put64(&block, compressed);
  if (offset >= k32) Put64(&block, offset);
  // The 16-bit disk field is copied as it was, so when it is all ones the block has to go on
  // carrying the 32-bit number.
  if (disk16 == 0xffff) Put32(&block, disk);
  std::string out = raw.substr(0, 46);
  Set32(&out, 24, size >= k32 ? uint32_t(k32) : uint32_t(size));
  Set32(&out, 20, compressed >= k32 ? uint32_t(k32) : uint32_t(compressed));
  Set32(&out, 42, offset >= k32 ? uint32_t(k32) : uint32_t(offset));
  std::string extra;
  if (!block.empty()) {
    Put16(&extra, 1);
    Put16(&extra, uint16_t(block.size()));
    extra += block;
  }
  extra += others;
  // The extra length is set before the variable parts are appended; name and comment are still cut
  // from raw by the old lengths.
  out[30] = char(extra.size());
  out[31] = char(extra.size() >> 8);
  out.append(raw, 46, nameLength);
  out += extra;
  out.append(raw, 46 + nameLength + extraLength, commentLength);
  return out;
}

}  // namespace

int32_t ALReadCentralRecords(DecFile file, int64_t directoryOffset, int64_t directorySize, int64_t shift,
                             std::vector<ALCentralRecord>* records) {
  if (directoryOffset < 0 || directorySize < 0) return AL_BAD_END_RECORD;
  if (dec_fseek64(file, directoryOffset, SEEK_SET) != 0) return AL_SEEK_ERROR;
  int64_t left = directorySize;
  uint8_t fixed[46];
  while (left >= 46) {
    if (dec_fread(fixed, 1, 46, file) != 46) return AL_READ_ERROR;
    // Another signature, or fewer than 46 bytes left, ends the list without an error. The caller
    // sees only the records found so far and has to compare their number itself if it matters.
    if (Get32(fixed) != kCentralSignature) break;
    size_t variable = size_t(Get16(fixed + 28)) + Get16(fixed + 30) + Get16(fixed + 32);
    // Checked before the string grows, so a record's lengths cannot lead the read past the
    // directory's stated size.
    if (int64_t(46 + variable) > left) return AL_BAD_END_RECORD;
    ALCentralRecord r;
    r.raw.assign(reinterpret_cast<char*>(fixed), 46);
    r.raw.resize(46 + variable);
    if (variable && dec_fread(&r.raw[46], 1, variable, file) != variable) return AL_READ_ERROR;
    left -= int64_t(46 + variable);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r.raw.data());
    r.flags = Get16(p + 8);
    r.compressedSize = Get32(p + 20);
    r.uncompressedSize = Get32(p + 24);
    uint64_t offset = Get32(p + 42);
    uint16_t nameLength = Get16(p + 28), extraLength = Get16(p + 30);
    r.name.assign(r.raw, 46, nameLength);
    const uint8_t* e = p + 46 + nameLength;
    for (size_t used = 0; used + 4 <= extraLength;) {
      uint16_t id = Get16(e + used), length = Get16(e + used + 2);
      if (used + 4 + length > extraLength) break;
      if (id == 1) {
        const uint8_t* v = e + used + 4;
        size_t at = 0;
        // Same fixed order as in MovedRecord: if only the offset is all ones, it is the first 8
        // bytes of the block, not the third 8.
        if (r.uncompressedSize == k32 && at + 8 <= length) r.uncompressedSize = Get64(v + at), at += 8;
        if (r.compressedSize == k32 && at + 8 <= length) r.compressedSize = Get64(v + at), at += 8;
        if (offset == k32 && at + 8 <= length) offset = Get64(v + at);
      }
      used += 4 + length;
    }
    // The addition is modulo 2^64, so a negative shift lowers the offset.
    r.localOffset = offset + uint64_t(shift);
    records->push_back(std::move(r));
    if (records->size() > 1000000) return AL_OPEN_ERROR;
  }
  return 0;
}

int32_t ALZipWriter::Write(const void* p, size_t n) {
  if (n && dec_fwrite(p, 1, n, out_) != n) return AL_WRITE_ERROR;
  position_ += n;
  return 0;
}

bool ALZipWriter::ReadSource(DecFile source, uint64_t at, void* p, size_t n) {
  // The reader is kept for as long as the same source is asked for. If it cannot attach,
  // readerSource_ still remembers the source, so later calls go straight to seek and read without
  // trying again.
  if (source != readerSource_) {
    readerSource_ = source;
    reader_ = std::make_unique<DecPositionalReader>();
    if (!reader_->Attach(source)) reader_.reset();
  }
  if (reader_ && reader_->Usable()) return reader_->Read(at, p, uint32_t(n)) == n;
  return at <= uint64_t(INT64_MAX) && ReadAt(source, int64_t(at), p, n);
}

int32_t ALZipWriter::CopyMember(DecFile source, const ALCentralRecord& record, uint64_t limit) {
  // A local record copied before needs only another directory record pointing at its new place. No
  // data is written and nothing is added to copiedBytes_.
  auto shared = copied_.find(record.localOffset);
  if (shared != copied_.end()) {
    records_.push_back(MovedRecord(record.raw, shared->second));
    return 0;
  }
  uint8_t local[30];
  if (!ReadSource(source, record.localOffset, local, 30) || Get32(local) != kLocalSignature) {
    return AL_BAD_STRUCTURE;
  }
  // The member is copied by the bounds its reader used: its local header's
  // sizes, or with a data descriptor the descriptor after the data. Where
  // they disagree with the directory's size, which would bound the copy,
  // the member is not copied (no truncated or overlong member), and the
  // rebuild fails.
  const uint16_t localFlags = Get16(local + 6);
  const uint16_t nameLength = Get16(local + 26), extraLength = Get16(local + 28);
  if (!(localFlags & 8)) {
    uint64_t compressed = Get32(local + 18);
    const uint64_t uncompressed = Get32(local + 22);
    if (compressed == k32 || uncompressed == k32) {
      // The 64-bit sizes of the ZIP64 field: the uncompressed one first,
      // each only where the header has all ones.
      std::string extra(extraLength, '\0');
      if (extraLength && !ReadSource(source, record.localOffset + 30 + nameLength, &extra[0], extraLength)) {
        return AL_READ_ERROR;
      }
      const uint8_t* e = reinterpret_cast<const uint8_t*>(extra.data());
      for (size_t used = 0; used + 4 <= extra.size();) {
        const uint16_t id = Get16(e + used), size = Get16(e + used + 2);
        if (used + 4 + size > extra.size()) break;
        if (id == 1) {
          size_t at = used + 4;
          if (uncompressed == k32 && at + 8 <= used + 4 + size) at += 8;
          if (compressed == k32 && at + 8 <= used + 4 + size) compressed = Get64(e + at);
          break;
        }
        used += 4 + size;
      }
    }
    if (compressed != record.compressedSize) return AL_BAD_STRUCTURE;
  }
  // Everything from the local header to the end of the data. With an 8-byte name, no extra field
  // and 100 bytes of data that is 30 + 8 + 0 + 100 = 138, which is also where a descriptor would
  // start.
  uint64_t length = 30 + uint64_t(nameLength) + extraLength + record.compressedSize;
  if ((record.flags | localFlags) & 8) {
    // The data descriptor: with or without its signature, 32- or 64-bit
    // sizes. It must hold the directory's CRC and compressed size.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(record.raw.data());
    const uint32_t crc = Get32(raw + 16);
    uint8_t d[24] = {};
    const uint64_t at = record.localOffset + length;
    size_t lead = 0;
    if (ReadSource(source, at, d, 4) && Get32(d) == kDescriptorSignature) lead = 4;
    if (!ReadSource(source, at + lead, d, 12)) return AL_BAD_STRUCTURE;
    size_t sizes = 0;
    if (Get32(d) == crc) {
      // The 32-bit form is tried first and needs both sizes to match. With sizes 100 and 300, a
      // 64-bit descriptor has the zero upper half of 100 where this form expects 300, so it falls
      // through to the second test.
      if (Get32(d + 4) == record.compressedSize && record.compressedSize < k32 &&
          record.uncompressedSize < k32 && Get32(d + 8) == record.uncompressedSize) {
        sizes = 8;
      } else if (ReadSource(source, at + lead, d, 20) && Get64(d + 4) == record.compressedSize) {
        sizes = 16;
      }
    }
    if (sizes == 0) return AL_BAD_STRUCTURE;
    // A descriptor with signature and 32-bit sizes adds 4 + 4 + 8 = 16 bytes, one with 64-bit
    // sizes 24.
    length += lead + 4 + sizes;
  }
  // The limit covers the sum of all copies: with a limit of 1000 and 600 bytes copied, a member of
  // 500 is refused before any of it is written.
  if (length > limit || copiedBytes_ + length > limit) return AL_SIZE_LIMIT;
  copiedBytes_ += length;
  copied_[record.localOffset] = position_;
  // Must be made before the loop, because Write moves position_ away from the member's start.
  std::string moved = MovedRecord(record.raw, position_);
  if (!copyBlock_) copyBlock_.reset(new (std::nothrow) uint8_t[kBlock]);
  if (!copyBlock_) return AL_NO_MEMORY;
  for (uint64_t done = 0; done < length;) {
    size_t n = size_t(std::min<uint64_t>(length - done, kBlock));
    if (!ReadSource(source, record.localOffset + done, copyBlock_.get(), n)) return AL_READ_ERROR;
    int32_t r = Write(copyBlock_.get(), n);
    if (r < 0) return r;
    done += n;
  }
  // Added only after the last byte is out, so a copy that fails midway leaves no directory record.
  records_.push_back(std::move(moved));
  return 0;
}

int32_t ALZipWriter::AddMember(const char* dataPath, const ALNewMember& member, ALCrypto* crypto) {
  std::unique_ptr<decABICompatibleClasses::IDecomposerFileHandle, StreamCloser> in(dec_fopen(dataPath, "rb"));
  if (!in) return AL_OPEN_ERROR;
  // Encryption here needs the key stream of ALZipCrypto; any other crypto object is turned down
  // before output starts.
  auto* zipCrypto = dynamic_cast<ALZipCrypto*>(crypto);
  if (crypto && !zipCrypto) return AL_NO_COMPRESSOR;
  uint64_t offset = position_;
  // 9 is bit 0 (encrypted) plus bit 3 (data descriptor); 0x800 marks the name and comment as
  // UTF-8.
  uint16_t flags = uint16_t((member.utf8 ? 0x800 : 0) | (crypto ? 9 : 0));
  // The local header always has room for 64-bit sizes: they are not known
  // before the data is compressed.
  std::string local;
  Put32(&local, kLocalSignature);
  Put16(&local, 45);
  Put16(&local, flags);
  Put16(&local, 8);
  Put16(&local, member.dosTime);
  Put16(&local, member.dosDate);
  Put32(&local, 0);
  Put32(&local, uint32_t(k32));
  Put32(&local, uint32_t(k32));
  Put16(&local, uint16_t(member.name.size()));
  Put16(&local, 20);
  local += member.name;
  // Where the two 64-bit sizes start within the local header, past the block's id and length: for
  // an 8-byte name 30 + 8 + 4 = 42. They are zero until the data has been written.
  size_t zip64At = local.size() + 4;
  Put16(&local, 1);
  Put16(&local, 16);
  Put64(&local, 0);
  Put64(&local, 0);
  if (member.name.size() > 0xffff) return AL_BAD_STRUCTURE;
  int32_t r = Write(local.data(), local.size());
  if (r < 0) return r;
  uint64_t dataStart = position_;

  // The encryption header is written after dataStart is taken, so it counts as part of the
  // compressed size. It is made from the DOS time, which is known now, while the CRC is not.
  if (zipCrypto) {
    uint8_t header[ALZipCrypto::kHeaderSize];
    if ((r = zipCrypto->MakeHeader(member.dosTime, header)) < 0) return r;
    if ((r = Write(header, sizeof header)) < 0) return r;
  }
  z_stream zs{};
  // Negative window bits give a raw deflate stream without zlib header and checksum, as ZIP
  // requires.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return AL_NO_MEMORY;
  std::unique_ptr<uint8_t[]> inBuffer(new (std::nothrow) uint8_t[kBlock]);
  std::unique_ptr<uint8_t[]> outBuffer(new (std::nothrow) uint8_t[kBlock]);
  uint32_t crc = 0;
  uint64_t size = 0;
  bool finished = false;
  // Set in r rather than returned, so that deflateEnd below still frees the stream's state.
  if (!inBuffer || !outBuffer) r = AL_NO_MEMORY;
  while (r == 0 && !finished) {
    size_t n = dec_fread(inBuffer.get(), 1, kBlock, in.get());
    if (n == 0 && dec_ferror(in.get())) {
      r = AL_READ_ERROR;
      break;
    }
    crc = uint32_t(crc32(crc, inBuffer.get(), uInt(n)));
    size += n;
    zs.next_in = inBuffer.get();
    zs.avail_in = uInt(n);
    // Only an empty read ends the input, so the stream is finished in a round of its own. An empty
    // file goes there at once and still gets a valid, short deflate stream.
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = outBuffer.get();
      zs.avail_out = kBlock;
      int z = deflate(&zs, flush);
      // Z_BUF_ERROR is no failure: it comes when the last round filled the output exactly and
      // nothing is left, and then `made` is 0.
      if (z == Z_STREAM_ERROR) {
        r = AL_WRITE_ERROR;
        break;
      }
      size_t made = kBlock - zs.avail_out;
      // Encrypted after compression and in output order, since the cipher's keys run on from one
      // block to the next.
      if (zipCrypto) zipCrypto->Encrypt(outBuffer.get(), made);
      if ((r = Write(outBuffer.get(), made)) < 0) break;
      if (z == Z_STREAM_END) finished = true;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  if (r < 0) return r;
  uint64_t compressed = position_ - dataStart;
  if (crypto) {
    std::string d;
    Put32(&d, kDescriptorSignature);
    Put32(&d, crc);
    Put64(&d, compressed);
    Put64(&d, size);
    if ((r = Write(d.data(), d.size())) < 0) return r;
  }
  // Back to the local header for the CRC and the sizes.
  std::string fields;
  Put32(&fields, crc);
  std::string sizes;
  Put64(&sizes, size);
  Put64(&sizes, compressed);
  // The file holds the archive from its start (after the prefix the base
  // counts), so positions are file offsets.
  int64_t headerAt = int64_t(offset);
  // These writes bypass Write, so position_ keeps pointing at the archive's end. The CRC lies 14
  // bytes into the local header, and the last seek puts the stream back where the next member or
  // the directory has to go.
  if (dec_fseek64(out_, headerAt + 14, SEEK_SET) != 0 || dec_fwrite(fields.data(), 1, 4, out_) != 4 ||
      dec_fseek64(out_, headerAt + int64_t(zip64At), SEEK_SET) != 0 || dec_fwrite(sizes.data(), 1, 16, out_) != 16 ||
      dec_fseek64(out_, 0, SEEK_END) != 0) {
    return AL_WRITE_ERROR;
  }

  std::string c;
  std::string block;
  // Unlike the local header, the directory record gets a ZIP64 block only for values that need it,
  // and asks for version 45 only then.
  if (size >= k32) Put64(&block, size);
  if (compressed >= k32) Put64(&block, compressed);
  if (offset >= k32) Put64(&block, offset);
  Put32(&c, kCentralSignature);
  Put16(&c, 20);
  Put16(&c, block.empty() ? 20 : 45);
  Put16(&c, flags);
  Put16(&c, 8);
  Put16(&c, member.dosTime);
  Put16(&c, member.dosDate);
  Put32(&c, crc);
  Put32(&c, compressed >= k32 ? uint32_t(k32) : uint32_t(compressed));
  Put32(&c, size >= k32 ? uint32_t(k32) : uint32_t(size));
  Put16(&c, uint16_t(member.name.size()));
  Put16(&c, uint16_t(block.empty() ? 0 : block.size() + 4));
  Put16(&c, uint16_t(std::min<size_t>(member.comment.size(), 0xffff)));
  Put16(&c, 0);
  Put16(&c, 0);
  Put32(&c, member.dosAttributes);
  Put32(&c, offset >= k32 ? uint32_t(k32) : uint32_t(offset));
  c += member.name;
  if (!block.empty()) {
    Put16(&c, 1);
    Put16(&c, uint16_t(block.size()));
    c += block;
  }
  c.append(member.comment, 0, std::min<size_t>(member.comment.size(), 0xffff));
  records_.push_back(std::move(c));
  return 0;
}

int32_t ALZipWriter::Finish(const std::string& comment) {
  uint64_t start = position_;
  for (const std::string& record : records_) {
    int32_t r = Write(record.data(), record.size());
    if (r < 0) return r;
  }
  uint64_t size = position_ - start;
  uint64_t count = records_.size();
  std::string e;
  if (count > 0xffff || size >= k32 || start >= k32) {
    uint64_t at = position_;
    Put32(&e, 0x06064b50);
    // The record's size without its first 12 bytes (signature and this field): 2 + 2 + 4 + 4 + 4 *
    // 8 = 44.
    Put64(&e, 44);
    Put16(&e, 45);
    Put16(&e, 45);
    Put32(&e, 0);
    Put32(&e, 0);
    Put64(&e, count);
    Put64(&e, count);
    Put64(&e, size);
    Put64(&e, start);
    Put32(&e, 0x07064b50);
    Put32(&e, 0);
    // The locator gives the ZIP64 end record's own offset, taken before anything of it was
    // written; readers find it just before the classic end record.
    Put64(&e, at);
    Put32(&e, 1);
  }
  Put32(&e, 0x06054b50);
  Put16(&e, 0);
  Put16(&e, 0);
  // Values too large for the classic record are capped at all ones, which sends readers to the
  // ZIP64 one: 70000 members show as 65535 here and as 70000 there.
  Put16(&e, uint16_t(std::min<uint64_t>(count, 0xffff)));
  Put16(&e, uint16_t(std::min<uint64_t>(count, 0xffff)));
  Put32(&e, uint32_t(std::min<uint64_t>(size, k32)));
  Put32(&e, uint32_t(std::min<uint64_t>(start, k32)));
  size_t commentLength = std::min<size_t>(comment.size(), 0xffff);
  Put16(&e, uint16_t(commentLength));
  e.append(comment, 0, commentLength);
  return Write(e.data(), e.size());
}

}  // namespace al
