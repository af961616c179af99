// The sealed container of one document: a 144-byte header (signature,
// version, algorithm, plain length, MD5 digest, reserved zeros; integers
// little-endian) followed by the Twofish cipher text of the document under
// the caller's key. The profile store keeps "serdef.dat" in this form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orb {

struct ContainerHeader {
  static constexpr size_t kSize = 144;
  static constexpr uint32_t kVersion20 = 0x00200000;
  static constexpr uint32_t kVersion21 = 0x00200001;
  static constexpr uint32_t kVersion30 = 0x00300000;
  static constexpr uint32_t kAlgorithm = 2;
  static const unsigned char kSignature[16];

  unsigned char signature[16];
  uint32_t version = kVersion30;
  uint32_t algorithm = kAlgorithm;
  uint32_t plainLength = 0;
  unsigned char digest[16] = {};
  unsigned char reserved[100] = {};

  ContainerHeader();
  // Reads the first 144 bytes field by field (at least kSize bytes).
  static ContainerHeader Read(const unsigned char* bytes);
  void Write(unsigned char* bytes) const;
  // Signature and algorithm right; versions 0x00200000 and 0x00200001 as
  // they are; 0x00300000 when plain length + 143 < totalSize (signed).
  bool IsValid(int totalSize) const;
};

bool EncryptContainer(const unsigned char* key, unsigned int keyLength, const std::string& document,
                      std::vector<unsigned char>& container);
// False for a short, foreign or damaged container and, for version
// 0x00300000, a wrong key; the document is then left unchanged.
bool DecryptContainer(const unsigned char* key, unsigned int keyLength, const std::vector<unsigned char>& container,
                      std::string& document);

// The profile store's names for the same two operations.
inline bool EncryptProfileData(const unsigned char* key, unsigned int keyLength, const std::string& text,
                               std::vector<unsigned char>& sealed) {
  return EncryptContainer(key, keyLength, text, sealed);
}
inline bool DecryptProfileData(const unsigned char* key, unsigned int keyLength,
                               const std::vector<unsigned char>& sealed, std::string& text) {
  return DecryptContainer(key, keyLength, sealed, text);
}

}  // namespace orb
