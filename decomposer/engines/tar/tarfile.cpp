#include "decomposer/engines/tar/tarfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/decutil.h"
#include "decomposer/engines/tar/tarcheck.h"
#include "decomposer/foundation/cpufeatures.h"
#include "decomposer/io/deccalls.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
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

#ifdef __SSE2__
// The chksum field's eight bytes, summed at once.
uint32_t ChksumFieldSum(const uint8_t* block) {
  uint64_t field;
  memcpy(&field, block + 148, 8);
  return uint32_t(_mm_cvtsi128_si32(_mm_sad_epu8(_mm_cvtsi64_si128(int64_t(field)), _mm_setzero_si128())));
}

#ifdef __x86_64__
// Thirty-two bytes at a time where the processor has AVX2: the sum is
// taken of every header and of every object's first block.
__attribute__((target("avx2"))) uint32_t BlockSum32(const uint8_t* block) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a = zero, b = zero;
#pragma GCC unroll 8
  for (int i = 0; i < 512; i += 64) {
    a = _mm256_add_epi64(a, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i)), zero));
    b = _mm256_add_epi64(b,
                         _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i + 32)), zero));
  }
  a = _mm256_add_epi64(a, b);
  const __m128i total = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  return uint32_t(_mm_cvtsi128_si32(total)) + uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
}

// The block at `from` copied to `to` and summed as it is copied: the
// walk's next header, taken from the read window, is tested at once.
__attribute__((target("avx2"))) uint32_t CopyBlockSum32(uint8_t* to, const uint8_t* from) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a = zero, b = zero;
#pragma GCC unroll 8
  for (int i = 0; i < 512; i += 64) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 32), y);
    a = _mm256_add_epi64(a, _mm256_sad_epu8(x, zero));
    b = _mm256_add_epi64(b, _mm256_sad_epu8(y, zero));
  }
  a = _mm256_add_epi64(a, b);
  const __m128i total = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  return uint32_t(_mm_cvtsi128_si32(total)) + uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
}
#endif

uint32_t BlockSum16(const uint8_t* block) {
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  for (int i = 0; i < 512; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    total = _mm_add_epi64(total, _mm_sad_epu8(bytes, zero));
  }
  return uint32_t(_mm_cvtsi128_si32(total)) + uint32_t(_mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
}
#endif

// The whole block, then the chksum field counted as blanks (every
// member's header, and every file's first block in the signature test).
// The plain byte loop is not vectorized at the build's optimization level;
// with SSE2 the block is summed sixteen bytes at a time (thirty-two with
// AVX2).
// The header sum of a block from the plain sum of its bytes.
[[gnu::always_inline]] inline uint32_t HeaderSumOf(const uint8_t* block, uint32_t blockSum) {
#ifdef __SSE2__
  return blockSum - ChksumFieldSum(block) + 8 * uint32_t(' ');
#else
  for (int i = 148; i < 156; ++i) blockSum -= block[i];
  return blockSum + 8 * uint32_t(' ');
#endif
}

uint32_t HeaderSum(const uint8_t* block) {
  uint32_t sum = 0;
#ifdef __SSE2__
#ifdef __x86_64__
  sum = DecHasAvx2() ? BlockSum32(block) : BlockSum16(block);
#else
  sum = BlockSum16(block);
#endif
  sum -= ChksumFieldSum(block);
#else
  for (int i = 0; i < 512; ++i) sum += block[i];
  for (int i = 148; i < 156; ++i) sum -= block[i];
#endif
  return sum + 8 * uint32_t(' ');
}

// The same sum with every byte taken as signed, as old tars wrote it
// (GNU tar, bsdtar and Python accept either). Asked only when the
// unsigned sum does not match.
int32_t SignedHeaderSum(const uint8_t* block) {
  int32_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += int8_t(block[i]);
  for (int i = 148; i < 156; ++i) sum -= int8_t(block[i]);
  return sum + 8 * int32_t(' ');
}

bool Seek(DecFile f, int64_t position) {
  return dec_fseek64(f, position, SEEK_SET) == 0;
}

long long At(int64_t position) { return static_cast<long long>(position); }

}  // namespace

// The walk's one failure code, with its cause noted for the host's log
// and dectool.
DECRESULT TarFailed(const char* format, ...) {
  char cause[kDecCauseSize];
  va_list args;
  va_start(args, format);
  vsnprintf(cause, sizeof cause, format, args);
  va_end(args);
  DecNoteCause(uint32_t(kTarWalkFailed), "%s", cause);
  return kTarWalkFailed;
}

namespace {

// The errno of a failed call as the cause names it.
std::string ErrnoText(int error) {
  if (error == 0) return "no error number";
  return std::string(strerror(error)) + " (errno " + std::to_string(error) + ")";
}

}  // namespace

bool TarSizeHoldsData(char type, bool pax, uint64_t* size) {
  // A directory, and a hard link outside pax, have no data to GNU tar,
  // bsdtar and Python alike: what follows the header is the next header.
  if (type == '5' || (type == '1' && !pax)) {
    *size = 0;
    return true;
  }
  // A hard link under a pax header (whose size bsdtar takes and Python
  // does not), a symbolic link, a device or a FIFO (whose size GNU tar
  // takes and bsdtar and Python do not): the readers place the next header
  // apart.
  return !(type == '1' || type == '2' || type == '3' || type == '4' || type == '6');
}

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

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The fields as tar, bsdtar and Python write them: the chksum field six
// octal digits and a terminator, the size field eleven and a terminator.
// Such a field is read here in line, without a call; any other form goes
// to TarReadNumber, which gives these ones the same value.
constexpr uint64_t kDigitTops = 0xF8F8F8F8F8F8F8F8ull;
constexpr uint64_t kDigitZeros = 0x3030303030303030ull;

bool IsFieldEnd(uint8_t c) { return c == 0 || IsBlank(c); }

// Eight digits (their '0' taken off), the first in the lowest byte.
uint64_t EightDigits(uint64_t x) {
  x = ((x & 0x0007000700070007ull) << 3) + ((x >> 8) & 0x0007000700070007ull);
  x = ((x & 0x0000003F0000003Full) << 6) + ((x >> 16) & 0x0000003F0000003Full);
  return ((x & 0xFFF) << 12) + ((x >> 32) & 0xFFF);
}

[[gnu::always_inline]] inline bool UsualChksum(const uint8_t* block, uint64_t* value) {
  uint64_t x;
  memcpy(&x, block + 148, 8);
  constexpr uint64_t kSix = 0x0000FFFFFFFFFFFFull;
  if ((x & kDigitTops & kSix) != (kDigitZeros & kSix) || !IsFieldEnd(block[154])) return false;
  // Two zero digits in front make the eight an octal number of six.
  *value = EightDigits(((x & kSix) - (kDigitZeros & kSix)) << 16);
  return true;
}

[[gnu::always_inline]] inline bool UsualSize(const uint8_t* header, uint64_t* value) {
  uint64_t x;
  uint32_t rest;  // the last three digits and the terminator
  memcpy(&x, header + 124, 8);
  memcpy(&rest, header + 132, 4);
  if ((x & kDigitTops) != kDigitZeros || (rest & 0x00F8F8F8u) != 0x00303030u || !IsFieldEnd(uint8_t(rest >> 24)))
    return false;
  rest -= 0x00303030u;
  *value = EightDigits(x - kDigitZeros) << 9 | (rest & 7) << 6 | (rest >> 8 & 7) << 3 | (rest >> 16 & 7);
  return true;
}
#else
bool UsualChksum(const uint8_t*, uint64_t*) { return false; }
bool UsualSize(const uint8_t*, uint64_t*) { return false; }
#endif

[[gnu::always_inline]] inline TarNumber HeaderSize(const uint8_t* header) {
  TarNumber n;
  if (UsualSize(header, &n.value)) return n;
  return TarReadNumber(header + 124, 12, true);
}

}  // namespace

TarNumber TarHeaderSize(const uint8_t* header) { return HeaderSize(header); }

namespace {

// TarIsHeader, the block's plain sum given where it is known (`blockSum`
// not null).
[[gnu::always_inline]] inline bool HeaderTest(const uint8_t* block, const uint32_t* blockSum) {
  // The stored sum first: a block whose chksum field holds no number above
  // 256 (the first block of nearly every file that is not an archive) is
  // no header whatever its bytes add up to, and is not summed.
  // A first byte that is neither a digit nor a blank (text, most often)
  // makes no number above 256 of the field.
  const uint8_t lead = block[148];
  if (!(lead >= '0' && lead <= '7') && !IsBlank(lead)) return false;
  TarNumber stored;
  if (!UsualChksum(block, &stored.value)) stored = TarReadNumber(block + 148, 8, false);
  if (!stored.valid || stored.value <= 256) return false;
  if (stored.value == (blockSum ? HeaderSumOf(block, *blockSum) : HeaderSum(block))) return true;
  const int32_t signedSum = SignedHeaderSum(block);
  return signedSum > 256 && stored.value == uint64_t(signedSum);
}

}  // namespace

bool TarIsHeader(const uint8_t* block) { return HeaderTest(block, nullptr); }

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

CTARFile::~CTARFile() {
  EndLoan();
  DropOutput();
}

void CTARFile::EndLoan() {
  if (!loanAfter_) return;
  dec_end_loan(&loan_);
  *loanAfter_ = loanSaved_;
  loanAfter_ = nullptr;
}

// Members and headers follow one another: a seek to where the input
// already stands (a system call for a real file) is left out.
bool CTARFile::SeekInput(int64_t position) {
  return dec_ftell64(input_) == position || Seek(input_, position);
}

void CTARFile::UseReadAhead() {
  if (window_.empty()) window_.resize(kWindow + 1);
}

const uint8_t* CTARFile::WindowAt(int64_t position, size_t size, size_t* available) {
  *available = 0;
  EndLoan();
  if (window_.empty() || size > kWindow) return nullptr;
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
    size_t want = kWindow - kept;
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
  errno = 0;
  size_t available = 0;
  if (const uint8_t* p = WindowAt(position, size, &available)) {
    memcpy(out, p, available);
    return int64_t(available);
  }
  if (!SeekInput(position)) return -1;
  return int64_t(dec_fread(out, 1, size, input_));
}

DECRESULT CTARFile::ReadFailed(int64_t position, int64_t got, size_t want) {
  const int error = errno;
  if (got < 0) return TarFailed("cannot position the archive at offset %lld: %s", At(position), ErrnoText(error).c_str());
  if (dec_ferror(input_)) return TarFailed("read error at offset %lld: %s", At(position), ErrnoText(error).c_str());
  return TarFailed("cut short at offset %lld: %lld of %zu bytes before the end of the archive", At(position),
                   static_cast<long long>(got), want);
}

DECRESULT CTARFile::ReadBlockAt(int64_t position, int64_t* got, const uint32_t** blockSum) {
  *blockSum = nullptr;
  // Walking on, the next header nearly always lies in the window already:
  // copied from it without a call (and summed as it is copied where the
  // processor has AVX2). The loan ends first, as WindowAt ends it: the
  // byte after a lent member may be this block's first.
  EndLoan();
  if (const uint8_t* p = Windowed(position, 512)) {
#ifdef __x86_64__
    if (DecHasAvx2()) {
      blockSum_ = CopyBlockSum32(header_, p);
      *blockSum = &blockSum_;
    } else {
      memcpy(header_, p, 512);
    }
#else
    memcpy(header_, p, 512);
#endif
    *got = 512;
    return 0;
  }
  int64_t n = 0;
  if (window_.empty()) {
    errno = 0;
    n = SeekInput(position) ? int64_t(dec_fread(header_, 1, 512, input_)) : -1;
  } else {
    n = ReadAt(position, header_, 512);
  }
  *got = n < 0 ? 0 : n;
  // A read error before the end fails the walk; the end is the end.
  if (n < 0 || (n != 512 && dec_ferror(input_))) return ReadFailed(position, n, 512);
  return 0;
}

namespace {

// GNU long names and long link names longer than any path are stepped
// over unread: the member keeps the name of its own header (the entry's
// size still places the member). Pax headers are read whole whatever
// their length, record by record; of a record's value at most
// kPaxValueKept bytes are kept (a path past that is cut, a size past it
// is no number).
constexpr size_t kMaxExtensionText = 1 << 20;
constexpr size_t kPaxValueKept = 1 << 16;
// GNU sparse headers: the map's continuation flag in the header and in
// each continuation block.
constexpr size_t kSparseExtendedFlag = 482;
constexpr size_t kSparseBlockExtendedFlag = 504;

bool IsExtension(char type) { return type == 'L' || type == 'K' || type == 'x' || type == 'X'; }

// A field's text up to its first zero byte.
std::string FieldText(const uint8_t* field, size_t width) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, width));
}

// One pax record, its length counting itself.
std::string PaxRecord(const std::string& key, const std::string& value) {
  const size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  size_t length = body + 1;
  while (std::to_string(length).size() + body > length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// A pax size as bsdtar and Python both read it: blanks (space, tab)
// around decimal digits. What only one of them takes (a sign, an
// underscore, other bytes after the digits, which bsdtar stops at and
// Python refuses) would place the next header differently for each: no
// size, and the archive is damaged from there.
bool PaxSize(const std::string& text, uint64_t* size) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v > (uint64_t(INT64_MAX) - 9) / 10) return false;
    v = v * 10 + uint64_t(text[i] - '0');
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // An empty value (or blanks alone) is 0 to both.
  if (i != text.size()) return false;
  *size = v;
  return true;
}

// The size field as octal digits right-aligned with blanks in eleven
// characters and a blank, or twelve digits filling it; then the chksum.
void SetSizeAndChecksum(uint8_t* header, uint64_t size) {
  char digits[24];
  snprintf(digits, sizeof digits, "%llo", static_cast<unsigned long long>(size));
  if (strlen(digits) >= 12) {
    memcpy(header + 124, digits, 12);
  } else {
    char field[sizeof digits + 1];
    snprintf(field, sizeof field, "%11s ", digits);
    memcpy(header + 124, field, 12);
  }
  char sum[9];
  snprintf(sum, sizeof sum, "%7o", HeaderSum(header));
  memcpy(header + 148, sum, 8);  // seven characters and the zero byte
}

}  // namespace

// A name as tar compares it: every leading "/" and "./" removed, runs of
// "/" folded into one.
std::string TarComparedName(const std::string& name) {
  size_t at = 0;
  for (;;) {
    if (name.compare(at, 1, "/") == 0) {
      ++at;
    } else if (name.compare(at, 2, "./") == 0) {
      at += 2;
    } else {
      break;
    }
  }
  std::string out;
  out.reserve(name.size() - at);
  for (; at < name.size(); ++at) {
    if (name[at] == '/' && !out.empty() && out.back() == '/') continue;
    out += name[at];
  }
  return out;
}

bool TarSameName(const std::string& a, const std::string& b) { return TarComparedName(a) == TarComparedName(b); }

void CTARFile::ClearExtensionsRead() {
  extensions_.clear();
  haveLongName_ = haveLongLink_ = false;
  longName_.clear();
  longLink_.clear();
  pax_.clear();
  sparse_ = false;
}

bool CTARFile::ReadText(int64_t position, int64_t size, size_t cap, std::string* text) {
  text->clear();
  lastRead_ = 0;
  if (size < 0) return false;
  const size_t want = size_t(std::min<int64_t>(size, int64_t(cap)));
  text->resize(want);
  if (want == 0) return true;
  const int64_t got = ReadAt(position, reinterpret_cast<uint8_t*>(&(*text)[0]), want);
  lastRead_ = got;
  if (got != int64_t(want)) {
    text->clear();
    return false;
  }
  return true;
}

bool CTARFile::HasPax() const {
  for (const Extension& e : extensions_)
    if (e.type == 'x' || e.type == 'X') return true;
  return false;
}

const std::string* CTARFile::LastPaxValue(const char* key) const {
  for (auto it = pax_.rbegin(); it != pax_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

DECRESULT CTARFile::ScanPax(int64_t position, int64_t size, const std::function<bool(const PaxRecordView&)>& each) {
  const int64_t end = position + size;
  std::string body;
  PaxRecordView record;
  for (int64_t at = position, count = 0; at < end; ++count) {
    // A header of many records costs what a member of its size would: the
    // walk's budget (its time) bounds it.
    if ((count & 4095) == 4095 && DecWalkStopped()) return DecAbortCode();
    uint8_t head[24];
    const size_t want = size_t(std::min<int64_t>(end - at, int64_t(sizeof head)));
    int64_t got = ReadAt(at, head, want);
    if (got != int64_t(want)) return ReadFailed(at, got, want);
    if (head[0] == 0) {
      // Zero bytes after the last record (some writers pad the text):
      // only zero bytes may follow.
      std::vector<uint8_t> rest(kPiece);
      for (int64_t from = at; from < end;) {
        const size_t piece = size_t(std::min<int64_t>(end - from, int64_t(kPiece)));
        got = ReadAt(from, rest.data(), piece);
        if (got != int64_t(piece)) return ReadFailed(from, got, piece);
        for (size_t i = 0; i < piece; ++i)
          if (rest[i] != 0) return TarFailed("pax header: a byte other than zero at offset %lld, after the zero bytes that end its records", At(from + int64_t(i)));
        from += int64_t(piece);
      }
      return 0;
    }
    size_t digits = 0;
    uint64_t length = 0;
    while (digits < want && digits < 19 && head[digits] >= '0' && head[digits] <= '9')
      length = length * 10 + uint64_t(head[digits++] - '0');
    if (digits == 0 || digits >= want || head[digits] != ' ')
      return TarFailed("pax record at offset %lld: its length is no number ended by a space", At(at));
    if (length <= digits + 1 || length > uint64_t(end - at))
      return TarFailed("pax record at offset %lld: its length %llu does not fit the %lld bytes left of the header's data",
                       At(at), static_cast<unsigned long long>(length), static_cast<long long>(end - at));
    const int64_t bodyLength = int64_t(length) - int64_t(digits) - 1;  // with its '\n'
    const bool whole = bodyLength <= int64_t(kPaxValueKept);
    const int64_t kept = whole ? bodyLength : int64_t(kPaxValueKept);
    if (!ReadText(at + int64_t(digits) + 1, kept, kPaxValueKept, &body))
      return ReadFailed(at + int64_t(digits) + 1, lastRead_, size_t(kept));
    char last = whole ? body.back() : 0;
    if (!whole && (got = ReadAt(at + int64_t(length) - 1, reinterpret_cast<uint8_t*>(&last), 1)) != 1)
      return ReadFailed(at + int64_t(length) - 1, got, 1);
    const size_t eq = body.find('=');
    if (last != '\n') return TarFailed("pax record at offset %lld: not ended by LF", At(at));
    if (eq == std::string::npos) return TarFailed("pax record at offset %lld: no '=' after its key", At(at));
    if (eq == 0) return TarFailed("pax record at offset %lld: an empty key before its '='", At(at));
    record.start = at;
    record.length = int64_t(length);
    record.key.assign(body, 0, eq);
    record.value.assign(body, eq + 1, (whole ? body.size() - 1 : body.size()) - eq - 1);
    record.valueWhole = whole;
    if (!each(record)) return 0;
    at += int64_t(length);
  }
  return 0;
}

DECRESULT CTARFile::ReadExtension(int64_t position, int64_t* end) {
  const TarNumber size = HeaderSize(header_);
  // A size field that is no number: see ReadMemberAt.
  if (!size.valid) return TarFailed("extended header at offset %lld: its size is no number", At(position));
  if (size.negative) return TarFailed("extended header at offset %lld: its size is negative", At(position));
  if (size.value > uint64_t(INT64_MAX) - 1024)
    return TarFailed("extended header at offset %lld: its size is past INT64_MAX", At(position));
  const uint64_t stop = uint64_t(position) + 512 + ((size.value + 511) & ~uint64_t(511));
  if (stop > uint64_t(INT64_MAX))
    return TarFailed("extended header at offset %lld: its data ends past INT64_MAX", At(position));
  Extension e;
  e.type = char(header_[156]);
  e.headerPos = position;
  e.dataSize = int64_t(size.value);
  e.end = int64_t(stop);
  extensions_.push_back(e);
  *end = e.end;
  if (e.type == 'x' || e.type == 'X') {
    // Every record is read: a size or path after a long comment counts as
    // much as one at the start. One that cannot be read (records that do
    // not hold together, a size that is no number, text cut short by the
    // end of the file) leaves the member and everything after it unplaced:
    // the archive is damaged from here.
    int64_t badSize = -1;
    const DECRESULT rc = ScanPax(position + 512, e.dataSize, [&](const PaxRecordView& r) {
      uint64_t ignored = 0;
      if (r.key == "size" && (!r.valueWhole || !PaxSize(r.value, &ignored))) {
        badSize = r.start;
        return false;
      }
      if (r.key == "size" || r.key == "path" || r.key == "linkpath" || r.key.compare(0, 11, "GNU.sparse.") == 0)
        pax_.emplace_back(r.key, r.value);
      return true;
    });
    if (rc < 0) return rc;
    if (badSize >= 0)
      return TarFailed("pax record at offset %lld: its size is no number (or one past INT64_MAX)", At(badSize));
    return 0;
  }
  // Text too long to be a name is stepped over: the member keeps the name
  // of its own header.
  if (size.value > kMaxExtensionText) return 0;
  std::string text;
  if (!ReadText(position + 512, e.dataSize, kMaxExtensionText, &text)) return 0;
  text.resize(strnlen(text.c_str(), text.size()));
  if (e.type == 'L') {
    haveLongName_ = true;
    longName_ = text;
  } else {
    haveLongLink_ = true;
    longLink_ = text;
  }
  return 0;
}

// Reads blocks from `position` on: extension entries are taken in, the
// first other header is the member's; a block that is no header is passed
// over alone (with the extension entries before it, whose member never
// came).
DECRESULT CTARFile::ReadMemberAt(int64_t position, bool first, bool* valid) {
  *valid = false;
  ClearExtensions();
  groupStart_ = headerPos_ = dataPos_ = position;
  static const uint8_t kZeros[512] = {};
  for (int64_t at = position;;) {
    int64_t got = 0;
    const uint32_t* blockSum = nullptr;
    DECRESULT rc = ReadBlockAt(at, &got, &blockSum);
    if (rc < 0) return rc;
    // A file shorter than a block is no archive. Later on, the end of the
    // file where a header would start ends the walk, as the end blocks
    // would; one inside a header block, or before the member that
    // extension entries announced, leaves that header unread: bsdtar and
    // Python report the archive cut short there, and so is it here.
    if (got != 512 && first && at == 0) return kEnd;
    if (got != 0 && got != 512)
      return TarFailed("a header block cut short at offset %lld: %lld of 512 bytes before the end of the archive",
                       At(at), static_cast<long long>(got));
    if (got == 0 && extensions_.empty()) return kEnd;
    if (got == 0)
      return TarFailed("the archive ends at offset %lld, after the extended header at offset %lld and before its member",
                       At(at), At(extensions_.back().headerPos));
    const bool isHeader = HeaderTest(header_, blockSum);
    if (first && at == 0) firstIsHeader_ = isHeader;
    // The first block of the archive is tested, not taken for its end. A
    // header is no block of zeros (its chksum field opens with a digit or
    // a blank).
    if (!isHeader && !(first && at == 0) && memcmp(header_, kZeros, 512) == 0) {
      if (extensions_.empty()) return kEnd;
      return TarFailed("an end block at offset %lld, after the extended header at offset %lld and before its member",
                       At(at), At(extensions_.back().headerPos));
    }
    headerPos_ = at;
    dataPos_ = at + 512;
    if (!isHeader) {
      nextHeaderPos_ = at + 512;
      return kMember;
    }
    if (IsExtension(char(header_[156]))) {
      int64_t end = 0;
      rc = ReadExtension(at, &end);
      if (rc < 0) return rc;
      at = end;
      continue;
    }
    break;
  }
  // The member's header.
  const char type = char(header_[156]);
  if (type == 'S' && header_[kSparseExtendedFlag]) {
    // The sparse map goes on in blocks of its own before the data.
    uint8_t block[512];
    for (bool more = true; more;) {
      const int64_t got = ReadAt(dataPos_, block, 512);
      if (got != 512) return ReadFailed(dataPos_, got, 512);
      dataPos_ += 512;
      more = block[kSparseBlockExtendedFlag] != 0;
    }
  }
  sparse_ = type == 'S';
  for (const auto& record : pax_) sparse_ = sparse_ || record.first.compare(0, 11, "GNU.sparse.") == 0;
  const TarNumber size = HeaderSize(header_);
  // A size field that is no number is read apart by the standard readers
  // (bsdtar takes the digits before the stray byte, GNU tar steps over the
  // header, Python stops): taken as 4 GiB it would hide every member after
  // it, so the archive is damaged here.
  if (!size.valid) return TarFailed("header at offset %lld: its size is no number", At(headerPos_));
  if (size.negative) return TarFailed("header at offset %lld: its size is negative", At(headerPos_));
  uint64_t bytes = size.value;
  // A pax size was found to be a number when it was read.
  if (const std::string* paxSize = PaxValue("size")) PaxSize(*paxSize, &bytes);
  if (bytes != 0 && !TarSizeHoldsData(type, HasPax(), &bytes))
    return TarFailed("header at offset %lld: a size of %llu for type '%c', where the standard readers place the next "
                     "header apart",
                     At(headerPos_), static_cast<unsigned long long>(bytes), type >= ' ' && type < 127 ? type : '?');
  if (bytes > uint64_t(INT64_MAX) - 1024)
    return TarFailed("header at offset %lld: its size is past INT64_MAX", At(headerPos_));
  memberSize_ = int64_t(bytes);
  const uint64_t end = uint64_t(dataPos_) + ((bytes + 511) & ~uint64_t(511));
  if (end == 0 || end > uint64_t(INT64_MAX))
    return TarFailed("header at offset %lld: its data ends past INT64_MAX", At(headerPos_));
  nextHeaderPos_ = int64_t(end);
  *valid = true;
  return kMember;
}

DECRESULT CTARFile::ReadFirstHeader(bool* valid) {
  *valid = false;
  headerPos_ = copiedTo_ = 0;
  memberReplaced_ = false;
  firstIsHeader_ = false;
  return ReadMemberAt(0, true, valid);
}

DECRESULT CTARFile::ReadNextHeader(bool* valid) {
  *valid = false;
  if (memberReplaced_) {
    memberReplaced_ = false;
    copiedTo_ = nextHeaderPos_;
  } else if (rebuilding_) {
    errno = 0;
    const int64_t from = copiedTo_;
    if (!CopyPending())
      return TarFailed("rebuild: copying the archive's bytes %lld to %lld into the new archive failed: %s", At(from),
                       At(nextHeaderPos_), ErrnoText(errno).c_str());
    copiedTo_ = nextHeaderPos_;
  }
  return ReadMemberAt(nextHeaderPos_, false, valid);
}

std::string CTARFile::MemberName() const {
  if (const std::string* real = PaxValue("GNU.sparse.name")) return *real;
  if (const std::string* path = PaxValue("path")) return *path;
  if (haveLongName_) return longName_;
  std::string name = FieldText(header_, 100);
  // A POSIX ustar header may hold the start of a long name in its prefix.
  if (memcmp(header_ + 257, "ustar\0", 6) == 0) {
    const std::string prefix = FieldText(header_ + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  return name;
}

void CTARFile::MemberNameInto(char* out) const {
  // Most members are named by their header's name field alone (no pax
  // path, no long name, no ustar prefix): it is copied as it stands, no
  // longer than any object's name may be.
  if (pax_.empty() && !haveLongName_ && (header_[345] == 0 || memcmp(header_ + 257, "ustar\0", 6) != 0)) {
    // The whole field in a copy of fixed size (out holds far more), then
    // ended where the name ends.
    memcpy(out, header_, 100);
    out[strnlen(out, 100)] = 0;
    return;
  }
  DecCopyFileName(MemberName().c_str(), out);
}

std::string CTARFile::LinkName() const {
  if (const std::string* path = PaxValue("linkpath")) return *path;
  if (haveLongLink_) return longLink_;
  return FieldText(header_ + 157, 100);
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
  if (!timeKept_.valid) {
    *year = 1980;
    *month = *day = 1;
    *hour = *minute = *second = 0;
    return;
  }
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
  // A member that fits the read-ahead window is lent to its file from it:
  // no read of its own, no copy, no stream to write it. Where a loan does
  // not apply (an IO filter watches the calls) it is written from the
  // window. Larger ones are copied by the kernel from file to file where
  // the file calls allow it, else move in large pieces through a buffer
  // the archive keeps from member to member.
  if (!window_.empty() && memberSize_ > 0 && memberSize_ <= int64_t(kWindow) && abort.load() == 0) {
    size_t available = size_t(memberSize_);
    EndLoan();
    const uint8_t* data = Windowed(dataPos_, available);
    if (!data) data = WindowAt(dataPos_, size_t(memberSize_), &available);
    if (data && available == size_t(memberSize_)) {
      const int lent = dec_lend_bytes(path, data, uint32_t(available), &loan_);
      // The budget refused the bytes, as it refuses their write.
      if (lent == -2) return DecErr(DECERR_CHILD_EXTRACT);
      if (lent == 0) {
        loanAfter_ = window_.data() + (data - window_.data()) + available;
        loanSaved_ = *loanAfter_;
        *loanAfter_ = 0;
        return 0;
      }
    }
  }
  DecStream out(dec_fopen(path, "wb"));
  if (!out || (window_.empty() && !SeekInput(dataPos_))) {
    if (out && !DecCloseStream(out)) return DecErr(DECERR_CONTAINER_CLOSE);
    return DecErr(DECERR_CHILD_EXTRACT);
  }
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
    NoteHead(buffer.data(), piece);
    outputSize_ += int64_t(piece);
  }
  return true;
}

DECRESULT CTARFile::StartRebuild(const char* path) {
  outputPath_ = path;
  output_.reset(dec_fopen(path, "wb"));
  // Everything before the current member, its extension entries being
  // part of it.
  errno = 0;
  if (!output_ || !CopyRange(0, groupStart_)) {
    const int error = errno;
    const bool opened = bool(output_);
    const bool closed = !output_ || DecCloseStream(output_);
    DropOutput();
    if (!closed) return DecErr(DECERR_CONTAINER_CLOSE);
    return TarFailed(opened ? "rebuild: copying the archive's first %lld bytes into the new archive failed: %s"
                            : "rebuild: the new archive could not be made (%lld bytes to copy): %s",
                     At(groupStart_), ErrnoText(error).c_str());
  }
  copiedTo_ = groupStart_;
  outputSize_ = groupStart_;
  rebuilding_ = true;
  return 0;
}

// Whatever of the input up to the next member is not yet in the output:
// the current member whole, or a block passed over with any extension
// entries before it.
bool CTARFile::CopyPending() {
  if (CopyRange(copiedTo_, nextHeaderPos_)) return true;
  DropOutput();
  return false;
}

bool CTARFile::WriteBytes(const void* data, size_t n) {
  if (n && dec_fwrite(data, 1, n, output_.get()) != n) return false;
  NoteHead(static_cast<const uint8_t*>(data), n);
  outputSize_ += int64_t(n);
  return true;
}

void CTARFile::NoteHead(const uint8_t* data, size_t n) {
  if (outputSize_ >= int64_t(sizeof outputHead_)) return;
  const size_t at = size_t(outputSize_);
  memcpy(outputHead_ + at, data, std::min(n, sizeof outputHead_ - at));
}

bool CTARFile::WritePax(const Extension& e, int64_t newSize, const char* dropKey) {
  // The new text's length first (records kept are copied as they stand),
  // then the header that gives it and the records.
  auto keep = [&](const PaxRecordView& r) { return !(dropKey && r.key == dropKey); };
  uint64_t total = 0;
  if (ScanPax(e.headerPos + 512, e.dataSize, [&](const PaxRecordView& r) {
        if (r.key == "size" && newSize >= 0) {
          total += PaxRecord(r.key, std::to_string(newSize)).size();
        } else if (keep(r)) {
          total += uint64_t(r.length);
        }
        return true;
      }) != 0)
    return false;
  uint8_t header[512];
  if (ReadAt(e.headerPos, header, 512) != 512) return false;
  SetSizeAndChecksum(header, total);
  if (!WriteBytes(header, 512)) return false;
  bool ok = true;
  if (ScanPax(e.headerPos + 512, e.dataSize, [&](const PaxRecordView& r) {
        if (r.key == "size" && newSize >= 0) {
          const std::string record = PaxRecord(r.key, std::to_string(newSize));
          ok = WriteBytes(record.data(), record.size());
        } else if (keep(r)) {
          ok = CopyRange(r.start, r.start + r.length);
        }
        return ok;
      }) != 0 || !ok)
    return false;
  static const uint8_t kZeros[512] = {};
  return WriteBytes(kZeros, size_t((512 - total % 512) % 512));
}

bool CTARFile::WriteLongName(char type, const std::string& name) {
  uint8_t entry[512] = {};
  memcpy(entry, "././@LongLink", 13);
  memcpy(entry + 100, "0000644", 7);
  memcpy(entry + 108, "0000000", 7);
  memcpy(entry + 116, "0000000", 7);
  memcpy(entry + 136, "00000000000", 11);
  entry[156] = uint8_t(type);
  memcpy(entry + 257, "ustar  ", 8);
  const size_t bytes = name.size() + 1;
  SetSizeAndChecksum(entry, bytes);
  const std::string pad((512 - bytes % 512) % 512, '\0');
  return WriteBytes(entry, 512) && WriteBytes(name.c_str(), bytes) && WriteBytes(pad.data(), pad.size());
}

bool CTARFile::WriteLink(const std::string& target) {
  if (!output_) return false;
  uint8_t header[512];
  memcpy(header, header_, 512);
  bool ok = true;
  // The extension entries as they were but for the link's old long name
  // and pax linkpath; the header's link field holds the new name, a long
  // link name entry before it when it does not fit there.
  for (const Extension& e : extensions_) {
    if (!ok) break;
    if (e.type == 'K') continue;
    if ((e.type == 'x' || e.type == 'X') && PaxValue("linkpath")) {
      ok = WritePax(e, -1, "linkpath");
    } else {
      ok = CopyRange(e.headerPos, e.end);
    }
  }
  if (ok && target.size() > 99) ok = WriteLongName('K', target);
  memset(header + 157, 0, 100);
  memcpy(header + 157, target.data(), std::min<size_t>(target.size(), 99));
  // The size field as it stood; the chksum anew.
  char sum[9];
  memset(header + 148, ' ', 8);
  snprintf(sum, sizeof sum, "%7o", HeaderSum(header));
  memcpy(header + 148, sum, 8);
  ok = ok && WriteBytes(header, 512) && CopyRange(dataPos_, nextHeaderPos_);
  if (!ok) DropOutput();
  return ok;
}

bool CTARFile::WriteMember(const char* dataPath, const char* renameName) {
  if (!output_) return false;
  uint8_t header[512];
  memcpy(header, header_, 512);
  // A sparse member's map (in its header, its continuation blocks or its
  // pax records) describes the stored data: new bytes would need a new map.
  if (sparse_ || (HeaderSum(header) > 256 && !TarIsHeader(header))) {
    DropOutput();
    return false;
  }
  DecStream data(dec_fopen(dataPath, "rb"));
  int64_t size = -1;
  if (data && dec_fseek64(data.get(), 0, SEEK_END) == 0) size = dec_ftell64(data.get());
  // Twelve octal digits hold sizes below 64 GiB; a larger member cannot be
  // written into this header. A link, a device or a FIFO holds no data
  // (readers would take new bytes after it for headers).
  const char type = char(header[156]);
  const bool noData = type == '1' || type == '2' || type == '3' || type == '4' || type == '6';
  if (size < 0 || uint64_t(size) > kLargestSize || (noData && size != 0) || !Seek(data.get(), 0)) {
    DecCloseStream(data);
    DropOutput();
    return false;
  }
  const bool renamed = renameName && renameName[0];
  const std::string newName = renamed ? std::string(renameName) : std::string();
  // The extension entries go first, as they were but for the new size and
  // the new name.
  bool ok = true;
  for (const Extension& e : extensions_) {
    if (!ok) break;
    if (e.type == 'L' && renamed) continue;
    const bool pax = e.type == 'x' || e.type == 'X';
    if (pax && (PaxValue("size") || (renamed && PaxValue("path")))) {
      ok = WritePax(e, size, renamed ? "path" : nullptr);
    } else {
      ok = CopyRange(e.headerPos, e.end);
    }
  }
  if (ok && renamed) {
    // The new name in the header's name field, and before it in a long
    // name entry when it does not fit there.
    memset(header, 0, 100);
    strncpy(reinterpret_cast<char*>(header), renameName, 99);
    if (memcmp(header + 257, "ustar\0", 6) == 0) memset(header + 345, 0, 155);
    if (newName.size() > 99) ok = WriteLongName('L', newName);
  }
  SetSizeAndChecksum(header, uint64_t(size));
  ok = ok && WriteBytes(header, 512);
  std::vector<uint8_t> buffer(kPiece);
  for (int64_t left = size; ok && left > 0;) {
    const size_t piece = left < int64_t(kPiece) ? size_t(left) : kPiece;
    ok = dec_fread(buffer.data(), 1, piece, data.get()) == piece && WriteBytes(buffer.data(), piece);
    left -= int64_t(piece);
  }
  const size_t pad = size_t((512 - (uint64_t(size) % 512)) % 512);
  if (ok && pad) {
    static const uint8_t kZeros[512] = {};
    ok = WriteBytes(kZeros, pad);
  }
  if (!DecCloseStream(data)) ok = false;
  if (!ok) {
    DropOutput();
    return false;
  }
  return true;
}

DECRESULT CTARFile::FinishRebuild() {
  if (memberReplaced_) {
    memberReplaced_ = false;
    copiedTo_ = nextHeaderPos_;
  }
  int64_t end = -1;
  errno = 0;
  if (dec_fseek64(input_, 0, SEEK_END) == 0) end = dec_ftell64(input_);
  if (end < 0 || !CopyRange(copiedTo_, end)) {
    const int error = errno;
    DropOutput();
    if (end < 0) return TarFailed("rebuild: the archive's end could not be found: %s", ErrnoText(error).c_str());
    return TarFailed("rebuild: copying the archive's bytes %lld to %lld (its end) into the new archive failed: %s",
                     At(copiedTo_), At(end), ErrnoText(error).c_str());
  }
  // Members left out at the start must leave a header there (or nothing
  // but end blocks): bytes that are no header would make the new archive
  // no tar archive to this engine, every member after them unread.
  static const uint8_t kZeros[512] = {};
  const size_t head = size_t(std::min<int64_t>(outputSize_, 512));
  if (head != 0 && memcmp(outputHead_, kZeros, head) != 0 && !(head == 512 && TarIsHeader(outputHead_))) {
    DropOutput();
    return TarFailed("rebuild: the new archive would start with a block that is no header (the members before it "
                     "left out)");
  }
  const bool closed = DecCloseStream(output_);
  rebuilding_ = false;
  if (!closed) {
    dec_remove(outputPath_.c_str());
    outputPath_.clear();
    return DecErr(DECERR_CONTAINER_CLOSE);
  }
  // The rebuilt copy stands only when a second reading of the headers
  // places every entry of the original where this one did, and finds every
  // entry not acted on in the copy as it was.
  std::vector<TarActedEntry> acted;
  for (const Acted& a : acted_) acted.push_back(TarActedEntry{a.groupStart, a.replaced});
  CTARFile again(input_, 0);
  bool started = false;
  const std::string refused = TarCheckRebuild(input_, outputPath_.c_str(), acted,
                                              [&](TarEnginePlace* place, bool* failed) {
    bool valid = false;
    const DECRESULT rc = started ? again.ReadNextHeader(&valid) : again.ReadFirstHeader(&valid);
    started = true;
    if (rc < 0) *failed = true;
    if (rc != kMember) return false;
    place->start = again.groupStart_;
    place->header = again.headerPos_;
    place->end = again.nextHeaderPos_;
    place->isHeader = valid;
    return true;
  });
  if (!refused.empty()) {
    dec_remove(outputPath_.c_str());
    outputPath_.clear();
    // The walk reports a failed close as DECERR_CONTAINER_CLOSE: the
    // refusal is its cause.
    DecNoteCause(DECERR_CONTAINER_CLOSE, "the rebuilt archive was refused: %s", refused.c_str());
    return DecErr(DECERR_CONTAINER_UPDATE);
  }
  outputPath_.clear();
  return 0;
}

DECRESULT CTARFile::Close() {
  EndLoan();
  DECRESULT rc = 0;
  if (rebuilding_) rc = FinishRebuild();
  input_ = nullptr;
  return rc;
}
