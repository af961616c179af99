// The writing side of CLHAArchive: a rebuild carries the old archive over
// byte for byte and writes only replaced members anew.
#include <cstdio>
#include <cstring>

#include "decomposer/engines/lha/lhaarchive.h"
#include "decomposer/io/deccalls.h"

namespace KorLHA {

namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// The method a replacement member is written with.
const char* ReplacementMethod(const char* method) {
  if (memcmp(method, "-lh0-", 5) == 0) return "-lh0-";
  if (memcmp(method, "-lh", 3) == 0 && method[3] >= '1' && method[3] <= '4' && method[4] == '-') return "-lh1-";
  return "-lh5-";
}

// Splits a name at its last 0xFF into the directory part (with the 0xFF)
// and the base name.
void SplitName(const char* name, size_t* directoryLength) {
  const char* last = strrchr(name, '\xFF');
  *directoryLength = last ? size_t(last - name) + 1 : 0;
}

}  // namespace

_E_LHA_ERROR CLHAArchive::WriteHeader(DecFile out, CLHAHeader* h) {
  uint8_t b[kHeaderBufferSize] = {};
  size_t size = 0;
  const size_t nameLength = strlen(h->name);
  size_t directoryLength = 0;
  SplitName(h->name, &directoryLength);
  const char* base = h->name + directoryLength;
  const size_t baseLength = nameLength - directoryLength;
  switch (h->level) {
    case 0: {
      size_t n = nameLength > 233 ? 233 : nameLength;
      b[0] = uint8_t(n + 22);
      memcpy(b + 2, h->method, 5);
      Put32(b + 7, h->packedSize);
      Put32(b + 11, h->uncompressedSize);
      Put32(b + 15, h->time);
      b[19] = h->attribute;
      b[20] = 0;
      b[21] = uint8_t(n);
      memcpy(b + 22, h->name, n);
      Put16(b + 22 + n, h->dataCrc);
      uint8_t sum = 0;
      for (size_t i = 2; i <= n + 23; ++i) sum = uint8_t(sum + b[i]);
      b[1] = sum;
      size = n + 24;
      break;
    }
    case 1: {
      const bool inline_ = baseLength < 231;
      const size_t n = inline_ ? baseLength : 0;
      const size_t H = n + 25;
      size_t extended = (inline_ ? 0 : baseLength + 3) + (directoryLength ? directoryLength + 3 : 0);
      b[0] = uint8_t(H);
      memcpy(b + 2, h->method, 5);
      Put32(b + 7, uint32_t(h->packedSize + extended));
      Put32(b + 11, h->uncompressedSize);
      Put32(b + 15, h->time);
      b[19] = 0x20;
      b[20] = 1;
      b[21] = uint8_t(n);
      memcpy(b + 22, base, n);
      Put16(b + 22 + n, h->dataCrc);
      b[24 + n] = 0;
      size_t at = H;
      auto extension = [&](uint8_t type, const char* data, size_t length) {
        Put16(b + at, uint32_t(length + 3));  // the size announced before it
        b[at + 2] = type;
        memcpy(b + at + 3, data, length);
        at += 3 + length;
      };
      if (!inline_) extension(0x01, base, baseLength);
      if (directoryLength) extension(0x02, h->name, directoryLength);
      Put16(b + at, 0);
      size = at + 2;
      uint8_t sum = 0;
      for (size_t i = 2; i <= H + 1; ++i) sum = uint8_t(sum + b[i]);
      b[1] = sum;
      break;
    }
    case 2: {
      memcpy(b + 2, h->method, 5);
      Put32(b + 7, h->packedSize);
      Put32(b + 11, h->uncompressedSize);
      Put32(b + 15, h->time);
      b[19] = 0x20;
      b[20] = 2;
      Put16(b + 21, h->dataCrc);
      b[23] = 0;
      Put16(b + 24, 5);
      b[26] = 0x00;  // header CRC, filled below
      Put16(b + 29, uint32_t(baseLength + 3));
      b[31] = 0x01;
      memcpy(b + 32, base, baseLength);
      size_t at = 32 + baseLength;
      if (directoryLength) {
        Put16(b + at, uint32_t(directoryLength + 3));
        b[at + 2] = 0x02;
        memcpy(b + at + 3, h->name, directoryLength);
        at += 3 + directoryLength;
      }
      Put16(b + at, 0);
      size = at + 2;
      if ((size & 0xFF) == 0) b[size++] = 0;
      Put16(b, uint32_t(size));
      Put16(b + 27, Crc16(0, b, size));
      break;
    }
    default:
      errors_.Add(E_LHA_LEVEL_NOT_WRITABLE);
      return errors_.Last();
  }
  if (dec_fwrite(b, 1, size, out) != size) errors_.Add(E_LHA_WRITE);
  dec_fflush(out);
  return errors_.Last();
}

_E_LHA_ERROR CLHAArchive::WriteMember(DecFile source, DecFile out, CLHAHeader* h) {
  int64_t headerAt = dec_ftell64(out);
  h->packedSize = 0;
  h->dataCrc = 0;
  if (WriteHeader(out, h) != E_LHA_OK) return errors_.Last();
  if (h->uncompressedSize == 0) return errors_.Last();
  int64_t sourceAt = dec_ftell64(source);
  int64_t dataAt = dec_ftell64(out);
  if (!encoder_) {
    errors_.Add(E_LHA_NULL_ARGUMENT);
    return errors_.Last();
  }
  uint32_t bytes = 0, packed = 0;
  uint16_t crc = 0;
  bool store = memcmp(h->method, "-lh0-", 5) == 0;
  if (!store) {
    crc = encoder_->Encode(source, out, h->uncompressedSize, &bytes, &packed, h->method);
    if (errors_.Last() != E_LHA_OK) return errors_.Last();
    store = packed >= bytes;
  }
  if (store) {
    if (dec_fseek64(source, sourceAt, SEEK_SET) != 0 || dec_fseek64(out, dataAt, SEEK_SET) != 0) {
      errors_.Add(E_LHA_SEEK);
      return errors_.Last();
    }
    crc = 0;
    uint64_t done = CopyStored(&errors_, source, out, h->uncompressedSize, &crc);
    dec_fflush(out);
    if (errors_.Last() != E_LHA_OK) return errors_.Last();
    memcpy(h->method, "-lh0-", 5);
    bytes = packed = uint32_t(done);
    // A member that shrank before the store leaves no stale bytes: the
    // stored data is at least as long as what the encoder wrote.
  }
  h->dataCrc = crc;
  h->uncompressedSize = bytes;
  h->packedSize = packed;
  int64_t endAt = dec_ftell64(out);
  if (dec_fseek64(out, headerAt, SEEK_SET) != 0) {
    errors_.Add(E_LHA_SEEK);
    return errors_.Last();
  }
  WriteHeader(out, h);
  if (dec_fseek64(out, endAt, SEEK_SET) != 0) errors_.Add(E_LHA_SEEK);
  return errors_.Last();
}

_E_LHA_ERROR CLHAArchive::AddFile(const char* sourcePath, DecFile out, const CLHAHeader* templateHeader) {
  CLHAHeader h;
  memset(&h, 0, sizeof h);
  h.level = templateHeader->level > 2 ? 2 : templateHeader->level;
  h.time = templateHeader->time;
  memcpy(h.method, ReplacementMethod(templateHeader->method), 5);
  memcpy(h.name, templateHeader->name, sizeof h.name);
  h.name[sizeof h.name - 1] = 0;
  struct stat64 st {};
  if (dec_stat64(sourcePath, &st) != 0) {
    errors_.Add(E_LHA_SOURCE_OPEN);
    return errors_.Last();
  }
  if (uint64_t(st.st_size) >= 0x80000000ull) {
    // Sizes of 2 GiB and more do not fit the header fields we write.
    errors_.Add(E_LHA_BAD_DATA);
    return errors_.Last();
  }
  h.uncompressedSize = uint32_t(st.st_size);
  DecFile source = dec_fopen(sourcePath, "rb");
  if (source && out) {
    WriteMember(source, out, &h);
  } else {
    errors_.Add(E_LHA_SOURCE_OPEN);
  }
  if (source) dec_fclose(source);
  return errors_.Last();
}

_E_LHA_ERROR CLHAArchive::CopyAndReplace(CLHAHeader* templateHeader, const char* newArchivePath,
                                         const char* sourcePath, int mode) {
  errors_.Reset();
  if (!output_ && newArchivePath) output_ = dec_fopen(newArchivePath, "wb");
  if (!archive_ || !output_ || !encoder_ || !templateHeader) {
    errors_.Add(E_LHA_NULL_ARGUMENT);
    return errors_.Last();
  }
  int64_t resume = dec_ftell64(archive_);
  const uint64_t start = templateHeader->headerStart;
  if (start < copyPosition_) {
    errors_.Add(E_LHA_BAD_DATA);  // members are rewritten in archive order only
    return errors_.Last();
  }
  if (start != copyPosition_) {
    if (dec_fseek64(archive_, int64_t(copyPosition_), SEEK_SET) != 0) {
      errors_.Add(E_LHA_SEEK);
      return errors_.Last();
    }
    CopyStored(&errors_, archive_, output_, start - copyPosition_, nullptr);
    if (errors_.Last() != E_LHA_OK) return errors_.Last();
  }
  if ((mode == 0 || mode == 1) && sourcePath) AddFile(sourcePath, output_, templateHeader);
  const uint64_t memberEnd =
      uint64_t(templateHeader->headerStart) + templateHeader->headerSize + templateHeader->packedSize;
  if (resume < 0 || dec_fseek64(archive_, resume, SEEK_SET) != 0) {
    errors_.Add(E_LHA_SEEK);
  } else {
    copyPosition_ = memberEnd;
  }
  return errors_.Last();
}

_E_LHA_ERROR CLHAArchive::Close() {
  if (!archive_) {
    if (output_) {
      dec_fclose(output_);
      output_ = nullptr;
    }
    return E_LHA_NOT_OPEN;
  }
  _E_LHA_ERROR result = E_LHA_OK;
  if (output_) {
    bool ok = dec_fseek64(archive_, 0, SEEK_END) == 0;
    int64_t size = ok ? dec_ftell64(archive_) : -1;
    ok = ok && size >= 0 && dec_fseek64(archive_, int64_t(copyPosition_), SEEK_SET) == 0;
    if (ok && uint64_t(size) > copyPosition_) {
      CErrorList copyErrors;
      CopyStored(&copyErrors, archive_, output_, uint64_t(size) - copyPosition_, nullptr);
      ok = copyErrors.Last() == E_LHA_OK;
    } else if (ok) {
      ok = dec_fputc(0, output_) != EOF;  // the end marker
    }
    if (dec_fclose(output_) != 0) ok = false;
    output_ = nullptr;
    if (!ok) result = E_LHA_CLOSE;
  }
  if (dec_fclose(archive_) != 0) result = E_LHA_CLOSE;
  archive_ = nullptr;
  copyPosition_ = 0;
  return result;
}

}  // namespace KorLHA
