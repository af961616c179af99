// Streaming SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace umbr {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();  // throws std::bad_alloc when no context can be made
  void Update(const void* data, size_t size);
  Digest Final();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

Digest Sha256Of(const void* data, size_t size);
std::string DigestHex(const Digest& digest);

}  // namespace umbr
