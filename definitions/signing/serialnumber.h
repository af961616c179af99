// A certificate serial number and its text: upper-case hexadecimal without
// leading zeros, "00" for zero.
#pragma once

#include <string>

#include <openssl/asn1.h>

namespace openssl_cpp {

class SerialNumber {
 public:
  SerialNumber() = default;
  ~SerialNumber();
  SerialNumber(const SerialNumber& other);
  SerialNumber& operator=(const SerialNumber& other);

  int Set(const ASN1_INTEGER* integer);
  int SetValue(long number);
  long GetValue() const;
  bool Equals(const SerialNumber& other) const;
  const std::string& Text() const { return text_; }

 private:
  void ComputeText();

  ASN1_INTEGER* integer_ = nullptr;
  std::string text_;
};

}  // namespace openssl_cpp
