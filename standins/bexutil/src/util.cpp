/*
 * Holds small helpers: conversion between bytes and hex text, a test for IPv6 text, the lookup of
 * the current user, and the one place that turns an XML failure code into an exception.
 */
#include "bexutil/util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include "comm/store/exceptions.h"

namespace util {

// Writes the high half of each byte first, in lower case: 0xAF becomes "af".
std::string BinaryToHex(const unsigned char* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string BinaryToHex(const std::vector<unsigned char>& data) { return BinaryToHex(data.data(), data.size()); }

namespace {
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Accepts both cases, so "0fA0" gives the bytes 0x0f and 0xa0, and empty text gives no bytes. An
// odd length or any other character throws, with no partial result.
std::vector<unsigned char> HexToBinary(const std::string& text) {
  if (text.size() % 2) throw ConversionException();
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = DigitValue(text[i]), low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) throw ConversionException();
    out.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return out;
}

bool IsIPv6String(const std::string& text) {
  in6_addr address;
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

void HardwareInfo::GetCurrentUser(std::string& domain, std::string& user) {
  user.clear();
  domain.clear();
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  // A return of 0 with a null result means the user id has no entry, so both are tested; otherwise
  // the name stays empty.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) user = found->pw_name;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    std::string name = host;
    size_t dot = name.find('.');
    if (dot != std::string::npos) domain = name.substr(dot + 1);
  }
}

// Never returns normally. Callers rely on this and use pointers right after their check without
// another test.
void RaiseXMLFailure(XMLFailure failure) {
  switch (failure) {
    case XMLFailure::CannotCreateDoc: throw XMLCannotCreateDocException();
    case XMLFailure::CannotCreateNode: throw XMLCannotCreateNodeException();
    case XMLFailure::AttributeWrongType: throw XMLAttributeWrongTypeException();
    case XMLFailure::Unexpected: break;
  }
  throw XMLUnexpectedException();
}

}  // namespace util
