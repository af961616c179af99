/*
 * Reads and writes gzip files with zlib doing raw deflate only, while the headers and trailers are
 * handled here. A reading stream takes the header at opening and then inflates through one input
 * buffer, going on across members that follow each other. A writing stream puts out its header at
 * opening, compresses with each GzStreamWrite and is complete only after GzStreamClose. `err`
 * holds the stream's state between calls and decides whether later calls still work. For compress
 * and LZH files just the method is set, and the caller decodes from `file`.
 */
#include "decomposer/engines/gzip/gzstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decomposer/core/decutil.h"
#include "decomposer/io/deccalls.h"

namespace decomposer {
namespace {

constexpr uint32_t kInSize = 65536;
constexpr uint32_t kOutSize = 65536;

// Does not close the file; callers do that first. `streamReady` keeps zlib's end functions away
// from a stream whose init failed.
void Free(GzStreamState* s) {
  if (!s) return;
  if (s->streamReady) {
    if (s->writing) {
      deflateEnd(&s->stream);
    } else {
      inflateEnd(&s->stream);
    }
  }
  free(s->in);
  free(s->out);
  free(s->path);
  delete s;
}

// Overwrites the buffer, so it may be called only when all of its bytes are used. False means the
// end or a read error, and only the error sets `err`; after either, `eof` stops further reads.
bool Refill(GzStreamState* s) {
  if (s->eof) return false;
  s->inPos = 0;
  s->inCount = uint32_t(dec_fread(s->in, 1, kInSize, s->file));
  if (s->inCount == 0) {
    if (dec_ferror(s->file)) s->err = GZ_FILE_ERROR;
    s->eof = true;
    return false;
  }
  return true;
}

// The next byte, or -1 at the end of the file.
int NextByte(GzStreamState* s) {
  if (s->inPos >= s->inCount && !Refill(s)) return -1;
  return s->in[s->inPos++];
}

bool Skip(GzStreamState* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (NextByte(s) < 0) return false;
  return true;
}

// The rest of a gzip header behind 1F 8B (or 1F 9E); the first header's
// stored name is kept. False when the header is refused or cut.
bool GzipHeader(GzStreamState* s, bool keepName) {
  const int method = NextByte(s), flags = NextByte(s);
  // A cut file gives -1 for the flags, which is refused before the mask test. Headers with one of
  // the three top flag bits set are refused too.
  if (method != 8 || flags < 0 || (flags & 0xE0) != 0) return false;
  if (!Skip(s, 6)) return false;
  if (flags & 0x04) {
    const int lo = NextByte(s), hi = NextByte(s);
    // The length is stored low byte first: 04 01 gives 4 + 256 = 260 bytes to skip.
    if (lo < 0 || hi < 0 || !Skip(s, uint32_t(lo | hi << 8))) return false;
  }
  if (flags & 0x08) {
    uint32_t n = 0;
    for (int c; (c = NextByte(s)) != 0;) {
      if (c < 0) return false;
      // A name that is too long is cut, but its bytes are still read up to the zero, as the next
      // field starts there.
      if (keepName && n + 1 < kGzStoredNameRoom) s->storedName[n++] = char(c);
    }
    if (keepName) {
      s->storedName[n] = 0;
      s->hasStoredName = true;
    }
  }
  if (flags & 0x10) {
    for (int c; (c = NextByte(s)) != 0;)
      if (c < 0) return false;
  }
  // The header's checksum is skipped, not compared.
  if ((flags & 0x02) && !Skip(s, 2)) return false;
  return true;
}

// Keeps the first error; later ones do not overwrite it.
void SetError(GzStreamState* s, int32_t err) {
  if (s->err == GZ_OK || s->err == GZ_END) s->err = err;
}

bool WriteAll(GzStreamState* s, const void* data, size_t n) {
  if (n && dec_fwrite(data, 1, n, s->file) != n) {
    SetError(s, GZ_FILE_ERROR);
    return false;
  }
  return true;
}

bool DeflateOut(GzStreamState* s, int flush) {
  for (;;) {
    s->stream.next_out = s->out;
    s->stream.avail_out = kOutSize;
    const int r = deflate(&s->stream, flush);
    if (r == Z_STREAM_ERROR) {
      SetError(s, GZ_STREAM_ERROR);
      return false;
    }
    if (!WriteAll(s, s->out, kOutSize - s->stream.avail_out)) return false;
    // Finishing ends at Z_STREAM_END. Otherwise a full output buffer may hide more pending output,
    // so the loop ends only when the input is used up and room is left. Output of exactly 65536
    // bytes costs one more round that writes nothing.
    if (flush == Z_FINISH ? r == Z_STREAM_END : (s->stream.avail_in == 0 && s->stream.avail_out != 0)) return true;
  }
}

}  // namespace

GzStreamState* GzStreamOpen(const char* path, const char* mode, uint32_t mtime, const char* storedName) {
  if (!path || !mode) return nullptr;
  bool read = false, write = false;
  int level = Z_DEFAULT_COMPRESSION;
  for (const char* m = mode; *m; ++m) {
    if (*m >= '0' && *m <= '9') level = *m - '0';
    if (*m == 'r') read = true;
    if (*m == 'w' || *m == 'a') write = true;
    if (*m == '+') return nullptr;
  }
  // Exactly one of reading and writing has to be asked for.
  if (read == write) return nullptr;
  auto* s = new (std::nothrow) GzStreamState();
  if (!s) return nullptr;
  s->writing = write;
  s->path = strdup(path);
  if (!s->path) {
    Free(s);
    return nullptr;
  }
  s->file = dec_fopen(path, read ? "rb" : "wb");
  if (!s->file) {
    Free(s);
    return nullptr;
  }
  // Closes the file itself because Free leaves it open.
  auto fail = [&]() -> GzStreamState* {
    dec_fclose(s->file);
    Free(s);
    return nullptr;
  };
  if (read) {
    s->in = static_cast<uint8_t*>(malloc(kInSize));
    // Negative window bits make zlib expect raw deflate data, without header or trailer.
    if (!s->in || inflateInit2(&s->stream, -MAX_WBITS) != Z_OK) return fail();
    s->streamReady = true;
    const int a = NextByte(s), b = NextByte(s);
    if (a != 0x1F) return fail();
    if (b == 0x9D || b == 0xA0) {
      s->method = b == 0x9D ? GZ_METHOD_COMPRESS : GZ_METHOD_LZH;
    } else if (b == 0x8B || b == 0x9E) {
      if (!GzipHeader(s, true)) return fail();
      s->method = GZ_METHOD_DEFLATE;
    } else {
      return fail();
    }
    if (s->err != GZ_OK) return fail();
    return s;
  }
  s->out = static_cast<uint8_t*>(calloc(1, kOutSize));
  if (!s->out || deflateInit2(&s->stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail();
  s->streamReady = true;
  s->method = GZ_METHOD_DEFLATE;
  // A name that would not fit is left out whole, not cut.
  const bool named = storedName && strlen(storedName) < kGzStoredNameRoom;
  const uint8_t header[10] = {0x1F, 0x8B, 8, uint8_t(named ? 0x08 : 0), uint8_t(mtime), uint8_t(mtime >> 8),
                              uint8_t(mtime >> 16), uint8_t(mtime >> 24), 0, 3};
  if (!WriteAll(s, header, sizeof header)) return fail();
  if (named && !WriteAll(s, storedName, strlen(storedName) + 1)) return fail();
  s->crc = 0;
  return s;
}

int32_t GzStreamRead(GzStreamState* s, void* buffer, uint32_t length) {
  uint32_t produced = 0;
  return GzStreamReadSome(s, buffer, length, &produced);
}

// Returns the bytes decoded, 0 at the end or -1 on an error; `produced` then still tells how many
// bytes came out before the error. At a cut file the call returns what it has and later calls
// return 0.
int32_t GzStreamReadSome(GzStreamState* s, void* buffer, uint32_t length, uint32_t* produced) {
  *produced = 0;
  if (!s || s->writing || s->method != GZ_METHOD_DEFLATE) return -1;
  if (s->err == GZ_END) return 0;
  if (s->err != GZ_OK && s->err != GZ_TRUNCATED) return -1;
  // The count is returned as int32_t, which cannot hold this length.
  if (length >= 0x80000000u) {
    s->err = GZ_DATA_ERROR;
    return -1;
  }
  if (length == 0 || s->err == GZ_TRUNCATED) return 0;
  s->stream.next_out = static_cast<Bytef*>(buffer);
  s->stream.avail_out = length;
  while (s->stream.avail_out > 0) {
    if (s->inPos >= s->inCount && !Refill(s)) {
      if (s->err == GZ_FILE_ERROR) return -1;
      s->err = GZ_TRUNCATED;
      break;
    }
    s->stream.next_in = s->in + s->inPos;
    s->stream.avail_in = s->inCount - s->inPos;
    const int r = inflate(&s->stream, Z_NO_FLUSH);
    // Bytes zlib left unused stay in the buffer, where the trailer and the next header are read
    // from.
    s->inPos = s->inCount - s->stream.avail_in;
    *produced = length - s->stream.avail_out;
    if (r == Z_STREAM_ERROR || r == Z_NEED_DICT) {
      s->err = GZ_STREAM_ERROR;
      return -1;
    }
    if (r == Z_MEM_ERROR) {
      s->err = GZ_MEMORY;
      return -1;
    }
    if (r == Z_DATA_ERROR) {
      s->err = GZ_DATA_ERROR;
      return -1;
    }
    if (r == Z_STREAM_END) {
      // The trailer is not checked; a short one is no error. A gzip header
      // behind it starts the next member; anything else ends the data.
      Skip(s, 8);
      const int a = NextByte(s);
      const int b = a == 0x1F ? NextByte(s) : -1;
      if (a == 0x1F && (b == 0x8B || b == 0x9E) && GzipHeader(s, false)) {
        // Leaves the output position alone, so the next member continues in the same buffer.
        inflateReset(&s->stream);
      } else {
        s->err = GZ_END;
        break;
      }
    }
  }
  *produced = length - s->stream.avail_out;
  return int32_t(*produced);
}

// Returns `length` or 0, never a partial count. The checksum and total cover the uncompressed
// bytes and are updated only after they were compressed and written.
int32_t GzStreamWrite(GzStreamState* s, const void* buffer, uint32_t length) {
  if (!s || !s->writing || s->err != GZ_OK || length == 0) return 0;
  if (length >= 0x80000000u) {
    s->err = GZ_DATA_ERROR;
    return 0;
  }
  s->stream.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
  s->stream.avail_in = length;
  if (!DeflateOut(s, Z_NO_FLUSH)) return 0;
  s->crc = DecCRC32Update(s->crc, buffer, length);
  s->total += length;
  return int32_t(length);
}

int32_t GzStreamClose(GzStreamState* s) {
  if (!s) return -2;
  int32_t result = 0;
  if (s->writing) {
    if (s->err == GZ_OK && DeflateOut(s, Z_FINISH)) {
      // The trailer holds the size modulo 2^32: 5368709120 bytes are stored as 1073741824.
      const uint32_t size = uint32_t(s->total);
      const uint8_t trailer[8] = {uint8_t(s->crc),  uint8_t(s->crc >> 8),  uint8_t(s->crc >> 16),
                                  uint8_t(s->crc >> 24), uint8_t(size),     uint8_t(size >> 8),
                                  uint8_t(size >> 16), uint8_t(size >> 24)};
      // A failure here is kept in `err`, which is read just below.
      WriteAll(s, trailer, sizeof trailer);
    }
    result = s->err;
  } else {
    // A reading stream reports only a cut file here; other errors were returned by the read that
    // met them.
    result = s->err == GZ_TRUNCATED ? GZ_TRUNCATED : 0;
  }
  if (dec_fclose(s->file) != 0) result = -1;
  Free(s);
  return result;
}

}  // namespace decomposer
