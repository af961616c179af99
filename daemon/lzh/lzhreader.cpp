#include "daemon/lzh/lzhreader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "decomposer/engines/lha/lhacodec.h"
#include "decomposer/engines/lha/lhadecoder.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/sdkio.h"

namespace {

constexpr uint32_t kInputSize = 4096;
constexpr uint32_t kHeaderBufferSize = 4096;

// The methods the reader takes, in the format's order; the others ("-lh6-",
// "-lh7-", "-lhd-", unknown ids) fail their member.
const char* const kReaderMethods[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-",
                                      "-lh5-", "-lzs-", "-lz5-", "-lz4-"};
const int kLibraryMethod[] = {KorLHA::kLh0, KorLHA::kLh1, KorLHA::kLh2, KorLHA::kLh3, KorLHA::kLh4,
                              KorLHA::kLh5, KorLHA::kLzs, KorLHA::kLz5, KorLHA::kLz4};

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// The decomposer IO the LHA library reads and writes through, pushed on
// the calling thread while a member decodes.
class LzhIo {
 public:
  LzhIo() {
    if (CDecSDKIO::Create(&io_, CDecIOAccessManager::GetInstance()) != 0) io_ = nullptr;
    if (CFilteredIDecFiles::Create(&files_) != 0) files_ = nullptr;
    if (io_ && files_) io_->SetFiles(files_);
  }
  ~LzhIo() {
    if (files_) CFilteredIDecFiles::Delete(files_);
    if (io_) CDecSDKIO::Delete(io_);
  }
  LzhIo(const LzhIo&) = delete;
  LzhIo& operator=(const LzhIo&) = delete;
  bool ok() const { return io_ && files_; }
  IDecIO* io() { return io_; }

 private:
  IDecIO* io_ = nullptr;
  IDecFiles* files_ = nullptr;
};

struct LzhDecoderState {
  // The archive input: 4096 bytes read ahead, input[0] at bufferStart.
  uint8_t input[kInputSize];
  uint32_t fill = 0, position = 0;
  bool endOfFile = false;
  uint64_t bufferStart = 0;
  // The CRC-16 of the member produced last, and the decode status of this
  // reader (one per reader, not per process).
  uint16_t crc = 0;
  bool decodeFailed = false;
  uint64_t outputLimit = 0;
  LzhIo io;
};

uint16_t LzhCrc16(uint16_t crc, const void* data, size_t length) { return KorLHA::Crc16(crc, data, length); }

int LzhMethodIndex(const char method[5]) {
  for (size_t i = 0; i < sizeof kReaderMethods / sizeof kReaderMethods[0]; ++i) {
    if (memcmp(method, kReaderMethods[i], 5) == 0) return int(i);
  }
  return -1;
}

namespace {

uint64_t Offset(const LzhDecoderState* s) { return s->bufferStart + s->position; }

int64_t FileLength(int32_t fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

bool Refill(LzhDecoderState* s, int32_t fd) {
  s->bufferStart += s->fill;
  s->fill = s->position = 0;
  ssize_t n;
  do {
    n = read(fd, s->input, kInputSize);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    s->endOfFile = true;
    return false;
  }
  s->fill = uint32_t(n);
  const int64_t length = FileLength(fd);
  s->endOfFile = length >= 0 && uint64_t(length) <= s->bufferStart + s->fill;
  return true;
}

// Reads n bytes through the input buffer; false when the file ends first.
bool ReadInput(LzhDecoderState* s, int32_t fd, uint8_t* out, uint32_t n) {
  while (n > 0) {
    if (s->position == s->fill && !Refill(s, fd)) return false;
    const uint32_t take = n < s->fill - s->position ? n : s->fill - s->position;
    memcpy(out, s->input + s->position, take);
    s->position += take;
    out += take;
    n -= take;
  }
  return true;
}

// Moves to an offset of the archive: inside the buffer by its position,
// beyond it by a seek of the descriptor.
bool SeekInput(LzhDecoderState* s, int32_t fd, uint64_t offset) {
  if (offset >= s->bufferStart && offset <= s->bufferStart + s->fill) {
    s->position = uint32_t(offset - s->bufferStart);
    return true;
  }
  if (lseek(fd, off_t(offset), SEEK_SET) != off_t(offset)) return false;
  s->bufferStart = offset;
  s->fill = s->position = 0;
  s->endOfFile = false;
  return true;
}

void CopyName(char* to, const uint8_t* from, size_t n) {
  // A name longer than the record holds is cut to its 255 bytes.
  if (n > 255) n = 255;
  memcpy(to, from, n);
  to[n] = 0;
}

// Applies one extended header record; false when it is malformed.
void ApplyExtended(LzhHeader* h, uint8_t type, const uint8_t* data, uint32_t length) {
  if (type == 0x01) {
    CopyName(h->name, data, length);
  } else if (type == 0x40 && length >= 1 && (h->osId == 0 || h->osId == 'H' || h->osId == 'M')) {
    h->attribute = data[0];
  }
}

}  // namespace

int32_t LzhReadHeader(LzhDecoderState* s, int32_t fd, LzhHeader* h) {
  uint8_t first = 0;
  if (!ReadInput(s, fd, &first, 1) || first == 0) return 0;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kHeaderBufferSize]);
  if (!buffer) return -4;
  uint8_t* b = buffer.get();
  b[0] = first;
  // Up to the level byte (offset 20), then by the level.
  if (!ReadInput(s, fd, b + 1, 20)) return -1;
  *h = LzhHeader{};
  h->headerSize = first;
  h->level = b[20];
  uint32_t total = 0;  // bytes of the base header
  if (h->level == 2) {
    total = Le16(b);
    if (total < 26 || total > kHeaderBufferSize) return -1;
  } else if (h->level <= 1) {
    if (first < 20) return -1;
    total = uint32_t(first) + 2;
  } else {
    return -1;
  }
  if (!ReadInput(s, fd, b + 21, total - 21)) return -1;
  memcpy(h->method, b + 2, 5);
  h->packedSize = Le32(b + 7);
  h->unpackedSize = Le32(b + 11);
  h->timeStamp = Le32(b + 15);
  h->attribute = b[19];

  if (h->level <= 1) {
    uint8_t sum = 0;
    for (uint32_t i = 2; i < total; ++i) sum = uint8_t(sum + b[i]);
    if (sum != b[1]) return -1;
    const uint32_t n = b[21];
    if (n > uint32_t(first)) return -1;
    const uint32_t r = uint32_t(first) - n;
    if (r != 20 && r != 22 && r < 24) return -1;
    CopyName(h->name, b + 22, n);
    if (r == 22 || r >= 24) h->crc16 = Le16(b + 22 + n);
    if (r >= 24) h->osId = b[24 + n];
    // A level-1 header ends on the first extended header's size.
    if (h->level == 1 && r < 25) return -1;
  } else {
    h->crc16 = Le16(b + 21);
    h->osId = b[23];
  }

  if (h->level >= 1) {
    uint32_t at = h->level == 1 ? first : 24;  // the first size field
    uint32_t end = total;                      // level 1: grows as records are read
    uint64_t extended = 0;
    for (;;) {
      if (at + 2 > end) return -1;
      const uint32_t size = Le16(b + at);
      if (size == 0) break;
      // A record holds its type and the next size field at least.
      if (size < 3) return -1;
      if (h->level == 1) {
        if (end + size > kHeaderBufferSize || !ReadInput(s, fd, b + end, size)) return -1;
        end += size;
        extended += size;
      } else if (at + 2 + size > end) {
        return -1;
      }
      ApplyExtended(h, b[at + 2], b + at + 3, size - 3);
      at += size;
    }
    if (h->level == 1) {
      if (extended > h->packedSize) return -1;
      h->packedSize -= uint32_t(extended);
    }
  }
  // The data must lie within the file.
  const int64_t length = FileLength(fd);
  h->dataOffset = Offset(s);
  if (length < 0 || h->dataOffset > uint64_t(length) || h->packedSize > uint64_t(length) - h->dataOffset) return -1;
  return 1;
}

namespace {

// Decodes or copies the member's data from the archive into out with the
// LHA library; false on any failure of the decoder or a write.
bool Decode(LzhDecoderState* s, int32_t archiveFd, int32_t outFd, const LzhHeader* h, int index) {
  if (!s->io.ok()) return false;
  CDecIOAccessManager::GetInstance()->PushIO(s->io.io());
  char inPath[64], outPath[64];
  snprintf(inPath, sizeof inPath, "/proc/self/fd/%d", archiveFd);
  snprintf(outPath, sizeof outPath, "/proc/self/fd/%d", outFd);
  DecFile in = dec_fopen(inPath, "rb");
  DecFile out = dec_fopen(outPath, "r+b");
  bool ok = in && out && dec_fseek64(in, int64_t(h->dataOffset), SEEK_SET) == 0;
  if (ok) {
    KorLHA::CErrorList errors;
    KorLHA::CLHADecoder decoder(&errors);
    KorLHA::DecodeStops stops;
    s->crc = decoder.DecodeLArc(in, out, h->unpackedSize, h->packedSize, kLibraryMethod[index], &stops);
    ok = errors.Last() == KorLHA::E_LHA_OK && !stops.sizeLimit && !stops.abort && !stops.ratio;
  }
  if (in) dec_fclose(in);
  if (out && dec_fclose(out) != 0) ok = false;
  CDecIOAccessManager::GetInstance()->PopIO(s->io.io());
  return ok;
}

}  // namespace

bool LzhExtractMember(LzhDecoderState* s, int32_t fd, LzhHeader* h, const char* outputPath) {
  const int index = LzhMethodIndex(h->method);
  if (index < 0) return false;
  if (s->outputLimit != 0 && h->unpackedSize > s->outputLimit) return false;
  // A new file, or an old one emptied: never a stale tail, never through a
  // link.
  const int out = open(outputPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    errno = 0;
    return false;
  }
  // An older file taken over keeps no wider mode than a new one.
  if (fchmod(out, 0600) != 0) {
    close(out);
    unlink(outputPath);
    return false;
  }
  s->decodeFailed = false;
  s->crc = 0;
  bool ok = Decode(s, fd, out, h, index);
  if (ok) {
    struct stat st {};
    ok = fstat(out, &st) == 0 && uint64_t(st.st_size) >= h->unpackedSize &&
         (s->outputLimit == 0 || uint64_t(st.st_size) <= s->outputLimit);
  }
  if (close(out) != 0) ok = false;
  // The member's CRC-16 is the proof of its bytes.
  if (ok && s->crc != h->crc16) ok = false;
  s->decodeFailed = !ok;
  if (!ok) unlink(outputPath);
  return ok;
}

LzhReader::LzhReader() = default;
LzhReader::~LzhReader() { LzhClose(this); }

namespace {

bool HasLzhExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  return strncasecmp(path.c_str() + dot + 1, "LZH", 3) == 0;
}

void CloseOwned(LzhReader* r) {
  if (r->ownsDescriptor && r->stream && r->stream->fd >= 0) {
    close(r->stream->fd);
    r->stream->fd = -1;
  }
  r->ownsDescriptor = false;
}

}  // namespace

int32_t LzhOpen(LzhReader* r) {
  if (!r || !r->stream) return -5;
  if (!HasLzhExtension(r->stream->path)) {
    r->state.reset();
    r->header.reset();
    r->ownsDescriptor = false;
    return -2;
  }
  if (r->stream->fd == -1) {
    r->stream->fd = open(r->stream->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r->stream->fd < 0) return -5;
    r->ownsDescriptor = true;
  }
  const int32_t fd = r->stream->fd;
  uint8_t head[4];
  if (lseek(fd, 0, SEEK_SET) != 0 || read(fd, head, 4) != 4) {
    CloseOwned(r);
    return -5;
  }
  if (head[2] != '-' || head[3] != 'l') {
    CloseOwned(r);
    return -2;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    CloseOwned(r);
    return -5;
  }
  r->state.reset(new (std::nothrow) LzhDecoderState());
  r->header.reset(new (std::nothrow) LzhHeader());
  if (!r->state || !r->header) {
    r->state.reset();
    r->header.reset();
    CloseOwned(r);
    return -4;
  }
  r->state->outputLimit = r->outputLimit;
  return 0;
}

int32_t LzhExtractNext(const char* outputPath, const char** name, LzhReader* r) {
  if (!r || !r->state || !r->header || !r->stream || r->stream->fd < 0) return -99;
  LzhDecoderState* s = r->state.get();
  LzhHeader* h = r->header.get();
  const int32_t fd = r->stream->fd;
  for (;;) {
    const int32_t read = LzhReadHeader(s, fd, h);
    if (read == -4) return -4;
    if (read != 1) return -99;
    if (h->name[0] != 0) break;
    // A member without a name: skip its data.
    if (!SeekInput(s, fd, h->dataOffset + h->packedSize)) return -99;
  }
  const bool ok = LzhExtractMember(s, fd, h, outputPath);
  // The next header follows the member's data by its packed size, however
  // much of it the decoder took.
  if (!SeekInput(s, fd, h->dataOffset + h->packedSize)) {
    if (ok) unlink(outputPath);
    return -99;
  }
  if (!ok) return -1;
  if (name) *name = h->name;
  return 0;
}

void LzhClose(LzhReader* r) {
  if (!r) return;
  CloseOwned(r);
  r->state.reset();
  r->header.reset();
}
