/*
 * Turns a password into a Blowfish key schedule and decrypts data in place with it. SetKey runs
 * the password through Hash and spreads the five resulting words over a 20-byte key. Decrypt works
 * from that schedule and a chaining value, both held in the object, so a member may be decrypted
 * over several calls. The chaining value has to be reset before each new member; SetKey does so
 * itself.
 */
#include "decomposer/engines/ace/acecrypt.h"

#include <string.h>

#include <algorithm>

namespace KorACE {

namespace {

uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

// SetKey leaves the context alone for an empty password, so Decrypt can run on this zeroed state.
AceCipher::AceCipher() { memset(&ctx_, 0, sizeof ctx_); }

AceCipher::~AceCipher() { Wipe(); }

void AceCipher::Wipe() {
  // explicit_bzero is not optimised away, as a plain memset just before destruction could be.
  explicit_bzero(&ctx_, sizeof ctx_);
  explicit_bzero(chain_, sizeof chain_);
}

void AceCipher::Hash(const uint8_t* password, size_t length, uint32_t out[5]) {
  length = std::min(length, kMaxPassword);
  uint8_t block[64] = {};
  memcpy(block, password, length);
  // One block is enough: at 56 bytes the marker lands at index 56, and the bit count 448 at 60 to
  // 63 as C0 01 00 00.
  block[length] = 0x80;
  PutLe32(block + 60, uint32_t(length * 8));
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = Le32(block + 4 * t);
  // The expansion has no rotation, unlike SHA-1.
  for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
  const uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const uint32_t temp = Rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  out[0] = h[0] + a;
  out[1] = h[1] + b;
  out[2] = h[2] + c;
  out[3] = h[3] + d;
  out[4] = h[4] + e;
  explicit_bzero(block, sizeof block);
  explicit_bzero(w, sizeof w);
}

void AceCipher::SetKey(const char* password, size_t length) {
  // Comes before the empty check, so the chaining value is cleared in both cases.
  Restart();
  length = std::min(length, kMaxPassword);
  if (length == 0) return;
  uint32_t h[5];
  Hash(reinterpret_cast<const uint8_t*>(password), length, h);
  // The standard schedule XORs the P-array with the key read as big-endian
  // words, repeated: the five hash words as a 20-byte key do exactly that.
  uint8_t key[20];
  for (int i = 0; i < 5; ++i) {
    key[4 * i] = uint8_t(h[i] >> 24);
    key[4 * i + 1] = uint8_t(h[i] >> 16);
    key[4 * i + 2] = uint8_t(h[i] >> 8);
    key[4 * i + 3] = uint8_t(h[i]);
  }
  // The answer only says whether the key is weak; the schedule is set.
  (void)blowfish_set_key(&ctx_, sizeof key, key);
  explicit_bzero(key, sizeof key);
  explicit_bzero(h, sizeof h);
}

void AceCipher::Decrypt(uint8_t* data, size_t length) {
  for (size_t off = 0; off + 8 <= length; off += 8) {
    uint8_t* p = data + off;
    const uint32_t c0 = Le32(p), c1 = Le32(p + 4);
    // nettle reads its halves big-endian.
    uint8_t block[8];
    // Data bytes 01 02 03 04 load as 0x04030201 and reach nettle as 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
      block[i] = uint8_t(c0 >> (24 - 8 * i));
      block[4 + i] = uint8_t(c1 >> (24 - 8 * i));
    }
    blowfish_decrypt(&ctx_, 8, block, block);
    const uint32_t l = uint32_t(block[0]) << 24 | uint32_t(block[1]) << 16 | uint32_t(block[2]) << 8 | block[3];
    const uint32_t r = uint32_t(block[4]) << 24 | uint32_t(block[5]) << 16 | uint32_t(block[6]) << 8 | block[7];
    PutLe32(p, l ^ chain_[0]);
    PutLe32(p + 4, r ^ chain_[1]);
    // The writes above replaced the ciphertext, so the next block chains on the copies taken
    // before decryption.
    chain_[0] = c0;
    chain_[1] = c1;
  }
}

}  // namespace KorACE
