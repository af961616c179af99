/*
 * Computes OpenSSL digests piece by piece or over a whole file. Init creates the context and picks
 * the algorithm, so it must succeed before Update and Final. ComputeFileDigest runs that sequence
 * itself, feeding what a FileReader delivers. Failures come back as SigResult codes.
 */
#include "definitions/signing/digest.h"

#include "definitions/signing/filereader.h"
#include "definitions/signing/sigresult.h"

namespace openssl_cpp {

namespace {

// The position in this table is the index callers pass, so the order is part of the interface.
const char* const kDigestNames[] = {"md5", "sha1", "sha256"};
constexpr unsigned kDigestCount = sizeof kDigestNames / sizeof kDigestNames[0];
constexpr size_t kFileChunk = 8192;

}  // namespace

Digest::~Digest() {
  if (context_ != nullptr) EVP_MD_CTX_free(context_);
}

int Digest::Init(unsigned index) {
  if (index >= kDigestCount) return kSigBadDigestIndex;
  if (context_ == nullptr) {
    context_ = EVP_MD_CTX_new();
    if (context_ == nullptr) return kSigNoMemory;
  }
  // The context is kept between calls; the reset lets one Digest start afresh, even with another
  // algorithm.
  EVP_MD_CTX_reset(context_);
  algorithm_ = EVP_get_digestbyname(kDigestNames[index]);
  if (algorithm_ == nullptr || EVP_DigestInit_ex(context_, algorithm_, nullptr) != 1) return kSigDigestStartFailed;
  return kSigOk;
}

int Digest::Update(const void* data, size_t length) {
  if (context_ == nullptr) return kSigNotReady;
  // An empty piece is an error here, so callers skip the call when they have no bytes.
  if (data == nullptr || length == 0) return kSigBadArgument;
  return EVP_DigestUpdate(context_, data, length) == 1 ? kSigOk : kSigOtherFailure;
}

int Digest::Final(unsigned char* output, unsigned* size) {
  if (context_ == nullptr || algorithm_ == nullptr) return kSigNotReady;
  if (output == nullptr || size == nullptr) return kSigBadArgument;
  // Checked before finishing, because OpenSSL writes the full digest whatever the buffer holds:
  // SHA-256 needs 32 bytes, so a size of 16 is refused.
  if (*size < static_cast<unsigned>(EVP_MD_get_size(algorithm_))) return kSigBufferTooSmall;
  return EVP_DigestFinal_ex(context_, output, size) == 1 ? kSigOk : kSigOtherFailure;
}

int ComputeFileDigest(unsigned index, const char* path, unsigned char* output, unsigned* size) {
  if (path == nullptr || *path == '\0' || output == nullptr || size == nullptr || *size == 0)
    return kSigBadArgument;
  FileReader file;
  int rc = file.Open(path);
  if (rc != kSigOk) return rc;
  Digest digest;
  rc = digest.Init(index);
  if (rc != kSigOk) return rc;
  unsigned char chunk[kFileChunk];
  for (;;) {
    size_t n = file.Read(chunk, sizeof chunk);
    if (n == 0) break;
    rc = digest.Update(chunk, n);
    if (rc != kSigOk) return rc;
  }
  // Read returns 0 both at the end and on an error. Without this test the digest of a partly read
  // file would pass as that of the whole.
  if (!file.EndReached()) return kSigShortRead;
  return digest.Final(output, size);
}

}  // namespace openssl_cpp
