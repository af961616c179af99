/*
 * Implements Twofish encryption on nettle and MD5 digests on OpenSSL. The cipher's key schedule is
 * set once, in the constructor, and both directions then share one routine, because applying the
 * same CTR key stream twice restores the input. A digest object keeps one OpenSSL context that
 * Update advances, while the one-shot digest works apart from it.
 */
#include "bexutil/crypto.h"

#include <nettle/ctr.h>
#include <nettle/twofish.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "comm/store/exceptions.h"

namespace crypto {

struct TwoFish::Context {
  twofish_ctx cipher;
};

TwoFish::TwoFish(const unsigned char* key, size_t keyLength) : context_(new Context) {
  if (keyLength > kMaxKey || (keyLength && !key)) throw util::IllegalArgumentException();
  unsigned char padded[kMaxKey] = {};
  if (keyLength) memcpy(padded, key, keyLength);
  // A 10-byte key is set as 16 bytes, the last six from the zeroed buffer; a 20-byte key keeps its
  // length.
  twofish_set_key(&context_->cipher, keyLength < 16 ? 16 : keyLength, padded);
}

TwoFish::~TwoFish() = default;

namespace {

void FillRandom(unsigned char* out, size_t length) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at done until the buffer is full.
  while (done < length) {
    ssize_t got = getrandom(out + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw crypto::GeneralSecurityException();
    }
    done += static_cast<size_t>(got);
  }
}

void Crypt(const twofish_ctx* cipher, const unsigned char* iv, const unsigned char* in, size_t length,
           unsigned char* out) {
  // ctr_crypt advances the counter in place, so it gets a copy; in Encrypt, iv is the head of the
  // output and must stay as drawn.
  unsigned char counter[TWOFISH_BLOCK_SIZE];
  memcpy(counter, iv, sizeof counter);
  ctr_crypt(cipher, reinterpret_cast<nettle_cipher_func*>(twofish_encrypt), TWOFISH_BLOCK_SIZE, counter, length,
            out, in);
}

}  // namespace

std::vector<unsigned char> TwoFish::Encrypt(const unsigned char* data, size_t length) const {
  if (length && !data) throw util::NullPointerException();
  std::vector<unsigned char> out(kIvSize + length);
  // Must come before Crypt, which reads the vector from the head of out.
  FillRandom(out.data(), kIvSize);
  if (length) Crypt(&context_->cipher, out.data(), data, length, out.data() + kIvSize);
  return out;
}

std::vector<unsigned char> TwoFish::Encrypt2(const unsigned char* data, size_t length) const {
  return Encrypt(data, length);
}

std::vector<unsigned char> TwoFish::DecryptUnsignedChar(const unsigned char* data, size_t length) const {
  // Exactly 16 bytes is accepted and gives an empty result; 21 bytes give 5.
  if (length < kIvSize || !data) throw util::IllegalArgumentException();
  std::vector<unsigned char> out(length - kIvSize);
  if (!out.empty()) Crypt(&context_->cipher, data, data + kIvSize, out.size(), out.data());
  return out;
}

struct MD5Digest::Context {
  EVP_MD_CTX* running = nullptr;
  ~Context() { EVP_MD_CTX_free(running); }
};

MD5Digest::MD5Digest() : context_(new Context) {
  context_->running = EVP_MD_CTX_new();
  if (!context_->running) throw std::bad_alloc();
  Reset();
}

MD5Digest::~MD5Digest() = default;

void MD5Digest::Reset() {
  if (EVP_DigestInit_ex(context_->running, EVP_md5(), nullptr) != 1) throw GeneralSecurityException();
}

void MD5Digest::Update(const void* data, size_t length) {
  if (length == 0) return;
  if (!data) throw util::NullPointerException();
  if (EVP_DigestUpdate(context_->running, data, length) != 1) throw GeneralSecurityException();
}

std::vector<unsigned char> MD5Digest::Digest() const {
  // Finish a copy so that feeding may go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (!copy) throw std::bad_alloc();
  std::vector<unsigned char> out(16);
  unsigned int size = 0;
  bool ok = EVP_MD_CTX_copy_ex(copy, context_->running) == 1 && EVP_DigestFinal_ex(copy, out.data(), &size) == 1;
  // Freed before the check below, so a failed digest does not leak the copy.
  EVP_MD_CTX_free(copy);
  if (!ok || size != 16) throw GeneralSecurityException();
  return out;
}

std::vector<unsigned char> MD5Digest::Digest(const void* data, size_t length) {
  if (length && !data) throw util::NullPointerException();
  std::vector<unsigned char> out(16);
  unsigned int size = 0;
  // With length 0 data may be null, so a valid pointer is passed in its place.
  if (EVP_Digest(length ? data : "", length, out.data(), &size, EVP_md5(), nullptr) != 1 || size != 16)
    throw GeneralSecurityException();
  return out;
}

}  // namespace crypto
