/*
 * Wraps OpenSSL's name, certificate and store handles in objects that own them. A certificate is
 * parsed from DER or PEM, its subject, issuer and serial are kept beside the handle, and the store
 * then takes its own reference to it. Copying a name duplicates the X509_NAME, while copies of a
 * certificate share one X509 through its reference count.
 */
#include "definitions/signing/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "definitions/signing/sigresult.h"

namespace openssl_cpp {

namespace {

constexpr int kReasonCertAlreadyInStore = 101;

// A name's one-line form, as OpenSSL prints it.
std::string OneLine(const X509_NAME* name) {
  char buffer[1024];
  if (X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

}  // namespace

X509Name::~X509Name() { X509_NAME_free(name_); }

// name_ is declared first and so is set first; the texts can test it, and a failed duplication
// gives an empty name without text.
X509Name::X509Name(const X509Name& other)
    : name_(other.name_ != nullptr ? X509_NAME_dup(other.name_) : nullptr),
      text_(name_ != nullptr ? other.text_ : std::string()),
      wideText_(name_ != nullptr ? other.wideText_ : std::wstring()) {}

X509Name& X509Name::operator=(const X509Name& other) {
  if (this == &other) return *this;
  X509_NAME* copy = other.name_ != nullptr ? X509_NAME_dup(other.name_) : nullptr;
  X509_NAME_free(name_);
  name_ = copy;
  text_ = name_ != nullptr ? other.text_ : std::string();
  wideText_ = name_ != nullptr ? other.wideText_ : std::wstring();
  return *this;
}

bool X509Name::operator==(const X509Name& other) const {
  // Two empty names are equal; an empty one never equals a set one.
  if (name_ == nullptr || other.name_ == nullptr) return name_ == other.name_;
  return X509_NAME_cmp(name_, other.name_) == 0;
}

bool X509Name::Set(const X509_NAME* name) {
  if (name == nullptr) return false;
  X509_NAME* copy = X509_NAME_dup(name);
  if (copy == nullptr) return false;
  X509_NAME_free(name_);
  name_ = copy;
  text_ = OneLine(name_);
  // X509_NAME_oneline writes bytes outside printable ASCII as \xHH, so widening character by
  // character loses nothing.
  wideText_.assign(text_.begin(), text_.end());
  return true;
}

X509Certificate::~X509Certificate() { X509_free(certificate_); }

X509Certificate::X509Certificate(const X509Certificate& other)
    : certificate_(other.certificate_), subject_(other.subject_), issuer_(other.issuer_), serial_(other.serial_) {
  if (certificate_ != nullptr) X509_up_ref(certificate_);
}

X509Certificate& X509Certificate::operator=(const X509Certificate& other) {
  if (this == &other) return *this;
  // The new reference is taken before the old one is dropped, because two copies may hold the same
  // X509.
  if (other.certificate_ != nullptr) X509_up_ref(other.certificate_);
  X509_free(certificate_);
  certificate_ = other.certificate_;
  subject_ = other.subject_;
  issuer_ = other.issuer_;
  serial_ = other.serial_;
  return *this;
}

int X509Certificate::LoadFromMemory(const unsigned char* data, uint32_t length) {
  if (data == nullptr || length == 0) return kSigBadArgument;
  if (length > INT32_MAX) return kSigNotPkcs7;
  // d2i_X509 moves the pointer it is given, so it gets a copy and data still points at the start
  // for the PEM attempt.
  const unsigned char* at = data;
  X509* parsed = d2i_X509(nullptr, &at, static_cast<long>(length));
  if (parsed == nullptr) {
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) return kSigNoMemory;
    bool written = BIO_write(memory, data, static_cast<int>(length)) == static_cast<int>(length);
    if (written) parsed = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
    BIO_free(memory);
    ERR_clear_error();
    if (!written) return kSigOtherFailure;
    if (parsed == nullptr) return kSigNotPkcs7;
  }
  // The parts are gathered in locals and moved into the members only after all three succeed,
  // which is what keeps the old content on failure.
  X509Name subject, issuer;
  SerialNumber serial;
  if (!subject.Set(X509_get_subject_name(parsed)) || !issuer.Set(X509_get_issuer_name(parsed)) ||
      !serial.Set(X509_get_serialNumber(parsed))) {
    X509_free(parsed);
    return kSigNotPkcs7;
  }
  X509_free(certificate_);
  certificate_ = parsed;
  subject_ = subject;
  issuer_ = issuer;
  serial_ = serial;
  return kSigOk;
}

X509Store::~X509Store() { X509_STORE_free(store_); }

bool X509Store::AddCertificate(const X509Certificate& certificate) {
  if (certificate.Get() == nullptr) return false;
  // The store is created by the first add. Until then Get() returns null, and
  // SignatureVerifier::verify answers kSigBadArgument.
  if (store_ == nullptr) {
    store_ = X509_STORE_new();
    if (store_ == nullptr) return false;
  }
  // OpenSSL 3 accepts a certificate already present without a word: look
  // first, so the count stays the number of different anchors.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // A store may also hold CRLs, for which this returns null. The pointer is borrowed and must
    // not be freed.
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, certificate.Get()) == 0) return true;
  }
  if (X509_STORE_add_cert(store_, certificate.Get()) == 1) {
    ++count_;
    return true;
  }
  bool duplicate = ERR_GET_REASON(ERR_peek_last_error()) == kReasonCertAlreadyInStore;
  ERR_clear_error();
  return duplicate;
}

}  // namespace openssl_cpp
