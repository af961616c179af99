// Certificates a verifying HTTPS connection trusts beside the CA bundle
// file: the link settings' certificates (additional) and those of an
// optional operating-system source. Both lists are swapped whole under a
// recursive mutex and added to each new TLS context's store.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <memory>
#include <string>
#include <vector>

namespace http {

class OSCertProvider {
 public:
  virtual ~OSCertProvider() = default;
  // One DER certificate per element; true on success.
  virtual bool GetCertificates(std::vector<std::vector<unsigned char>>& certificates) = 0;
};

// Binds the few TLS-library calls the provider uses; until Initialize has
// run the provider does nothing and verifying connections fail (53).
class OpenSSLHelper {
 public:
  static bool Initialize();
  static bool IsInitialized() { return bInitialized_; }
  static bool IsUsingOpenSSL() { return bUsingOpenSSL_; }

  static X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* context);
  static BIO* BIO_new_mem_buf(const void* data, int length);
  static int BIO_free(BIO* bio);
  static int X509_STORE_add_cert(X509_STORE* store, X509* certificate);
  static X509* PEM_read_bio_X509(BIO* bio, X509** out, pem_password_cb* callback, void* user);
  static X509* d2i_X509(X509** out, const unsigned char** in, long length);
  static void X509_free(X509* certificate);

 private:
  static bool bInitialized_;
  static bool bUsingOpenSSL_;
  static X509_STORE* (*pSSL_CTX_get_cert_store_)(const SSL_CTX*);
  static BIO* (*pBIO_new_mem_buf_FUNC_)(const void*, int);
  static int (*pBIO_free_FUNC_)(BIO*);
  static int (*pX509_STORE_add_cert_FUNC_)(X509_STORE*, X509*);
  static X509* (*pPEM_read_bio_X509_FUNC_)(BIO*, X509**, pem_password_cb*, void*);
  static X509* (*pd2i_X509_FUNC_)(X509**, const unsigned char**, long);
  static void (*pX509_free_FUNC_)(X509*);
};

class CertProviderImpl {
 public:
  explicit CertProviderImpl(boost::shared_ptr<OSCertProvider> source);
  ~CertProviderImpl();
  CertProviderImpl(const CertProviderImpl&) = delete;
  CertProviderImpl& operator=(const CertProviderImpl&) = delete;

  bool IsOSCertProviderAvailable() const { return static_cast<bool>(source_); }
  void UpdateAdditionalCertificates(const std::vector<std::string>& texts);
  bool ReloadOSCertificates();
  void AddCertificates(X509_STORE* store, bool withAdditional);

  // A clean PEM certificate out of a text that may carry XML character
  // references, stray line ends and its own marker lines.
  static std::string NormalizeCertificate(std::string text);
  static void DestoryCertificates(std::vector<X509*>& certificates);

 private:
  boost::recursive_mutex lock_;
  boost::shared_ptr<OSCertProvider> source_;
  std::vector<X509*> osCertificates_;
  std::vector<X509*> additionalCertificates_;
};

class CertProvider {
 public:
  explicit CertProvider(boost::shared_ptr<OSCertProvider> source = {});
  ~CertProvider();

  bool IsOSCertProviderAvailable() const { return impl_->IsOSCertProviderAvailable(); }
  void UpdateAdditionalCertificates(const std::vector<std::string>& texts) {
    impl_->UpdateAdditionalCertificates(texts);
  }
  bool ReloadOSCertificates() { return impl_->ReloadOSCertificates(); }
  void AddCertificates(X509_STORE* store, bool withAdditional) { impl_->AddCertificates(store, withAdditional); }

 private:
  std::unique_ptr<CertProviderImpl> impl_;
};

}  // namespace http
