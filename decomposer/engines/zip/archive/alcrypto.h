// Crypto objects of the archive class library: ALCrypto, and ALZipCrypto,
// the ZIP traditional (PKWARE) encryption with its 12-byte header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decomposer/engines/zip/archive/alerror.h"

namespace al {

class ALStorage;

class ALCrypto {
 public:
  virtual ~ALCrypto() = default;
  virtual int32_t WriteHeader(ALStorage*, ALStorage*) { return 0; }
  virtual int32_t ReadHeader(ALStorage*, ALStorage*) { return 0; }
  virtual void Encrypt(uint8_t* bytes, size_t n) = 0;
  virtual void Decrypt(uint8_t* bytes, size_t n) = 0;
  virtual int32_t FinishWriting() { return 0; }
  virtual int32_t FinishReading() { return 0; }
  virtual std::unique_ptr<ALCrypto> Clone(int32_t type) const = 0;
  virtual int32_t SetPassword(const char* text) = 0;
  ALErrorState& Error() { return error_; }

 protected:
  ALErrorState error_;
};

class ALZipCrypto : public ALCrypto {
 public:
  static constexpr int32_t kType = 1;
  static constexpr size_t kHeaderSize = 12;

  explicit ALZipCrypto(const char* password);
  ~ALZipCrypto() override;
  // Writes the 12-byte header for a member (random bytes from the kernel,
  // then the DOS time's two bytes) and leaves the keys ready for its data.
  int32_t WriteHeader(ALStorage* member, ALStorage* output) override;
  // The same header into a 12-byte buffer; its last two bytes before
  // encryption are `check` (the DOS time's word when a data descriptor
  // follows the data).
  int32_t MakeHeader(uint16_t check, uint8_t* header);
  // Reads and decrypts the 12-byte header; unread bytes count as 0. The
  // check bytes are not compared: a wrong password shows in the CRC.
  int32_t ReadHeader(ALStorage* input, ALStorage* output) override;
  void Encrypt(uint8_t* bytes, size_t n) override;
  void Decrypt(uint8_t* bytes, size_t n) override;
  std::unique_ptr<ALCrypto> Clone(int32_t type) const override;
  int32_t SetPassword(const char* text) override;

  // For tests: the header bytes as decrypted by the last ReadHeader.
  const uint8_t* LastHeader() const { return header_; }

 private:
  void InitKeys();
  void UpdateKeys(uint8_t plain);
  uint8_t StreamByte() const;

  std::string password_;
  uint32_t key0_ = 0, key1_ = 0, key2_ = 0;
  uint8_t header_[kHeaderSize] = {};
};

}  // namespace al
