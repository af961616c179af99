/*
 * Converts byte ranges between encoded and plain form, working through fixed buffers so that
 * memory use does not grow with the part. ExtractRangeToFile opens the target, picks one of the
 * range decoders or the plain copy, and removes the file on any result but 1. The decoders write
 * as they go and can stop midway, so they rely on that removal to leave no partial output. Both
 * decoders carry an unfinished unit, a base64 group or a quoted-printable line, from one read to
 * the next. EncodeBase64File goes the other way, for a whole file.
 */
#include "decomposer/engines/text/mime/mimecodec.h"

#include <cstring>
#include <memory>
#include <new>

#include "decomposer/io/deccalls.h"

namespace mimecodec {

namespace {

constexpr size_t kChunk = 8192;
// Base64 is read and written in larger pieces: its loop is the hot one.
constexpr size_t kBase64Chunk = 65536;

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Base64Table {
  int8_t value[256];
  Base64Table() {
    memset(value, -1, sizeof value);
    for (int i = 0; i < 26; ++i) {
      value['A' + i] = int8_t(i);
      value['a' + i] = int8_t(26 + i);
    }
    for (int i = 0; i < 10; ++i) value['0' + i] = int8_t(52 + i);
    value[uint8_t('+')] = 62;
    value[uint8_t('/')] = 63;
    // Counts as a data character of value zero so that it fills its place in a group; the decoder
    // tells it from "A" by comparing the byte itself.
    value[uint8_t('=')] = 0;
  }
};
const Base64Table kBase64;

bool WriteAll(DecFile out, const void* data, size_t n) { return n == 0 || dec_fwrite(data, 1, n, out) == n; }

}  // namespace

// The group, its pad flags and n live outside the read loop, so a group split by a line break or a
// chunk border is completed later. The length is 64 bits wide because an inclusive range over all
// 32-bit offsets would wrap to 0.
int32_t DecodeBase64Range(DecFile input, uint32_t first, uint32_t last, DecFile output, const TextLimits& limits) {
  if (last < first) return 1;
  std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kBase64Chunk]);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kBase64Chunk]);
  if (!in || !out) return -6;
  if (dec_fseek64(input, first, SEEK_SET) != 0 || dec_fseek64(output, 0, SEEK_SET) != 0) return -1;
  uint64_t remaining = uint64_t(last) - first + 1;
  uint64_t total = 0;
  size_t held = 0;
  uint8_t group[4];
  bool pad[4];
  int n = 0;
  bool ended = false;
  while (remaining > 0 && !ended) {
    if (limits.Aborted()) return -2;
    size_t want = remaining < kBase64Chunk ? size_t(remaining) : kBase64Chunk;
    // A short read is an error here, unlike in the other two range functions, which accept a cut
    // input.
    if (dec_fread(in.get(), 1, want, input) != want) return -1;
    remaining -= want;
    for (size_t i = 0; i < want && !ended; ++i) {
      // Four data characters in a row, none of them "=": a whole group at
      // once, as the byte-by-byte path below would decode it.
      while (n == 0 && i + 4 <= want && held <= kBase64Chunk - 6) {
        const int8_t a = kBase64.value[in[i]], b = kBase64.value[in[i + 1]];
        const int8_t c = kBase64.value[in[i + 2]], d = kBase64.value[in[i + 3]];
        // Characters outside the alphabet are -1, so one sign test on the combined values catches
        // any of the four. "=" needs its own tests because its table value is 0.
        if ((a | b | c | d) < 0 || in[i] == '=' || in[i + 1] == '=' || in[i + 2] == '=' || in[i + 3] == '=') break;
        out[held++] = uint8_t(a << 2 | b >> 4);
        out[held++] = uint8_t((b & 15) << 4 | c >> 2);
        out[held++] = uint8_t((c & 3) << 6 | d);
        total += 3;
        i += 4;
        if (limits.maxSize != 0 && total > limits.maxSize) return -3;
      }
      if (i >= want) break;
      uint8_t c = in[i];
      int8_t v = kBase64.value[c];
      if (v < 0) continue;
      group[n] = uint8_t(v);
      pad[n] = c == '=';
      if (++n < 4) continue;
      n = 0;
      // An "=" ends the data once its group is complete.
      if (pad[0] || pad[1] || pad[2] || pad[3]) ended = true;
      // Gives the bytes in the group: "TWFu" 3, "TWE=" 3 - 1 = 2, "TQ==" 2 - 1 = 1. A pad in
      // either of the first two places leaves no whole byte, so the count is forced to 0.
      int count = !pad[0] + !pad[1] + !pad[2] - pad[3];
      if (pad[0] || pad[1]) count = 0;
      if (count <= 0) continue;
      out[held++] = uint8_t(group[0] << 2 | group[1] >> 4);
      if (count > 1) out[held++] = uint8_t((group[1] & 15) << 4 | group[2] >> 2);
      if (count > 2) out[held++] = uint8_t((group[2] & 3) << 6 | group[3]);
      total += uint64_t(count);
      if (held > kBase64Chunk - 6) {
        if (!WriteAll(output, out.get(), held)) return -1;
        held = 0;
      }
      if (limits.maxSize != 0 && total > limits.maxSize) return -3;
    }
    if (!WriteAll(output, out.get(), held)) return -1;
    held = 0;
  }
  // A last group cut short by the end of the data still gives its bytes
  // (base64 without padding).
  if (!ended && n >= 2) {
    out[held++] = uint8_t(group[0] << 2 | group[1] >> 4);
    if (n == 3) out[held++] = uint8_t((group[1] & 15) << 4 | group[2] >> 2);
    total += held;
    if (limits.maxSize != 0 && total > limits.maxSize) return -3;
    if (!WriteAll(output, out.get(), held)) return -1;
  }
  return 1;
}

size_t DecodeQuotedPrintable(const uint8_t* in, size_t length, bool final, std::string* out) {
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && in[end] != '\r' && in[end] != '\n') ++end;
    const bool complete = end < length;
    if (!complete && !final) {
      if (pos != 0) break;  // left for the next chunk
      // A line longer than the chunk: decoded up to an escape cut by the
      // chunk's end.
      size_t cut = end;
      // An escape takes three bytes, so only an "=" in the last two can be cut off. For "abc=4"
      // the cut is 3: "abc" is decoded now and "=4" stays for the next chunk.
      for (size_t k = end >= 2 ? end - 2 : 0; k < end; ++k) {
        if (in[k] == '=') {
          cut = k;
          break;
        }
      }
      end = cut;
    }
    size_t trimmed = end;
    if (complete || final) {
      while (trimmed > pos && (in[trimmed - 1] == ' ' || in[trimmed - 1] == '\t')) --trimmed;
    }
    bool soft = false;
    for (size_t i = pos; i < trimmed; ++i) {
      uint8_t c = in[i];
      if (c == '=') {
        // Trailing blanks are already trimmed, so an "=" followed by blanks and a line end is a
        // soft break too.
        if (i + 1 == trimmed && complete) {
          soft = true;  // a soft line break: the "=" and the line end go
          break;
        }
        if (i + 2 < trimmed) {
          int hi = HexValue(in[i + 1]);
          int lo = HexValue(in[i + 2]);
          if (hi >= 0 && lo >= 0) {
            // "=3D" gives 3 * 16 + 13 = 61, which is "=" itself. An "=" without two hex digits
            // after it is copied as it stands.
            out->push_back(char(hi * 16 + lo));
            i += 2;
            continue;
          }
        }
      }
      out->push_back(char(c));
    }
    pos = end;
    if (!complete) break;
    size_t lineEnd = in[pos] == '\r' && pos + 1 < length && in[pos + 1] == '\n' ? 2 : 1;
    if (!soft) out->append(reinterpret_cast<const char*>(in + pos), lineEnd);
    pos += lineEnd;
  }
  return pos;
}

int32_t DecodeQuotedPrintableRange(DecFile input, uint32_t first, uint32_t last, DecFile output,
                                   const TextLimits& limits) {
  if (last < first) return 1;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return -6;
  if (dec_fseek64(input, first, SEEK_SET) != 0 || dec_fseek64(output, 0, SEEK_SET) != 0) return -1;
  uint64_t remaining = uint64_t(last) - first + 1;
  uint64_t total = 0;
  size_t carried = 0;
  std::string decoded;
  decoded.reserve(kChunk);
  for (;;) {
    size_t room = kChunk - carried;
    size_t want = remaining < room ? size_t(remaining) : room;
    size_t got = want ? dec_fread(buffer.get() + carried, 1, want, input) : 0;
    if (got == 0 && carried == 0) return dec_ferror(input) ? -1 : 1;
    remaining -= got;
    size_t length = carried + got;
    // A short read also counts as the end, so a cut input is decoded as far as it goes.
    bool final = remaining == 0 || got < want;
    // A CR that fills the buffer may be the first half of CR LF.
    if (!final && length == kChunk && buffer[length - 1] == '\r') {
      // The CR is handed back in both the count and the file position, which must stay in step,
      // and is read again together with the byte after it.
      --length;
      ++remaining;
      if (dec_fseek64(input, -1, SEEK_CUR) != 0) return -1;
    }
    decoded.clear();
    size_t used = DecodeQuotedPrintable(buffer.get(), length, final, &decoded);
    if (!WriteAll(output, decoded.data(), decoded.size())) return -1;
    total += decoded.size();
    if (limits.maxSize != 0 && total > limits.maxSize) return -3;
    if (limits.Aborted()) return -2;
    carried = length - used;
    if (carried) memmove(buffer.get(), buffer.get() + used, carried);
    if (final && carried == 0) return 1;
    if (final && got == 0) return 1;
  }
}

int32_t CopyRange(DecFile input, uint32_t first, uint32_t last, DecFile output, const TextLimits& limits) {
  if (last < first) return 1;
  uint64_t length = uint64_t(last) - first + 1;
  // The output is as long as the range, so the limit can be tested before anything is written.
  if (limits.maxSize != 0 && limits.maxSize < length) return -3;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return -6;
  if (dec_fseek64(input, first, SEEK_SET) != 0) return -1;
  while (length > 0) {
    size_t want = length < kChunk ? size_t(length) : kChunk;
    size_t got = dec_fread(buffer.get(), 1, want, input);
    if (!WriteAll(output, buffer.get(), got)) return -1;
    if (got < want) return 1;  // a cut input: written as far as it goes
    length -= got;
    if (limits.Aborted()) return -2;
  }
  return 1;
}

int32_t ExtractRangeToFile(Encoding encoding, DecFile input, uint32_t first, uint32_t last, const char* path,
                           const TextLimits& limits) {
  DecFile out = dec_fopen(path, "wb");
  if (!out) return -1;
  int32_t r;
  switch (encoding) {
    case Encoding::kBase64:
      r = DecodeBase64Range(input, first, last, out, limits);
      break;
    case Encoding::kQuotedPrintable:
      r = DecodeQuotedPrintableRange(input, first, last, out, limits);
      break;
    default:
      r = CopyRange(input, first, last, out, limits);
      break;
  }
  // Buffered data may fail to reach the disk only at the close, so a failed close turns success
  // into -1. It comes before the removal, which needs the final result.
  if (dec_fclose(out) != 0 && r != -6) r = -1;
  if (r != 1) dec_remove(path);
  return r;
}

int32_t EncodeBase64File(DecFile input, DecFile output, const char* eol) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (dec_fseek64(input, 0, SEEK_SET) != 0) return -1;
  // A multiple of three, so a full read leaves no bytes over; rest matters only after a short
  // read.
  uint8_t in[54 * 64];
  // Holds 72 characters, the text of 54 bytes, and a line end of up to two.
  char line[74];
  size_t used = 0;
  uint8_t rest[3];
  size_t restCount = 0;
  size_t got;
  auto flush = [&]() {
    for (const char* e = eol; *e && used < sizeof line; ++e) line[used++] = *e;
    bool ok = dec_fwrite(line, 1, used, output) == used;
    used = 0;
    return ok;
  };
  // Encodes one to three bytes and flushes once the line is full; false means a failed write. The
  // single byte "M" gives indexes 19 and 16, hence "TQ==".
  auto emit = [&](const uint8_t* g, size_t n) {
    uint32_t v = uint32_t(g[0]) << 16 | uint32_t(n > 1 ? g[1] : 0) << 8 | uint32_t(n > 2 ? g[2] : 0);
    line[used++] = kAlphabet[v >> 18 & 63];
    line[used++] = kAlphabet[v >> 12 & 63];
    line[used++] = n > 1 ? kAlphabet[v >> 6 & 63] : '=';
    line[used++] = n > 2 ? kAlphabet[v & 63] : '=';
    return used < 72 || flush();
  };
  while ((got = dec_fread(in, 1, sizeof in, input)) > 0) {
    size_t i = 0;
    while (restCount > 0 && restCount < 3 && i < got) rest[restCount++] = in[i++];
    if (restCount == 3) {
      if (!emit(rest, 3)) return -1;
      restCount = 0;
    }
    for (; i + 3 <= got; i += 3) {
      if (!emit(in + i, 3)) return -1;
    }
    while (i < got) rest[restCount++] = in[i++];
  }
  // A read of zero bytes means either the end or an error; only this test tells them apart.
  if (dec_ferror(input)) return -1;
  if (restCount > 0 && !emit(rest, restCount)) return -1;
  if (used > 0 && !flush()) return -1;
  return 1;
}

}  // namespace mimecodec
