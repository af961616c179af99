/*
 * Makes a written set directory verifiable in two layers: a text guard holding the digest of each
 * named file, and a signature over the guard's exact bytes. SignSet hashes the files from disk, so
 * they must be complete in the directory before it is called. The OpenSSL objects sit in
 * unique_ptrs with the small deleters below, so the early returns free whatever was already
 * created.
 */
#include "standins/mkdefs/setsigner.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include "definitions/signing/digest.h"

namespace mkdefs {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

// Replaces the contents of hex with two lower-case digits per digest byte, zero-padded, so byte
// 0x0a gives "0a" and 32 bytes give 64 digits.
bool Sha256Hex(const std::string& path, std::string* hex) {
  unsigned char digest[32];
  unsigned size = sizeof digest;
  if (openssl_cpp::ComputeFileDigest(2, path.c_str(), digest, &size) != 0) return false;
  hex->clear();
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    *hex += two;
  }
  return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing before the test makes errors on buffered bytes count; a failed open also ends up as
  // false here.
  return static_cast<bool>(out.flush());
}

}  // namespace

bool SignSet(const std::string& dir, const std::vector<std::string>& files, const std::string& certPath,
             const std::string& keyPath, std::string* error) {
  std::string guard;
  for (const std::string& name : files) {
    std::string hex;
    if (!Sha256Hex(dir + "/" + name, &hex)) {
      *error = "cannot read " + dir + "/" + name;
      return false;
    }
    guard += "[File-" + name + "]\nSHA256=" + hex + "\n";
  }
  if (!WriteWhole(dir + "/defs.grd", guard)) {
    *error = "cannot write " + dir + "/defs.grd";
    return false;
  }
  std::unique_ptr<BIO, BioFree> certIn(BIO_new_file(certPath.c_str(), "r"));
  std::unique_ptr<BIO, BioFree> keyIn(BIO_new_file(keyPath.c_str(), "r"));
  std::unique_ptr<X509, CertFree> cert(certIn ? PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
  // A file that could not be opened leaves its BIO null and skips the PEM read, so this one test
  // covers both missing and unparsable input.
  if (!cert || !key) {
    *error = "cannot read the certificate " + certPath + " or the key " + keyPath;
    return false;
  }
  // The memory BIO reads guard's buffer in place without copying it, so guard must stay alive and
  // unchanged until signing is done.
  std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(guard.data(), static_cast<int>(guard.size())));
  // PKCS7_BINARY stops OpenSSL from translating line ends, which would make the signed bytes
  // differ from those in defs.grd. PKCS7_DETACHED leaves the guard's content out of the signature.
  std::unique_ptr<PKCS7, Pkcs7Free> signature(
      PKCS7_sign(cert.get(), key.get(), nullptr, data.get(), PKCS7_DETACHED | PKCS7_BINARY));
  if (!signature) {
    *error = "signing failed";
    return false;
  }
  // Starting from null makes i2d_PKCS7 allocate the buffer, which is why it is released with
  // OPENSSL_free whether or not the write worked.
  unsigned char* der = nullptr;
  int length = i2d_PKCS7(signature.get(), &der);
  bool written = length > 0 && WriteWhole(dir + "/defs.sig", std::string(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  if (!written) *error = "cannot write " + dir + "/defs.sig";
  return written;
}

}  // namespace mkdefs
