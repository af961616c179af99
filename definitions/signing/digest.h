// Message digests over OpenSSL, chosen by index: 0 MD5, 1 SHA-1, 2 SHA-256.
#pragma once

#include <stddef.h>

#include <openssl/evp.h>

namespace openssl_cpp {

class Digest {
 public:
  Digest() = default;
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  int Init(unsigned index);
  int Update(const void* data, size_t length);
  // Writes the digest; size in: the buffer's size, out: the digest's.
  int Final(unsigned char* output, unsigned* size);

 private:
  const EVP_MD* algorithm_ = nullptr;
  EVP_MD_CTX* context_ = nullptr;
};

// The digest of a whole file, read in pieces.
int ComputeFileDigest(unsigned index, const char* path, unsigned char* output, unsigned* size);

}  // namespace openssl_cpp
