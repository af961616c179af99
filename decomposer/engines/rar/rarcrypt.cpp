/*
 * Turns a password into cipher keys and deciphers data in place for the five cipher methods, 13 to
 * 50. SetKeys picks the method and fills its state; Decipher then advances that same state, so
 * data must arrive in stream order and a new stream needs SetKeys again. Methods 29 and 50 derive
 * slowly, so their results are cached per CipherState and then loaded into an OpenSSL AES context.
 * Sha1Rar supplies the hash for method 29, and Pbkdf2Rar50 supplies three values for method 50,
 * one of which can serve as the key for HashToMac.
 */
#include "decomposer/engines/rar/rarcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <utility>
#include <vector>

namespace DecRarEngine {

namespace {

// n must lie between 1 and 31, because a shift by 32 is undefined.
inline uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t Load32Le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32Le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// One SHA-1 compression that keeps only 16 schedule words instead of 80. With writeBack the 64
// input bytes are replaced by the last 16 schedule words, so a caller that hashes the same memory
// again gets a different result.
void Sha1Transform(uint32_t state[5], uint8_t* block, bool writeBack) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
           block[4 * i + 3];
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t wt;
    if (t < 16) {
      wt = w[t];
    } else {
      // Modulo 16 the indices mean t-3, t-8, t-14 and t-16: at t = 16 they pick words 13, 8, 2 and
      // 0. The oldest word is no longer needed afterwards, so its slot takes the new one.
      wt = Rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
      w[t & 15] = wt;
    }
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = Rol(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  if (writeBack) {
    // The block keeps the schedule ring: words 64 to 79, little-endian.
    for (int i = 0; i < 16; ++i) {
      block[4 * i] = uint8_t(w[i]);
      block[4 * i + 1] = uint8_t(w[i] >> 8);
      block[4 * i + 2] = uint8_t(w[i] >> 16);
      block[4 * i + 3] = uint8_t(w[i] >> 24);
    }
  }
}

// UTF-8 to UTF-16 little-endian bytes (invalid bytes taken as Latin-1).
std::vector<uint8_t> Utf16Le(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    uint32_t c = uint8_t(text[i]);
    size_t n = 1;
    // Each case also requires its whole sequence to fit, which keeps the reads inside the text. A
    // final lone 0xC3 therefore becomes the single unit 0x00C3. Continuation bytes are masked but
    // not checked.
    if (c >= 0xF0 && i + 4 <= text.size()) {
      c = (c & 7) << 18 | (uint8_t(text[i + 1]) & 0x3F) << 12 | (uint8_t(text[i + 2]) & 0x3F) << 6 |
          (uint8_t(text[i + 3]) & 0x3F);
      n = 4;
    } else if (c >= 0xE0 && i + 3 <= text.size()) {
      c = (c & 0xF) << 12 | (uint8_t(text[i + 1]) & 0x3F) << 6 | (uint8_t(text[i + 2]) & 0x3F);
      n = 3;
    } else if (c >= 0xC0 && i + 2 <= text.size()) {
      c = (c & 0x1F) << 6 | (uint8_t(text[i + 1]) & 0x3F);
      n = 2;
    }
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      // Surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
      uint32_t hi = 0xD800 + (c >> 10), lo = 0xDC00 + (c & 0x3FF);
      out.insert(out.end(), {uint8_t(hi), uint8_t(hi >> 8), uint8_t(lo), uint8_t(lo >> 8)});
    } else {
      out.insert(out.end(), {uint8_t(c), uint8_t(c >> 8)});
    }
  }
  return out;
}

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// The RAR 2.0 cipher's initial key words and substitution table: format
// constants, as published with the open-source RAR readers (for instance
// the rars-crypto crate, src/rar20.rs); proven on the public corpus's
// RAR 2.0 password archives.
constexpr uint32_t kInitKey20[4] = {0xD3A3B879, 0x3F6D12F7, 0x7515A235, 0xA4E7F123};
constexpr uint8_t kInitSubst20[256] = {
    215,  19, 149,  35,  73, 197, 192, 205, 249,  28,  16, 119,  48, 221,   2,  42,
    232,   1, 177, 233,  14,  88, 219,  25, 223, 195, 244,  90,  87, 239, 153, 137,
    255, 199, 147,  70,  92,  66, 246,  13, 216,  40,  62,  29, 217, 230,  86,   6,
     71,  24, 171, 196, 101, 113, 218, 123,  93,  91, 163, 178, 202,  67,  44, 235,
    107, 250,  75, 234,  49, 167, 125, 211,  83, 114, 157, 144,  32, 193, 143,  36,
    158, 124, 247, 187,  89, 214, 141,  47, 121, 228,  61, 130, 213, 194, 174, 251,
     97, 110,  54, 229, 115,  57, 152,  94, 105, 243, 212,  55, 209, 245,  63,  11,
    164, 200,  31, 156,  81, 176, 227,  21,  76,  99, 139, 188, 127,  17, 248,  51,
    207, 120, 189, 210,   8, 226,  41,  72, 183, 203, 135, 165, 166,  60,  98,   7,
    122,  38, 155, 170,  69, 172, 252, 238,  39, 134,  59, 128, 236,  27, 240,  80,
    131,   3,  85, 206, 145,  79, 154, 142, 159, 220, 201, 133,  74,  64,  20, 129,
    224, 185, 138, 103, 173, 182,  43,  34, 254,  82, 198, 151, 231, 180,  58,  10,
    118,  26, 102,  12,  50, 132,  22, 191, 136, 111, 162, 179,  45,   4, 148, 108,
    161,  56,  78, 126, 242, 222,  15, 175, 146,  23,  33, 241, 181, 190,  77, 225,
      0,  46, 169, 186,  68,  95, 237,  65,  53, 208, 253, 168,   9,  18, 100,  52,
    116, 184, 160,  96, 109,  37,  30, 106, 140, 104, 150,   5, 204, 117, 112,  84};

// Gets a CRC table entry from the shared routine: one zero byte fed to a state below 256 leaves
// just the entry for that state.
inline uint32_t CrcEntry(uint8_t i) {
  uint8_t zero = 0;
  return Crc32Update(i, &zero, 1);
}

}  // namespace

void Sha1Rar::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xEFCDAB89;
  state_[2] = 0x98BADCFE;
  state_[3] = 0x10325476;
  state_[4] = 0xC3D2E1F0;
  count_ = 0;
  memset(buffer_, 0, sizeof buffer_);
}

void Sha1Rar::Update(uint8_t* data, size_t size, bool overwrite) {
  // The low six bits of the running byte count are also the fill level of buffer_, so no separate
  // position is kept.
  size_t j = size_t(count_ & 63);
  count_ += size;
  size_t i = 0;
  // With 60 bytes buffered and 15 arriving, the first 4 complete the block and the other 11 start
  // the next one.
  if (j + size > 63) {
    i = 64 - j;
    memcpy(buffer_ + j, data, i);
    // A block completed in the buffer leaves the caller's data alone. At least one byte goes this
    // way before the loop below runs, so input shorter than 65 bytes is never overwritten.
    Sha1Transform(state_, buffer_, false);
    for (; i + 63 < size; i += 64) {
      if (overwrite) {
        Sha1Transform(state_, data + i, true);
      } else {
        uint8_t work[64];
        memcpy(work, data + i, 64);
        Sha1Transform(state_, work, true);
      }
    }
    j = 0;
  }
  memcpy(buffer_ + j, data + i, size - i);
}

void Sha1Rar::Final(uint32_t digest[5]) {
  uint8_t length[8];
  // The length must be taken before padding, because the padding calls to Update advance count_
  // too.
  uint64_t bits = count_ << 3;
  for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits >> (56 - 8 * i));
  uint8_t pad = 0x80;
  Update(&pad, 1, false);
  // Zeros run up to 56 modulo 64, so the 8 length bytes complete a block and state_ is finished
  // when it is copied. A 3-byte message gets 0x80, 52 zeros and the length.
  uint8_t zero = 0;
  while ((count_ & 63) != 56) Update(&zero, 1, false);
  Update(length, 8, false);
  memcpy(digest, state_, sizeof state_);
  Reset();
}

// Remembers up to four derivations per method, replaced in turn, so that reusing a password and
// salt skips the slow rounds. Passwords and keys are held in the clear while cached, hence the
// wiping destructor.
struct CipherState::Cache {
  struct Entry29 {
    bool used = false;
    std::string password;
    // Kept apart from the salt bytes so that an entry made without a salt cannot match a request
    // whose salt is zeros.
    bool salted = false;
    uint8_t salt[8] = {};
    uint8_t key[16] = {};
    uint8_t iv[16] = {};
  };
  struct Entry50 {
    bool used = false;
    std::string password;
    uint32_t exponent = 0;
    uint8_t salt[16] = {};
    uint8_t key[32] = {};
    uint8_t v1[32] = {};
    uint8_t v2[32] = {};
  };
  Entry29 e29[4];
  Entry50 e50[4];
  uint32_t next29 = 0, next50 = 0;
  ~Cache() {
    for (auto& e : e29) {
      if (!e.password.empty()) Wipe(&e.password[0], e.password.size());
      Wipe(e.key, sizeof e.key);
    }
    for (auto& e : e50) {
      if (!e.password.empty()) Wipe(&e.password[0], e.password.size());
      Wipe(e.key, sizeof e.key);
      Wipe(e.v1, sizeof e.v1);
      Wipe(e.v2, sizeof e.v2);
    }
  }
};

CipherState::CipherState() : cache_(std::make_unique<Cache>()) {}

CipherState::~CipherState() {
  if (aes_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(aes_));
  Wipe(k13_, sizeof k13_);
  Wipe(k15_, sizeof k15_);
  Wipe(key20_, sizeof key20_);
  Wipe(subst20_, sizeof subst20_);
}

// Starts a new CBC stream with the given key and vector, reusing the context made by the first
// call. False means OpenSSL gave no context or refused the setup.
bool CipherState::SetAes(const uint8_t* key, int bits, const uint8_t* iv) {
  if (!aes_) aes_ = EVP_CIPHER_CTX_new();
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(aes_);
  if (!ctx) return false;
  const EVP_CIPHER* cipher = bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  if (EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) != 1) return false;
  // With padding on, OpenSSL would hold back the last block of an update, and Decipher would copy
  // back fewer bytes than it passed in.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return true;
}

uint32_t CipherState::Subst20(uint32_t t) const {
  return uint32_t(subst20_[t & 0xFF]) | uint32_t(subst20_[(t >> 8) & 0xFF]) << 8 |
         uint32_t(subst20_[(t >> 16) & 0xFF]) << 16 | uint32_t(subst20_[t >> 24]) << 24;
}

// Runs 32 rounds on one 16-byte block, then folds the ciphertext into the key. The key for a block
// thus depends on the blocks before it, so none may be skipped or reordered.
void CipherState::Block20(uint8_t* buf, bool encrypt) {
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  // Deciphering overwrites buf with plaintext, but the key update at the end still needs the
  // ciphertext.
  uint8_t input[16];
  memcpy(input, buf, 16);
  uint32_t a = Load32Le(buf) ^ key20_[0], b = Load32Le(buf + 4) ^ key20_[1];
  uint32_t c = Load32Le(buf + 8) ^ key20_[2], d = Load32Le(buf + 12) ^ key20_[3];
  for (int i = 0; i < 32; ++i) {
    const int r = encrypt ? i : 31 - i;
    const uint32_t k = key20_[r & 3];
    uint32_t t = (c + rol(d, 11)) ^ k;
    const uint32_t ta = a ^ Subst20(t);
    t = (d ^ rol(c, 17)) + k;
    const uint32_t tb = b ^ Subst20(t);
    a = c;
    b = d;
    c = ta;
    d = tb;
  }
  // Writing the halves swapped lets the same round loop undo itself when the round keys run
  // backwards.
  Store32Le(buf, c ^ key20_[0]);
  Store32Le(buf + 4, d ^ key20_[1]);
  Store32Le(buf + 8, a ^ key20_[2]);
  Store32Le(buf + 12, b ^ key20_[3]);
  // Both directions mix in ciphertext: the output when enciphering, the saved input when
  // deciphering. That keeps the two key sequences equal.
  const uint8_t* mix = encrypt ? buf : input;
  for (int i = 0; i < 16; i += 4) {
    key20_[0] ^= CrcEntry(mix[i]);
    key20_[1] ^= CrcEntry(mix[i + 1]);
    key20_[2] ^= CrcEntry(mix[i + 2]);
    key20_[3] ^= CrcEntry(mix[i + 3]);
  }
  Wipe(input, sizeof input);
}

// Feeds the password, the optional 8-byte salt and a 3-byte round counter into one running SHA-1
// for 262144 rounds. The final digest gives the key, and snapshots along the way give the vector.
void CipherState::Derive29(const std::string& password, const uint8_t* salt, uint8_t key[16], uint8_t iv[16]) {
  std::vector<uint8_t> raw = Utf16Le(password);
  if (salt) raw.insert(raw.end(), salt, salt + 8);
  Sha1Rar sha;
  const uint32_t rounds = 0x40000;
  for (uint32_t i = 0; i < rounds; ++i) {
    // Overwriting is part of the derivation: once raw reaches 65 bytes, for example 29 ASCII
    // characters plus salt, it can change between rounds. Hashing a constant copy would yield
    // another key.
    if (!raw.empty()) sha.Update(raw.data(), raw.size(), true);
    uint8_t counter[3] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
    sha.Update(counter, 3, true);
    if (i % (rounds / 16) == 0) {
      // Final pads and resets, so it works on a copy and the running hash goes on. One vector byte
      // comes from each 16384 rounds: i = 0 fills iv[0] and i = 245760 fills iv[15].
      Sha1Rar copy = sha;
      uint32_t digest[5];
      copy.Final(digest);
      iv[i / (rounds / 16)] = uint8_t(digest[4]);
    }
  }
  uint32_t digest[5];
  sha.Final(digest);
  // The key takes four of the five digest words, low byte first: 0x01020304 is stored as 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) key[4 * i + j] = uint8_t(digest[i] >> (8 * j));
  }
  Wipe(raw.data(), raw.size());
  Wipe(digest, sizeof digest);
}

// Rejects a missing or empty password before changing anything. Methods 13 to 29 use at most 128
// bytes of it, method 50 at most 512. hashKey and check are written only for method 50 and may be
// null.
bool CipherState::SetKeys(CipherMethod method, const KeyInput& in, uint8_t* hashKey, uint8_t* check) {
  if (!in.password || in.password->empty() || method == kCipherNone) return false;
  const std::string& password = *in.password;
  const std::string narrow = password.substr(0, 128);
  method_ = method;
  switch (method) {
    case kCipher13: {
      memset(k13_, 0, sizeof k13_);
      // Sum, XOR, and sum with a left rotation: "ab" (97, 98) leaves 195, 3 and 72.
      for (unsigned char p : narrow) {
        k13_[0] = uint8_t(k13_[0] + p);
        k13_[1] ^= p;
        k13_[2] = uint8_t(k13_[2] + p);
        k13_[2] = uint8_t(k13_[2] << 1 | k13_[2] >> 7);
      }
      return true;
    }
    case kCipher15: {
      uint32_t c = Crc32Update(0xFFFFFFFF, narrow.data(), narrow.size());
      k15_[0] = uint16_t(c);
      k15_[1] = uint16_t(c >> 16);
      k15_[2] = k15_[3] = 0;
      for (unsigned char p : narrow) {
        // The private CRC table entry T[p]: the CRC step of one zero byte
        // started at p.
        uint8_t zero = 0;
        uint32_t tp = Crc32Update(uint32_t(p), &zero, 1);
        k15_[2] = uint16_t(k15_[2] ^ p ^ tp);
        k15_[3] = uint16_t(k15_[3] + p + (tp >> 16));
      }
      return true;
    }
    case kCipher20: {
      memcpy(key20_, kInitKey20, sizeof key20_);
      memcpy(subst20_, kInitSubst20, sizeof subst20_);
      std::vector<uint8_t> p(narrow.begin(), narrow.end());
      const size_t length = p.size();
      p.resize((length + 16) & ~size_t(15), 0);  // zero-terminated, padded to whole blocks
      for (uint32_t j = 0; j < 256; ++j) {
        // Takes the password in pairs; with an odd length the last p[i + 1] reads the terminating
        // zero.
        for (size_t i = 0; i < length; i += 2) {
          uint32_t x = CrcEntry(uint8_t(p[i] - j)) & 0xFF;
          const uint32_t y = CrcEntry(uint8_t(p[i + 1] + j)) & 0xFF;
          // x steps round the 256 entries until it meets y, so the loop ends after at most 255
          // swaps: from 250 to 3 takes 9. Swapping keeps the table a permutation.
          for (uint32_t k = 1; x != y; ++k) {
            std::swap(subst20_[x], subst20_[(x + i + k) & 0xFF]);
            x = (x + 1) & 0xFF;
          }
        }
      }
      // Run for its effect on key20_; the enciphered password itself is discarded. The table must
      // be complete by now because Block20 reads it. A 16-byte password gives one block, although
      // the buffer holds 32 bytes.
      for (size_t i = 0; i < length; i += 16) Block20(p.data() + i, true);
      Wipe(p.data(), p.size());
      return true;
    }
    case kCipher29: {
      uint8_t key[16], iv[16];
      Cache::Entry29* hit = nullptr;
      for (auto& e : cache_->e29) {
        if (e.used && e.password == narrow && e.salted == (in.salt != nullptr) &&
            (!in.salt || memcmp(e.salt, in.salt, 8) == 0)) {
          hit = &e;
          break;
        }
      }
      if (!hit) {
        hit = &cache_->e29[cache_->next29];
        cache_->next29 = (cache_->next29 + 1) % 4;
        Derive29(narrow, in.salt, hit->key, hit->iv);
        hit->used = true;
        hit->password = narrow;
        hit->salted = in.salt != nullptr;
        if (in.salt) memcpy(hit->salt, in.salt, 8);
      }
      memcpy(key, hit->key, 16);
      memcpy(iv, hit->iv, 16);
      // Needed on a cache hit as well, since a new stream has to start from the initial vector and
      // not from where the last one stopped.
      bool ok = SetAes(key, 128, iv);
      Wipe(key, sizeof key);
      return ok;
    }
    case kCipher50: {
      // The limit caps the work at 1 << 24, or 16777216, iterations and keeps the shift below in
      // range.
      if (in.exponent > 24 || !in.salt) return false;
      const std::string utf8 = password.substr(0, 512);
      Cache::Entry50* hit = nullptr;
      for (auto& e : cache_->e50) {
        if (e.used && e.exponent == in.exponent && e.password == utf8 && memcmp(e.salt, in.salt, 16) == 0) {
          hit = &e;
          break;
        }
      }
      if (!hit) {
        hit = &cache_->e50[cache_->next50++ % 4];
        Pbkdf2Rar50(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), in.salt, 16, 1u << in.exponent,
                    hit->key, hit->v1, hit->v2);
        hit->used = true;
        hit->password = utf8;
        hit->exponent = in.exponent;
        memcpy(hit->salt, in.salt, 16);
      }
      if (hashKey) memcpy(hashKey, hit->v1, 32);
      if (check) {
        memset(check, 0, 8);
        // Folds 32 bytes into 8: check[0] is v2[0] ^ v2[8] ^ v2[16] ^ v2[24].
        for (int i = 0; i < 32; ++i) check[i & 7] ^= hit->v2[i];
      }
      // Without a vector the call only delivers hashKey and check; the AES context stays as it
      // was.
      if (in.iv) return SetAes(hit->key, 256, in.iv);
      return true;
    }
    default:
      method_ = kCipherNone;
      return false;
  }
}

// Deciphers in place and carries on from the previous call. Methods 13 and 15 work byte by byte;
// the others process whole 16-byte blocks and leave a tail untouched, so of 35 bytes the last 3
// stay as they are.
void CipherState::Decipher(uint8_t* data, size_t size) {
  switch (method_) {
    case kCipher13:
      for (size_t i = 0; i < size; ++i) {
        k13_[1] = uint8_t(k13_[1] + k13_[2]);
        k13_[0] = uint8_t(k13_[0] + k13_[1]);
        data[i] = uint8_t(data[i] - k13_[0]);
      }
      break;
    case kCipher15:
      for (size_t i = 0; i < size; ++i) {
        k15_[0] = uint16_t(k15_[0] + 0x1234);
        uint8_t zero = 0;
        // Bits 1 to 8 of k15_[0] form an index from 0 to 255. Each step here uses values the steps
        // before it have just changed, so their order is fixed.
        uint32_t x = Crc32Update(uint32_t((k15_[0] & 0x1FE) >> 1), &zero, 1);
        k15_[1] = uint16_t(k15_[1] ^ x);
        k15_[2] = uint16_t(k15_[2] - (x >> 16));
        k15_[0] = uint16_t(k15_[0] ^ k15_[2]);
        k15_[3] = uint16_t((k15_[3] >> 1 | k15_[3] << 15) ^ k15_[1]);
        k15_[3] = uint16_t(k15_[3] >> 1 | k15_[3] << 15);
        k15_[0] = uint16_t(k15_[0] ^ k15_[3]);
        data[i] = uint8_t(data[i] ^ (k15_[0] >> 8));
      }
      break;
    case kCipher20:
      for (size_t i = 0; i + 16 <= size; i += 16) Block20(data + i, false);
      break;
    case kCipher29:
    case kCipher50: {
      auto* ctx = static_cast<EVP_CIPHER_CTX*>(aes_);
      size_t whole = size & ~size_t(15);
      if (!ctx || whole == 0) break;
      // OpenSSL may write up to one block more than its input length, hence the 16 spare bytes.
      std::vector<uint8_t> out(whole + 16);
      int got = 0;
      for (size_t done = 0; done < whole;) {
        // The length parameter is an int, so large data goes in pieces of 0x40000000 bytes, a
        // multiple of 16 that keeps each piece block-aligned.
        int chunk = int(whole - done > 0x40000000 ? 0x40000000 : whole - done);
        if (EVP_DecryptUpdate(ctx, out.data(), &got, data + done, chunk) != 1) return;
        memcpy(data + done, out.data(), size_t(got));
        done += size_t(chunk);
      }
      break;
    }
    default:
      break;
  }
}

// PBKDF2 with HMAC-SHA-256 for one output block, carried on past its end. With 32768 iterations,
// key is the state after 32768, v1 after 32784 and v2 after 32800. iterations must be at least 1,
// or the first stage count wraps.
void Pbkdf2Rar50(const uint8_t* password, size_t passwordSize, const uint8_t* salt, size_t saltSize,
                 uint32_t iterations, uint8_t key[32], uint8_t v1[32], uint8_t v2[32]) {
  uint8_t block[64 + 4];
  size_t s = saltSize > 64 ? 64 : saltSize;
  memcpy(block, salt, s);
  // The block index 1, big-endian, follows the salt as PBKDF2 requires.
  block[s] = 0;
  block[s + 1] = 0;
  block[s + 2] = 0;
  block[s + 3] = 1;
  uint8_t u[32], f[32];
  unsigned int len = 32;
  HMAC(EVP_sha256(), password, int(passwordSize), block, s + 4, u, &len);
  memcpy(f, u, 32);
  const uint32_t stages[3] = {iterations - 1, 16, 16};
  uint8_t* outs[3] = {key, v1, v2};
  for (int stage = 0; stage < 3; ++stage) {
    for (uint32_t i = 0; i < stages[stage]; ++i) {
      HMAC(EVP_sha256(), password, int(passwordSize), u, 32, u, &len);
      // f is not reset between stages, so each output builds on the one before.
      for (int k = 0; k < 32; ++k) f[k] ^= u[k];
    }
    memcpy(outs[stage], f, 32);
  }
  Wipe(u, sizeof u);
  Wipe(f, sizeof f);
  Wipe(block, sizeof block);
}

// Replaces a plain checksum or digest with its HMAC-SHA-256 under key, keeping the type. A value
// of another type comes back unchanged.
HashValue HashToMac(const HashValue& value, const uint8_t key[32]) {
  HashValue out = value;
  unsigned int len = 32;
  uint8_t d[32];
  if (value.type == kHashCrc32) {
    uint8_t raw[4] = {uint8_t(value.crc), uint8_t(value.crc >> 8), uint8_t(value.crc >> 16), uint8_t(value.crc >> 24)};
    HMAC(EVP_sha256(), key, 32, raw, 4, d, &len);
    uint32_t v = 0;
    // Folds the 32 MAC bytes to CRC width: bytes 0, 4, 8 and so on to 28 are XORed into the low
    // byte.
    for (int i = 0; i < 32; ++i) v ^= uint32_t(d[i]) << (8 * (i & 3));
    out.crc = v;
  } else if (value.type == kHashBlake2) {
    HMAC(EVP_sha256(), key, 32, value.digest, 32, out.digest, &len);
  }
  return out;
}

}  // namespace DecRarEngine
