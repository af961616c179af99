/*
 * Decides whether a file of a definitions set has the digest that a guard file lists for it.
 * Initialize fills the certificate store, AddGuardFile checks a guard against it and keeps its
 * entries, and IsFileTrusted compares digests with those entries, so the calls belong in that
 * order. The guards share one parser, and the names of loaded files gather in loaded_. With
 * signature checks switched off, guards are loaded without consulting the store.
 */
#include "definitions/guardverifier.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "definitions/signing/digest.h"
#include "definitions/signing/filereader.h"
#include "definitions/signing/sigresult.h"
#include "definitions/signing/trustanchors.h"

namespace {

std::string LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

CGuardFileVerifier::CGuardFileVerifier() { openssl_cpp::InitCrypto(); }

CGuardFileVerifier::~CGuardFileVerifier() { openssl_cpp::CleanupCrypto(); }

uint32_t CGuardFileVerifier::Initialize() {
  struct Anchor {
    const unsigned char* bytes;
    uint32_t length;
  };
  for (const Anchor& anchor : {Anchor{KorRootCA2, KorRootCA2Length}, Anchor{KorRootCA3, KorRootCA3Length}}) {
    openssl_cpp::X509Certificate certificate;
    // An anchor that does not load is passed over; one that does is enough for kAccepted.
    if (certificate.LoadFromMemory(anchor.bytes, anchor.length) == openssl_cpp::kSigOk)
      store_.AddCertificate(certificate);
  }
  return store_.Count() > 0 ? kAccepted : kRefused;
}

uint32_t CGuardFileVerifier::LoadGuardFile(const char* guardPath) {
  entries_.SetFileName(guardPath);
  if (!entries_.Load()) return kRefused;
  loaded_.insert(LastComponent(guardPath));
  return kAccepted;
}

uint32_t CGuardFileVerifier::AddGuardFile(const char* guardPath, const char* signaturePath) {
  if (skipSignatures_) {
    if (LoadGuardFile(guardPath) != kAccepted) return kRefused;
    loaded_.insert(LastComponent(signaturePath));
    return kAccepted;
  }
  openssl_cpp::FileReader file;
  std::unique_ptr<unsigned char[]> bytes;
  size_t length = 0;
  if (file.Open(guardPath) != openssl_cpp::kSigOk || file.ReadAll(&bytes, &length) != openssl_cpp::kSigOk)
    return kRefused;
  openssl_cpp::Pkcs7Holder message;
  if (message.LoadFromFile(signaturePath) != openssl_cpp::kSigOk) return kRefused;
  if (openssl_cpp::SignatureVerifier::verify(store_, message, bytes.get(), static_cast<uint32_t>(length),
                                             &callback_) != openssl_cpp::kSigOk)
    return kRefused;
  if (!entries_.LoadFromText(std::string(reinterpret_cast<const char*>(bytes.get()), length))) return kRefused;
  // Names are recorded after verification and parsing have both succeeded, so a refused guard does
  // not count as loaded.
  loaded_.insert(LastComponent(guardPath));
  loaded_.insert(LastComponent(signaturePath));
  return kAccepted;
}

uint32_t CGuardFileVerifier::IsFileTrusted(const char* path) const {
  // The directory plays no part: /x/virscan1.dat is looked up as File-virscan1.dat, which the
  // parser folds to lower case.
  std::string section = "File-" + LastComponent(path);
  struct Kind {
    const char* key;
    unsigned index;
  };
  std::string expected;
  unsigned index = 0;
  bool found = false;
  // The first key present decides, in this order. An empty SHA256 entry therefore refuses the file
  // and does not fall back to SHA1 or MD5.
  for (const Kind& kind : {Kind{"SHA256", 2}, Kind{"SHA1", 1}, Kind{"MD5", 0}}) {
    if (entries_.GetValue(section, kind.key, &expected)) {
      index = kind.index;
      found = true;
      break;
    }
  }
  if (!found || expected.empty()) return kRefused;
  unsigned char digest[32];
  unsigned size = sizeof digest;
  if (openssl_cpp::ComputeFileDigest(index, path, digest, &size) != openssl_cpp::kSigOk) return kRefused;
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    // Two digits per byte keep leading zeros, so 0x0a gives "0a". The comparison below ignores
    // case because guards may use capitals.
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return strcasecmp(hex.c_str(), expected.c_str()) == 0 ? kAccepted : kRefused;
}
