// Certificates, their names and the store of trust anchors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <openssl/x509.h>

#include "definitions/signing/serialnumber.h"

namespace openssl_cpp {

class X509Name {
 public:
  X509Name() = default;
  ~X509Name();
  X509Name(const X509Name& other);
  X509Name& operator=(const X509Name& other);
  bool operator==(const X509Name& other) const;

  bool Set(const X509_NAME* name);
  const std::string& Text() const { return text_; }
  const std::wstring& WideText() const { return wideText_; }

 private:
  X509_NAME* name_ = nullptr;
  std::string text_;
  std::wstring wideText_;
};

class X509Certificate {
 public:
  X509Certificate() = default;
  ~X509Certificate();
  X509Certificate(const X509Certificate& other);
  X509Certificate& operator=(const X509Certificate& other);

  // DER first, then PEM; on failure the object keeps its old content.
  int LoadFromMemory(const unsigned char* data, uint32_t length);

  X509* Get() const { return certificate_; }
  const X509Name& Subject() const { return subject_; }
  const X509Name& Issuer() const { return issuer_; }
  const SerialNumber& Serial() const { return serial_; }

 private:
  X509* certificate_ = nullptr;
  X509Name subject_;
  X509Name issuer_;
  SerialNumber serial_;
};

class X509Store {
 public:
  X509Store() = default;
  ~X509Store();
  X509Store(const X509Store&) = delete;
  X509Store& operator=(const X509Store&) = delete;

  // True when the certificate is in the store afterwards; a certificate that
  // was already there is not counted again.
  bool AddCertificate(const X509Certificate& certificate);
  X509_STORE* Get() const { return store_; }
  uint32_t Count() const { return count_; }

 private:
  X509_STORE* store_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace openssl_cpp
