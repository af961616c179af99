#include "decomposer/core/ziptail.h"

#include <cstring>
#include <memory>

#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "decomposer/core/decobj.h"
#include "decomposer/core/idecobject.h"
#include "decomposer/foundation/cpufeatures.h"
#include "decomposer/io/deccalls.h"

namespace {

constexpr uint32_t kEndRecord = 22;
constexpr uint32_t kWindow = kEndRecord + 65535;
constexpr uint32_t kSmallTail = 8192;

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

struct StreamReader {
  DecFile stream;
  bool moved = false;
};

bool ReadFromStream(void* context, uint64_t offset, uint8_t out[4]) {
  auto* reader = static_cast<StreamReader*>(context);
  reader->moved = true;
  return dec_fseek64(reader->stream, int64_t(offset), SEEK_SET) == 0 && dec_fread(out, 1, 4, reader->stream) == 4;
}

struct BytesReader {
  const uint8_t* data;
  uint64_t size;
};

bool ReadFromBytes(void* context, uint64_t offset, uint8_t out[4]) {
  const auto* reader = static_cast<const BytesReader*>(context);
  if (offset > reader->size || reader->size - offset < 4) return false;
  memcpy(out, reader->data + offset, 4);
  return true;
}

// The last p at most `last` where p + 2 and p + 3 hold 5 and 6, the end
// record's signature's last two bytes; -1 when there is none. The caller
// keeps p + 3 inside the tail.
int64_t LastPairScalar(const uint8_t* tail, int64_t last) {
  for (int64_t p = last; p >= 0; --p)
    if (tail[p + 2] == 5 && tail[p + 3] == 6) return p;
  return -1;
}

#ifdef __x86_64__
// Thirty-two places at a time: bytes that hold a 5 every sixteenth
// place or so (compressed or random data) would stop a search for the 5
// alone that often, each stop a call and a branch taken the other way.
__attribute__((target("avx2"))) int64_t LastPairAvx2(const uint8_t* tail, int64_t last) {
  const __m256i five = _mm256_set1_epi8(5), six = _mm256_set1_epi8(6);
  int64_t s = last - 31;
  for (; s >= 0; s -= 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail + s + 2));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail + s + 3));
    const uint32_t hits =
        uint32_t(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, five), _mm256_cmpeq_epi8(b, six))));
    if (hits) return s + 31 - __builtin_clz(hits);
  }
  return LastPairScalar(tail, s + 31);
}
#endif

int64_t LastPair(const uint8_t* tail, int64_t last) {
#ifdef __x86_64__
  if (decomposer::DecHasAvx2()) return LastPairAvx2(tail, last);
#endif
  return LastPairScalar(tail, last);
}

// Places of a 5 passed over before the search looks for the 5 and the 6
// together: text holds no 5 at all, and its one search for the 5 alone
// is the cheaper.
constexpr int kLoneFives = 2;

}  // namespace

bool DecTailHoldsZip(const uint8_t* tail, uint32_t length, uint64_t fileSize,
                     bool (*readAt)(void* context, uint64_t offset, uint8_t out[4]), void* context,
                     uint32_t* after) {
  *after = 0;
  if (length < kEndRecord || fileSize < length) return false;
  const uint64_t base = fileSize - length;
  auto centralAt = [&](uint64_t offset) {
    if (offset + 4 > fileSize) return false;
    uint8_t sig[4];
    if (offset >= base) {
      memcpy(sig, tail + (offset - base), 4);
    } else if (!readAt(context, offset, sig)) {
      return false;
    }
    return sig[0] == 'P' && sig[1] == 'K' && sig[2] == 1 && sig[3] == 2;
  };
  // The record nearest the end, as the readers take it. Its signature's
  // third byte (5) is looked for: text, the most of what is searched,
  // holds none, where it holds many a 'P'.
  int lone = 0;
  for (uint32_t at = length - kEndRecord + 1; at-- > 0;) {
    const uint8_t* p;
    if (lone < kLoneFives) {
      const uint8_t* five = static_cast<const uint8_t*>(memrchr(tail + 2, 5, at + 1));
      if (!five) return false;
      p = five - 2;
    } else {
      const int64_t pair = LastPair(tail, at);
      if (pair < 0) return false;
      p = tail + pair;
    }
    at = uint32_t(p - tail);
    if (p[0] != 'P' || p[1] != 'K' || p[3] != 6) {
      ++lone;
      continue;
    }
    const uint32_t total = Le16(p + 10), dirSize = Le32(p + 12), dirOffset = Le32(p + 16);
    const uint64_t where = base + at;
    if (total == 0 || dirSize < 46 || dirSize > where) return false;
    const uint32_t reach = at + kEndRecord + Le16(p + 20);
    *after = reach < length ? length - reach : 0;
    return (uint64_t(dirOffset) + dirSize <= where && centralAt(dirOffset)) || centralAt(where - dirSize);
  }
  return false;
}

bool DecEndsInZip(IDecContainerObjectEx* object, const char* path, uint32_t* after) {
  *after = 0;
  // A member whose bytes its archive lent (most members of a TAR): the
  // test reads them where they lie, the stream neither opened nor moved.
  const uint8_t* lent = nullptr;
  uint32_t lentSize = 0;
  if (CDecObj::CachedLentDataOf(object, &lent, &lentSize)) {
    if (lentSize < kEndRecord + 46) return false;
    const uint32_t length = lentSize < kWindow ? lentSize : kWindow;
    BytesReader bytes{lent, lentSize};
    return DecTailHoldsZip(lent + (lentSize - length), length, lentSize, ReadFromBytes, &bytes, after);
  }
  const uint8_t* head = nullptr;
  uint32_t headLength = 0;
  int64_t size = 0;
  DecFile stream = object->OpenDataFile(path, "rb", &head, &headLength, &size);
  if (!stream || size < int64_t(kEndRecord) + 46) return false;
  StreamReader reader{stream};
  bool found = false;
  const uint32_t length = uint64_t(size) < kWindow ? uint32_t(size) : kWindow;
  // Every object of a walk is looked at here, most of them a member held
  // in memory: its tail is read where it lies, the stream left where the
  // open put it (at its start) unless the test reads before the tail.
  const uint8_t* inPlace = nullptr;
  if (uint64_t(size) <= headLength) {
    found = DecTailHoldsZip(head, uint32_t(size), uint64_t(size), ReadFromStream, &reader, after);
  } else if (dec_bytes_in_place(stream, uint64_t(size) - length, length, &inPlace) == length && inPlace) {
    found = DecTailHoldsZip(inPlace, length, uint64_t(size), ReadFromStream, &reader, after);
    if (!reader.moved) return found;
  } else {
    if (dec_fseek64(stream, size - length, SEEK_SET) == 0) {
      if (dec_fread_in_place(stream, length, &inPlace) == length && inPlace) {
        found = DecTailHoldsZip(inPlace, length, uint64_t(size), ReadFromStream, &reader, after);
      } else {
        // Elsewhere onto the stack when small, not into a heap block of
        // its own.
        uint8_t small[kSmallTail];
        std::unique_ptr<uint8_t[]> large;
        uint8_t* tail = small;
        if (length > kSmallTail) {
          large.reset(new (std::nothrow) uint8_t[length]);
          tail = large.get();
        }
        if (tail && dec_fread(tail, 1, length, stream) == length)
          found = DecTailHoldsZip(tail, length, uint64_t(size), ReadFromStream, &reader, after);
      }
    }
  }
  dec_fseek64(stream, 0, SEEK_SET);
  return found;
}
