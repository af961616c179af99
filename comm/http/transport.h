// Process-wide limits and trust settings of every HTTP sender. The
// embedding program sets them once before its first send; the defaults are
// what a management link needs.
#pragma once

#include <cstdint>
#include <string>

namespace http {

struct TransportSettings {
  // CA bundle file of verifying connections. When it is absent no bundle
  // is loaded and only the certificate provider's certificates are trusted.
  std::string caBundleFile = "/etc/korvalis/bex/bexfl.pem";
  // An answer collected in memory (no data sink) larger than this fails
  // with 23, an announced larger length at once with 63.
  uint64_t maxBodyBytes = 64ull << 20;
  // More header lines than this in one attempt fail with 23.
  unsigned maxHeaderLines = 1000;
  // A transfer slower than 1 byte/s over this many seconds fails with 28.
  long stallSeconds = 60;
  // Sends without a data sink and with time-out 0 get this time-out.
  long sinklessTimeoutCap = 300;
  // Senders of connection type 1 skip peer verification only when the
  // embedding program allows it from a local root-only setting.
  bool allowUnverifiedTls = false;

  static TransportSettings Get();
  static void Set(const TransportSettings& settings);
};

}  // namespace http
