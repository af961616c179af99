// Fetches named content files from a server with libcurl, for loopback
// servers only (host "127.0.0.1"): HTTP, or HTTPS checked against the CA
// bundle given. No redirects; each file is capped at kFetchMaxBytes.
#pragma once

#include <string>
#include <vector>

#include "standins/tfx/serverobjects.h"

namespace tfxstandin {

inline constexpr long long kFetchMaxBytes = 256LL << 20;

struct FetchTrust {
  std::string caPath;  // directory of CA certificates, may be empty
  std::string caFile;  // CA bundle file, may be empty
};

// The URL of `name` on the server: scheme://127.0.0.1:port + path + "/" + name.
// False with a reason when the server is not a loopback HTTP(S) server or the
// name is not a relative path of plain components.
bool ContentUrl(const ServerFields& server, const std::string& name, std::string* url, std::string* error);

// Writes each named file into `dir` under its last component (a new file);
// false with a reason at the first failure.
bool FetchContent(const ServerFields& server, const std::vector<std::string>& names, const FetchTrust& trust,
                  const std::string& dir, std::string* error);

}  // namespace tfxstandin
