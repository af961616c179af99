/*
 * Packs a document into a container, a 144-byte header followed by the Twofish cipher text, and
 * unpacks it again. Encrypting records the plain text's length and MD5 digest in the header;
 * decrypting validates the header first, then decrypts and, for kVersion30, compares both values
 * with the result. Header fields are stored little-endian at fixed offsets, so the layout depends
 * on neither struct padding nor the machine's byte order. Exceptions on either path become a false
 * result.
 */
#include "orbd/profile/container.h"

#include <cstring>
#include <exception>

#include "bexutil/crypto.h"

namespace orb {

namespace {

// Each byte is widened before shifting, as a byte of 0x80 or more shifted by 24 would overflow
// int. Bytes 01 02 00 00 give 513.
uint32_t GetLe32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

constexpr size_t kVersionAt = 16, kAlgorithmAt = 20, kLengthAt = 24, kDigestAt = 28, kReservedAt = 44;
static_assert(kReservedAt + 100 == ContainerHeader::kSize);

}  // namespace

const unsigned char ContainerHeader::kSignature[16] = {0x2d, 0x5c, 0x3e, 0x05, 0xa8, 0x5c, 0x2c, 0x4b,
                                                       0xac, 0x95, 0x3b, 0xf4, 0xf2, 0xe1, 0xbb, 0xb5};

ContainerHeader::ContainerHeader() { memcpy(signature, kSignature, sizeof signature); }

// Checks nothing: the caller must supply at least 144 readable bytes and call IsValid afterwards.
ContainerHeader ContainerHeader::Read(const unsigned char* bytes) {
  ContainerHeader header;
  memcpy(header.signature, bytes, 16);
  header.version = GetLe32(bytes + kVersionAt);
  header.algorithm = GetLe32(bytes + kAlgorithmAt);
  header.plainLength = GetLe32(bytes + kLengthAt);
  memcpy(header.digest, bytes + kDigestAt, 16);
  memcpy(header.reserved, bytes + kReservedAt, 100);
  return header;
}

void ContainerHeader::Write(unsigned char* bytes) const {
  memcpy(bytes, signature, 16);
  PutLe32(bytes + kVersionAt, version);
  PutLe32(bytes + kAlgorithmAt, algorithm);
  PutLe32(bytes + kLengthAt, plainLength);
  memcpy(bytes + kDigestAt, digest, 16);
  memcpy(bytes + kReservedAt, reserved, 100);
}

// For kVersion30 the container must hold the header plus at least the plain length: a length of
// 100 needs 244 bytes, as 100 + 143 is below 244 but not below 243.
bool ContainerHeader::IsValid(int totalSize) const {
  if (memcmp(signature, kSignature, 16) != 0 || algorithm != kAlgorithm) return false;
  if (version == kVersion20 || version == kVersion21) return true;
  // Compared in 64 bits: a length near 2^31 must not wrap past the test.
  if (version == kVersion30) return int64_t(int32_t(plainLength)) + 143 < int64_t(totalSize);
  return false;
}

bool EncryptContainer(const unsigned char* key, unsigned int keyLength, const std::string& document,
                      std::vector<unsigned char>& container) {
  try {
    ContainerHeader header;
    // Leaves room for the header within a signed 32-bit size, the type IsValid works with.
    if (document.size() > INT32_MAX - ContainerHeader::kSize) return false;
    header.plainLength = uint32_t(document.size());
    crypto::MD5Digest md5;
    const std::vector<unsigned char> digest = md5.Digest(document.data(), document.size());
    memcpy(header.digest, digest.data(), 16);
    crypto::TwoFish cipher(key, keyLength);
    const std::vector<unsigned char> cipherText =
        cipher.Encrypt(reinterpret_cast<const unsigned char*>(document.data()), document.size());
    container.resize(ContainerHeader::kSize + cipherText.size());
    header.Write(container.data());
    if (!cipherText.empty()) memcpy(container.data() + ContainerHeader::kSize, cipherText.data(), cipherText.size());
    return true;
  } catch (...) {
    return false;
  }
}

bool DecryptContainer(const unsigned char* key, unsigned int keyLength, const std::vector<unsigned char>& container,
                      std::string& document) {
  try {
    // A bare header of 144 bytes is refused, as there is nothing to decrypt. The upper bound keeps
    // the cast to int below exact.
    if (container.size() <= ContainerHeader::kSize || container.size() > size_t(INT32_MAX)) return false;
    const ContainerHeader header = ContainerHeader::Read(container.data());
    if (!header.IsValid(int(container.size()))) return false;
    crypto::TwoFish cipher(key, keyLength);
    const std::vector<unsigned char> plain = cipher.DecryptUnsignedChar(
        container.data() + ContainerHeader::kSize, container.size() - ContainerHeader::kSize);
    if (header.version >= ContainerHeader::kVersion30) {
      if (plain.size() != header.plainLength) return false;
      crypto::MD5Digest md5;
      const std::vector<unsigned char> digest = md5.Digest(plain.data(), plain.size());
      if (digest.size() != 16 || memcmp(digest.data(), header.digest, 16) != 0) return false;
    }
    // Assigned only after the checks, so a container that fails them leaves the caller's string
    // unchanged.
    document.assign(plain.begin(), plain.end());
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace orb
