/*
 * Derives an AES key from an entry's key text and a set of mixing constants, then uses it to turn
 * stored values into plain text and back. Encryption and decryption build the key through the same
 * two steps, so a change to the mixing or the constants makes values stored earlier undecryptable.
 * The IV travels at the end of the stored bytes, where decryption looks for it. Decryption runs
 * the cipher twice, first to learn the length and then to fetch the text.
 */
#include "tfman/settings/credential.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "tfman/settings/credcipher.h"
#include "tfman/settings/rootfile.h"
#include "tfman/settings/tflog.h"

namespace tfman {

namespace {

constexpr char kCredLogClass[] = "CTfRegMgr";

// The text must have exactly the given number of digits, at most the 16 that fit in 64 bits. "1F"
// gives 1 * 16 + 15 = 31, and value is left alone on failure.
bool ParseCredHex(const std::string& text, size_t digits, uint64_t* value) {
  if (text.size() != digits || digits > 16) return false;
  uint64_t number = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    number = number << 4 | uint64_t(digit);
  }
  *value = number;
  return true;
}

// Table and Pattern entries are stored as they are parsed, so a false return can leave c partly
// changed. An unknown name is refused like a bad value.
bool ApplyCredConstant(const std::string& name, const std::string& value, CredentialKeyConstants* c) {
  uint64_t number = 0;
  if (name == "Table") {
    if (value.size() != 28) return false;
    for (size_t i = 0; i < 14; ++i) {
      if (!ParseCredHex(value.substr(i * 2, 2), 2, &number)) return false;
      c->table[i] = uint8_t(number);
    }
    return true;
  }
  if (name == "Start" || name == "Mask") {
    if (!ParseCredHex(value, 4, &number)) return false;
    (name == "Start" ? c->start : c->mask) = uint16_t(number);
    return true;
  }
  if (name == "Pattern") {
    size_t at = 0;
    for (size_t i = 0; i < 8; ++i) {
      const size_t comma = value.find(',', at);
      const std::string word = value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (!ParseCredHex(word, 4, &number)) return false;
      c->pattern[i] = uint16_t(number);
      // Eight words need exactly seven commas: one missing earlier or one trailing the last word
      // refuses the line. After the last word comma + 1 wraps to 0, but the loop ends before that
      // is used.
      if (i < 7 && comma == std::string::npos) return false;
      if (i == 7 && comma != std::string::npos) return false;
      at = comma + 1;
    }
    return true;
  }
  if (name == "Permutation") {
    if (value.size() != 8) return false;
    // One bit for each digit already met. Eight digits from 0 to 7 without a repeat must name
    // every position once, so each word of the key material gets mixed.
    unsigned seen = 0;
    for (size_t i = 0; i < 8; ++i) {
      const char d = value[i];
      if (d < '0' || d > '7' || (seen & (1u << (d - '0')))) return false;
      seen |= 1u << (d - '0');
      c->permutation[i] = uint8_t(d - '0');
    }
    return true;
  }
  return false;
}

}  // namespace

CredentialKeyConstants CredentialKeyConstants::Defaults() {
  CredentialKeyConstants c;
  c.table = {0x4B, 0x6F, 0x72, 0x76, 0x61, 0x6C, 0x69, 0x73, 0x54, 0x69, 0x64, 0x65, 0x66, 0x65};
  c.start = 0x5A3C;
  c.mask = 0xA5C3;
  c.pattern = {0x1F2E, 0x3D4C, 0x5B6A, 0x7988, 0x97A6, 0xB5C4, 0xD3E2, 0xF101};
  c.permutation = {3, 6, 0, 5, 2, 7, 1, 4};
  return c;
}

CredentialKeyConstants CredentialKeyConstants::Load(const std::string& path, std::string* error) {
  return LoadRootOnlySettings(path, "credential key file", "bad line", Defaults(), ApplyCredConstant, error);
}

const CredentialKeyConstants& CredentialKeyConstants::Process() {
  // A local static is initialised once even when threads race to it, so a load error is logged
  // once and later edits to the file have no effect on a running process.
  static const CredentialKeyConstants constants = [] {
    std::string error;
    CredentialKeyConstants loaded = Load(kDefaultFile, &error);
    if (!error.empty()) TfLog(kTfLogError, kCredLogClass, "%s", error.c_str());
    return loaded;
  }();
  return constants;
}

// Each round's running value feeds the next, so an early byte affects all later words. With the
// default constants and "a" (0x61) first, input is 0x4B61, running is 0x5A3C ^ 0x4B61 ^ 0xA5C3 =
// 0xB49E, and word 3 becomes 0x7988 ^ 0xB49E = 0xCD16.
int buildCredentialKeyMaterial(const CredentialKeyConstants& constants, const char* keyText, size_t length,
                               unsigned char out[16]) {
  uint16_t running = constants.start;
  std::array<uint16_t, 8> words = constants.pattern;
  for (size_t k = 0; k < 8; ++k) {
    // The byte is sign-extended on purpose of the format: 0xE9 becomes 0xFFE9, which sets the
    // whole upper half and covers the table byte. An unsigned conversion would change the key for
    // texts with bytes from 0x80 up.
    const int8_t textByte = (keyText && k < length) ? int8_t(keyText[k]) : int8_t(0);
    const uint16_t input = uint16_t(uint16_t(constants.table[k]) << 8) | uint16_t(int16_t(textByte));
    running = uint16_t(running ^ input ^ constants.mask);
    words[constants.permutation[k] & 7] ^= running;
  }
  // Writes the low byte first whatever the host's byte order, so 0xCD16 in word 3 becomes 0x16,
  // 0xCD at positions 6 and 7.
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = uint8_t(words[i] & 0xFF);
    out[2 * i + 1] = uint8_t(words[i] >> 8);
  }
  return 0;
}

void buildCredentialAesKey(const CredentialKeyConstants& constants, const std::string& keyText,
                           unsigned char out[16]) {
  unsigned char material[16];
  unsigned char digest[kSha256Size];
  size_t digestSize = sizeof digest;
  buildCredentialKeyMaterial(constants, keyText.data(), keyText.size(), material);
  sha256Digest(material, sizeof material, digest, &digestSize);
  memcpy(out, digest, 16);
  OPENSSL_cleanse(material, sizeof material);
  OPENSSL_cleanse(digest, sizeof digest);
}

int decryptCredential(const CredentialKeyConstants& constants, const std::string& keyText,
                      const std::string& stored, std::string* plain) {
  if (!plain) return kCredBadArgument;
  plain->clear();
  std::vector<unsigned char> bytes;
  const size_t n = base64Decode(stored.c_str(), &bytes);
  // An IV alone (or less) has no cipher text in front of it: never read
  // before the start of the value.
  if (n <= kAesBlock) return kCredStoredTooShort;
  unsigned char key[16];
  buildCredentialAesKey(constants, keyText, key);
  // For 48 decoded bytes the cipher text is the first 32 and the IV the last 16. The cipher copies
  // key and IV, so the local key can be wiped at once.
  AesCbcCipher cipher(key, sizeof key, bytes.data() + (n - kAesBlock), kAesBlock);
  OPENSSL_cleanse(key, sizeof key);
  // With a size of 0, a non-empty plain text answers kCredBadArgument and puts its length in m.
  // That code is the expected one here, and kCredOk means the plain text is empty.
  size_t m = 0;
  int result = cipher.decrypt(bytes.data(), n - kAesBlock, nullptr, &m);
  // The length probe's failure (wrong key, damaged value) is the result:
  // an empty password must never stand in for one that did not decrypt.
  if (result != kCredOk && result != kCredBadArgument) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return result;
  }
  if (m == 0) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return kCredOk;
  }
  // The extra byte gives the cipher room for its closing NUL.
  std::vector<unsigned char> out(m + 1, 0);
  size_t size = out.size();
  result = cipher.decrypt(bytes.data(), n - kAesBlock, out.data(), &size);
  if (result == kCredOk) plain->assign(reinterpret_cast<const char*>(out.data()), strnlen(reinterpret_cast<const char*>(out.data()), size));
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

std::string encryptCredential(const CredentialKeyConstants& constants, const std::string& keyText,
                              const std::string& plain, const unsigned char* iv16) {
  unsigned char iv[kAesBlock];
  // A given IV makes the result repeatable; a random one makes equal texts encrypt to different
  // values.
  if (iv16) memcpy(iv, iv16, sizeof iv);
  else if (RAND_bytes(iv, sizeof iv) != 1) return std::string();
  unsigned char key[16];
  buildCredentialAesKey(constants, keyText, key);
  AesCbcCipher cipher(key, sizeof key, iv, sizeof iv);
  OPENSSL_cleanse(key, sizeof key);
  std::vector<unsigned char> block(plain.size() + 2 * kAesBlock + kAesBlock);
  // The size passed on leaves the last 16 bytes of the block out, so the IV always fits behind the
  // cipher text. A 20-byte text gives 32 bytes of cipher text, 48 with the IV, and 64 base64
  // characters.
  size_t size = plain.size() + 2 * kAesBlock;
  if (cipher.encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), block.data(), &size) !=
      kCredOk)
    return std::string();
  memcpy(block.data() + size, iv, sizeof iv);
  std::string text = base64Encode(block.data(), size + sizeof iv);
  OPENSSL_cleanse(block.data(), block.size());
  return text;
}

}  // namespace tfman
