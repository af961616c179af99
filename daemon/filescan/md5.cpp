/*
 * Wraps an OpenSSL digest so that a failure is remembered in the context and shows only in the
 * final result. Init comes first, then updates, then final; updates without a live OpenSSL context
 * are ignored.
 */
#include "daemon/filescan/md5.h"

#include <openssl/evp.h>

#include <cstring>

MD5Context::~MD5Context() { EVP_MD_CTX_free(evp); }

void MD5Init(MD5Context* context) {
  if (!context) return;
  // Lets a context be started again without leaking the digest it held; freeing null does nothing.
  EVP_MD_CTX_free(context->evp);
  context->evp = EVP_MD_CTX_new();
  context->bitsLow = context->bitsHigh = 0;
  context->failed = !context->evp || EVP_DigestInit_ex(context->evp, EVP_md5(), nullptr) != 1;
}

void MD5Update(MD5Context* context, const void* data, size_t length) {
  if (!context || !context->evp || context->failed || length == 0) return;
  if (EVP_DigestUpdate(context->evp, data, length) != 1) context->failed = true;
  // Joins both halves so a carry reaches the high word; 3 bytes add 24 bits.
  uint64_t bits = (static_cast<uint64_t>(context->bitsHigh) << 32 | context->bitsLow) + (uint64_t{length} << 3);
  context->bitsLow = static_cast<uint32_t>(bits);
  context->bitsHigh = static_cast<uint32_t>(bits >> 32);
}

void MD5Final(uint8_t digest[16], MD5Context* context) {
  if (!digest) return;
  std::memset(digest, 0, 16);
  if (!context) return;
  unsigned int n = 0;
  if (context->evp && !context->failed) {
    uint8_t out[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(context->evp, out, &n) == 1 && n == 16) std::memcpy(digest, out, 16);
  }
  EVP_MD_CTX_free(context->evp);
  context->evp = nullptr;
  context->bitsLow = context->bitsHigh = 0;
  context->failed = false;
}
