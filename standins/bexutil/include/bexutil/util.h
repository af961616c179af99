// Hexadecimal conversion, address tests, the current user and the one raise
// point of XML failures of the utility library.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace util {

// Two lower-case digits per byte.
std::string BinaryToHex(const unsigned char* data, size_t length);
std::string BinaryToHex(const std::vector<unsigned char>& data);
// Digits of either case; an odd length or a bad digit raises
// ConversionException. An empty text gives no bytes.
std::vector<unsigned char> HexToBinary(const std::string& text);

// True for a bare IPv6 literal (no brackets, no port).
bool IsIPv6String(const std::string& text);

class HardwareInfo {
 public:
  // The user this process runs as, and the host's DNS domain (empty when
  // the host name carries none).
  static void GetCurrentUser(std::string& domain, std::string& user);
};

// Failures of the XML layer, raised from this library.
enum class XMLFailure { Unexpected, CannotCreateDoc, CannotCreateNode, AttributeWrongType };
[[noreturn]] void RaiseXMLFailure(XMLFailure failure);

}  // namespace util
