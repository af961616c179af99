#include "decomposer/engines/tar/tarfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "decomposer/io/deccalls.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace decomposer;

namespace {

constexpr size_t kPiece = 32768;
constexpr size_t kPage = 4096;
constexpr size_t kMemberPiece = 262144;
// A kernel copy between abort tests: a few milliseconds of work.
constexpr uint64_t kCopyPiece = 8u << 20;
constexpr uint64_t kLargestSize = 0777777777777ull;       // twelve octal digits: 64 GiB - 1

bool IsBlank(uint8_t c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0xA0; }

// The whole block, then the chksum field counted as blanks (every
// member's header, and every file's first block in the signature test).
// The plain byte loop is not vectorized at the build's optimization level;
// with SSE2 the block is summed sixteen bytes at a time.
uint32_t HeaderSum(const uint8_t* block) {
  uint32_t sum = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  for (int i = 0; i < 512; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    total = _mm_add_epi64(total, _mm_sad_epu8(bytes, zero));
  }
  sum = uint32_t(_mm_cvtsi128_si32(total)) + uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
#else
  for (int i = 0; i < 512; ++i) sum += block[i];
#endif
  for (int i = 148; i < 156; ++i) sum -= block[i];
  return sum + 8 * uint32_t(' ');
}

bool Seek(DecFile f, int64_t position) {
  return dec_fseek64(f, position, SEEK_SET) == 0;
}

}  // namespace

TarNumber TarReadNumber(const uint8_t* field, size_t width, bool base256) {
  TarNumber n;
  if (base256 && width > 0 && (field[0] & 0x80)) {
    if (field[0] == 0xFF) {
      n.negative = true;
      return n;
    }
    // Big-endian after the marker bit; a value past 63 bits is refused
    // like a negative one.
    uint64_t v = field[0] & 0x7F;
    for (size_t i = 1; i < width; ++i) {
      if (v >> 55) {
        n.negative = true;
        return n;
      }
      v = (v << 8) | field[i];
    }
    if (v >> 63) n.negative = true;
    n.value = v;
    return n;
  }
  size_t i = 0;
  while (i < width && IsBlank(field[i])) ++i;
  uint64_t v = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Four digits at a time while four are there (every header has dozens):
  // the bytes are all '0'..'7' when each one's top five bits are 00110.
  // The first digit is the lowest byte; pairs, then the pair of pairs,
  // are put together. What is not four digits goes on one byte at a time.
  while (i + 4 <= width) {
    uint32_t x;
    memcpy(&x, field + i, 4);
    if ((x & 0xF8F8F8F8u) != 0x30303030u) break;
    x -= 0x30303030u;
    x = ((x & 0x00070007u) << 3) + ((x >> 8) & 0x00070007u);
    x = ((x & 0x3Fu) << 6) + ((x >> 16) & 0x3Fu);
    v = (v << 12) | x;
    i += 4;
  }
#endif
  for (; i < width; ++i) {
    const uint8_t c = field[i];
    // Digits first: every header has dozens of them, and no digit is a
    // blank or the terminator.
    if (c >= '0' && c <= '7') {
      v = v * 8 + (c - '0');
      continue;
    }
    if (c == 0 || IsBlank(c)) break;
    n.valid = false;
    n.value = 0xFFFFFFFFu;
    return n;
  }
  n.value = v;
  return n;
}

bool TarIsHeader(const uint8_t* block) {
  // The stored sum first: a block whose chksum field holds no number above
  // 256 (the first block of nearly every file that is not an archive) is
  // no header whatever its bytes add up to, and is not summed.
  const TarNumber stored = TarReadNumber(block + 148, 8, false);
  if (!stored.valid || stored.value <= 256) return false;
  return stored.value == HeaderSum(block);
}

// UTC by arithmetic: every member's time is taken apart, and the C
// library's gmtime_r takes a lock and walks its time-zone state for each.
// Days since 1970 become the proleptic Gregorian date in 400-year eras of
// 146097 days, each year counted from 1 March.
TarTime TarSplitTime(int32_t when) {
  int64_t days = when / 86400;
  int64_t rest = when % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;  // March is 0
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  TarTime t;
  t.year = uint32_t(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  t.month = uint32_t(month);
  t.day = uint32_t(dayOfYear - (153 * shifted + 2) / 5 + 1);
  t.hour = uint32_t(rest / 3600);
  t.minute = uint32_t(rest / 60 % 60);
  t.second = uint32_t(rest % 60);
  return t;
}

CTARFile::CTARFile(DecFile input, int64_t) : input_(input) {}

CTARFile::~CTARFile() { DropOutput(); }

// Members and headers follow one another: a seek to where the input
// already stands (a system call for a real file) is left out.
bool CTARFile::SeekInput(int64_t position) {
  return dec_ftell64(input_) == position || Seek(input_, position);
}

void CTARFile::UseReadAhead() {
  if (window_.empty()) window_.resize(kWindow);
}

const uint8_t* CTARFile::WindowAt(int64_t position, size_t size, size_t* available) {
  *available = 0;
  if (window_.empty() || size > window_.size()) return nullptr;
  const int64_t end = windowPos_ + int64_t(windowLength_);
  if (position < windowPos_ || position + int64_t(size) > end) {
    // Walking on, the window slides: the bytes it still holds from
    // `position` on move to its front and the read goes on where the last
    // one ended, so that every byte of the archive is read once and no
    // seek (a partial block read by the C library) comes between. Else it
    // is filled anew at `position`.
    size_t kept = 0;
    if (windowLength_ != 0 && position >= windowPos_ && position <= end && dec_ftell64(input_) == end) {
      kept = size_t(end - position);
      memmove(window_.data(), window_.data() + (position - windowPos_), kept);
    } else {
      windowLength_ = 0;
      if (!SeekInput(position)) return nullptr;
    }
    windowPos_ = position;
    windowLength_ = kept;
    // Whole pages where they cover the request: the reads stay on page
    // boundaries from the archive's start.
    size_t want = window_.size() - kept;
    const size_t pages = want & ~size_t(kPage - 1);
    if (kept + pages >= size) want = pages;
    windowLength_ += dec_fread(window_.data() + kept, 1, want, input_);
  }
  const int64_t offset = position - windowPos_;
  if (offset > int64_t(windowLength_)) return nullptr;
  *available = std::min(size, windowLength_ - size_t(offset));
  return window_.data() + offset;
}

int64_t CTARFile::ReadAt(int64_t position, uint8_t* out, size_t size) {
  size_t available = 0;
  if (const uint8_t* p = WindowAt(position, size, &available)) {
    memcpy(out, p, available);
    return int64_t(available);
  }
  if (!SeekInput(position)) return -1;
  return int64_t(dec_fread(out, 1, size, input_));
}

DECRESULT CTARFile::ReadBlockAt(int64_t position, bool* shortRead, bool* atEnd) {
  *shortRead = false;
  *atEnd = false;
  int64_t n = 0;
  if (window_.empty()) {
    if (!SeekInput(position)) return kTarWalkFailed;
    n = int64_t(dec_fread(header_, 1, 512, input_));
  } else {
    n = ReadAt(position, header_, 512);
    if (n < 0) return kTarWalkFailed;
  }
  if (n != 512) {
    *shortRead = true;
    // A read error before the end fails the walk; the end is the end.
    if (dec_ferror(input_)) return kTarWalkFailed;
    *atEnd = true;
  }
  return 0;
}

DECRESULT CTARFile::ReadFirstHeader(bool* valid) {
  *valid = false;
  headerPos_ = copiedTo_ = 0;
  memberReplaced_ = false;
  bool shortRead = false, atEnd = false;
  DECRESULT rc = ReadBlockAt(0, &shortRead, &atEnd);
  if (rc < 0) return rc;
  if (shortRead) return kEnd;
  dataPos_ = 512;
  if (!TarIsHeader(header_)) {
    nextHeaderPos_ = 512;
    return kMember;
  }
  const TarNumber size = TarReadNumber(header_ + 124, 12, true);
  if (size.negative) return kTarWalkFailed;
  memberSize_ = int64_t(size.value);
  const uint64_t end = uint64_t(dataPos_) + ((size.value + 511) & ~uint64_t(511));
  if (end > uint64_t(INT64_MAX)) return kTarWalkFailed;
  nextHeaderPos_ = int64_t(end);
  *valid = true;
  return kMember;
}

DECRESULT CTARFile::ReadNextHeader(bool* valid) {
  *valid = false;
  if (memberReplaced_) {
    memberReplaced_ = false;
    copiedTo_ = nextHeaderPos_;
  } else if (rebuilding_) {
    if (!CopyPending()) return kTarWalkFailed;
    copiedTo_ = nextHeaderPos_;
  }
  headerPos_ = dataPos_ = nextHeaderPos_;
  bool shortRead = false, atEnd = false;
  DECRESULT rc = ReadBlockAt(headerPos_, &shortRead, &atEnd);
  if (rc < 0) return rc;
  if (shortRead) return kEnd;
  static const uint8_t kZeros[512] = {};
  if (memcmp(header_, kZeros, 512) == 0) return kEnd;
  dataPos_ += 512;
  if (!TarIsHeader(header_)) {
    nextHeaderPos_ = headerPos_ + 512;
    return kMember;
  }
  const TarNumber size = TarReadNumber(header_ + 124, 12, true);
  if (size.negative || size.value > uint64_t(INT64_MAX) - 1024) return kTarWalkFailed;
  memberSize_ = int64_t(size.value);
  const uint64_t end = uint64_t(dataPos_) + ((size.value + 511) & ~uint64_t(511));
  if (end == 0 || end > uint64_t(INT64_MAX)) return kTarWalkFailed;
  nextHeaderPos_ = int64_t(end);
  *valid = true;
  return kMember;
}

std::string CTARFile::MemberName() const {
  const char* name = reinterpret_cast<const char*>(header_);
  return std::string(name, strnlen(name, 100));
}

// The members of an archive made in one go nearly all share their time
// and mode fields: each field's bytes are read as a number (and the time
// taken apart) once per change, and the answer kept with them.
void CTARFile::MemberTime(uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour, uint32_t* minute,
                          uint32_t* second) const {
  const uint8_t* field = header_ + 136;
  if (!timeKept_.known || memcmp(timeKept_.field, field, sizeof timeKept_.field) != 0) {
    memcpy(timeKept_.field, field, sizeof timeKept_.field);
    const TarNumber t = TarReadNumber(field, 12, false);
    timeKept_.valid = t.valid;
    if (t.valid) timeKept_.parts = TarSplitTime(int32_t(uint32_t(t.value)));
    timeKept_.known = true;
  }
  *year = 1980;
  *month = *day = 1;
  *hour = *minute = *second = 0;
  if (!timeKept_.valid) return;
  const TarTime& parts = timeKept_.parts;
  *year = parts.year;
  *month = parts.month;
  *day = parts.day;
  *hour = parts.hour;
  *minute = parts.minute;
  *second = parts.second;
}

uint32_t CTARFile::MemberMode() const {
  const uint8_t* field = header_ + 100;
  if (!modeKept_.known || memcmp(modeKept_.field, field, sizeof modeKept_.field) != 0) {
    memcpy(modeKept_.field, field, sizeof modeKept_.field);
    const TarNumber m = TarReadNumber(field, 8, false);
    modeKept_.mode = m.valid ? uint32_t(m.value) : 0xFFFFFFFFu;
    modeKept_.known = true;
  }
  return modeKept_.mode;
}

DECRESULT CTARFile::ExtractMember(const char* path, const std::atomic<uint8_t>& abort, uint64_t sizeLimit) {
  if (!input_) return DecErr(DECERR_CHILD_EXTRACT);
  if (sizeLimit != 0 && uint64_t(memberSize_) > sizeLimit) return DecErr(DECERR_CHILD_SIZE_LIMIT);
  DecStream out(dec_fopen(path, "wb"));
  if (!out || (window_.empty() && !SeekInput(dataPos_))) {
    if (out && !DecCloseStream(out)) return DecErr(DECERR_CONTAINER_CLOSE);
    return DecErr(DECERR_CHILD_EXTRACT);
  }
  // A member that fits the read-ahead window is written from it (small
  // members: no read of their own, no copy). Larger ones are copied by the
  // kernel from file to file where the file calls allow it, else move in
  // large pieces through a buffer the archive keeps from member to member.
  DECRESULT rc = 0;
  int64_t position = dataPos_;
  bool kernelCopy = memberSize_ > int64_t(kWindow);
  // A member too large for memory is not copied at all: the child reads it
  // in the archive. The abort test stands where the copy's first one did.
  if (kernelCopy && abort.load() == 0 && dec_view_range(input_, dataPos_, uint64_t(memberSize_), out.get()) == 0)
    return DecCloseStream(out) ? 0 : DecErr(DECERR_CONTAINER_CLOSE);
  for (int64_t left = memberSize_; left > 0;) {
    if (abort.load() != 0) {
      rc = DecErr(DECERR_USER_CANCEL);
      break;
    }
    if (kernelCopy) {
      const uint64_t piece = left < int64_t(kCopyPiece) ? uint64_t(left) : kCopyPiece;
      const int64_t copied = dec_copy_range(input_, position, out.get(), piece);
      if (copied > 0) {
        position += copied;
        left -= copied;
        continue;
      }
      kernelCopy = false;
    }
    const size_t piece = left < int64_t(kMemberPiece) ? size_t(left) : kMemberPiece;
    size_t available = 0;
    const uint8_t* data = WindowAt(position, piece, &available);
    if (!data) {
      if (buffer_.size() < piece) buffer_.resize(std::max(piece, std::min<size_t>(kMemberPiece, buffer_.size() * 2)));
      data = buffer_.data();
      int64_t got = -1;
      if (!window_.empty()) {
        got = ReadAt(position, buffer_.data(), piece);
      } else if (SeekInput(position)) {
        got = int64_t(dec_fread(buffer_.data(), 1, piece, input_));
      }
      available = got < 0 ? 0 : size_t(got);
    }
    if (available != piece || dec_fwrite(data, 1, piece, out.get()) != piece) {
      rc = DecErr(DECERR_CHILD_EXTRACT);
      break;
    }
    position += int64_t(piece);
    left -= int64_t(piece);
  }
  if (!DecCloseStream(out)) return DecErr(DECERR_CONTAINER_CLOSE);
  return rc;
}

bool CTARFile::CanViewMember() const {
  return input_ && memberSize_ > int64_t(kWindow) && dec_can_view_range(input_, uint64_t(memberSize_));
}

void CTARFile::DropOutput() {
  if (output_) DecCloseStream(output_);
  if (!outputPath_.empty()) dec_remove(outputPath_.c_str());
  outputPath_.clear();
  rebuilding_ = false;
}

bool CTARFile::CopyRange(int64_t from, int64_t to) {
  if (from >= to) return true;
  if (!SeekInput(from)) return false;
  std::vector<uint8_t> buffer(kPiece);
  for (int64_t left = to - from; left > 0;) {
    const size_t piece = left < int64_t(kPiece) ? size_t(left) : kPiece;
    if (dec_fread(buffer.data(), 1, piece, input_) != piece) return false;
    if (dec_fwrite(buffer.data(), 1, piece, output_.get()) != piece) return false;
    left -= int64_t(piece);
    outputSize_ += int64_t(piece);
  }
  return true;
}

DECRESULT CTARFile::StartRebuild(const char* path) {
  outputPath_ = path;
  output_.reset(dec_fopen(path, "wb"));
  if (!output_ || !CopyRange(0, headerPos_)) {
    const bool closed = !output_ || DecCloseStream(output_);
    DropOutput();
    return closed ? kTarWalkFailed : DecErr(DECERR_CONTAINER_CLOSE);
  }
  copiedTo_ = headerPos_;
  outputSize_ = headerPos_;
  rebuilding_ = true;
  return 0;
}

bool CTARFile::CopyPending() {
  if (CopyRange(headerPos_, nextHeaderPos_)) return true;
  DropOutput();
  return false;
}

bool CTARFile::WriteMember(const char* dataPath, const char* renameName) {
  if (!output_) return false;
  uint8_t header[512];
  memcpy(header, header_, 512);
  if (HeaderSum(header) > 256 && !TarIsHeader(header)) {
    DropOutput();
    return false;
  }
  DecStream data(dec_fopen(dataPath, "rb"));
  int64_t size = -1;
  if (data && dec_fseek64(data.get(), 0, SEEK_END) == 0) size = dec_ftell64(data.get());
  // Twelve octal digits hold sizes below 64 GiB; a larger member cannot be
  // written into this header.
  if (size < 0 || uint64_t(size) > kLargestSize || !Seek(data.get(), 0)) {
    DecCloseStream(data);
    DropOutput();
    return false;
  }
  char digits[16];
  snprintf(digits, sizeof digits, "%llo", static_cast<unsigned long long>(size));
  if (strlen(digits) >= 12) {
    memcpy(header + 124, digits, 12);
  } else {
    char field[sizeof digits + 1];
    snprintf(field, sizeof field, "%11s ", digits);
    memcpy(header + 124, field, 12);
  }
  if (renameName && renameName[0]) {
    memset(header, 0, 100);
    strncpy(reinterpret_cast<char*>(header), renameName, 99);
  }
  char sum[9];
  snprintf(sum, sizeof sum, "%7o", HeaderSum(header));
  memcpy(header + 148, sum, 8);  // seven characters and the zero byte
  bool ok = dec_fwrite(header, 1, 512, output_.get()) == 512;
  std::vector<uint8_t> buffer(kPiece);
  for (int64_t left = size; ok && left > 0;) {
    const size_t piece = left < int64_t(kPiece) ? size_t(left) : kPiece;
    ok = dec_fread(buffer.data(), 1, piece, data.get()) == piece &&
         dec_fwrite(buffer.data(), 1, piece, output_.get()) == piece;
    left -= int64_t(piece);
  }
  const size_t pad = size_t((512 - (uint64_t(size) % 512)) % 512);
  if (ok && pad) {
    static const uint8_t kZeros[512] = {};
    ok = dec_fwrite(kZeros, 1, pad, output_.get()) == pad;
  }
  if (!DecCloseStream(data)) ok = false;
  if (!ok) {
    DropOutput();
    return false;
  }
  outputSize_ += 512 + int64_t((uint64_t(size) + 511) & ~uint64_t(511));
  return true;
}

DECRESULT CTARFile::FinishRebuild() {
  if (memberReplaced_) {
    memberReplaced_ = false;
    copiedTo_ = nextHeaderPos_;
  }
  int64_t end = -1;
  if (dec_fseek64(input_, 0, SEEK_END) == 0) end = dec_ftell64(input_);
  if (end < 0 || !CopyRange(copiedTo_, end)) {
    DropOutput();
    return kTarWalkFailed;
  }
  const bool closed = DecCloseStream(output_);
  rebuilding_ = false;
  if (!closed) {
    dec_remove(outputPath_.c_str());
    outputPath_.clear();
    return DecErr(DECERR_CONTAINER_CLOSE);
  }
  outputPath_.clear();
  return 0;
}

DECRESULT CTARFile::Close() {
  DECRESULT rc = 0;
  if (rebuilding_) rc = FinishRebuild();
  input_ = nullptr;
  return rc;
}
