/*
 * Encrypts and decrypts ZIP member data with a byte-wise stream cipher whose state is three 32-bit
 * keys. Reading or making a header resets the keys from the password and runs the 12 header bytes
 * through them; the member's data must follow in order, since every byte changes the state for the
 * next.
 */
#include "decomposer/engines/zip/archive/alcrypto.h"

#include <sys/random.h>
#include <zlib.h>

#include <cstring>
#include <new>

#include "decomposer/engines/zip/archive/alstorage.h"

namespace al {

namespace {

// One table step of CRC-32, without the complement before and after that a whole checksum has.
uint32_t CrcStep(uint32_t crc, uint8_t b) {
  static const z_crc_t* table = get_crc_table();
  return uint32_t(table[(crc ^ b) & 0xff]) ^ (crc >> 8);
}

}  // namespace

ALZipCrypto::ALZipCrypto(const char* password) : password_(password ? password : "") {}

ALZipCrypto::~ALZipCrypto() {
  // The password does not outlive the object in memory.
  volatile char* p = password_.data();
  // Writes through a volatile pointer cannot be dropped as dead stores, as plain ones to a dying
  // object could.
  for (size_t i = 0; i < password_.size(); ++i) p[i] = 0;
}

void ALZipCrypto::InitKeys() {
  key0_ = 0x12345678;
  key1_ = 0x23456789;
  key2_ = 0x34567890;
  for (char c : password_) UpdateKeys(uint8_t(c));
}

// The order matters: key1 takes the new key0's low byte, key2 the new key1's top byte.
void ALZipCrypto::UpdateKeys(uint8_t plain) {
  key0_ = CrcStep(key0_, plain);
  key1_ = (key1_ + (key0_ & 0xff)) * 134775813u + 1;
  key2_ = CrcStep(key2_, uint8_t(key1_ >> 24));
}

uint8_t ALZipCrypto::StreamByte() const {
  // Unsigned 32-bit product: 16-bit values promoted to int would overflow.
  uint32_t t = (key2_ | 2) & 0xFFFFu;
  // For key2 0x34567890, t is 0x7892 and the result 0xAB.
  return uint8_t((t * (t ^ 1u)) >> 8);
}

void ALZipCrypto::Encrypt(uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t k = StreamByte();
    // Keys advance on the plain byte, so this precedes the XOR; Decrypt must XOR first to have it.
    UpdateKeys(bytes[i]);
    bytes[i] ^= k;
  }
}

void ALZipCrypto::Decrypt(uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    bytes[i] ^= StreamByte();
    UpdateKeys(bytes[i]);
  }
}

int32_t ALZipCrypto::MakeHeader(uint16_t check, uint8_t* header) {
  if (password_.empty()) return error_.SetError(AL_NO_PASSWORD);
  // Unpredictable filler from the kernel, never a time-seeded generator.
  if (getrandom(header, 10, 0) != 10) return error_.SetError(AL_NO_PASSWORD);
  header[10] = uint8_t(check);
  header[11] = uint8_t(check >> 8);
  InitKeys();
  // Leaves the keys advanced by 12 bytes, where the member's data continues.
  Encrypt(header, kHeaderSize);
  return 0;
}

int32_t ALZipCrypto::WriteHeader(ALStorage* member, ALStorage* output) {
  uint8_t header[kHeaderSize];
  int32_t r = MakeHeader(member ? member->Time().DosTime() : 0, header);
  if (r < 0) return r;
  if (output && output->WriteBuffer(header, kHeaderSize) != kHeaderSize) return output->Status();
  return 0;
}

int32_t ALZipCrypto::ReadHeader(ALStorage* input, ALStorage*) {
  if (password_.empty()) return error_.SetError(AL_NO_PASSWORD);
  InitKeys();
  uint8_t header[kHeaderSize] = {};
  for (size_t i = 0; i < kHeaderSize; ++i) {
    int32_t b = input->ReadByte();
    header[i] = b < 0 ? 0 : uint8_t(b);
  }
  Decrypt(header, kHeaderSize);
  memcpy(header_, header, kHeaderSize);
  return 0;
}

// The copy carries the password but not the key state, so it needs its own header call before any
// data.
std::unique_ptr<ALCrypto> ALZipCrypto::Clone(int32_t type) const {
  if (type != -1 && type != kType) return nullptr;
  return std::unique_ptr<ALCrypto>(new (std::nothrow) ALZipCrypto(password_.c_str()));
}

// A null or empty text keeps the old password; a new one reaches the keys at the next header.
int32_t ALZipCrypto::SetPassword(const char* text) {
  if (!text || !*text) return error_.SetError(AL_READ_DECODE);
  password_ = text;
  return 0;
}

}  // namespace al
