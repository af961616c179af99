/*
 * Converts between raw text and percent-encoded text, and between plain and gzip buffers. The gzip
 * functions do a whole buffer in one call: outLength goes in as the capacity of out and comes back
 * as the bytes written, but only on success. They return zlib codes, with Z_OK for success.
 */
#include "comm/messages/urlcode.h"

#include <zlib.h>

#include <climits>

#include "bexutil/util.h"

namespace cve {

std::string UrlEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned, so that values from 0x80 up do not turn negative. A space becomes
  // %20, not '+'.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out += util::BinaryToHex(&c, 1);
    }
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string UrlDecode(const std::string& text) {
  // One left-to-right pass gives the results of repeatedly matching the
  // first valid escape and continuing after it.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "100%" and "%4" stay unchanged. "%2541" yields
    // "%41": the new '%' is already in the output and is not looked at again.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high << 4 | low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace cve

namespace util {

int gzcompress2(unsigned char* out, unsigned long* outLength, const unsigned char* in, unsigned long inLength,
                int level) {
  // zlib counts buffer sizes in uInt, so a larger unsigned long would be cut short by the casts
  // below.
  if (!outLength || *outLength > UINT_MAX || inLength > UINT_MAX) return Z_BUF_ERROR;
  z_stream stream{};
  stream.next_in = const_cast<unsigned char*>(in);
  stream.avail_in = static_cast<uInt>(inLength);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(*outLength);
  // 31 is 15 for the largest window plus 16 for a gzip header and trailer.
  int result = deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) return result;
  result = deflate(&stream, Z_FINISH);
  if (result != Z_STREAM_END) {
    deflateEnd(&stream);
    // With Z_FINISH, Z_OK means that the output filled up before the end, which the caller must
    // see as an error.
    return result == Z_OK ? Z_BUF_ERROR : result;
  }
  *outLength = stream.total_out;
  return deflateEnd(&stream);
}

int gzcompress(unsigned char* out, unsigned long* outLength, const unsigned char* in, unsigned long inLength) {
  return gzcompress2(out, outLength, in, inLength, Z_DEFAULT_COMPRESSION);
}

int gzuncompress(unsigned char* out, unsigned long* outLength, const unsigned char* in, unsigned long inLength) {
  if (!outLength || *outLength > UINT_MAX || inLength > UINT_MAX) return Z_BUF_ERROR;
  z_stream stream{};
  stream.next_in = const_cast<unsigned char*>(in);
  stream.avail_in = static_cast<uInt>(inLength);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(*outLength);
  // With 31 only gzip input is accepted; a bare zlib stream fails with a data error.
  int result = inflateInit2(&stream, 31);
  if (result != Z_OK) return result;
  result = inflate(&stream, Z_FINISH);
  if (result == Z_STREAM_END) {
    *outLength = stream.total_out;
    return inflateEnd(&stream);
  }
  inflateEnd(&stream);
  // Input used up before the stream ended is reported as bad data. Z_BUF_ERROR remains for an
  // output buffer that filled while input was left, where a larger buffer may help. inflateEnd
  // frees the inner state only, so avail_in can still be read.
  if (result == Z_NEED_DICT || (result == Z_BUF_ERROR && stream.avail_in == 0)) return Z_DATA_ERROR;
  return result;
}

}  // namespace util
