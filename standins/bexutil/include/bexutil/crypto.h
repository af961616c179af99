// Ciphers and digests of the utility library.
//
// Twofish runs in CTR mode: every encryption draws a fresh random 16-byte
// initialisation vector (getrandom) and writes it before the cipher text, so
// the output is 16 bytes longer than the input and decryption returns the
// plain bytes exactly. Keys of 16 to 32 bytes are used whole, shorter ones
// are zero-padded to 16, longer ones refused (IllegalArgumentException).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "comm/store/exceptions.h"

namespace crypto {

// Sealing or unsealing a document failed (damaged, foreign or wrong key).
class KOR_EXC_API CryptException : public util::Exception {
 public:
  const char* what() const noexcept override { return "CryptException"; }
};

class TwoFish {
 public:
  TwoFish(const unsigned char* key, size_t keyLength);
  ~TwoFish();
  TwoFish(const TwoFish&) = delete;
  TwoFish& operator=(const TwoFish&) = delete;

  // Query texts and payload frames use the same mode.
  std::vector<unsigned char> Encrypt(const unsigned char* data, size_t length) const;
  std::vector<unsigned char> Encrypt2(const unsigned char* data, size_t length) const;
  // Input shorter than the 16-byte vector raises IllegalArgumentException.
  std::vector<unsigned char> DecryptUnsignedChar(const unsigned char* data, size_t length) const;

  static constexpr size_t kIvSize = 16;
  static constexpr size_t kMaxKey = 32;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

class MD5Digest {
 public:
  MD5Digest();
  ~MD5Digest();
  MD5Digest(const MD5Digest&) = delete;
  MD5Digest& operator=(const MD5Digest&) = delete;

  // One-shot digest of the given bytes; leaves the running digest alone.
  std::vector<unsigned char> Digest(const void* data, size_t length);
  // Running digest: everything fed since construction or Reset.
  void Update(const void* data, size_t length);
  std::vector<unsigned char> Digest() const;
  void Reset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace crypto
