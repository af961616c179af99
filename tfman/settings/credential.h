// Stored credentials of the update settings: the proxy's and the update
// sources' account names and passwords, stored as base64 of the AES-128-CBC
// cipher text followed by its 16-byte IV. The AES key is the first 16 bytes
// of the SHA-256 digest of 16 bytes of key material, built from the entry's
// own key text (the proxy host, or the source's Name) and the key builder's
// constants. The constants come from the root-only file
// "/etc/korvalis/tidefetch/credential.keys" when it is there, else they are
// the product's chosen values; the management side that encrypts must use
// the same ones. The file's lines (each optional, all hexadecimal):
//   Table=<28 digits: 14 bytes>
//   Start=<4 digits>
//   Mask=<4 digits>
//   Pattern=<8 words of 4 digits, separated by commas>
//   Permutation=<8 digits: the positions 0 to 7 in some order>
// Nothing here logs a key, a password or an account name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tfman {

struct CredentialKeyConstants {
  std::array<unsigned char, 14> table{};
  uint16_t start = 0;
  uint16_t mask = 0;
  std::array<uint16_t, 8> pattern{};
  std::array<uint8_t, 8> permutation{};

  static constexpr char kDefaultFile[] = "/etc/korvalis/tidefetch/credential.keys";
  static CredentialKeyConstants Defaults();
  // The constants the file names (the defaults for the rest); a file that
  // is not root's alone or holds a bad line is refused whole, with `error`
  // set, and the defaults stay.
  static CredentialKeyConstants Load(const std::string& path, std::string* error = nullptr);
  // The process's constants, loaded once from the default file.
  static const CredentialKeyConstants& Process();
};

// 16 bytes of key material from the first eight bytes of the key text
// (missing bytes count as zero). 0.
int buildCredentialKeyMaterial(const CredentialKeyConstants& constants, const char* keyText, size_t length,
                               unsigned char out[16]);
// The AES key of a key text: SHA-256 of its key material, first 16 bytes.
void buildCredentialAesKey(const CredentialKeyConstants& constants, const std::string& keyText,
                           unsigned char out[16]);

// Results of decryption beyond the cipher's codes (credcipher.h).
inline constexpr int kCredStoredTooShort = 22;

// The plain text (up to its first NUL) of a stored value. 0 on success (an
// empty plain text included); 22 when the value decodes to fewer than 17
// bytes (no cipher text before the IV, or not base64); the cipher's code
// (-1 a wrong key or damaged value) otherwise. `plain` is empty on failure.
int decryptCredential(const CredentialKeyConstants& constants, const std::string& keyText,
                      const std::string& stored, std::string* plain);

// The stored form of a plain text under a key text, with the given 16-byte
// IV (a fresh random one when null). Empty on failure.
std::string encryptCredential(const CredentialKeyConstants& constants, const std::string& keyText,
                              const std::string& plain, const unsigned char* iv16 = nullptr);

}  // namespace tfman
