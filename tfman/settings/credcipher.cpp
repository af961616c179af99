/*
 * Hashes key material, converts base64 and runs AES over stored credentials, with OpenSSL doing
 * the cryptography. Both CBC directions share one routine that starts a fresh context from the
 * object's own key and IV, works in a private buffer, and copies to the caller only when the given
 * size is enough, so a call with size zero serves as a length probe. The string cipher needs its
 * key set first and adds and strips its own padding, because it turns OpenSSL's padding off.
 */
#include "tfman/settings/credcipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <new>

namespace tfman {

struct CredCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

// The longest stored text decoded: far above any account or password.
constexpr size_t kMaxStoredBase64 = 64 * 1024;

// OPENSSL_cleanse is used because a plain memset just before memory is released may be optimised
// away. Only the bytes within size() are wiped, so call this before anything shrinks the vector.
void WipeCredBytes(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

int sha256Digest(const void* data, size_t length, unsigned char* out, size_t* outSize) {
  if (!out || !outSize || *outSize < kSha256Size) return kCredBadArgument;
  SHA256(static_cast<const unsigned char*>(data), length, out);
  *outSize = kSha256Size;
  return kCredOk;
}

size_t base64Decode(const char* text, std::vector<unsigned char>* out) {
  if (out) out->clear();
  if (!text || !out) return 0;
  // Looking one byte past the limit tells a text of exactly 65536 characters, which is accepted,
  // from a longer one, which is refused.
  const size_t textLength = strnlen(text, kMaxStoredBase64 + 1);
  if (textLength > kMaxStoredBase64) return 0;
  const char* equals = static_cast<const char*>(memchr(text, '=', textLength));
  size_t i = equals ? size_t(equals - text) : textLength;
  size_t padding = 0;
  if (!equals) {
    if (i <= 3) return 0;
  } else {
    // Reading text[i + 1] stays in bounds: the length check has shown that a NUL ends the text, so
    // after a final "=" this reads the NUL. From here i counts the padding too, which makes the
    // group count come out whole.
    if (text[i + 1] == '=') {
      padding = 2;
      i += 2;
    } else {
      padding = 1;
      i += 1;
    }
    if (i < 4) return 0;
  }
  // For "QUI=" the "=" is at 3, i becomes 4, and one group gives 3 - 1 = 2 bytes. For "QQ==" i
  // goes from 2 to 4 and the length is 3 - 2 = 1.
  const size_t groups = i / 4;
  const size_t length = groups * 3 - padding;
  // EVP_DecodeBlock writes three bytes for each group even where padding stands, so the buffer
  // must hold full groups; the spare bytes leave room for the NUL.
  std::vector<unsigned char> bytes(groups * 3 + 4);
  // EVP_DecodeBlock refuses characters outside the alphabet, where the
  // group rules alone would skip them and yield other bytes.
  const int decoded =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text), int(groups * 4));
  if (decoded < 0 || size_t(decoded) < length) return 0;
  // Cuts off the zero bytes decoded from padding and keeps one place for the NUL, which the
  // returned length does not count.
  bytes.resize(length + 1);
  bytes[length] = 0;
  *out = std::move(bytes);
  return length;
}

int base64DecodeToBuffer(const std::string& text, unsigned char* buffer, size_t* size) {
  if (!size) return kCredBadArgument;
  std::vector<unsigned char> bytes;
  // A text that does not decode counts as zero bytes here, so the call then returns 0 with a size
  // of 0, as for an empty text.
  const size_t length = base64Decode(text.c_str(), &bytes);
  if (*size < length) {
    *size = length;
    WipeCredBytes(bytes);
    return kCredBadArgument;
  }
  if (buffer && length) memcpy(buffer, bytes.data(), length);
  *size = length;
  WipeCredBytes(bytes);
  return kCredOk;
}

std::string base64Encode(const unsigned char* data, size_t length) {
  // The limit keeps both the int conversion and the encoder's int result in range, since base64
  // grows the data by a third.
  if (!data || length == 0 || length > size_t(INT_MAX) / 2) return std::string();
  // The extra byte takes the NUL that EVP_EncodeBlock writes: 16 bytes give 24 characters in a
  // 25-byte string, and the resize below drops the NUL.
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, int(length));
  text.resize(written > 0 ? size_t(written) : 0);
  return text;
}

// ---- AES-128-CBC ----

struct AesCbcCipher::Context {
  std::unique_ptr<EVP_CIPHER_CTX, CredCipherCtxFree> ctx;
  const EVP_CIPHER* cipher = nullptr;
};

AesCbcCipher::AesCbcCipher() : context_(std::make_unique<Context>()) {}

AesCbcCipher::AesCbcCipher(const unsigned char* key, size_t keyLength, const unsigned char* iv, size_t ivLength)
    : context_(std::make_unique<Context>()) {
  // Lengths are not judged here. A null key or IV leaves its vector empty, and init then refuses
  // it by size.
  if (key) key_.assign(key, key + keyLength);
  if (iv) iv_.assign(iv, iv + ivLength);
}

AesCbcCipher::~AesCbcCipher() {
  cleanup();
  WipeCredBytes(key_);
  WipeCredBytes(iv_);
}

int AesCbcCipher::init(bool encrypt) {
  cleanup();
  const EVP_CIPHER* cipher = EVP_aes_128_cbc();
  // OpenSSL receives bare pointers and reads a full key and IV from them, so the sizes must be
  // checked before the call.
  if (key_.size() != size_t(EVP_CIPHER_key_length(cipher)) || iv_.size() != size_t(EVP_CIPHER_iv_length(cipher)))
    return kCredBadArgument;
  std::unique_ptr<EVP_CIPHER_CTX, CredCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kCredCipherFailed;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_.data(), iv_.data(), encrypt ? 1 : 0) != 1)
    return kCredCipherFailed;
  // The new context is stored only once it has started. After a failed init the object therefore
  // holds no context, not even an earlier one.
  context_->ctx = std::move(ctx);
  context_->cipher = cipher;
  initialised_ = true;
  return kCredOk;
}

// Drops the context but keeps key and IV, so the same object can run again. Calling it twice does
// no harm.
void AesCbcCipher::cleanup() {
  if (context_) {
    context_->ctx.reset();
    context_->cipher = nullptr;
  }
  initialised_ = false;
}

int AesCbcCipher::run(bool encrypt, const unsigned char* in, size_t length, unsigned char* out, size_t* size) {
  if (!size || (!in && length)) return kCredBadArgument;
  if (length > size_t(INT_MAX) - 2 * kAesBlock) return kCredBadArgument;
  int result = init(encrypt);
  if (result != kCredOk) return result;
  std::vector<unsigned char> work;
  try {
    // Encrypting 20 bytes produces 32: one full block from the update and one padded block from
    // the final call. The two spare blocks cover that growth, and the last byte is for the NUL.
    work.resize(length + 2 * kAesBlock + 1);
  } catch (const std::bad_alloc&) {
    cleanup();
    return kCredNoMemory;
  }
  int first = 0, last = 0;
  if (EVP_CipherUpdate(context_->ctx.get(), work.data(), &first, in, int(length)) != 1 ||
      EVP_CipherFinal_ex(context_->ctx.get(), work.data() + first, &last) != 1) {
    cleanup();
    WipeCredBytes(work);
    return kCredCipherFailed;
  }
  cleanup();
  const size_t produced = size_t(first) + size_t(last);
  work[produced] = 0;
  // The work is already done when the size turns out too small, so the result is wiped here and a
  // second call repeats the whole operation.
  if (*size < produced) {
    *size = produced;
    WipeCredBytes(work);
    return kCredBadArgument;
  }
  if (out) {
    memcpy(out, work.data(), produced);
    if (*size > produced) out[produced] = 0;
  }
  *size = produced;
  WipeCredBytes(work);
  return kCredOk;
}

int AesCbcCipher::decrypt(const unsigned char* in, size_t length, unsigned char* out, size_t* size) {
  return run(false, in, length, out, size);
}

int AesCbcCipher::encrypt(const unsigned char* in, size_t length, unsigned char* out, size_t* size) {
  return run(true, in, length, out, size);
}

// ---- string block cipher ----

RijndaelStringCipher::RijndaelStringCipher(uint32_t keyBits, unsigned char pad) : keyBits_(keyBits), pad_(pad) {}

RijndaelStringCipher::~RijndaelStringCipher() { WipeCredBytes(key_); }

int RijndaelStringCipher::setKey(const unsigned char* key, size_t length) {
  if (keyBits_ != 128 && keyBits_ != 192 && keyBits_ != 256) return kCredCipherFailed;
  WipeCredBytes(key_);
  // Starting from zero bytes and copying at most the key's size does both the filling and the
  // cutting: a 5-byte key at 128 bits is followed by 11 zero bytes.
  key_.assign(keyBits_ / 8, 0);
  if (key) memcpy(key_.data(), key, std::min(length, key_.size()));
  return kCredOk;
}

// Padding is off, so length must be a whole number of blocks; encrypt pads up to that and decrypt
// checks it. The output is then exactly as long as the input, and any other length counts as a
// failure.
int RijndaelStringCipher::crypt(bool encrypt, const unsigned char* in, size_t length,
                                std::vector<unsigned char>* out) {
  if (key_.empty()) return kCredCipherFailed;
  const EVP_CIPHER* cipher =
      keyBits_ == 128 ? EVP_aes_128_ecb() : keyBits_ == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, CredCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return kCredCipherFailed;
  out->resize(length);
  int produced = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out->data(), &produced, in, int(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out->data() + produced, &tail) != 1 || size_t(produced + tail) != length) {
    WipeCredBytes(*out);
    return kCredCipherFailed;
  }
  return kCredOk;
}

int RijndaelStringCipher::encrypt(const unsigned char* in, size_t length, std::vector<unsigned char>* out) {
  if (!out) return kCredBadArgument;
  out->clear();
  if (!in || length == 0) return kCredOk;
  if (length > size_t(INT_MAX) - kAesBlock) return kCredCipherFailed;
  std::vector<unsigned char> padded(in, in + length);
  // 20 bytes become (1 + 1) * 16 = 32, and 16 bytes also become 32.
  padded.resize((length / kAesBlock + 1) * kAesBlock, pad_);
  const int result = crypt(true, padded.data(), padded.size(), out);
  WipeCredBytes(padded);
  return result;
}

// Padding is recognised by the pad byte's value alone, so a text comes back unchanged only if it
// did not itself end in that byte.
int RijndaelStringCipher::decrypt(const unsigned char* in, size_t length, std::vector<unsigned char>* out) {
  if (!out) return kCredBadArgument;
  out->clear();
  if (!in || length == 0) return kCredOk;
  if (length % kAesBlock != 0 || length > size_t(INT_MAX)) return kCredCipherFailed;
  const int result = crypt(false, in, length, out);
  if (result != kCredOk) return result;
  while (!out->empty() && out->back() == pad_) out->pop_back();
  return kCredOk;
}

}  // namespace tfman
