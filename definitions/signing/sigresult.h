// Result codes of the signature library. They are its own: callers turn them
// into their own results.
#pragma once

namespace openssl_cpp {

enum SigResult : int {
  kSigOk = 0,
  kSigNoMemory = 2,
  kSigBadArgument = 3,
  kSigAccessDenied = 4,
  kSigNotFound = 5,
  kSigNotPkcs7 = 7,
  kSigNotSignedData = 9,
  kSigNoSignerVerified = 10,
  kSigSignerCertMissing = 11,
  kSigStoreInitFailed = 12,
  kSigChainFailed = 13,
  kSigNotReady = 14,
  kSigShortRead = 15,
  kSigFileTooLarge = 17,
  kSigBadDigestIndex = 18,
  kSigDigestStartFailed = 19,
  kSigBufferTooSmall = 20,
  kSigOtherFailure = 30,
};

}  // namespace openssl_cpp
