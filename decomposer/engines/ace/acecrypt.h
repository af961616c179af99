// Member decryption: Blowfish in CBC mode under a key hashed from the
// password with a rotation-free variant of the SHA-1 rounds over
// little-endian words. The cipher's 32-bit halves are little-endian in the
// data.
#pragma once

#include <nettle/blowfish.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace KorACE {

class AceCipher {
 public:
  static constexpr size_t kMaxPassword = 56;

  AceCipher();
  ~AceCipher();
  AceCipher(const AceCipher&) = delete;
  AceCipher& operator=(const AceCipher&) = delete;

  // A new key from the first 56 bytes of `password`. An empty password
  // keeps the key as it was (zero before any key was set) and only clears
  // the chaining value.
  void SetKey(const char* password, size_t length);
  // A new member: the chaining value back to zero.
  void Restart() { chain_[0] = chain_[1] = 0; }
  // Decrypts whole 8-byte blocks in place; `length` is a multiple of 8.
  void Decrypt(uint8_t* data, size_t length);
  // Forgets key, schedule and chaining value.
  void Wipe();

  // The five hash words of a password.
  static void Hash(const uint8_t* password, size_t length, uint32_t out[5]);

 private:
  blowfish_ctx ctx_;
  uint32_t chain_[2] = {0, 0};
};

}  // namespace KorACE
