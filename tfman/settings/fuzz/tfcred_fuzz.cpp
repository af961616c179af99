// Stored credential texts and key texts: the first line is the key text, the
// rest the stored value. Decoding and decryption never read outside their
// input and either fail or give a plain text no longer than the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tfman/settings/credcipher.h"
#include "tfman/settings/credential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string keyText = newline == std::string::npos ? std::string() : input.substr(0, newline);
  const std::string stored = newline == std::string::npos ? input : input.substr(newline + 1);

  std::vector<unsigned char> bytes;
  const size_t length = tfman::base64Decode(stored.c_str(), &bytes);
  if (length > stored.size()) __builtin_trap();
  size_t needed = 0;
  tfman::base64DecodeToBuffer(stored, nullptr, &needed);
  if (needed != length) __builtin_trap();

  static const tfman::CredentialKeyConstants constants = tfman::CredentialKeyConstants::Defaults();
  std::string plain;
  const int result = tfman::decryptCredential(constants, keyText, stored, &plain);
  if (result != 0 && !plain.empty()) __builtin_trap();
  if (plain.size() > length) __builtin_trap();
  return 0;
}
