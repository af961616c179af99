// MD5 digest (RFC 1321) in its three-call form, for the quarantine's file
// fingerprints. The digest itself is computed by OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

// One digest in progress. The OpenSSL context is made by MD5Init and freed by
// MD5Final, or by the destructor when a digest is abandoned.
struct MD5Context {
  MD5Context() = default;
  MD5Context(const MD5Context&) = delete;
  MD5Context& operator=(const MD5Context&) = delete;
  ~MD5Context();

  evp_md_ctx_st* evp = nullptr;
  uint32_t bitsLow = 0, bitsHigh = 0;  // message length in bits, modulo 2^64
  bool failed = false;
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* data, size_t length);
// Writes the 16-byte digest and clears the context. A context whose digest
// could not be computed gives 16 zero bytes.
void MD5Final(uint8_t digest[16], MD5Context* context);
