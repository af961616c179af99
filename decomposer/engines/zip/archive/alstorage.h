// Storage objects of the archive class library: ALStorage, the buffered
// byte store with its running CRC and optional crypto object, and ALFile,
// which keeps its bytes in a file reached through the decomposer's file
// calls and enforces the ZIP engine's extraction limits on every flush.
// Also the small value classes storage objects hold and the open/create
// scope guards.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "decomposer/engines/zip/archive/alerror.h"
#include "decomposer/io/fileops.h"

namespace al {

class ALCrypto;

// The read buffer of an archive being read: large enough that a large
// member reaches its decoder in few reads, while a seek to the next of many
// small members mostly lands among the bytes already loaded.
constexpr int32_t kArchiveBufferSize = 65536;
// The reads that feed a decoder while a large part of a member is left.
constexpr int32_t kArchiveLargeRead = 256 << 10;

// Process-wide extraction limits: written by the ZIP engine, read by every
// ALFile flush. Last writer wins.
struct ALExtractLimits {
  std::atomic<uint8_t> abort{0};
  std::atomic<int64_t> maxExtractSize{INT64_MAX};
  std::atomic<int32_t> maxRatio{0};
  std::atomic<int32_t> ratioThreshold{0};
};
ALExtractLimits& ALLimits();

class ALNameString {
 public:
  ALNameString() = default;
  explicit ALNameString(const char* text) : current_(text ? text : "") {}
  // The old current text becomes the previous text.
  ALNameString& operator=(const std::string& text);
  const char* c_str() const { return current_.c_str(); }
  const std::string& str() const { return current_; }
  const std::string& previous() const { return previous_; }
  bool HasPrevious() const { return hasPrevious_; }

 private:
  std::string current_;
  std::string previous_;
  bool hasPrevious_ = false;
};

struct ALDateTime {
  int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  void FromTm(const struct tm& t);
  void FromUnix(int64_t t);
  int64_t ToUnix() const;
  // DOS time and date words (0 date when the year is before 1980).
  uint16_t DosTime() const { return uint16_t((hour << 11) | (minute << 5) | (second / 2)); }
  uint16_t DosDate() const;
};

class ALAttributeBits {
 public:
  enum : uint16_t { kReadOnly = 0x0001, kSystem = 0x0002, kHidden = 0x0004, kArchive = 0x0008, kDirectory = 0x4000 };
  void SetPacked(uint16_t v) { bits_ = v & 0x7fff; }
  uint16_t Packed() const { return bits_; }
  bool Has(uint16_t bit) const { return (bits_ & bit) != 0; }
  void Set(uint16_t bit, bool on) { SetPacked(on ? uint16_t(bits_ | bit) : uint16_t(bits_ & ~bit)); }
  // From the low byte of ZIP external attributes (DOS bits) and back.
  void FromDos(uint8_t dos);
  uint8_t ToDos() const;

 private:
  uint16_t bits_ = 0;
};

class ALStorage {
 public:
  ALStorage(const char* name, int32_t bufferSize, int32_t storageType);
  virtual ~ALStorage() = default;
  ALStorage(const ALStorage&) = delete;
  ALStorage& operator=(const ALStorage&) = delete;

  virtual int32_t Open();
  virtual int32_t Create(int64_t size);
  virtual int32_t Close();
  // Refills the buffer from a file position: the count loaded, -1 at the
  // end of the data (not recorded), or a recorded error.
  virtual int32_t LoadBuffer(int64_t position) = 0;
  // Reads up to n bytes at the current position straight into the
  // caller's memory, past the buffer, which must hold no unread bytes: the
  // count read, -1 at the end of the data (not recorded), or a recorded
  // error. Only for plain bytes (no decryption, no CRC on reading).
  virtual int32_t ReadUnbuffered(uint8_t* destination, size_t n) = 0;
  bool CanReadUnbuffered() const { return buffer_ && !crypto_ && !crcOn_ && readPos_ >= valid_; }
  virtual int32_t FlushBuffer() = 0;
  virtual int32_t Seek(int64_t position) = 0;
  virtual int32_t DeleteFile() = 0;
  virtual void SetLimitExemption(uint8_t value) = 0;
  virtual uint8_t GetLimitExemption() const = 0;
  virtual void SetUnixTime(int64_t time, bool flag) = 0;
  virtual std::unique_ptr<ALStorage> Clone(const char* name, int32_t type) const = 0;

  bool IsOpen() const { return buffer_ != nullptr; }
  int32_t ReadByte();
  int32_t WriteByte(uint8_t b);
  size_t ReadBuffer(uint8_t* destination, size_t n);
  size_t WriteBuffer(const uint8_t* source, size_t n);
  int64_t Tell() const;
  // Little-endian ZIP fields; a failed read leaves the read-past-end mark.
  uint16_t ReadLittleEndian16();
  uint32_t ReadLittleEndian32();
  uint64_t ReadLittleEndian64();
  void WriteLittleEndian16(uint16_t v);
  void WriteLittleEndian32(uint32_t v);
  void WriteLittleEndian64(uint64_t v);
  // Skips n bytes by reading them; the last read result or 0.
  int32_t Skip(int64_t n);
  int32_t ReadString(ALNameString* name, int32_t length);

  // The buffer seen by the decoders: the unread input bytes and the free
  // output room, consumed and filled in place.
  const uint8_t* InputBytes(size_t* n) const;
  void Consume(size_t n) { readPos_ += int32_t(n); }
  // Refills at the current position: the count loaded or a negative value.
  int32_t Refill() { return LoadBuffer(bufferFilePos_); }
  // The same for a decoder with `due` bytes of a member left (-1: unknown):
  // while a whole large read lies within them, the read is the buffer's
  // full allocation (SetLargeReads); the member's last bytes come through
  // reads of the usual size.
  int32_t Refill(int64_t due);
  // For an input, before Open: the size of those large reads.
  void SetLargeReads(int32_t bytes);
  uint8_t* OutputRoom(size_t* n);
  void Produced(size_t n) { writePos_ += int32_t(n); }
  int32_t BufferSize() const { return bufferSize_; }

  void StartCrc() {
    crcOn_ = true;
    crc_ = 0;
  }
  // The register form: the one's complement of the standard CRC-32 value.
  uint32_t CrcRegister() const { return ~crc_; }
  void SetCrypto(ALCrypto* crypto) { crypto_ = crypto; }

  ALErrorState& Error() { return error_; }
  const ALErrorState& Error() const { return error_; }
  int32_t Status() const { return error_.Code(); }
  const char* Name() const { return name_.c_str(); }
  void SetName(const std::string& name) { name_ = name; }
  int64_t Size() const { return size_; }
  void SetSize(int64_t size) { size_ = size; }
  ALDateTime& Time() { return time_; }
  ALAttributeBits& Attributes() { return attributes_; }
  int32_t StorageType() const { return storageType_; }

 protected:
  // The CRC (and the crypto object) over n bytes of the buffer from offset.
  void UpdateCrcFromBuffer(int32_t offset, int32_t n, bool reading);

  std::unique_ptr<uint8_t[]> buffer_;
  int32_t valid_ = 0;
  int32_t writePos_ = 0;
  int32_t readPos_ = 0;
  int64_t bufferFilePos_ = 0;
  int64_t size_ = -1;
  uint32_t crc_ = 0;  // zlib form; the register is its complement
  bool crcOn_ = false;
  bool writeMode_ = false;
  int64_t presetTime_ = 0;
  bool presetTimeSet_ = false;
  ALCrypto* crypto_ = nullptr;
  int32_t storageType_;
  int32_t bufferSize_;
  // The buffer's allocation: the buffer size, or more where an output holds
  // several buffers' worth before writing them (ALFile::SetWriteBatch).
  int32_t capacity_;
  // Where the output room ends: whole buffers' worth past the last flush,
  // within the allocation.
  int32_t roomEnd_;
  // The bytes the next load reads: the buffer size, or the allocation for
  // a large read.
  int32_t loadSize_;
  int32_t allocated_ = 0;  // the buffer's allocation since the last Open
  ALDateTime time_;
  ALAttributeBits attributes_;
  ALNameString name_;
  ALErrorState error_;
};

class ALFile : public ALStorage {
 public:
  ALFile(const char* name, int32_t bufferSize, uint32_t ratioReference);
  ~ALFile() override;

  int32_t Open() override;
  // Creates (truncates) the named file. A library-made temporary name is
  // not offered: a nameless file fails.
  int32_t Create(int64_t size) override;
  int32_t Close() override;
  int32_t LoadBuffer(int64_t position) override;
  int32_t ReadUnbuffered(uint8_t* destination, size_t n) override;
  int32_t FlushBuffer() override;
  int32_t Seek(int64_t position) override;
  int32_t DeleteFile() override;
  void SetLimitExemption(uint8_t value) override { exempt_ = value; }
  uint8_t GetLimitExemption() const override { return exempt_; }
  void SetUnixTime(int64_t time, bool flag) override {
    presetTime_ = time;
    presetTimeSet_ = flag;
  }
  std::unique_ptr<ALStorage> Clone(const char* name, int32_t type) const override;
  // For an output, before Create: the decoders get room for up to `bytes`
  // of output at a time, written to the file at once. Each flush still
  // counts the bytes into the CRC and checks the limits a buffer's worth at
  // a time, at the points of output where each buffer's worth used to be
  // written; the first limit reached cuts the output there. Large decoder
  // calls and few writes spare a large member most of its per-call costs.
  void SetWriteBatch(int32_t bytes);

 private:
  // Writes the bytes held (all counted by a flush) to the file.
  int32_t WriteOut();
  // Reads up to n bytes at a position into destination; the buffer is left
  // empty at the end of them. LoadBuffer's results.
  int32_t ReadAt(int64_t position, uint8_t* destination, size_t n);

  DecFile file_ = nullptr;
  uint8_t exempt_ = 0;
  bool decryptedLoad_ = false;  // the bytes loaded last were decrypted
  int32_t counted_ = 0;         // held output bytes a flush has counted
  uint32_t ratioReference_;
};

// Opens a closed storage object for a scope and closes it again only if it
// opened it.
class ALOpenGuard {
 public:
  explicit ALOpenGuard(ALStorage* storage);
  ~ALOpenGuard();
  ALOpenGuard(const ALOpenGuard&) = delete;
  ALOpenGuard& operator=(const ALOpenGuard&) = delete;

 private:
  ALStorage* storage_;
  bool opened_ = false;
};

class ALOpenCreateGuard {
 public:
  ALOpenCreateGuard(ALStorage* input, ALStorage* output);
  ~ALOpenCreateGuard();
  ALOpenCreateGuard(const ALOpenCreateGuard&) = delete;
  ALOpenCreateGuard& operator=(const ALOpenCreateGuard&) = delete;

 private:
  ALStorage* input_;
  ALStorage* output_;
  bool openedInput_ = false;
  bool createdOutput_ = false;
};

}  // namespace al
