/*
 * Moves bytes between callers and files through one buffer per storage object, which serves
 * reading through readPos_ and valid_ or writing through writePos_ and roomEnd_. Byte, integer and
 * string calls work on that buffer and turn to LoadBuffer or FlushBuffer when it runs out; ALFile
 * does the file I/O there, along with CRC, encryption and the process-wide limits. A negative code
 * in error_ sticks: later opens, loads and flushes return it until it is cleared. Open or Create
 * must come before any transfer, and Close writes what is still held.
 */
#include "decomposer/engines/zip/archive/alstorage.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "decomposer/core/decutil.h"
#include "decomposer/engines/zip/archive/alcrypto.h"
#include "decomposer/io/deccalls.h"

namespace al {

// One instance for the whole process, built on first use; its fields are atomics because flushes
// on different threads read them.
ALExtractLimits& ALLimits() {
  static ALExtractLimits limits;
  return limits;
}

// Only one older text is kept, so a second assignment drops the first name. HasPrevious() turns
// true even when the replaced text was empty.
ALNameString& ALNameString::operator=(const std::string& text) {
  previous_ = std::move(current_);
  hasPrevious_ = true;
  current_ = text;
  return *this;
}

// struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes 2024 and
// 1.
void ALDateTime::FromTm(const struct tm& t) {
  year = int16_t(t.tm_year + 1900);
  month = int16_t(t.tm_mon + 1);
  day = int16_t(t.tm_mday);
  hour = int16_t(t.tm_hour);
  minute = int16_t(t.tm_min);
  second = int16_t(t.tm_sec);
}

// Julian day numbers by the Fliegel-Van Flandern formulas.
void ALDateTime::FromUnix(int64_t t) {
  // Times before 1970 become the epoch itself, which keeps the divisions and remainders below
  // non-negative.
  if (t < 0) t = 0;
  // 2440588 is the Julian day number of 1970-01-01. For t = 0 the steps give n = 68, i = 69, j =
  // 11 and end at day 1, month 1, year 1970.
  int64_t l = t / 86400 + 2440588 + 68569;
  int64_t n = 4 * l / 146097;
  l = l - (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  day = int16_t(l - 2447 * j / 80);
  l = j / 11;
  month = int16_t(j + 2 - 12 * l);
  year = int16_t(100 * (n - 49) + i + l);
  int64_t s = t % 86400;
  hour = int16_t(s / 3600);
  minute = int16_t(s / 60 % 60);
  second = int16_t(s % 60);
}

// The inverse of FromUnix, with no time zone applied. (m - 14) / 12 truncates to -1 for January
// and February and to 0 for later months, which counts those two with the year before.
int64_t ALDateTime::ToUnix() const {
  int64_t y = year, m = month, d = day;
  int64_t jdn = d - 32075 + 1461 * (y + 4800 + (m - 14) / 12) / 4 + 367 * (m - 2 - (m - 14) / 12 * 12) / 12 -
                3 * ((y + 4900 + (m - 14) / 12) / 100) / 4;
  int64_t days = jdn - 2440588;
  // Dates before 1970, the all-zero default included, give 0.
  if (days < 0) return 0;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Packs the year since 1980 from bit 9, the month from bit 5 and the day below: 2024-03-15 gives
// 44 << 9 | 3 << 5 | 15 = 0x586F.
uint16_t ALDateTime::DosDate() const {
  if (year < 1980) return 0;
  return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

void ALAttributeBits::FromDos(uint8_t dos) {
  uint16_t v = 0;
  if (dos & 0x01) v |= kReadOnly;
  if (dos & 0x04) v |= kSystem;
  if (dos & 0x02) v |= kHidden;
  if (dos & 0x20) v |= kArchive;
  if (dos & 0x10) v |= kDirectory;
  SetPacked(v);  // the volume label bit is not kept
}

uint8_t ALAttributeBits::ToDos() const {
  uint8_t v = 0;
  if (Has(kReadOnly)) v |= 0x01;
  if (Has(kSystem)) v |= 0x04;
  if (Has(kHidden)) v |= 0x02;
  if (Has(kArchive)) v |= 0x20;
  if (Has(kDirectory)) v |= 0x10;
  return v;
}

namespace {

// The last buffer a storage gave back on this thread, kept for the next
// one of the same size: every member of an archive is written through an
// output file of its own, each with a buffer of the same size, and the C
// library would hand a block that large out and take it back every time.
// Only a block of the very size asked for is taken: the room a storage
// has decides how it batches its reads and writes.
struct SpareBlock {
  std::unique_ptr<uint8_t[]> block;
  int32_t size = 0;
};
// Per thread, so no lock is needed; a block given back on one thread is reused only there.
thread_local SpareBlock t_spare;

std::unique_ptr<uint8_t[]> TakeBlock(int32_t size) {
  if (t_spare.block && t_spare.size == size) {
    t_spare.size = 0;
    return std::move(t_spare.block);
  }
  // The nothrow form yields null on failure, which Open reports as AL_BUFFER_ALLOC instead of
  // throwing.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size_t(size)]);
}

// Takes ownership; a spare already held is freed by the assignment.
void GiveBlock(std::unique_ptr<uint8_t[]> block, int32_t size) {
  if (!block || size <= 0) return;
  t_spare.block = std::move(block);
  t_spare.size = size;
}

}  // namespace

ALStorage::ALStorage(const char* name, int32_t bufferSize, int32_t storageType)
    : storageType_(storageType),
      bufferSize_(bufferSize),
      capacity_(bufferSize),
      roomEnd_(bufferSize),
      loadSize_(bufferSize),
      name_(name) {}

int32_t ALStorage::Open() {
  // An object with a recorded error does not open again until the error is cleared.
  if (error_.Code() < 0) return error_.Code();
  allocated_ = 0;
  if (bufferSize_ > 0) {
    allocated_ = std::max(capacity_, bufferSize_);
    buffer_ = TakeBlock(allocated_);
    if (!buffer_) return error_.SetError(AL_BUFFER_ALLOC, "Allocation of buffer failed in Open()");
  }
  valid_ = writePos_ = readPos_ = 0;
  // Rounds the room down to whole buffers: an allocation of 10000 with a buffer size of 4096
  // leaves room for 8192 bytes.
  roomEnd_ = bufferSize_ > 0 ? allocated_ / bufferSize_ * bufferSize_ : bufferSize_;
  bufferFilePos_ = 0;
  // Opening switches the CRC off, so StartCrc must follow Open or Create, not precede it.
  crcOn_ = false;
  crc_ = 0;
  return 0;
}

int32_t ALStorage::Create(int64_t) {
  // The qualified call runs the base version only; a virtual call would reach ALFile::Open and
  // open the name for reading.
  int32_t r = ALStorage::Open();
  if (r < 0) return r;
  size_ = 0;
  writeMode_ = true;
  return 0;
}

// Moving the buffer out leaves it null, which is what IsOpen tests. The result is the stored code,
// so an earlier failure shows up here too.
int32_t ALStorage::Close() {
  GiveBlock(std::move(buffer_), allocated_);
  allocated_ = 0;
  return error_.Code();
}

// Works in place, so each byte must pass through exactly once. On reading, decryption comes first
// and the CRC then covers the plain bytes.
void ALStorage::UpdateCrcFromBuffer(int32_t offset, int32_t n, bool reading) {
  uint8_t* data = buffer_.get() + offset;
  if (crypto_) {
    if (reading) {
      crypto_->Decrypt(data, size_t(n));
    } else {
      // The CRC covers the plain bytes.
      if (crcOn_) crc_ = DecCRC32Update(crc_, data, size_t(n));
      crypto_->Encrypt(data, size_t(n));
      return;
    }
  }
  if (crcOn_) crc_ = DecCRC32Update(crc_, data, size_t(n));
}

// Returns the byte as 0 to 255 or a negative code. Running out of data sets the mark unless the
// object is exempt, so callers can read several fields and check once afterwards.
int32_t ALStorage::ReadByte() {
  if (readPos_ < valid_) return buffer_[size_t(readPos_++)];
  if (!buffer_) return AL_END_OF_FILE;
  int32_t r = LoadBuffer(bufferFilePos_);
  if (r < 0) {
    if (!GetLimitExemption()) error_.mark = 1;
    return r;
  }
  return buffer_[size_t(readPos_++)];
}

int32_t ALStorage::WriteByte(uint8_t b) {
  if (!buffer_) return AL_WRITE_ERROR;
  // A flush either frees at least a buffer's worth of room or fails, so the store below needs that
  // failure check.
  if (writePos_ >= roomEnd_) {
    int32_t r = FlushBuffer();
    if (r < 0) return r;
  }
  buffer_[size_t(writePos_++)] = b;
  return b;
}

// A short count is the only sign of a failed or ended load; unlike ReadByte, this does not set the
// mark.
size_t ALStorage::ReadBuffer(uint8_t* destination, size_t n) {
  if (!buffer_) return 0;
  size_t done = 0;
  while (done < n) {
    if (readPos_ >= valid_ && LoadBuffer(bufferFilePos_) < 0) break;
    size_t take = std::min(n - done, size_t(valid_ - readPos_));
    memcpy(destination + done, buffer_.get() + readPos_, take);
    readPos_ += int32_t(take);
    done += take;
  }
  return done;
}

size_t ALStorage::WriteBuffer(const uint8_t* source, size_t n) {
  if (!buffer_ || error_.Code() < 0) return 0;
  size_t done = 0;
  while (done < n) {
    if (writePos_ >= roomEnd_ && FlushBuffer() < 0) break;
    size_t take = std::min(n - done, size_t(roomEnd_ - writePos_));
    memcpy(buffer_.get() + writePos_, source + done, take);
    writePos_ += int32_t(take);
    done += take;
  }
  return done;
}

// bufferFilePos_ is the file position of the buffer's start when writing, but of its end when
// reading. With 4096 bytes loaded from position 0 and 100 of them read, the result is 4096 - 4096
// + 100 = 100.
int64_t ALStorage::Tell() const {
  if (writePos_ > 0) return bufferFilePos_ + writePos_;
  return bufferFilePos_ - valid_ + readPos_;
}

// A failed ReadByte contributes 0xff after masking, so the value alone cannot show the failure;
// check the mark or the status. The two reads are separate statements because their order matters.
uint16_t ALStorage::ReadLittleEndian16() {
  uint32_t lo = uint32_t(ReadByte()) & 0xff;
  uint32_t hi = uint32_t(ReadByte()) & 0xff;
  return uint16_t(lo | (hi << 8));
}

uint32_t ALStorage::ReadLittleEndian32() {
  uint32_t lo = ReadLittleEndian16();
  return lo | (uint32_t(ReadLittleEndian16()) << 16);
}

uint64_t ALStorage::ReadLittleEndian64() {
  uint64_t lo = ReadLittleEndian32();
  return lo | (uint64_t(ReadLittleEndian32()) << 32);
}

void ALStorage::WriteLittleEndian16(uint16_t v) {
  WriteByte(uint8_t(v));
  WriteByte(uint8_t(v >> 8));
}

void ALStorage::WriteLittleEndian32(uint32_t v) {
  WriteLittleEndian16(uint16_t(v));
  WriteLittleEndian16(uint16_t(v >> 16));
}

void ALStorage::WriteLittleEndian64(uint64_t v) {
  WriteLittleEndian32(uint32_t(v));
  WriteLittleEndian32(uint32_t(v >> 32));
}

int32_t ALStorage::Skip(int64_t n) {
  // Within the loaded buffer a skip is a move; past it a seek.
  if (n <= int64_t(valid_ - readPos_)) {
    readPos_ += int32_t(n);
    return 0;
  }
  // Reading on loads each following buffer in turn, so decryption and the CRC also cover the
  // skipped bytes.
  for (int64_t i = 0; i < n; ++i) {
    int32_t r = ReadByte();
    if (r < 0) return r;
  }
  return 0;
}

int32_t ALStorage::ReadString(ALNameString* name, int32_t length) {
  if (length == 0) return 0;
  // A length of -1 means the text is preceded by its own two-byte length, high byte first, unlike
  // the little-endian fields: 0x01 0x02 gives 258.
  if (length == -1) {
    uint32_t hi = uint32_t(ReadByte()) & 0xff;
    uint32_t lo = uint32_t(ReadByte()) & 0xff;
    if (error_.Code() < 0 || error_.mark) {
      return error_.SetError(AL_READ_ERROR, "Error reading string length in ReadString() for object %s", Name());
    }
    length = int32_t((hi << 8) | lo);
  }
  if (length < 0 || length >= 0x10000) {
    return error_.SetError(AL_READ_ERROR, "Error reading string length in ReadString() for object %s", Name());
  }
  std::string text(size_t(length), '\0');
  size_t got = ReadBuffer(reinterpret_cast<uint8_t*>(text.data()), size_t(length));
  if (got == 0) {
    error_.mark = 1;
    return error_.SetError(AL_READ_DECODE, "Cannot read the ZIP file %s", Name());
  }
  // A partly read text still returns 0 and is stored at full length, its unread tail filled with
  // null characters; only the mark tells.
  if (got < size_t(length)) error_.mark = 1;
  *name = text;
  return 0;
}

// Only records the wish; the larger allocation is made by the next Open.
void ALStorage::SetLargeReads(int32_t bytes) { capacity_ = std::max(bytes, bufferSize_); }

// With a 65536-byte buffer and 262144 allocated, due = 300000 loads up to 262144 bytes; the 37856
// then left go through normal loads. A load discards unread bytes, so the input should be consumed
// first.
int32_t ALStorage::Refill(int64_t due) {
  if (!buffer_ || allocated_ <= bufferSize_ || due < int64_t(allocated_)) return Refill();
  loadSize_ = allocated_;
  const int32_t r = LoadBuffer(bufferFilePos_);
  // Put back at once, because ReadByte and ReadBuffer load through the same field.
  loadSize_ = bufferSize_;
  return r;
}

const uint8_t* ALStorage::InputBytes(size_t* n) const {
  *n = readPos_ < valid_ ? size_t(valid_ - readPos_) : 0;
  return buffer_.get() + readPos_;
}

uint8_t* ALStorage::OutputRoom(size_t* n) {
  *n = writePos_ < roomEnd_ ? size_t(roomEnd_ - writePos_) : 0;
  return buffer_.get() + writePos_;
}

ALFile::ALFile(const char* name, int32_t bufferSize, uint32_t ratioReference)
    : ALStorage(name, bufferSize, 1), ratioReference_(ratioReference) {}

ALFile::~ALFile() {
  // The virtual call resolves to ALFile::Close here, so held output is written even if nobody
  // closed the file.
  if (file_) Close();
}

int32_t ALFile::Open() {
  if (error_.Code() < 0) return error_.Code();
  // The library only reads archives it did not make: never opened for
  // writing.
  file_ = dec_fopen(Name(), "rb");
  if (!file_ || ALStorage::Open() < 0) {
    // Saved before closing, since dec_fclose may change errno.
    int e = errno;
    if (file_) dec_fclose(file_);
    file_ = nullptr;
    return error_.SetError(AL_OPEN_ERROR, "File open failure.  Open of %s returned errno = %d", Name(), e);
  }
  struct stat64 st {};
  if (dec_fstat64(file_, &st) != 0) {
    int e = errno;
    // The file and buffer stay open on this path, so Close is still needed; the guards below test
    // IsOpen for such cases.
    return error_.SetError(AL_OPEN_ERROR, "Couldn't get time, date, and size information for %s.  errno = %d.", Name(),
                           e);
  }
  size_ = int64_t(st.st_size);
  // A preset time replaces the file's own and is split without a time zone, while the file's
  // modification time is split as local time.
  if (presetTimeSet_) {
    time_.FromUnix(presetTime_);
  } else {
    struct tm t {};
    time_t m = st.st_mtime;
    if (localtime_r(&m, &t)) time_.FromTm(t);
  }
  bool readOnly = (st.st_mode & S_IRUSR) && !(st.st_mode & S_IWUSR);
  uint16_t bits = attributes_.Packed() & uint16_t(~0x001e);
  if (readOnly) bits |= ALAttributeBits::kReadOnly;
  attributes_.SetPacked(bits);
  return 0;
}

int32_t ALFile::Create(int64_t size) {
  counted_ = 0;
  int32_t r = ALStorage::Create(size);
  if (r < 0) return r;
  if (name_.str().empty()) {
    // A nameless directory entry succeeds with no file behind it.
    if (attributes_.Has(ALAttributeBits::kDirectory)) return 0;
    return error_.SetError(AL_OPEN_ERROR, "File creation failure.  Open of %s returned errno = %d", Name(), EINVAL);
  }
  file_ = dec_fopen(Name(), "w+b");
  if (!file_ && !attributes_.Has(ALAttributeBits::kDirectory)) {
    return error_.SetError(AL_OPEN_ERROR, "File creation failure.  Open of %s returned errno = %d", Name(), errno);
  }
  return 0;
}

int32_t ALFile::Close() {
  if (file_) {
    // After a recorded error FlushBuffer fails, and bytes still held are dropped rather than
    // written.
    if (FlushBuffer() >= 0) WriteOut();
    if (dec_fseek64(file_, 0, SEEK_END) == 0) {
      int64_t end = dec_ftell64(file_);
      if (end >= 0) size_ = end;
    }
    // An earlier error is kept, as it tells more than the failed close.
    if (dec_fclose(file_) != 0 && error_.Code() >= 0) error_.SetError(AL_WRITE_ERROR, "%s", "");
    file_ = nullptr;
  }
  return ALStorage::Close();
}

int32_t ALFile::ReadAt(int64_t position, uint8_t* destination, size_t n) {
  if (error_.Code() < 0) return error_.Code();
  if (!file_ || !buffer_) return AL_END_OF_FILE;
  // bufferFilePos_ follows the stream's own position, so sequential reads need no seek.
  if (position != bufferFilePos_) {
    if (position < 0 || dec_fseek64(file_, position, SEEK_SET) != 0 || dec_ftell64(file_) == -1) {
      return error_.SetError(AL_SEEK_ERROR, "Seek failure on %s.  errno = %d", Name(), errno);
    }
    bufferFilePos_ = position;
  }
  // Emptied before the read, so a failure cannot leave old bytes looking current.
  readPos_ = valid_ = 0;
  size_t got = dec_fread(destination, 1, n, file_);
  if (got == 0) {
    if (dec_feof(file_) || !dec_ferror(file_)) return AL_END_OF_FILE;
    return error_.SetError(AL_READ_ERROR, "Read failure on %s.  errno = %d", Name(), errno);
  }
  bufferFilePos_ += int64_t(got);
  return int32_t(got);
}

int32_t ALFile::LoadBuffer(int64_t position) {
  const int32_t n = ReadAt(position, buffer_ ? buffer_.get() : nullptr, size_t(loadSize_));
  if (n <= 0) return n;
  // The whole load is processed at once, so the CRC covers bytes loaded, not just those the caller
  // has taken.
  if (crcOn_ || crypto_) UpdateCrcFromBuffer(0, n, true);
  decryptedLoad_ = crypto_ != nullptr;
  valid_ = n;
  return n;
}

int32_t ALFile::ReadUnbuffered(uint8_t* destination, size_t n) {
  if (!CanReadUnbuffered()) return error_.SetError(AL_READ_ERROR, "Unbuffered read on %s.", Name());
  decryptedLoad_ = false;
  // Capped so that the count fits the int32_t result.
  return ReadAt(bufferFilePos_, destination, std::min(n, size_t(INT32_MAX)));
}

void ALFile::SetWriteBatch(int32_t bytes) { capacity_ = std::max(bytes, bufferSize_); }

int32_t ALFile::WriteOut() {
  if (writePos_ == 0 || !file_) return 0;
  const int32_t n = writePos_;
  size_t written = dec_fwrite(buffer_.get(), 1, size_t(n), file_);
  // Flushing here brings out a write failure while it can still be recorded against this file.
  if (written != size_t(n) || dec_fflush(file_) != 0) {
    return error_.SetError(AL_WRITE_ERROR, "Write failure on %s.  byteswritten = %d, errno = %d", Name(),
                           int(written), errno);
  }
  // Moving bufferFilePos_ on as the buffer empties keeps bufferFilePos_ + counted_ equal to the
  // total output length.
  writePos_ = counted_ = 0;
  bufferFilePos_ += n;
  return 0;
}

int32_t ALFile::FlushBuffer() {
  if (error_.Code() < 0) return error_.Code();
  ALExtractLimits& limits = ALLimits();
  const bool abort = limits.abort.load() != 0;
  // Bytes up to counted_ were handled by an earlier flush; passing them again would encrypt them
  // twice and spoil the CRC.
  if (writePos_ > counted_ && file_) {
    // The new bytes are counted (CRC, limits) a buffer's worth at a time:
    // the limits see the output at the points where each buffer's worth
    // used to be written, whatever the decoder produced past them. The
    // first limit reached cuts the output there.
    while (counted_ < writePos_) {
      const int32_t n = std::min(writePos_ - counted_, bufferSize_);
      if (crcOn_ || crypto_) UpdateCrcFromBuffer(counted_, n, false);
      counted_ += n;
      const int64_t length = bufferFilePos_ + counted_;
      int32_t code = 0;
      // Checked after each piece is counted, so output may exceed the limit by less than one
      // piece: with 4096-byte pieces and a limit of 10000, the cut falls at 12288.
      if (!exempt_ && length > limits.maxExtractSize.load()) {
        code = AL_SIZE_LIMIT;
      } else if (int32_t ratio = limits.maxRatio.load(); ratio != 0 && ratioReference_ != 0) {
        // The quotient is truncated. With a ratio limit of 100 and a reference of 5000, 503808
        // bytes give 100 and pass, while 507904 give 101 and fail, provided the threshold is
        // reached.
        uint64_t quotient = uint64_t(length) / ratioReference_;
        if (length >= int64_t(uint32_t(limits.ratioThreshold.load())) && quotient > uint64_t(uint32_t(ratio)) &&
            length > 499999) {
          code = AL_RATIO_LIMIT;
        }
      }
      // A limit reached by the same piece takes precedence over the abort.
      if (code == 0 && abort) code = AL_ABORT;
      if (code == 0) continue;
      // The bytes up to the point reach the file; those past it never do.
      writePos_ = counted_;
      int32_t r = WriteOut();
      if (r < 0) return r;
      if (code == AL_SIZE_LIMIT) return error_.SetError(code, "Max extract size reached on %s.", Name());
      if (code == AL_RATIO_LIMIT) return error_.SetError(code, "Max compression ratio reached on %s.", Name());
      return error_.SetError(AL_ABORT, "Caller abort requested");
    }
  }
  // Reached when no new bytes were waiting; those already counted are still written before the
  // abort is recorded.
  if (abort) {
    int32_t r = WriteOut();
    if (r < 0) return r;
    return error_.SetError(AL_ABORT, "Caller abort requested");
  }
  readPos_ = valid_ = 0;
  if (file_) {
    // Held bytes are written once another buffer's worth would not fit; the
    // room is then whole buffers' worth up to the allocation's end.
    if (allocated_ - writePos_ < bufferSize_) {
      int32_t r = WriteOut();
      if (r < 0) return r;
    }
    roomEnd_ = writePos_ + (allocated_ - writePos_) / bufferSize_ * bufferSize_;
  }
  return 0;
}

int32_t ALFile::Seek(int64_t position) {
  // While reading, a position among the plain bytes loaded last is a move
  // within the buffer: the members of an archive mostly follow each other,
  // and each would otherwise load its buffer again. Bytes decrypted on
  // loading are always loaded again.
  if (writePos_ == 0 && valid_ > 0 && !crypto_ && !decryptedLoad_ && !crcOn_ && error_.Code() >= 0 &&
      position >= bufferFilePos_ - valid_ && position <= bufferFilePos_) {
    if (ALLimits().abort.load()) return error_.SetError(AL_ABORT, "Caller abort requested");
    // With bufferFilePos_ 69632 and 65536 bytes loaded, the buffer starts at 4096, so position
    // 5000 gives readPos_ 904. Position 69632 itself leaves nothing unread, and the next read
    // loads.
    readPos_ = int32_t(position - (bufferFilePos_ - valid_));
    return 0;
  }
  // Held output must reach the file at its old position before the stream moves.
  if (FlushBuffer() >= 0) WriteOut();
  if (error_.Code() < 0) return error_.Code();
  if (position != bufferFilePos_ || valid_ != 0) {
    if (!file_ || position < 0 || dec_fseek64(file_, position, SEEK_SET) != 0) {
      return error_.SetError(AL_SEEK_ERROR, "Seek failure on %s.  errno = %d", Name(), errno);
    }
  }
  readPos_ = valid_ = 0;
  bufferFilePos_ = position;
  return 0;
}

int32_t ALFile::DeleteFile() {
  if (dec_remove(Name()) != 0) {
    return error_.SetError(AL_DELETE_ERROR, "Error deleting file %s, errno = %d ", Name(), errno);
  }
  return 0;
}

// Copies no settings from this object: the clone has a 4096-byte buffer and a ratio reference of
// 0, which turns the ratio check off. Null means another type was asked for or memory ran out.
std::unique_ptr<ALStorage> ALFile::Clone(const char* name, int32_t type) const {
  if (type != -1 && type != 1) return nullptr;
  return std::unique_ptr<ALStorage>(new (std::nothrow) ALFile(name, 4096, 0));
}

ALOpenGuard::ALOpenGuard(ALStorage* storage) : storage_(storage) {
  // An Open that fails but leaves a buffer still counts as opened, so the destructor releases it.
  // The guard reports nothing; callers check the storage's status.
  if (storage_ && !storage_->IsOpen()) opened_ = storage_->Open() >= 0 || storage_->IsOpen();
}

ALOpenGuard::~ALOpenGuard() {
  if (opened_) storage_->Close();
}

// Either pointer may be null, and objects already open are left open at the end.
ALOpenCreateGuard::ALOpenCreateGuard(ALStorage* input, ALStorage* output) : input_(input), output_(output) {
  if (input_ && !input_->IsOpen()) openedInput_ = input_->Open() >= 0 || input_->IsOpen();
  if (output_ && !output_->IsOpen()) createdOutput_ = output_->Create(-1) >= 0 || output_->IsOpen();
}

ALOpenCreateGuard::~ALOpenCreateGuard() {
  // The output closes first, writing its held bytes while the input is still open.
  if (createdOutput_) output_->Close();
  if (openedInput_) input_->Close();
}

}  // namespace al
