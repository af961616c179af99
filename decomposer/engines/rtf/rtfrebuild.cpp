// The rebuilt document: the source copied front to back, each edited
// object's data replaced or left out on the way.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "decomposer/core/decengine.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/engines/rtf/rtfreader.h"
#include "decomposer/io/decstream.h"

using namespace decomposer;

namespace rtfengine {

namespace {

constexpr DECRESULT kFail = DecErr(0x80004005);
// Also sizes the digit buffer in AppendHex, which holds two characters for each byte of a piece.
constexpr size_t kRebuildCopyPiece = 1024;
// 39 bytes make 78 hex digits, the length of one data line in the rebuilt document.
constexpr uint32_t kHexBytesPerLine = 39;

// Each byte is widened before its shift, so a high top byte cannot become a sign bit. The bytes 02
// 01 00 00 give 258.
uint32_t RebuildLe32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A 32-bit value as the hexadecimal digits of its little-endian bytes.
void Le32Bytes(uint32_t v, uint8_t* out) {
  // Low byte first: 258 gives 02 01 00 00, which AppendHex then writes as "02010000".
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}

bool WriteText(DecFile out, const char* text) {
  size_t n = strlen(text);
  return dec_fwrite(text, 1, n, out) == n;
}

}  // namespace

// Writes at the stream's current position, so it serves both for appending and for patching a
// field in place. A count of 0 writes nothing and succeeds.
DECRESULT RTFDocumentReader::AppendHex(void* out, const uint8_t* data, uint32_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  char text[2 * kRebuildCopyPiece];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    text[n++] = kDigits[data[i] >> 4];
    text[n++] = kDigits[data[i] & 15];
    // Flushes when the buffer is full and after the last byte, so no digits stay behind.
    if (n == sizeof text || i + 1 == count) {
      if (dec_fwrite(text, 1, n, static_cast<DecFile>(out)) != n) return kFail;
      n = 0;
    }
  }
  return 0;
}

// With a nonzero action nothing is started and the call still succeeds, so callers learn from
// Rebuilding() whether a document is being built. pathOut must have room for kDecNameSize bytes.
DECRESULT RTFDocumentReader::BeginRebuild(CDecEngine* engine, IDecomposerEx* decomposer,
                                          IDecContainerObjectEx* container, uint16_t action, char* pathOut) {
  if (action != 0) return 0;
  char name[kDecNameSize];
  uint32_t size = sizeof name;
  uint32_t charset = 0;
  uint32_t nameType = 2;
  if (container->GetName(name, &size, &charset) < 0) name[0] = 0;
  container->GetNameType(&nameType);
  char extension[kDecNameSize];
  CDecEngine::GetFileExtension(name, nameType, extension);
  char path[kDecNameSize];
  if (engine->CreateTempFile(extension, path, decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  snprintf(rebuiltPath_, sizeof rebuiltPath_, "%s", path);
  snprintf(pathOut, kDecNameSize, "%s", path);
  // Leaves an empty file behind: the later steps reopen it by path with "ab" or "r+b", and "r+b"
  // needs a file that exists.
  DecStream created(dec_fopen(rebuiltPath_, "wb"));
  if (!created || !DecCloseStream(created)) {
    dec_remove(rebuiltPath_);
    rebuiltPath_[0] = 0;
    pathOut[0] = 0;
    return DecErr(DECERR_TEMPFILE_CREATE);
  }
  // Set last, because DiscardRebuild removes the file only while this flag is on.
  rebuilding_ = true;
  copyPosition_ = 0;
  return 0;
}

// May be called repeatedly. After a successful FinishRebuild the flag is already off, so the
// finished document stays on disk.
void RTFDocumentReader::DiscardRebuild() {
  if (rebuilding_ && rebuiltPath_[0]) dec_remove(rebuiltPath_);
  rebuilding_ = false;
  rebuiltPath_[0] = 0;
}

// copyPosition_ is the source offset up to which everything has been copied, replaced or left out;
// offset itself is not copied. Going backwards fails, so edits must come in document order.
DECRESULT RTFDocumentReader::CopyOriginalTo(int64_t offset) {
  if (offset == copyPosition_) return 0;
  if (offset < copyPosition_ || !rebuilding_) return kFail;
  DecStream out(dec_fopen(rebuiltPath_, "ab"));
  if (!out) return kFail;
  uint8_t piece[kRebuildCopyPiece];
  while (copyPosition_ < offset) {
    uint32_t want = uint32_t(offset - copyPosition_ < int64_t(kRebuildCopyPiece) ? offset - copyPosition_ : kRebuildCopyPiece);
    uint32_t got = 0;
    accessor_->Read(uint64_t(copyPosition_), piece, want, &got);
    // A short read is an error here, unlike in FinishRebuild, because the caller named an offset
    // that the source must reach.
    if (got != want || dec_fwrite(piece, 1, got, out.get()) != got) return kFail;
    copyPosition_ += got;
  }
  return DecCloseStream(out) ? 0 : DecErr(DECERR_CONTAINER_CLOSE);
}

// Copies whatever follows the last edit, up to the end of the source. Without a started rebuild it
// does nothing and succeeds.
DECRESULT RTFDocumentReader::FinishRebuild() {
  if (!rebuilding_) return 0;
  DecStream out(dec_fopen(rebuiltPath_, "ab"));
  DECRESULT rc = out ? 0 : DecErr(DECERR_TEMPFILE_WRITE);
  uint8_t piece[kRebuildCopyPiece];
  while (rc >= 0) {
    uint32_t got = 0;
    accessor_->Read(uint64_t(copyPosition_), piece, kRebuildCopyPiece, &got);
    if (got == 0) break;
    if (dec_fwrite(piece, 1, got, out.get()) != got) rc = DecErr(DECERR_TEMPFILE_WRITE);
    copyPosition_ += got;
  }
  // A close error is reported only when no earlier error is waiting to be returned.
  if (!DecCloseStream(out) && rc >= 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  if (rc < 0) {
    DiscardRebuild();
  } else {
    rebuilding_ = false;
  }
  return rc;
}

// The work sits in a lambda so that each early return passes the one check at the end, which
// discards the half-written document on failure.
DECRESULT RTFDocumentReader::ReplaceObject(RTFObjectInfo* info, const char* newFile) {
  DECRESULT rc = [&]() -> DECRESULT {
    if (!info || !newFile) return kFail;
    if (CopyOriginalTo(info->dataStart) < 0) return kFail;
    DecStream in(dec_fopen(newFile, "rb"));
    if (!in || dec_fseek64(in.get(), 0, SEEK_END) != 0) return kFail;
    int64_t newSize = dec_ftell64(in.get());
    // The size must fit the four-byte length fields written below. An empty file is accepted.
    if (newSize < 0 || newSize > int64_t(UINT32_MAX) || dec_fseek64(in.get(), 0, SEEK_SET) != 0) return kFail;
    const int32_t dataDepth = info->dataDepth;
    // Reading restarts at the object's data, whatever position, depth or raw count an earlier call
    // left.
    position_ = info->dataStart;
    depth_ = dataDepth;
    rawLeft_ = 0;

    if (info->ole) {
      // Header and class name stay as they are; the sizes follow as text.
      uint8_t header[12];
      if (ReadData(header, sizeof header, dataDepth) != sizeof header) return kFail;
      std::string className;
      int b;
      // The name is read through to its NUL, but 16 characters are enough to tell "package" from
      // longer names. A negative result means the data ended first.
      while ((b = ReadDataByte(dataDepth)) > 0) {
        if (className.size() < 16) className += char(b);
      }
      // Copies the header and name from the source as text, including the digits of the NUL.
      if (b < 0 || CopyOriginalTo(position_) < 0) return kFail;
      uint8_t sizes[12];
      if (ReadData(sizes, sizeof sizes, dataDepth) != sizeof sizes) return kFail;
      // Named topics or items are not written back: such an object is not
      // replaced rather than rebuilt with its names cut off.
      if (RebuildLe32(sizes) != 0 || RebuildLe32(sizes + 4) != 0) return kFail;
      const uint32_t native = RebuildLe32(sizes + 8);
      bool package = className.size() == 7 && strcasecmp(className.c_str(), "package") == 0;

      DecStream out(dec_fopen(rebuiltPath_, "ab"));
      if (!out || AppendHex(out.get(), sizes, 8) < 0) return kFail;
      // Taken after a write, when an appending stream stands at the end of the file. The native
      // size field starts here.
      int64_t sizeAt = dec_ftell64(out.get());
      uint8_t word[4];
      // Final for a plain object. For a package it holds the place with eight digits until the
      // record's full size is known.
      Le32Bytes(uint32_t(newSize), word);
      if (sizeAt < 0 || AppendHex(out.get(), word, 4) < 0) return kFail;
      if (package) {
        uint64_t used = 0;
        uint32_t counted = 0;
        // Refuses to read past the native data, which keeps used at or below native and the
        // subtractions below from wrapping.
        auto take = [&](uint8_t* into, uint32_t n) {
          if (used + n > native || ReadData(into, n, dataDepth) != n) return false;
          used += n;
          return true;
        };
        uint8_t pair[2];
        // The line break is part of the layout that the patch below writes over: eight digits,
        // then CR LF.
        if (!take(pair, 2) || (pair[0] | pair[1] << 8) != 2 || !WriteText(out.get(), "\r\n0200")) return kFail;
        counted += 2;
        for (int text = 0; text < 2; ++text) {  // the label, then the source path, each with its NUL
          for (;;) {
            uint8_t b;
            if (!take(&b, 1) || AppendHex(out.get(), &b, 1) < 0) return kFail;
            ++counted;
            if (b == 0) break;
          }
        }
        if (!take(pair, 2) || AppendHex(out.get(), pair, 2) < 0) return kFail;  // reserved
        if (!take(pair, 2) || (pair[0] | pair[1] << 8) != 3 || !WriteText(out.get(), "0300")) return kFail;
        if (!take(word, 4) || AppendHex(out.get(), word, 4) < 0) return kFail;
        uint32_t tempLength = RebuildLe32(word);
        // Two reserved bytes, two for the word 3 and four for the length just read. counted holds
        // decoded bytes, not digits or line breaks.
        counted += 8;
        if (uint64_t(tempLength) > native - used) return kFail;
        for (uint32_t left = tempLength; left > 0;) {
          uint8_t piece[kRebuildCopyPiece];
          uint32_t n = left < kRebuildCopyPiece ? left : uint32_t(kRebuildCopyPiece);
          if (!take(piece, n) || AppendHex(out.get(), piece, n) < 0) return kFail;
          left -= n;
        }
        counted += tempLength;
        Le32Bytes(uint32_t(newSize), word);
        if (AppendHex(out.get(), word, 4) < 0) return kFail;
        // The native size becomes the new record's size.
        uint64_t record = uint64_t(counted) + 4 + uint64_t(newSize);
        if (record > UINT32_MAX || !DecCloseStream(out)) return kFail;
        // An appending stream writes at the end wherever it was moved to, so the patch needs the
        // file closed and opened for update.
        DecStream patch(dec_fopen(rebuiltPath_, "r+b"));
        Le32Bytes(uint32_t(record), word);
        if (!patch || dec_fseek64(patch.get(), sizeAt, SEEK_SET) != 0 || AppendHex(patch.get(), word, 4) < 0 ||
            !WriteText(patch.get(), "\r\n") || !DecCloseStream(patch)) {
          return kFail;
        }
        out.reset(dec_fopen(rebuiltPath_, "ab"));
        if (!out) return kFail;
        // Passes over the old length field, the old contents and anything else left in the old
        // record.
        if (ReadData(nullptr, native - used, dataDepth) != native - used) return kFail;
      } else if (ReadData(nullptr, native, dataDepth) != native) {
        return kFail;
      }
      // The source continues after the old native data, so what follows it in the group is kept.
      copyPosition_ = position_;
      if (!DecCloseStream(out)) return kFail;
    } else {
      // A linked or other object: its whole data gives way to the new file.
      ReadData(nullptr, UINT64_MAX, dataDepth);
      if (depth_ != dataDepth - 1) return kFail;
      copyPosition_ = position_ = position_ - 1;  // the group's closing brace
    }

    DecStream out(dec_fopen(rebuiltPath_, "ab"));
    if (!out) return kFail;
    uint8_t line[kHexBytesPerLine];
    for (int64_t left = newSize; left > 0;) {
      size_t n = dec_fread(line, 1, left < kHexBytesPerLine ? size_t(left) : kHexBytesPerLine, in.get());
      // Reading nothing means the new file became shorter than measured, and its size has already
      // been written. 100 bytes give lines of 39, 39 and 22.
      if (n == 0 || !WriteText(out.get(), "\r\n") || AppendHex(out.get(), line, uint32_t(n)) < 0) return kFail;
      left -= int64_t(n);
    }
    return DecCloseStream(out) ? 0 : DecErr(DECERR_CONTAINER_CLOSE);
  }();
  if (rc < 0) DiscardRebuild();
  return rc;
}

// An OLE object loses its header, names and native data while its group stays; any other object is
// cut out with its whole group.
DECRESULT RTFDocumentReader::DeleteObject(RTFObjectInfo* info) {
  DECRESULT rc = [&]() -> DECRESULT {
    if (!info) return kFail;
    const int32_t dataDepth = info->dataDepth;
    if (!info->ole) {
      if (info->objectPosition <= 0) return kFail;
      // The '{' that opens the object group.
      int64_t brace = info->objectPosition - 8;
      uint8_t c = 0;
      while (brace > 0 && !(ReadSourceAt(brace, &c) && c == '{')) --brace;
      if (brace <= 0 || CopyOriginalTo(brace) < 0) return kFail;
      position_ = info->dataStart;
      depth_ = dataDepth;
      rawLeft_ = 0;
      // Reads until the object group closes. Here the closing brace is left out too, since its
      // opening brace was not copied.
      ReadData(nullptr, UINT64_MAX, info->objectDepth);
      if (depth_ >= info->objectDepth) return kFail;
      copyPosition_ = position_;
      return 0;
    }
    if (CopyOriginalTo(info->dataStart) < 0) return kFail;
    position_ = info->dataStart;
    depth_ = dataDepth;
    rawLeft_ = 0;
    uint32_t native = 0;
    uint8_t sizes[12];
    if (!ReadOleHeader(dataDepth, nullptr, 0, &native, sizes)) return kFail;
    // Fewer bytes than the native size fail the call, because the end of the object would be
    // unknown.
    if (ReadData(nullptr, native, dataDepth) != native) return kFail;
    copyPosition_ = position_;
    return 0;
  }();
  if (rc < 0) DiscardRebuild();
  return rc;
}

}  // namespace rtfengine
