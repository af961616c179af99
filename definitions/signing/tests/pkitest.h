// Keys, certificates and detached PKCS#7 signatures made in memory for the
// signature tests: roots, signers below them with chosen validity periods,
// and messages with several signers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pkitest {

// These deleters let unique_ptr release OpenSSL objects through their own free functions.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct Pkcs7Deleter {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;
using Message = std::unique_ptr<PKCS7, Pkcs7Deleter>;

// Makes a fresh RSA key on each call; the pointer is empty if generation fails.
inline Key NewKey() { return Key(EVP_RSA_gen(2048)); }

// Owns a key and its certificate, so it can be moved but not copied. Other helpers borrow it by
// pointer.
struct Identity {
  Key key;
  Cert cert;
};

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The position -1
// appends the extension; X509_add_ext stores a copy, so the original is freed here.
inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `name`, signed by `issuer` (itself when null), valid from
// `fromDays` to `toDays` days from now.
inline Identity MakeIdentity(const std::string& name, const Identity* issuer, bool ca, long fromDays = -1,
                             long toDays = 365) {
  // Shared by all calls, so the first certificate gets 1001 and the next 1002. Signers are found
  // by issuer and serial, and the tests tell them apart by serial alone.
  static long serial = 1000;
  Identity id{NewKey(), Cert(X509_new())};
  X509* cert = id.cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  // Days become seconds: -1 gives -86400, a start one day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : subject);
  X509_set_pubkey(cert, id.key.get());
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
  // Only an authority gets these; they mark it as allowed to issue certificates when OpenSSL
  // builds a chain.
  if (ca) {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field set above. Without an issuer the
  // certificate signs itself and becomes a root.
  X509_sign(cert, issuer != nullptr ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

inline std::vector<unsigned char> Der(X509* cert) {
  // Given a null pointer, i2d allocates the buffer itself; a failed encoding yields an empty
  // vector.
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::vector<unsigned char> bytes(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return bytes;
}

inline std::vector<unsigned char> Der(PKCS7* p7) {
  unsigned char* out = nullptr;
  int n = i2d_PKCS7(p7, &out);
  std::vector<unsigned char> bytes(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return bytes;
}

inline std::string Pem(PKCS7* p7) {
  BIO* memory = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS7(memory, p7);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text must be copied before the BIO is
  // freed.
  long n = BIO_get_mem_data(memory, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(memory);
  return text;
}

// Without its certificate a signer is still listed in the message, which makes the verifier's
// lookup fail.
struct SignerSpec {
  const Identity* who;
  bool withCertificate = true;
};

// A signed-data message over `data` by each signer in turn, detached unless
// asked otherwise; `chain` certificates are added to the message.
inline Message Sign(const std::string& data, const std::vector<SignerSpec>& signers,
                    const std::vector<const Identity*>& chain = {}, bool detached = true) {
  // PARTIAL keeps the message open for signers added later. NOATTR makes the signature cover the
  // digest of the data directly, and DETACHED leaves the data out of the message.
  int flags = PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOATTR | (detached ? PKCS7_DETACHED : 0);
  Message p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
  for (const SignerSpec& s : signers)
    PKCS7_sign_add_signer(p7.get(), s.who->cert.get(), s.who->key.get(), EVP_sha256(),
                          flags | (s.withCertificate ? 0 : PKCS7_NOCERTS));
  for (const Identity* c : chain) PKCS7_add_certificate(p7.get(), c->cert.get());
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // This digests the data and makes the signatures, so all signers must have been added by now.
  PKCS7_final(p7.get(), in, flags);
  BIO_free(in);
  return p7;
}

}  // namespace pkitest
