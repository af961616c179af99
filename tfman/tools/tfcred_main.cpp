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

#include "base/files/toolcli.h"
#include "tfman/settings/credential.h"

namespace {

constexpr char kUsage[] =
    "usage: tfcred encrypt [--keys FILE] [--iv HEX] KEYTEXT < plain\n"
    "       tfcred decrypt [--keys FILE] KEYTEXT < stored\n"
    "       tfcred --help | --version\n"
    "Encrypts a stored update credential (read from standard input) as the\n"
    "management side does, or decrypts one to check it. KEYTEXT is the entry's own\n"
    "key text: the proxy host, or the update source's Name.\n"
    "  --keys FILE  the key builder's constants (root-only; default: the update\n"
    "               manager's own file; when FILE is missing, the built-in values)\n"
    "  --iv HEX     a fixed 16-byte IV, 32 hexadecimal digits (for fixtures)\n"
    "Exit status: 0 done; 1 the constants cannot be read, or the text does not\n"
    "decrypt under this key text; 2 a usage error.\n";

constexpr kor::cli::Tool kTool{"tfcred", kUsage};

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
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  if (argc < 2) return kTool.UsageError("missing command");
  const std::string command = argv[1];
  if (command != "encrypt" && command != "decrypt")
    return command[0] == '-' ? kTool.UnknownOption(command) : kTool.UsageError("unknown command '" + command + "'");
  std::string keysFile = tfman::CredentialKeyConstants::kDefaultFile;
  bool haveIv = false;
  unsigned char iv[16];
  int at = 2;
  std::string keyText;
  bool haveKeyText = false;
  for (; at < argc; ++at) {
    const std::string option = argv[at];
    const bool valued = option == "--keys" || (option == "--iv" && command == "encrypt");
    if (valued && at + 1 >= argc) return kTool.MissingArgument(option);
    if (option == "--keys") {
      keysFile = argv[++at];
    } else if (option == "--iv" && command == "encrypt") {
      if (!ParseIvHex(argv[++at], iv)) return kTool.UsageError("--iv needs 32 hexadecimal digits");
      haveIv = true;
    } else if (option.size() > 1 && option[0] == '-') {
      return kTool.UnknownOption(option);
    } else if (haveKeyText) {
      return kTool.UsageError("extra operand '" + option + "'");
    } else {
      keyText = option;
      haveKeyText = true;
    }
  }
  if (!haveKeyText) return kTool.UsageError("missing KEYTEXT operand");

  std::string error;
  const tfman::CredentialKeyConstants constants = tfman::CredentialKeyConstants::Load(keysFile, &error);
  if (!error.empty()) return kTool.Error(error);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!input.empty() && input.back() == '\n') input.pop_back();

  if (command == "encrypt") {
    const std::string stored = tfman::encryptCredential(constants, keyText, input, haveIv ? iv : nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    if (stored.empty()) {
      return kTool.Error("encryption failed");
    }
    printf("%s\n", stored.c_str());
    return 0;
  }
  std::string plain;
  const int result = tfman::decryptCredential(constants, keyText, input, &plain);
  if (result != 0) {
    return kTool.Error("the stored text does not decrypt under this key text (result " + std::to_string(result) + ")");
  }
  fwrite(plain.data(), 1, plain.size(), stdout);
  fputc('\n', stdout);
  OPENSSL_cleanse(plain.data(), plain.size());
  return 0;
}
