// The ciphers of stored credentials, on OpenSSL's EVP interface: AES-128-CBC
// with PKCS#7 padding for the stored proxy and update-source accounts, the
// SHA-256 digest of the key material, the base64 decoder of stored texts,
// and a string block cipher (AES in ECB mode, padding of its own).
//
// Buffer operations follow one size protocol: the caller passes its buffer's
// size; when that is smaller than the result, the needed size is stored and
// 22 returned without copying; a null buffer with a large enough size copies
// nothing and returns 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tfman {

inline constexpr int kCredOk = 0;
inline constexpr int kCredBadArgument = 22;
inline constexpr int kCredNoMemory = 12;
inline constexpr int kCredCipherFailed = -1;

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kAesBlock = 16;

// 0; 22 when `out` is null or `*outSize` is below 32. `*outSize` becomes 32.
int sha256Digest(const void* data, size_t length, unsigned char* out, size_t* outSize);

// Base64 of a stored credential, decoded by its group rules: the text up to
// its first "=" (and one more "=" when two follow) is cut to whole groups of
// four characters; characters after the padding are not read. The decoded
// length (groups x 3 - padding), 0 and no bytes for a text too short or one
// whose groups hold a character outside the alphabet. `out` receives the
// bytes and a NUL after them.
size_t base64Decode(const char* text, std::vector<unsigned char>* out);
// 0 and the bytes copied; 22 with the needed size when `*size` is smaller.
int base64DecodeToBuffer(const std::string& text, unsigned char* buffer, size_t* size);
// Standard base64 with "=" padding (the management side's encoder).
std::string base64Encode(const unsigned char* data, size_t length);

// One AES-128-CBC operation with PKCS#7 padding; key and IV are owned copies
// that are wiped when the object goes.
class AesCbcCipher {
 public:
  AesCbcCipher();
  AesCbcCipher(const unsigned char* key, size_t keyLength, const unsigned char* iv, size_t ivLength);
  ~AesCbcCipher();
  AesCbcCipher(const AesCbcCipher&) = delete;
  AesCbcCipher& operator=(const AesCbcCipher&) = delete;

  // 0; 22 when key or IV length differs from 16; -1 when no context starts.
  int init(bool encrypt);
  // 0 and the plain bytes (a NUL after them in the buffer when room);
  // 22 with the needed size; 12 no memory; -1 cipher failure (bad padding).
  int decrypt(const unsigned char* in, size_t length, unsigned char* out, size_t* size);
  int encrypt(const unsigned char* in, size_t length, unsigned char* out, size_t* size);
  void cleanup();

 private:
  int run(bool encrypt, const unsigned char* in, size_t length, unsigned char* out, size_t* size);

  struct Context;
  std::unique_ptr<Context> context_;
  bool initialised_ = false;
  std::vector<unsigned char> key_;
  std::vector<unsigned char> iv_;
};

// A string block cipher: AES in ECB mode at the key length given at
// construction (128, 192 or 256 bits), the last block filled with the pad
// byte (a whole number of blocks gains one block of pad bytes).
class RijndaelStringCipher {
 public:
  RijndaelStringCipher(uint32_t keyBits, unsigned char pad);
  ~RijndaelStringCipher();
  RijndaelStringCipher(const RijndaelStringCipher&) = delete;
  RijndaelStringCipher& operator=(const RijndaelStringCipher&) = delete;

  // The key bytes, cut or filled with zero bytes to the key length. 0; -1
  // for a key length AES does not have.
  int setKey(const unsigned char* key, size_t length);
  // 0 (an empty input gives no output); -1 when a block fails or no key is set.
  int encrypt(const unsigned char* in, size_t length, std::vector<unsigned char>* out);
  // 0; -1 when a block fails, no key is set, or the input is not a whole
  // number of blocks. Trailing pad bytes are removed (an output made only
  // of pad bytes becomes empty).
  int decrypt(const unsigned char* in, size_t length, std::vector<unsigned char>* out);

 private:
  int crypt(bool encrypt, const unsigned char* in, size_t length, std::vector<unsigned char>* out);

  uint32_t keyBits_;
  unsigned char pad_;
  std::vector<unsigned char> key_;
};

}  // namespace tfman
