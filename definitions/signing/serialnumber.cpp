/*
 * Keeps a certificate serial number as an OpenSSL integer together with its hexadecimal text. Set
 * and SetValue store the integer and then rebuild the text, so the two stay in step; copies take
 * both. The setters return 1 for success, unlike the SigResult codes, where 0 is success.
 */
#include "definitions/signing/serialnumber.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace openssl_cpp {

SerialNumber::~SerialNumber() { ASN1_INTEGER_free(integer_); }

SerialNumber::SerialNumber(const SerialNumber& other)
    : integer_(other.integer_ != nullptr ? ASN1_INTEGER_dup(other.integer_) : nullptr), text_(other.text_) {}

SerialNumber& SerialNumber::operator=(const SerialNumber& other) {
  if (this == &other) return *this;
  ASN1_INTEGER* copy = other.integer_ != nullptr ? ASN1_INTEGER_dup(other.integer_) : nullptr;
  ASN1_INTEGER_free(integer_);
  integer_ = copy;
  text_ = other.text_;
  return *this;
}

// The integer is duplicated, so the caller keeps its own. Null empties both number and text.
int SerialNumber::Set(const ASN1_INTEGER* integer) {
  ASN1_INTEGER* copy = integer != nullptr ? ASN1_INTEGER_dup(integer) : nullptr;
  ASN1_INTEGER_free(integer_);
  integer_ = copy;
  ComputeText();
  return 1;
}

int SerialNumber::SetValue(long number) {
  // A negative number is refused before anything changes, so the old value and text remain.
  if (number < 0) return 0;
  if (integer_ == nullptr) integer_ = ASN1_INTEGER_new();
  if (integer_ == nullptr || ASN1_INTEGER_set(integer_, number) != 1) return 0;
  ComputeText();
  return 1;
}

// An empty object also gives 0. OpenSSL returns -1 for a serial too large for a long, so compare
// with Equals instead.
long SerialNumber::GetValue() const { return integer_ != nullptr ? ASN1_INTEGER_get(integer_) : 0; }

bool SerialNumber::Equals(const SerialNumber& other) const {
  // Two empty numbers are equal; an empty one differs from zero.
  if (integer_ == nullptr || other.integer_ == nullptr) return integer_ == other.integer_;
  return ASN1_STRING_cmp(integer_, other.integer_) == 0;
}

void SerialNumber::ComputeText() {
  text_.clear();
  if (integer_ == nullptr) return;
  BIGNUM* number = ASN1_INTEGER_to_BN(integer_, nullptr);
  if (number == nullptr) return;
  // BN_bn2hex writes zero as a single "0", so the two-digit form is set here; 255 goes the other
  // way and becomes "FF".
  if (BN_is_zero(number)) {
    text_ = "00";
  } else if (char* hex = BN_bn2hex(number)) {
    text_ = hex;
    OPENSSL_free(hex);
  }
  BN_free(number);
}

}  // namespace openssl_cpp
