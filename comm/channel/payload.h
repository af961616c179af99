// The payload frame of requests and answers: zlib compression with the
// plain length after it, Twofish encryption with the encrypted length after
// it, and the inverse for answers (Twofish, then gzip). Keys are hexadecimal
// texts, zero-padded to 16 bytes.
#pragma once

#include <log4cpp/Category.hh>

#include <cstdint>
#include <string>
#include <vector>

namespace cve {

// Request payload frame. Without compression the payload text is
// hexadecimal digits and travels as the bytes they spell.
std::vector<unsigned char> WrapPayload(const std::string& payload, const std::string& key, bool compress,
                                       bool encrypt);
// Requests use the key's first 32 digits; both entries share one mode.
std::vector<unsigned char> EncryptPayload(const std::string& key, const unsigned char* data, unsigned int length);
std::vector<unsigned char> EncryptData(const std::string& key, const unsigned char* data, unsigned int length);
// Answers and resync bodies use the whole key text.
std::vector<unsigned char> DecryptWithKey(const std::string& key, const unsigned char* data, size_t length);
std::vector<unsigned char> RequestKey(const std::string& key);
std::vector<unsigned char> ResponseKey(const std::string& key);

// Largest inflated answer the channel accepts (default 64 MiB).
uint64_t GetMaxInflatedBytes();
void SetMaxInflatedBytes(uint64_t bytes);

// Undoes an answer's frame in place: decryption when `encrypted`, then gzip
// inflation when `compressed`. A layout that does not fit, a failed
// decryption or inflation, or an answer inflating beyond the cap leaves the
// body as it was at that step and logs why; nothing here throws for bad
// bytes.
void UnwrapResponse(std::vector<unsigned char>& body, const std::string& key, bool encrypted, bool compressed,
                    log4cpp::Category& category);

}  // namespace cve
