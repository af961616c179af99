#include "decomposer/engines/tar/tarcheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/engines/tar/tarfile.h"
#include "decomposer/io/deccalls.h"

namespace {

constexpr uint64_t kMaxOffset = uint64_t(INT64_MAX) / 2;

uint64_t Round512(uint64_t n) { return (n + 511) / 512 * 512; }

bool Blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An octal field as every reader takes it: blanks, digits, then a zero
// byte, a blank or the field's end. Anything else: false.
bool Octal(const uint8_t* field, size_t width, uint64_t* value) {
  size_t i = 0;
  while (i < width && (Blank(field[i]) || field[i] == 0xA0)) ++i;
  uint64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return false;
    v = v * 8 + uint64_t(field[i] - '0');
  }
  if (i < width && field[i] != 0 && !Blank(field[i]) && field[i] != 0xA0) return false;
  *value = v;
  return true;
}

bool IsHeader(const uint8_t* b) {
  uint64_t stored = 0;
  if (!Octal(b + 148, 8, &stored) || stored <= 256) return false;
  uint64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (int i = 0; i < 512; ++i) {
    const bool field = i >= 148 && i < 156;
    unsignedSum += field ? uint8_t(' ') : b[i];
    signedSum += field ? int8_t(' ') : int8_t(b[i]);
  }
  return stored == unsignedSum || (signedSum > 256 && stored == uint64_t(signedSum));
}

// The size field: octal, or base 256 after a 0x80 byte; a negative or
// unreadable one is none.
bool SizeField(const uint8_t* b, uint64_t* size) {
  const uint8_t* f = b + 124;
  if (f[0] & 0x80) {
    if (f[0] != 0x80) return false;
    uint64_t v = 0;
    for (int i = 1; i < 12; ++i) {
      if (v >> 55) return false;
      v = (v << 8) | f[i];
    }
    *size = v;
    return v <= kMaxOffset;
  }
  return Octal(f, 12, size) && *size <= kMaxOffset;
}

std::string Text(const uint8_t* p, size_t width) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, width));
}

bool ZeroBlock(const uint8_t* b) {
  for (int i = 0; i < 512; ++i)
    if (b[i]) return false;
  return true;
}

bool ReadAt(DecFile f, int64_t at, void* out, size_t n) {
  return dec_fseek64(f, at, SEEK_SET) == 0 && dec_fread(out, 1, n, f) == n;
}

}  // namespace

TarLayoutReader::TarLayoutReader(DecFile file, bool zeroStartEnds) : file_(file), zeroStartEnds_(zeroStartEnds) {}

bool TarLayoutReader::Block(int64_t at, uint8_t* block, bool* full) {
  *full = false;
  if (dec_fseek64(file_, at, SEEK_SET) != 0) return false;
  const size_t got = dec_fread(block, 1, 512, file_);
  *full = got == 512;
  return got == 512 || !dec_ferror(file_);
}

// Pax records, "LENGTH KEY=VALUE\n" one after another; the size, path and
// link path are kept. Read in pieces: a header of any length is read
// whole.
bool TarLayoutReader::ReadPax(int64_t at, uint64_t size, TarLayoutEntry* entry, bool* haveSize, uint64_t* paxSize) {
  const int64_t end = at + int64_t(size);
  std::vector<char> piece;
  for (uint32_t count = 0; at < end; ++count) {
    if ((count & 4095) == 4095 && DecWalkStopped()) return false;
    char lead[24];
    const size_t n = size_t(std::min<int64_t>(end - at, int64_t(sizeof lead)));
    if (!ReadAt(file_, at, lead, n)) return false;
    if (lead[0] == 0) {
      // Trailing zero bytes, nothing else.
      std::vector<char> rest(65536);
      for (int64_t p = at; p < end;) {
        const size_t k = size_t(std::min<int64_t>(end - p, int64_t(rest.size())));
        if (!ReadAt(file_, p, rest.data(), k)) return false;
        for (size_t i = 0; i < k; ++i)
          if (rest[i]) return false;
        p += int64_t(k);
      }
      return true;
    }
    size_t d = 0;
    uint64_t length = 0;
    for (; d < n && d < 19 && lead[d] >= '0' && lead[d] <= '9'; ++d) length = length * 10 + uint64_t(lead[d] - '0');
    if (d == 0 || d >= n || lead[d] != ' ' || length < d + 3 || length > uint64_t(end - at)) return false;
    // Only the keys kept matter: a value is read in full for them alone.
    const int64_t body = at + int64_t(d) + 1, stop = at + int64_t(length);
    char keyBuf[16];
    const size_t keyRead = size_t(std::min<int64_t>(stop - body, int64_t(sizeof keyBuf)));
    if (!ReadAt(file_, body, keyBuf, keyRead)) return false;
    char last = 0;
    if (!ReadAt(file_, stop - 1, &last, 1) || last != '\n') return false;
    const std::string head(keyBuf, keyRead);
    std::string key;
    for (const char* k : {"size=", "path=", "linkpath="})
      if (head.compare(0, strlen(k), k) == 0) key = k;
    if (!key.empty()) {
      const int64_t valueAt = body + int64_t(key.size());
      const int64_t valueLength = stop - 1 - valueAt;
      // (The engine keeps 64 KiB of a record: a size past that is none.)
      if (stop - body > (1 << 16) && key == "size=") return false;
      piece.resize(size_t(std::min<int64_t>(valueLength, 1 << 16)));
      if (!piece.empty() && !ReadAt(file_, valueAt, piece.data(), piece.size())) return false;
      const std::string value(piece.begin(), piece.end());
      if (key == "size=") {
        // Digits between blanks: what bsdtar and Python both read alike.
        size_t i = 0;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        uint64_t v = 0;
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
          if (v > kMaxOffset / 10) return false;
          v = v * 10 + uint64_t(value[i] - '0');
        }
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        if (i != value.size() || v > kMaxOffset) return false;
        *haveSize = true;
        *paxSize = v;
      } else if (key == "path=") {
        entry->name = value;
      } else {
        entry->link = value;
      }
    } else if (head.find('=') == std::string::npos && keyRead == sizeof keyBuf) {
      // A key longer than the piece read: its '=' must come within the
      // first 64 KiB of the record, as the engine keeps them.
      std::vector<char> scan(size_t(std::min<int64_t>(stop - body, 1 << 16)));
      if (!ReadAt(file_, body, scan.data(), scan.size())) return false;
      if (!memchr(scan.data(), '=', scan.size())) return false;
    } else if (head.find('=') == std::string::npos || head[0] == '=') {
      return false;
    }
    at = stop;
  }
  return true;
}

TarLayoutReader::Step TarLayoutReader::Next(TarLayoutEntry* e) {
  if (done_) return kEnd;
  *e = TarLayoutEntry();
  e->start = at_;
  uint8_t b[512];
  bool havePaxSize = false;
  uint64_t paxSize = 0;
  std::string longName, longLink;
  bool sawPax = false;
  for (int64_t at = at_;;) {
    bool full = false;
    if (!Block(at, b, &full)) return kDamaged;
    if (!full || (ZeroBlock(b) && (at != 0 || zeroStartEnds_))) {
      done_ = true;
      return kEnd;
    }
    e->header = at;
    if (!IsHeader(b)) {
      e->end = at + 512;
      at_ = e->end;
      return kEntry;
    }
    uint64_t size = 0;
    if (!SizeField(b, &size)) return kDamaged;
    const char type = char(b[156]);
    if (type == 'L' || type == 'K' || type == 'x' || type == 'X') {
      const int64_t next = at + 512 + int64_t(Round512(size));
      if (type == 'x' || type == 'X') {
        sawPax = true;
        if (!ReadPax(at + 512, size, e, &havePaxSize, &paxSize)) return kDamaged;
      } else if (size <= (1u << 20)) {
        std::string text(size_t(size), '\0');
        if (size && !ReadAt(file_, at + 512, text.data(), text.size())) return kDamaged;
        (type == 'L' ? longName : longLink) = Text(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      }
      at = next;
      continue;
    }
    int64_t data = at + 512;
    if (type == 'S' && b[482]) {
      // The sparse map's continuation blocks.
      for (bool more = true; more;) {
        uint8_t c[512];
        if (!ReadAt(file_, data, c, 512)) {
          done_ = true;
          return kEnd;
        }
        data += 512;
        more = c[504] != 0;
      }
    }
    if (havePaxSize) size = paxSize;
    // Links, directories, devices and FIFOs: no reader takes data after a
    // directory or a plain hard link; for the others GNU tar, bsdtar and
    // Python do not agree whether a size is data.
    if (size != 0 && (type == '5' || (type == '1' && !sawPax))) {
      size = 0;
    } else if (size != 0 && strchr("12346", type) != nullptr && type != 0) {
      return kDamaged;
    }
    e->isHeader = true;
    e->type = type;
    if (e->name.empty()) {
      e->name = !longName.empty() ? longName : Text(b, 100);
      if (longName.empty() && memcmp(b + 257, "ustar\0", 6) == 0 && b[345])
        e->name = Text(b + 345, 155) + "/" + e->name;
    }
    if (e->link.empty()) e->link = !longLink.empty() ? longLink : Text(b + 157, 100);
    e->name = TarComparedName(e->name);
    e->link = TarComparedName(e->link);
    e->end = data + int64_t(Round512(size));
    at_ = e->end;
    return kEntry;
  }
}

namespace {

// `x` and `y` are the caller's buffers, kept from entry to entry.
bool SameBytes(DecFile a, int64_t aAt, DecFile b, int64_t bAt, int64_t n, std::vector<uint8_t>& x,
               std::vector<uint8_t>& y) {
  while (n > 0) {
    // The check counts against the walk's budget (its time).
    if (DecWalkStopped()) return false;
    const size_t k = size_t(std::min<int64_t>(n, int64_t(x.size())));
    if (!ReadAt(a, aAt, x.data(), k) || !ReadAt(b, bAt, y.data(), k) || memcmp(x.data(), y.data(), k) != 0)
      return false;
    aAt += int64_t(k);
    bAt += int64_t(k);
    n -= int64_t(k);
  }
  return true;
}

// Where bsdtar and Python's tarfile stop reading an archive: at its end,
// or at the first block that is no header, quietly (both take what they
// read before it as the archive), except right after a pax global header,
// whose next block both read as the header it goes with: a block that is
// no header there, or the end, makes them report the archive damaged.
// `headers`: the entries with a header read before they stop.
struct ReadersEnd {
  bool damaged = false;
  uint64_t headers = 0;
  int64_t at = 0;  // where they stop
};

ReadersEnd StandardReadersEnd(DecFile file, bool zeroStartEnds) {
  ReadersEnd end;
  TarLayoutReader reader(file, zeroStartEnds);
  char previous = 0;
  for (;;) {
    TarLayoutEntry e;
    const TarLayoutReader::Step step = reader.Next(&e);
    if (step == TarLayoutReader::kDamaged) {
      end.damaged = true;
      return end;
    }
    if (step == TarLayoutReader::kEnd || !e.isHeader) {
      end.damaged = previous == 'g';
      if (step == TarLayoutReader::kEntry) end.at = e.start;
      return end;
    }
    ++end.headers;
    end.at = e.end;
    previous = e.type;
  }
}

}  // namespace

std::string TarCheckRebuild(DecFile original, const char* rebuiltPath, const std::vector<TarActedEntry>& acted,
                            const std::function<bool(TarEnginePlace*, bool*)>& enginePlaces) {
  // The engine's reading against the second one, entry by entry.
  {
    TarLayoutReader second(original, false);
    for (;;) {
      TarEnginePlace place;
      bool failed = false;
      const bool have = enginePlaces(&place, &failed);
      TarLayoutEntry e;
      const TarLayoutReader::Step step = second.Next(&e);
      if (failed || step == TarLayoutReader::kDamaged) return "the archive is damaged";
      if (!have || step == TarLayoutReader::kEnd) {
        if (have || step != TarLayoutReader::kEnd) return "the readings end apart";
        break;
      }
      if (place.start != e.start || place.header != e.header || place.end != e.end || place.isHeader != e.isHeader)
        return "an entry at " + std::to_string(e.start) + " is placed apart by the two readings";
    }
  }
  DecStream rebuilt(dec_fopen(rebuiltPath, "rb"));
  if (!rebuilt) return "the rebuilt archive cannot be read";
  TarLayoutReader before(original, false), after(rebuilt.get(), true);
  std::unordered_set<std::string> namesBefore, namesAfter;
  std::vector<uint8_t> x(65536), y(65536);
  size_t nextActed = 0;
  // The type of the last entry of each archive: a global header followed
  // by nothing is refused by Python's reader (it reads the header after a
  // pax header as part of it), so removing what followed one must not
  // leave it last.
  char lastBefore = 0, lastAfter = 0;
  for (;;) {
    TarLayoutEntry e, o;
    const TarLayoutReader::Step step = before.Next(&e);
    if (step == TarLayoutReader::kDamaged) return "the archive is damaged";
    if (step == TarLayoutReader::kEnd) break;
    lastBefore = e.isHeader ? e.type : 0;
    const bool linkFound = e.type == '1' && namesBefore.count(e.link) != 0;
    if (e.isHeader) namesBefore.insert(e.name);
    while (nextActed < acted.size() && acted[nextActed].start < e.start) ++nextActed;
    const bool isActed = nextActed < acted.size() && acted[nextActed].start == e.start;
    if (isActed && !acted[nextActed].replaced) continue;
    const TarLayoutReader::Step got = after.Next(&o);
    if (got != TarLayoutReader::kEntry) return "the rebuilt archive lacks the entry at " + std::to_string(e.start);
    if (!isActed && (o.end - o.start != e.end - e.start || o.isHeader != e.isHeader ||
                     !SameBytes(original, e.start, rebuilt.get(), o.start, e.end - e.start, x, y)))
      return "the entry at " + std::to_string(e.start) + " is not kept as it was";
    if (isActed && !o.isHeader) return "the entry written at " + std::to_string(o.start) + " is no header";
    if (linkFound && namesAfter.count(o.link) == 0)
      return "the hard link " + o.name + " names a member that is no longer before it";
    if (o.isHeader) namesAfter.insert(o.name);
    lastAfter = o.isHeader ? o.type : 0;
  }
  TarLayoutEntry extra;
  if (after.Next(&extra) != TarLayoutReader::kEnd) return "the rebuilt archive holds more entries";
  if (lastAfter == 'g' && lastBefore != 'g') return "the rebuilt archive would end with a global header";
  // The standard readers must read the copy as well as the original: no
  // damage where they read the original whole (a global header left
  // before a block that is no header), and every header they read in the
  // original but the ones left out.
  const ReadersEnd readOriginal = StandardReadersEnd(original, false);
  const ReadersEnd readRebuilt = StandardReadersEnd(rebuilt.get(), true);
  if (readRebuilt.damaged && !readOriginal.damaged)
    return "bsdtar and Python would find the rebuilt archive damaged where they read the original whole";
  uint64_t leftOut = 0;
  for (const TarActedEntry& a : acted)
    if (!a.replaced && a.start < readOriginal.at) ++leftOut;
  if (readRebuilt.headers + leftOut < readOriginal.headers)
    return "bsdtar and Python would stop reading the rebuilt archive before entries they read in the original";
  return std::string();
}
