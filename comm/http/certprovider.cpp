/*
 * Holds two lists of parsed X509 certificates, the system's and those given as texts, and adds
 * them to an OpenSSL store on request. OpenSSL is mostly reached through function pointers that
 * OpenSSLHelper::Initialize binds; until it has run, both lists stay as they are and nothing is
 * added to a store. Either refresh parses its input without the lock, swaps the new list in under
 * it and frees the old one afterwards. AddCertificates holds the same lock while it walks the
 * lists, so a refresh can't free a certificate in use.
 */
#include "comm/http/certprovider.h"

#include <openssl/pem.h>

#include <boost/thread/lock_guard.hpp>
#include <set>

#include "comm/store/log.h"

namespace http {

namespace {
log4cpp::Category& CertProviderLog() {
  static log4cpp::Category& category = cve::logline::Category("util.certprovider");
  return category;
}
const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";
}  // namespace

bool OpenSSLHelper::bInitialized_ = false;
bool OpenSSLHelper::bUsingOpenSSL_ = false;
X509_STORE* (*OpenSSLHelper::pSSL_CTX_get_cert_store_)(const SSL_CTX*) = nullptr;
BIO* (*OpenSSLHelper::pBIO_new_mem_buf_FUNC_)(const void*, int) = nullptr;
int (*OpenSSLHelper::pBIO_free_FUNC_)(BIO*) = nullptr;
int (*OpenSSLHelper::pX509_STORE_add_cert_FUNC_)(X509_STORE*, X509*) = nullptr;
X509* (*OpenSSLHelper::pPEM_read_bio_X509_FUNC_)(BIO*, X509**, pem_password_cb*, void*) = nullptr;
X509* (*OpenSSLHelper::pd2i_X509_FUNC_)(X509**, const unsigned char**, long) = nullptr;
void (*OpenSSLHelper::pX509_free_FUNC_)(X509*) = nullptr;

bool OpenSSLHelper::Initialize() {
  if (bInitialized_) return true;
  bInitialized_ = true;
  pSSL_CTX_get_cert_store_ = ::SSL_CTX_get_cert_store;
  pBIO_new_mem_buf_FUNC_ = ::BIO_new_mem_buf;
  pBIO_free_FUNC_ = ::BIO_free;
  pX509_STORE_add_cert_FUNC_ = ::X509_STORE_add_cert;
  pPEM_read_bio_X509_FUNC_ = ::PEM_read_bio_X509;
  pd2i_X509_FUNC_ = ::d2i_X509;
  pX509_free_FUNC_ = ::X509_free;
  // Set after the pointers are bound, because the wrappers require both flags before they call
  // through one.
  bUsingOpenSSL_ = true;
  return true;
}

// The empty braces become a null pointer or 0, depending on the wrapper's return type, so an
// unbound helper looks to callers like a failed OpenSSL call.
#define KOR_BOUND(call) \
  if (!bInitialized_ || !bUsingOpenSSL_) return {}; \
  return call

X509_STORE* OpenSSLHelper::SSL_CTX_get_cert_store(const SSL_CTX* c) { KOR_BOUND(pSSL_CTX_get_cert_store_(c)); }
BIO* OpenSSLHelper::BIO_new_mem_buf(const void* d, int n) { KOR_BOUND(pBIO_new_mem_buf_FUNC_(d, n)); }
int OpenSSLHelper::BIO_free(BIO* b) { KOR_BOUND(pBIO_free_FUNC_(b)); }
int OpenSSLHelper::X509_STORE_add_cert(X509_STORE* s, X509* x) { KOR_BOUND(pX509_STORE_add_cert_FUNC_(s, x)); }
X509* OpenSSLHelper::PEM_read_bio_X509(BIO* b, X509** o, pem_password_cb* cb, void* u) {
  KOR_BOUND(pPEM_read_bio_X509_FUNC_(b, o, cb, u));
}
X509* OpenSSLHelper::d2i_X509(X509** o, const unsigned char** in, long n) { KOR_BOUND(pd2i_X509_FUNC_(o, in, n)); }
// Written out by hand because a void function can't return the macro's empty value.
void OpenSSLHelper::X509_free(X509* x) {
  if (bInitialized_ && bUsingOpenSSL_) pX509_free_FUNC_(x);
}
#undef KOR_BOUND

// The result of the load is ignored: without a source or an initialized helper the object simply
// starts with no system certificates.
CertProviderImpl::CertProviderImpl(boost::shared_ptr<OSCertProvider> source) : source_(std::move(source)) {
  ReloadOSCertificates();
}

CertProviderImpl::~CertProviderImpl() {
  DestoryCertificates(osCertificates_);
  DestoryCertificates(additionalCertificates_);
}

// The lists own their certificates. Clearing the vector afterwards keeps a second call from
// freeing them twice.
void CertProviderImpl::DestoryCertificates(std::vector<X509*>& certificates) {
  for (X509* certificate : certificates) ::X509_free(certificate);
  certificates.clear();
}

// Accepts bare Base64 or a full certificate block, including line breaks written as XML character
// references, and rebuilds it as PEM with 64-character lines.
std::string CertProviderImpl::NormalizeCertificate(std::string text) {
  for (const char* unwanted : {"\r", "\n", "&#13;", "&#10;", kBegin, kEnd}) {
    const std::string token = unwanted;
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) text.erase(at, token.size());
  }
  // The step is 65 because each inserted line feed shifts the rest by one. 130 characters get
  // breaks at 64 and 129, giving lines of 64, 64 and 2; exactly 64 characters get none.
  for (size_t at = 64; at < text.size(); at += 65) text.insert(at, 1, '\n');
  return std::string(kBegin) + "\n" + text + "\n" + kEnd;
}

// The new list replaces the old one entirely, so an empty argument clears it. A text that can't be
// parsed is logged and skipped without stopping the others.
void CertProviderImpl::UpdateAdditionalCertificates(const std::vector<std::string>& texts) {
  if (!OpenSSLHelper::IsInitialized() || !OpenSSLHelper::IsUsingOpenSSL()) return;
  std::vector<X509*> fresh;
  for (const std::string& text : texts) {
    const std::string pem = NormalizeCertificate(text);
    KOR_LINK_LOG(CertProviderLog(), DEBUG,
                 "\n<--------- Certificate start ---------------->\n" + pem +
                     "\n<--------- Certificate end ---------------->\n");
    // The length -1 makes OpenSSL measure the string itself. The BIO reads from pem without
    // copying it, so pem must outlive it.
    BIO* bio = OpenSSLHelper::BIO_new_mem_buf(pem.c_str(), -1);
    if (!bio) {
      KOR_LINK_LOG(CertProviderLog(), ERROR, "CertificateProvider: BIO_new_mem_buf has failed");
      continue;
    }
    X509* certificate = OpenSSLHelper::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!certificate) {
      KOR_LINK_LOG(CertProviderLog(), ERROR, "CertificateProvider: PEM_read_bio_X509 has failed");
    } else {
      // If push_back throws, the certificate isn't in any list yet and has to be freed separately
      // from those already collected.
      try {
        fresh.push_back(certificate);
      } catch (...) {
        ::X509_free(certificate);
        OpenSSLHelper::BIO_free(bio);
        DestoryCertificates(fresh);
        throw;
      }
    }
    OpenSSLHelper::BIO_free(bio);
  }
  {
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    fresh.swap(additionalCertificates_);
  }
  // After the swap, fresh holds the previous certificates.
  DestoryCertificates(fresh);
}

// On false the previous list stays in force. True can still mean that some certificates were
// skipped as unreadable.
bool CertProviderImpl::ReloadOSCertificates() {
  if (!OpenSSLHelper::IsInitialized()) return false;
  if (!OpenSSLHelper::IsUsingOpenSSL()) return true;
  if (!source_) return false;
  std::vector<std::vector<unsigned char>> blobs;
  if (!source_->GetCertificates(blobs)) return false;
  std::vector<X509*> fresh;
  for (const auto& blob : blobs) {
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const unsigned char* in = blob.data();
    X509* certificate = OpenSSLHelper::d2i_X509(nullptr, &in, static_cast<long>(blob.size()));
    if (!certificate) {
      KOR_LINK_LOG(CertProviderLog(), ERROR, "Failed to convert a system certificate to X509.");
      continue;
    }
    fresh.push_back(certificate);
  }
  {
    boost::lock_guard<boost::recursive_mutex> guard(lock_);
    fresh.swap(osCertificates_);
  }
  DestoryCertificates(fresh);
  return true;
}

void CertProviderImpl::AddCertificates(X509_STORE* store, bool withAdditional) {
  if (!store || !OpenSSLHelper::IsInitialized()) return;
  boost::lock_guard<boost::recursive_mutex> guard(lock_);
  std::set<std::string> added;
  auto add = [&](X509* certificate) {
    char name[512] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
    // The store takes its own reference, so it stays valid when the lists are later replaced.
    if (OpenSSLHelper::X509_STORE_add_cert(store, certificate) == 1) {
      added.insert(name);
    } else if (added.count(name)) {
      KOR_LINK_LOG(CertProviderLog(), DEBUG, "CertificateProvider: Likely duplicate detected in building cert list.");
    } else {
      KOR_LINK_LOG(CertProviderLog(), ERROR, "CertificateProvider: error adding certificate");
    }
  };
  for (X509* certificate : osCertificates_) add(certificate);
  if (withAdditional)
    for (X509* certificate : additionalCertificates_) add(certificate);
}

CertProvider::CertProvider(boost::shared_ptr<OSCertProvider> source) : impl_(new CertProviderImpl(std::move(source))) {}
CertProvider::~CertProvider() = default;

}  // namespace http
