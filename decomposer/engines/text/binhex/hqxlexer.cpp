#include "decomposer/engines/text/binhex/hqxlexer.h"

#include <sys/stat.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "decomposer/core/decomposer.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/foundation/cpufeatures.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/decstream.h"
#include "decomposer/engines/text/textoptions.h"

using namespace decomposer;

namespace {

constexpr uint32_t kHqxOptNonHQXThreshold = 1020;
constexpr uint32_t kHqxOptEnforceCRC = 1001;
constexpr uint32_t kHqxNameCharset = 150;
// The banner's opening words, which every BinHex writer puts on the line
// before the data: "(This file must be converted with BinHex 4.0)" as the
// Mac tools write it, "(This file must be converted; you knew that
// already.)" as macutils' binhex writes it (and its hexbin reads).
constexpr char kHqxBannerLower[] = "(this file must be converted";
constexpr char kHqxBannerUpper[] = "(THIS FILE MUST BE CONVERTED";
constexpr uint32_t kBanner = sizeof kHqxBannerLower - 1;
static_assert(kBanner == 28, "the banner holds 28 characters");

bool HqxCopyWholeFile(const char* from, const char* to) {
  DecStream in(dec_fopen(from, "rb"));
  DecStream out(in ? dec_fopen(to, "wb") : nullptr);
  if (!in || !out) return false;
  std::vector<uint8_t> block(32768);
  for (;;) {
    const size_t n = dec_fread(block.data(), 1, block.size(), in.get());
    if (n == 0) break;
    if (dec_fwrite(block.data(), 1, n, out.get()) != n) return false;
  }
  return !dec_ferror(in.get()) && DecCloseStream(out);
}

bool HqxRatioFails(uint64_t size, uint64_t container) {
  const uint32_t ratio = TextSettings().maxRatio.load();
  return ratio != 0 && container != 0 && size >= TextSettings().ratioThreshold.load() && ratio < size / container;
}

// The first index in [from, stop) of a letter in either case (lower is its
// lower case form, which differs from the upper case one by bit 5 only), or
// stop: on random data the banner's letters come every hundred bytes or so.
uint32_t FindFolded(const uint8_t* bytes, uint32_t from, uint32_t stop, uint8_t lower) {
  uint32_t j = from;
#ifdef __SSE2__
  const __m128i bit5 = _mm_set1_epi8(0x20), letter = _mm_set1_epi8(char(lower));
  for (; j + 16 <= stop; j += 16) {
    const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j)), bit5);
    if (const uint32_t hit = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, letter))))
      return j + uint32_t(std::countr_zero(hit));
  }
#endif
  while (j < stop && (bytes[j] | 0x20) != lower) ++j;
  return j;
}

// The first index in [from, stop) of the banner's character at index, in
// either case, or stop.
uint32_t FindBannerCharacter(const uint8_t* bytes, uint32_t from, uint32_t stop, uint32_t index) {
  const uint8_t lower = uint8_t(kHqxBannerLower[index]), upper = uint8_t(kHqxBannerUpper[index]);
  if (from >= stop) return stop;
  if (lower == upper) {
    const void* hit = memchr(bytes + from, lower, stop - from);
    return hit ? uint32_t(static_cast<const uint8_t*>(hit) - bytes) : stop;
  }
  if ((lower | 0x20) == lower && (lower & ~0x20) == upper) return FindFolded(bytes, from, stop, lower);
  uint32_t j = from;
  while (j < stop && bytes[j] != lower && bytes[j] != upper) ++j;
  return j;
}

// Whether the colon at c (c > 0) follows a line break and then only blanks
// and breaks.
bool HqxColonAfterBreak(const uint8_t* data, uint32_t c) {
  for (uint32_t b = c; b > 0; --b) {
    const uint8_t x = data[b - 1];
    if (x == '\n' || x == '\r') return true;
    if (x != ' ' && x != '\t') return false;
  }
  return false;
}

#if defined(__x86_64__) && defined(__GNUC__)
// HqxLastColonAfterBreak 32 bytes at a time from 1: the last such colon
// in the steps (0: none), and in *next where the narrower step goes on.
__attribute__((target("avx2"))) uint32_t HqxLastColonAfterBreak32(const uint8_t* data, uint32_t size,
                                                                 uint32_t* next) {
  const __m256i colon = _mm256_set1_epi8(':'), lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
  const __m256i space = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t');
  uint32_t last = 0, q = 1;
  for (; q + 32 <= size; q += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + q));
    const uint32_t colons = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, colon)));
    if (colons == 0) continue;
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + q - 1));
    const __m256i blank = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(p, lf), _mm256_cmpeq_epi8(p, cr)),
                                          _mm256_or_si256(_mm256_cmpeq_epi8(p, space), _mm256_cmpeq_epi8(p, tab)));
    for (uint32_t hits = colons & uint32_t(_mm256_movemask_epi8(blank)); hits != 0; hits &= hits - 1) {
      const uint32_t c = q + uint32_t(std::countr_zero(hits));
      if (HqxColonAfterBreak(data, c)) last = c;
    }
  }
  *next = q;
  return last;
}
#endif

// The offset of the last colon that follows a line break and then only
// blanks and breaks (0: none; such a colon is never the first byte).
uint32_t HqxLastColonAfterBreak(const uint8_t* data, uint32_t size) {
  uint32_t last = 0, q = 1;
#if defined(__x86_64__) && defined(__GNUC__)
  if (DecHasAvx2()) last = HqxLastColonAfterBreak32(data, size, &q);
#endif
  for (; q < size; ++q) {
    if (data[q] == ':' && HqxColonAfterBreak(data, q)) last = q;
  }
  return last;
}

// HqxOpensData's steps after the banner's last character, at *at: a line
// break, blanks and breaks, then the colon. 1 when the data open there, 0
// when they never do; -1 when the banner starts over, from *banner at *at.
inline int HqxAfterBanner(const uint8_t* data, uint32_t size, uint32_t* at, uint32_t* banner) {
  uint32_t j = TextFindBreak(data, *at, size);
  if (j == size) return 0;
  for (++j; j < size && (data[j] == ' ' || data[j] == '\t' || data[j] == '\n' || data[j] == '\r');) ++j;
  if (j == size) return 0;
  if (data[j] == ':') return 1;
  *banner = data[j] == '(' ? 1 : 0;
  *at = j + 1;
  return -1;
}

#if defined(__x86_64__) && defined(__GNUC__)
// FindBannerCharacter 32 bytes a step, with no call: the banner's
// characters are common in text, most found within a few bytes, where a
// library search's own setup is most of its cost.
__attribute__((target("avx2"), always_inline)) inline uint32_t FindBannerCharacter32(const uint8_t* bytes,
                                                                                     uint32_t from, uint32_t stop,
                                                                                     uint32_t index) {
  const uint8_t lower = uint8_t(kHqxBannerLower[index]), upper = uint8_t(kHqxBannerUpper[index]);
  if (from >= stop) return stop;
  const __m256i a = _mm256_set1_epi8(char(lower)), b = _mm256_set1_epi8(char(upper));
  uint32_t j = from;
  for (; j + 32 <= stop; j += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + j));
    const __m256i either = _mm256_or_si256(_mm256_cmpeq_epi8(v, a), _mm256_cmpeq_epi8(v, b));
    if (const uint32_t hits = uint32_t(_mm256_movemask_epi8(either))) return j + uint32_t(std::countr_zero(hits));
  }
  while (j < stop && bytes[j] != lower && bytes[j] != upper) ++j;
  return j;
}

// HqxOpensData's steps with the banner's characters found 32 bytes at a
// time.
__attribute__((target("avx2"))) bool HqxOpensData32(const uint8_t* data, uint32_t size) {
  uint32_t j = 0, banner = 0;
  for (;;) {
    for (; banner < kBanner; ++banner, ++j) {
      j = FindBannerCharacter32(data, j, size, banner);
      if (j == size) return false;
    }
    if (const int opens = HqxAfterBanner(data, size, &j, &banner); opens >= 0) return opens == 1;
  }
}
#endif

// Whether the lexer, fed data[0..size) from its first byte, reaches the
// data's opening colon there (Byte's search before the data, step by
// step): the banner's characters, each found after the one before with
// other bytes passed; a line break after them; blanks and breaks; then the
// colon. Any other byte in the colon's place starts the banner over (a '('
// as its first character). Python and English texts often hold the
// banner's characters in order, nearly never that line break and colon.
bool HqxOpensData(const uint8_t* data, uint32_t size) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (DecHasAvx2()) return HqxOpensData32(data, size);
#endif
  uint32_t j = 0, banner = 0;
  for (;;) {
    for (; banner < kBanner; ++banner, ++j) {
      j = FindBannerCharacter(data, j, size, banner);
      if (j == size) return false;
    }
    if (const int opens = HqxAfterBanner(data, size, &j, &banner); opens >= 0) return opens == 1;
  }
}

}  // namespace

CHQXLexer::CHQXLexer(uint32_t scanLimit) : scanLimit_(scanLimit) { byteMode_ = false; }

CHQXLexer::~CHQXLexer() { RemoveWork(); }

void CHQXLexer::RemoveWork() {
  // The codec removes its fork files at the rebuild; whatever is left goes.
  if (!dataWork_.empty()) dec_remove(dataWork_.c_str());
  if (!resourceWork_.empty()) dec_remove(resourceWork_.c_str());
  dataWork_.clear();
  resourceWork_.clear();
}

bool CHQXLexer::Init(TextContainerReader* reader, CTextEngine*, IDecomposerEx* decomposer,
                     IDecContainerObjectEx* container) {
  reader_ = reader;
  // The reader stops at a control byte only between the calls it makes:
  // when it is asked to, the lexer takes one byte per call.
  byteMode_ = reader && (reader->textFlags & 0x8);
  state_ = 0;
  found_ = dataStarted_ = colon_ = false;
  banner_ = 0;
  fed_ = 0;
  token_.clear();
  uint32_t value = 0;
  if (decomposer && decomposer->GetOption(kHqxOptNonHQXThreshold, &value) >= 0) threshold_ = value;
  bool enforce = decomposer && decomposer->GetOption(kHqxOptEnforceCRC, &value) >= 0 && value != 0;
  // The container's size serves the ratio tests of the forks: it is taken
  // once the banner's header was found, not for every text looked at.
  container_ = container;
  containerSize_ = 0;
  codec_.reset(new (std::nothrow) CHQXCodec(enforce, 0));
  return codec_ != nullptr;
}

void CHQXLexer::NoteContainerSize() {
  uint64_t size = 0;
  if (container_) {
    char path[kDecNameSize];
    path[0] = 0;
    uint32_t length = sizeof path;
    struct stat st {};
    if (container_->GetDataFile(path, &length) >= 0 && dec_stat(path, &st) == 0) size = uint64_t(st.st_size);
  }
  containerSize_ = size;
  codec_->SetContainerSize(size);
}

int32_t CHQXLexer::GetEngineInterface(void** out) {
  if (!out) return -1;
  *out = nullptr;
  return 1;
}

int32_t CHQXLexer::Identify() {
  const DECRESULT rc = codec_->IdentifyHeader(token_.data(), uint32_t(token_.size()));
  state_ = 0;
  token_.clear();
  if (rc == 0) {
    found_ = true;
    NoteContainerSize();
    return 3;
  }
  dataStarted_ = false;
  return rc;
}

int32_t CHQXLexer::Byte(uint8_t c) {
  const uint32_t offset = fed_;
  if (banner_ < kBanner) {
    colon_ = false;
    if (c == uint8_t(kHqxBannerLower[banner_]) || c == uint8_t(kHqxBannerUpper[banner_])) ++banner_;
  } else if (banner_ == kBanner) {
    colon_ = false;
    if (c == '\r' || c == '\n') banner_ = kBanner + 1;
  } else if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
    colon_ = false;
    ++banner_;
  } else if (c == ':') {
    colon_ = true;
  } else {
    colon_ = false;
    banner_ = c == '(' ? 1 : 0;
  }
  // Before the data's opening colon the text is not kept: only the
  // header after it is read.
  if (state_ == 0) {
    if (c == ':' && colon_) {
      dataStart_ = uint64_t(offset) + 1;
      dataStarted_ = true;
      state_ = 1;
      token_.clear();
    }
    return 1;
  }
  if (token_.size() >= 512) token_.clear();
  token_ += char(c);
  if (!found_ && token_.size() > 119) return Identify();
  if (c == ':') {
    const int32_t r = Identify();
    if (r == 3) dataEnd_ = offset;
    return r;
  }
  return 1;
}

int32_t CHQXLexer::ScanByte(uint8_t byte) {
  const int32_t r = Byte(byte);
  ++fed_;
  if (r == 1 && !found_ && ((scanLimit_ && fed_ > scanLimit_) || (threshold_ && fed_ > threshold_))) return 0;
  return r;
}

int32_t CHQXLexer::ScanBlock(const uint8_t* block, uint32_t* left, uint32_t* position, uint32_t* count) {
  if (!block || !left || !position || !count) return -1;
  const uint32_t n = *left;
  const uint8_t* bytes = block + *position;
  for (uint32_t i = 0; i < n; ++i) {
    // While the banner is looked for, bytes other than its next character
    // change nothing but the count: they are passed over at once. So is
    // each of its characters found before the room ends (the room is what
    // the scan limits leave, never the block's last byte): it answers
    // "more" too, and the search goes on for the next one.
    if (state_ == 0 && banner_ < kBanner) {
      const uint32_t room = TextScanRoom(found_, fed_, scanLimit_, threshold_);
      const uint32_t stop = uint32_t(std::min<uint64_t>(n - 1, uint64_t(i) + room));
      uint32_t j = i;
      while (banner_ < kBanner) {
        j = FindBannerCharacter(bytes, j, stop, banner_);
        if (j == stop) break;
        ++banner_;
        ++j;
      }
      if (j > i) {
        fed_ += j - i;
        colon_ = false;
        i = j;
      }
    }
    // After the banner's last character only a line break changes
    // anything: the bytes before it answer "more" as they are passed.
    if (state_ == 0 && banner_ == kBanner) {
      const uint32_t room = TextScanRoom(found_, fed_, scanLimit_, threshold_);
      const uint32_t j = TextFindBreak(bytes, i, uint32_t(std::min<uint64_t>(n - 1, uint64_t(i) + room)));
      if (j > i) {
        fed_ += j - i;
        colon_ = false;
        i = j;
      }
    }
    // After the banner's line break, blanks and breaks only count: the
    // data's colon may follow them, any other byte starts the banner over.
    if (state_ == 0 && banner_ > kBanner) {
      const uint32_t room = TextScanRoom(found_, fed_, scanLimit_, threshold_);
      const uint32_t stop = uint32_t(std::min<uint64_t>(n - 1, uint64_t(i) + room));
      uint32_t j = i;
      while (j < stop && (bytes[j] == ' ' || bytes[j] == '\t' || bytes[j] == '\n' || bytes[j] == '\r')) ++j;
      if (j > i) {
        banner_ += j - i;
        fed_ += j - i;
        colon_ = false;
        i = j;
      }
    }
    const int32_t r = CHQXLexer::ScanByte(bytes[i]);
    if (r != 1 || i + 1 == n) {
      *position += i;
      *left -= i;
      *count += i;
      return r;
    }
  }
  return 1;
}

bool CHQXLexer::MayFind(const uint8_t* data, uint32_t size) {
  // Fed, the lexer keeps nothing and answers "more" until the data's
  // opening colon, which can only be a colon after a line break and
  // blanks: none, or none past the banner, and the lexer never reads.
  return MayFindBefore(data, HqxLastColonAfterBreak(data, size));
}

bool CHQXLexer::MayFindBefore(const uint8_t* data, uint32_t colon) {
  // No opening colon lies past the last colon after a break, so the
  // bytes up to it decide.
  return colon != 0 && HqxOpensData(data, colon + 1);
}

bool CHQXLexer::MayOpenAt(const uint8_t* data, uint32_t colon) {
  // The search reaches the colon only from the first line break after
  // the banner's last character (HqxOpensData): that character lies on the
  // line the break ends, after its line's own break.
  static_assert(kHqxBannerLower[kBanner - 1] == 'd' && kHqxBannerUpper[kBanner - 1] == 'D');
  uint32_t at = colon;
  while (at > 0 && (data[at - 1] == ' ' || data[at - 1] == '\t' || data[at - 1] == '\n' || data[at - 1] == '\r')) --at;
  for (; at > 0 && data[at - 1] != '\n' && data[at - 1] != '\r'; --at) {
    if ((data[at - 1] | 0x20) == 'd') return true;
  }
  return false;
}

uint32_t CHQXLexer::ScanCap(IDecomposerEx* decomposer, uint32_t scanLimit) {
  uint32_t threshold = kDefaultThreshold, value = 0;
  if (decomposer && decomposer->GetOption(kHqxOptNonHQXThreshold, &value) >= 0) threshold = value;
  return TextScanCap(scanLimit, threshold);
}

uint32_t CHQXLexer::ScanCap(const TextOptionCache& options, uint32_t scanLimit) {
  uint32_t threshold = kDefaultThreshold, value = 0;
  if (options.Get(kHqxOptNonHQXThreshold, &value)) threshold = value;
  return TextScanCap(scanLimit, threshold);
}

int32_t CHQXLexer::EndOfInput(uint32_t) { return found_ ? 2 : 0; }

int32_t CHQXLexer::IdentifyDone(int32_t) { return 1; }

int32_t CHQXLexer::Finish() {
  // A section that could not be written again must not be spliced in
  // empty or cut: without its file the text engine's rebuild fails.
  if (codec_ && codec_->Rebuild(repWork_.empty() ? nullptr : repWork_.c_str()) < 0 && !repWork_.empty())
    dec_remove(repWork_.c_str());
  dataWork_.clear();
  resourceWork_.clear();
  return 1;
}

int32_t CHQXLexer::FillInfo(uint32_t fork, TextPartInfo* info) {
  char name[4096];
  if (codec_->GetForkName(fork, name, sizeof name) < 0) return -1;
  uint64_t length = 0;
  codec_->GetForkLength(fork, &length);
  if (HqxRatioFails(length, containerSize_)) return -5;
  const size_t n = strlen(name);
  info->name = new (std::nothrow) char[n + 1];
  if (!info->name) return -6;
  memcpy(info->name, name, n + 1);
  info->name2 = nullptr;
  info->nameCharset = kHqxNameCharset;
  info->compressedSize = kTextSizeUnknown;
  info->uncompressedSize = uint32_t(length);
  info->partKind = 0;
  info->attributes = info->attributeType = 0;
  info->year = 1980;
  info->month = info->day = 1;
  info->hour = info->minute = info->second = info->millisecond = 0;
  return 1;
}

int32_t CHQXLexer::FirstPart(DecFile input, TextPartInfo* info) {
  if (!input || !info || !reader_ || !codec_) return -1;
  input_ = input;
  reader_->nameCharset = kHqxNameCharset;
  fork_ = 1;
  char data[kDecNameSize], resource[kDecNameSize];
  if (reader_->CreateWorkFile(".dat", data) < 0) return -1;
  dataWork_ = data;
  if (reader_->CreateWorkFile(".dat", resource) < 0) {
    RemoveWork();
    return -1;
  }
  resourceWork_ = resource;
  uint64_t end = 0;
  const DECRESULT rc =
      codec_->ExtractForks(input, dataStart_, data, resource, &dataResult_, &resourceResult_, &end);
  if (rc == DecErr(DECERR_OUT_OF_MEMORY)) {
    RemoveWork();
    return -6;
  }
  if (rc < 0) dataResult_ = resourceResult_ = DecErr(DECERR_CHILD_EXTRACT);
  dataEnd_ = end;
  return FillInfo(1, info);
}

int32_t CHQXLexer::NextPart(TextPartInfo* info) {
  if (fork_ != 1 || !info) return -1;
  fork_ = 2;
  if (reader_) reader_->nameCharset = kHqxNameCharset;
  return FillInfo(2, info);
}

int32_t CHQXLexer::SkipPart() { return 1; }

int32_t CHQXLexer::ExtractPart(const char* path, DecFile) {
  if (!path) return -1;
  const DECRESULT result = fork_ < 2 ? dataResult_ : resourceResult_;
  const std::string& work = fork_ < 2 ? dataWork_ : resourceWork_;
  if (result >= 0) return HqxCopyWholeFile(work.c_str(), path) ? 1 : -1;
  switch (uint32_t(result)) {
    case DECERR_CHILD_SIZE_LIMIT: return -3;
    case DECERR_USER_CANCEL: return -2;
    case DECERR_CHILD_RATIO_LIMIT: return -5;
    default: return -1;
  }
}

int32_t CHQXLexer::RecordEdit(TextPartChange* change) {
  if (!repWork_.empty()) return 1;
  // Without the end of the data there is no range to replace.
  if (dataEnd_ < dataStart_ || dataEnd_ == 0) return -1;
  char rep[kDecNameSize];
  if (reader_->CreateWorkFile(".rep", rep) < 0) return -1;
  change->start = uint32_t(dataStart_);
  change->end = uint32_t(dataEnd_);
  change->dataFile = rep;
  change->literal = nullptr;
  if (reader_->WriteMarkReplace(*change) < 0) {
    dec_remove(rep);
    return -1;
  }
  repWork_ = rep;
  return 1;
}

int32_t CHQXLexer::ReplacePart(TextPartChange* change, uint8_t* keepExtracted, uint8_t* newFileTaken) {
  if (!change || !change->dataFile || !codec_ || !reader_) return -1;
  if (dataEnd_ < dataStart_ || dataEnd_ == 0) return -1;
  if (codec_->SetReplacement(fork_, change->dataFile, change->newName ? change->name : nullptr) < 0) return -1;
  if (RecordEdit(change) != 1) return -1;
  if (keepExtracted) *keepExtracted = 1;
  if (newFileTaken) *newFileTaken = 1;
  return 1;
}

int32_t CHQXLexer::InsertPart(TextPartChange*) { return -1; }

int32_t CHQXLexer::DeletePart(TextPartChange* change) {
  if (!change || !codec_ || !reader_) return -1;
  if (dataEnd_ < dataStart_ || dataEnd_ == 0) return -1;
  if (codec_->MarkDeleted(fork_) < 0) return -1;
  return RecordEdit(change);
}
