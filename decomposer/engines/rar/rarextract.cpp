#include "decomposer/engines/rar/rarextract.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "decomposer/core/budget/walkbudget.h"

namespace DecRarEngine {

namespace {
constexpr size_t kWritePiece = 0x20000;
constexpr size_t kStoredBuffer = 0x40000;
}  // namespace

void DataIO::Begin(Archive* archive, File* output, int64_t packedSize, HashType hash) {
  archive_ = archive;
  output_ = output;
  packedLeft_ = packedSize < 0 ? 0 : packedSize;
  read_ = written_ = 0;
  windowOnly_ = false;
  checksum_.Start(hash);
}

int DataIO::ReadPacked(uint8_t* buffer, size_t count) {
  return cipher_ ? ReadDeciphered(buffer, count) : ReadRaw(buffer, count);
}

// Block ciphers decipher whole 16-byte blocks: a request for less takes
// one block into the carry and serves from it.
int DataIO::ReadDeciphered(uint8_t* buffer, size_t count) {
  if (count > 0x7FFFFFF0) count = 0x7FFFFFF0;
  size_t out = 0;
  while (out < count) {
    if (carryPos_ < carryLength_) {
      size_t n = count - out < carryLength_ - carryPos_ ? count - out : carryLength_ - carryPos_;
      memcpy(buffer + out, carry_ + carryPos_, n);
      out += n;
      carryPos_ += n;
      continue;
    }
    size_t want = count - out;
    int got;
    if (!cipher_->BlockCipher()) {
      got = ReadRaw(buffer + out, want);
      if (got > 0) cipher_->Decipher(buffer + out, size_t(got));
    } else if (want >= 16 && packedLeft_ >= 16) {
      size_t whole = (int64_t(want) < packedLeft_ ? want : size_t(packedLeft_)) & ~size_t(15);
      got = ReadRaw(buffer + out, whole);
      if (got > 0) cipher_->Decipher(buffer + out, size_t(got) & ~size_t(15));
    } else {
      got = ReadRaw(carry_, 16);
      if (got > 0) {
        cipher_->Decipher(carry_, size_t(got) & ~size_t(15));
        carryLength_ = size_t(got);
        carryPos_ = 0;
        continue;
      }
    }
    if (got <= 0) return out ? int(out) : got;
    out += size_t(got);
  }
  return int(out);
}

int DataIO::ReadRaw(uint8_t* buffer, size_t count) {
  size_t n = int64_t(count) < packedLeft_ ? count : size_t(packedLeft_);
  if (n == 0) return 0;
  if (!archive_ || !archive_->IsOpen()) return -1;
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  size_t got = archive_->Read(buffer, n);
  if (got == 0) return -1;
  read_ += got;
  packedLeft_ -= int64_t(got);
  return int(got);
}

bool DataIO::WriteOutput(const uint8_t* buffer, size_t count) {
  if (windowOnly_) {
    checksum_.Update(buffer, count);
    written_ += count;
    if (!DecTakeDecodedBytes(count) || (limits_.abort && limits_.abort->load(std::memory_order_relaxed))) {
      abortMark_ = true;
      return false;
    }
    return true;
  }
  // The output stops at the limit; an entry exactly as long as the limit
  // is complete, one byte more is not.
  const uint64_t limit = uint64_t(limits_.sizeLimit);
  bool overLimit = false;
  if (written_ + count > limit) {
    count = size_t(limit - written_);
    overLimit = true;
  }
  // In pieces: each is checksummed and handed to the file while it is
  // still in the cache, and a write() of megabytes makes the kernel look
  // for large page-cache folios, which after other big files were deleted
  // costs more system time than the copy itself.
  for (size_t done = 0; done < count;) {
    const size_t piece = count - done < kWritePiece ? count - done : kWritePiece;
    checksum_.Update(buffer + done, piece);
    if (output_ && !output_->Write(buffer + done, piece)) {
      writeFailed_ = true;
      return false;
    }
    done += piece;
  }
  written_ += count;
  if (overLimit) {
    sizeMark_ = true;
    return false;
  }
  if (limits_.ratio != 0 && read_ != 0 && written_ >= limits_.threshold && written_ / read_ > limits_.ratio) {
    ratioMark_ = true;
    return false;
  }
  if (limits_.abort && limits_.abort->load(std::memory_order_relaxed)) {
    abortMark_ = true;
    return false;
  }
  return true;
}

Extractor::Extractor(Archive* archive, ExitState* exit, const ExtractLimits& limits)
    : archive_(archive), exit_(exit), io_(limits), unpackLimits_{limits.windowCap, limits.interpretFilters} {}

int Extractor::Decode(File* output, bool windowOnly) {
  const EntryRecord& e = archive_->fileHead();
  io_.Begin(archive_, output, e.packedSize, e.hash.type);
  io_.SetWindowOnly(windowOnly && !output);
  if (e.redirectionType != 0 && e.redirectionType != 5) return kLibOk;  // links carry no data to decode
  if (e.method == 0) {
    // Stored: copy at most the unpacked size, through a buffer no larger
    // than the entry, kept for the entries after it.
    size_t size = kStoredBuffer;
    if (e.packedSize >= 0 && uint64_t(e.packedSize) < size) size = e.packedSize < 16 ? 16 : size_t(e.packedSize);
    if (storedBuffer_.size() < size && !storedBuffer_.Allocate(size)) {
      exit_->Record(kExitMemory);
      return kLibNoMemory;
    }
    uint8_t* buffer = storedBuffer_.get();
    uint64_t left = uint64_t(e.unpackedSize);
    for (;;) {
      int got = io_.ReadPacked(buffer, size);
      if (got <= 0) break;
      size_t n = uint64_t(got) < left ? size_t(got) : size_t(left);
      if (!io_.WriteOutput(buffer, n)) return kLibOther;
      left -= n;
      if (left == 0) break;
    }
    return kLibOk;
  }
  bool solid = e.solid;
  if (archive_->format() != kFormat50 && e.unpackVersion <= 15) solid = archive_->solid() && handled_ > 1;
  if (solid && solidBroken_) return kLibOther;
  if (!solid) solidBroken_ = false;
  bool ok = false;
  try {
    // Made at the first compressed entry: archives of stored entries never
    // pay for its tables and buffers.
    Decompressor* unpack = unpack_.Get(&io_, exit_, unpackLimits_);
    unpack->PrepareWindow(e.windowSize, solid, e.unpackedSize);
    unpack->SetDestinationSize(e.unpackedSize);
    ok = unpack->Decompress(e.unpackVersion <= 15 ? 15 : e.unpackVersion, solid);
  } catch (const std::bad_alloc&) {
    exit_->Record(kExitMemory);
    solidBroken_ = solidBroken_ || archive_->solid() || e.solid;
    return kLibNoMemory;
  } catch (const RAR_EXIT& failure) {
    // Caught here so the archive still moves on to the next block.
    solidBroken_ = solidBroken_ || archive_->solid() || e.solid;
    return LibCodeOfExit(failure.code);
  }
  if (!ok) {
    // Whatever follows in this solid stream depends on what was not decoded.
    if (archive_->solid() || e.solid) solidBroken_ = true;
    return kLibOther;
  }
  return kLibOk;
}

int Extractor::SetUpCipher(const EntryRecord& e) {
  std::string password;
  if (!passwordSource_ || !passwordSource_(&password) || password.empty()) return kLibNoPassword;
  struct Wiper {
    std::string& text;
    ~Wiper() {
      if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
  } wiper{password};
  const CipherMethod method = CipherMethod(e.cipherMethod);
  KeyInput input;
  input.password = &password;
  input.salt = e.saltPresent ? e.salt : nullptr;
  input.iv = method == kCipher50 ? e.iv : nullptr;
  input.exponent = e.kdfExponent;
  uint8_t check[8] = {};
  if (!cipher_.SetKeys(method, input, hashKey_, check)) return kLibNoPassword;
  if (method == kCipher50 && e.checkPresent && memcmp(check, e.check, 8) != 0) {
    exit_->Record(kExitBadPassword);
    return kLibBadPassword;
  }
  return kLibOk;
}

int Extractor::ExtractEntry(const char* path, bool windowOnly) {
  EntryRecord& e = archive_->fileHead();
  ++handled_;
  const int64_t dataStart = archive_->nextBlockPos() - (e.packedSize < 0 ? 0 : e.packedSize);
  int code = kLibOk;
  auto finish = [&](int result) {
    // The next header is read at the next block, never inside this data.
    if (!archive_->SkipToNextBlock()) return result == kLibOk ? int(kLibOpen) : result;
    return result;
  };
  if (!archive_->Seek(dataStart, 0)) return finish(kLibOpen);
  archive_->MapAttributes();
  io_.SetCipher(nullptr);
  bool useMac = false;
  if (e.encrypted) {
    const int keyed = SetUpCipher(e);
    if (keyed != kLibOk) {
      if (archive_->solid() || e.solid) solidBroken_ = true;
      return finish(keyed);
    }
    io_.SetCipher(&cipher_);
    useMac = e.useMac;
  }
  const bool format50 = archive_->format() == kFormat50;
  const bool versionOk = e.method == 0 || (format50 ? e.unpackVersion == 50 : (e.unpackVersion <= 15 || e.unpackVersion == 20 || e.unpackVersion == 26 || e.unpackVersion == 29));
  if (!versionOk) {
    exit_->Record(kExitFatal);
    if (archive_->solid() || e.solid) solidBroken_ = true;
    return finish(kLibUnsupported);
  }
  std::unique_ptr<File> output;
  if (path) {
    output = std::make_unique<File>(exit_);
    if (!output->Create(path) && !output->Create(path)) {
      exit_->Record(kExitCreate);
      return finish(kLibCreate);
    }
  }
  io_.ClearMarks();
  code = Decode(output.get(), windowOnly);
  if (code == kLibOk && e.redirectionType == 0) {
    HashValue got = io_.Result();
    if (useMac) got = HashToMac(got, hashKey_);
    if (!HashEqual(got, e.hash)) {
      // Under a cipher a wrong password shows only here.
      exit_->Record(e.encrypted ? kExitBadPassword : kExitData);
      code = e.encrypted ? kLibBadPassword : kLibBadData;
    }
  }
  // Under a cipher, data that does not decode is the sign of a wrong key.
  if (e.encrypted && code == kLibOther && !io_.sizeMark() && !io_.ratioMark() && !io_.abortMark() &&
      !io_.writeFailed()) {
    exit_->Record(kExitBadPassword);
    code = kLibBadPassword;
  }
  if (code == kLibOk && output && !output->Close()) code = kLibWrite;
  // A failed output is removed when its file object goes.
  if (code != kLibOk && output) output->SetAllowDelete(true);
  output.reset();
  if (io_.sizeMark()) code = kLibSizeLimit;
  if (io_.abortMark()) code = kLibAborted;
  if (io_.ratioMark()) code = kLibRatio;
  return finish(code);
}

}  // namespace DecRarEngine
