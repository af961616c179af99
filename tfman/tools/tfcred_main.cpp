// tfcred: the management side's encryptor of stored update credentials (the
// proxy's and the update sources' accounts), and its decryptor for checks.
//
//   tfcred encrypt [--keys FILE] [--iv HEX] KEYTEXT   plain text on stdin
//   tfcred decrypt [--keys FILE] KEYTEXT              stored text on stdin
//
// KEYTEXT is the entry's own key text: the proxy host, or the update
// source's Name. One trailing newline of the input is dropped; the result
// is written with one. The secret travels on stdin, never on the command
// line. --keys names the key builder's constants file (root-only; default:
// the update manager's own file, else the built-in values); --iv fixes the
// 16-byte IV (32 hexadecimal digits) for reproducible fixtures.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include <openssl/crypto.h>

#include "tfman/settings/credential.h"

namespace {

int TfcredUsage() {
  fputs("usage: tfcred encrypt [--keys FILE] [--iv HEX] KEYTEXT < plain\n"
        "       tfcred decrypt [--keys FILE] KEYTEXT < stored\n",
        stderr);
  return 2;
}

bool ParseIvHex(const std::string& text, unsigned char iv[16]) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
      else return false;
      value = value << 4 | digit;
    }
    iv[i] = static_cast<unsigned char>(value);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return TfcredUsage();
  const std::string command = argv[1];
  if (command != "encrypt" && command != "decrypt") return TfcredUsage();
  std::string keysFile = tfman::CredentialKeyConstants::kDefaultFile;
  bool haveIv = false;
  unsigned char iv[16];
  int at = 2;
  for (; at < argc - 1; at += 2) {
    const std::string option = argv[at];
    if (option == "--keys") {
      keysFile = argv[at + 1];
    } else if (option == "--iv" && command == "encrypt") {
      if (!ParseIvHex(argv[at + 1], iv)) {
        fputs("tfcred: --iv needs 32 hexadecimal digits\n", stderr);
        return 2;
      }
      haveIv = true;
    } else {
      break;
    }
  }
  if (at != argc - 1) return TfcredUsage();
  const std::string keyText = argv[at];

  std::string error;
  const tfman::CredentialKeyConstants constants = tfman::CredentialKeyConstants::Load(keysFile, &error);
  if (!error.empty()) {
    fprintf(stderr, "tfcred: %s\n", error.c_str());
    return 1;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!input.empty() && input.back() == '\n') input.pop_back();

  if (command == "encrypt") {
    const std::string stored = tfman::encryptCredential(constants, keyText, input, haveIv ? iv : nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    if (stored.empty()) {
      fputs("tfcred: encryption failed\n", stderr);
      return 1;
    }
    printf("%s\n", stored.c_str());
    return 0;
  }
  std::string plain;
  const int result = tfman::decryptCredential(constants, keyText, input, &plain);
  if (result != 0) {
    fprintf(stderr, "tfcred: the stored text does not decrypt under this key text (%d)\n", result);
    return 1;
  }
  fwrite(plain.data(), 1, plain.size(), stdout);
  fputc('\n', stdout);
  OPENSSL_cleanse(plain.data(), plain.size());
  return 0;
}
