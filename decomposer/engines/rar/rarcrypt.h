// Ciphers of RAR entries: the RAR 1.3 and 1.5 stream ciphers, the RAR 2.0
// block cipher, AES-128 with
// the RAR 2.9 key derivation (SHA-1 rounds over password and salt) and
// AES-256 with the RAR 5.0 PBKDF2-HMAC-SHA-256 derivation, its password
// check value and the keyed (MAC) form of checksums. Derived keys are
// cached per cipher state; every temporary copy of a password or key is
// wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decomposer/engines/rar/rarhash.h"

namespace DecRarEngine {

enum CipherMethod : uint8_t {
  kCipherNone = 0,
  kCipher13 = 1,
  kCipher15 = 2,
  kCipher20 = 3,
  kCipher29 = 4,
  kCipher50 = 5,
};

// SHA-1 whose update can overwrite the caller's whole 64-byte blocks with
// the last sixteen schedule words, as the RAR 2.9 key derivation expects.
class Sha1Rar {
 public:
  Sha1Rar() { Reset(); }
  void Reset();
  void Update(uint8_t* data, size_t size, bool overwrite);
  void Final(uint32_t digest[5]);

 private:
  uint32_t state_[5];
  uint64_t count_;
  uint8_t buffer_[64];
};

struct KeyInput {
  const std::string* password = nullptr;  // UTF-8 as the host gave it
  const uint8_t* salt = nullptr;          // 8 bytes (RAR 2.9) or 16 (RAR 5.0); null: none
  const uint8_t* iv = nullptr;            // RAR 5.0: 16 bytes
  uint32_t exponent = 0;                  // RAR 5.0: 2^exponent iterations
};

class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // False without a password, for an unknown method or an exponent above
  // 24. For RAR 5.0, hashKey (32 bytes) and check (8 bytes) receive the
  // derived values when not null.
  bool SetKeys(CipherMethod method, const KeyInput& input, uint8_t* hashKey, uint8_t* check);
  // Deciphers in place; block ciphers take whole 16-byte blocks only.
  void Decipher(uint8_t* data, size_t size);
  bool BlockCipher() const { return method_ == kCipher20 || method_ == kCipher29 || method_ == kCipher50; }

 private:
  struct Cache;
  bool SetAes(const uint8_t* key, int bits, const uint8_t* iv);
  uint32_t Subst20(uint32_t t) const;
  void Block20(uint8_t* block, bool encrypt);
  void Derive29(const std::string& password, const uint8_t* salt, uint8_t key[16], uint8_t iv[16]);

  CipherMethod method_ = kCipherNone;
  std::unique_ptr<Cache> cache_;
  void* aes_ = nullptr;  // EVP_CIPHER_CTX
  uint8_t k13_[3] = {};
  uint16_t k15_[4] = {};
  uint32_t key20_[4] = {};
  uint8_t subst20_[256] = {};
};

// The keyed form of a checksum for RAR 5.0 entries that ask for it.
HashValue HashToMac(const HashValue& value, const uint8_t key[32]);
// PBKDF2-HMAC-SHA-256 with the two further values of RAR 5.0.
void Pbkdf2Rar50(const uint8_t* password, size_t passwordSize, const uint8_t* salt, size_t saltSize,
                 uint32_t iterations, uint8_t key[32], uint8_t v1[32], uint8_t v2[32]);

}  // namespace DecRarEngine
