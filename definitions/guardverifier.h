// The trust object of one authenticity check: the built-in anchors, and the
// entries of every guard file of the set whose signature verified.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "definitions/iniparser.h"
#include "definitions/signing/verifier.h"
#include "definitions/signing/x509.h"

// Drops the texts of chain and signature problems.
class SMVerificationCallback : public openssl_cpp::IVerificationCallback {
 public:
  void notify(bool /*bError*/, const std::string& /*text*/) override {}
};

class CGuardFileVerifier {
 public:
  static constexpr uint32_t kAccepted = 0;
  static constexpr uint32_t kRefused = 99;

  CGuardFileVerifier();
  ~CGuardFileVerifier();
  CGuardFileVerifier(const CGuardFileVerifier&) = delete;
  CGuardFileVerifier& operator=(const CGuardFileVerifier&) = delete;

  // Loads the anchors; 0 when at least one is in the store.
  uint32_t Initialize();
  void SetVerifySignatures(bool verify) { skipSignatures_ = !verify; }
  // Verifies the signature over the guard file's bytes and loads those same
  // bytes (never the file again: the store is group-writable).
  uint32_t AddGuardFile(const char* guardPath, const char* signaturePath);
  uint32_t LoadGuardFile(const char* guardPath);
  // 0 when the file's digest matches its guard entry.
  uint32_t IsFileTrusted(const char* path) const;
  // A signature file tried for a guard that was then loaded.
  void ExemptSignatureFile(const std::string& name) { loaded_.insert(name); }
  // True for the name of a guard or signature file this check loaded.
  bool IsLoadedGuardOrSignature(const std::string& name) const { return loaded_.count(name) != 0; }

 private:
  openssl_cpp::X509Store store_;
  SMVerificationCallback callback_;
  defcompat::IniParser entries_;
  bool skipSignatures_ = false;
  std::set<std::string> loaded_;
};
