/*
 * Builds loopback URLs and downloads a list of files over one libcurl handle, stopping at the
 * first failure. FetchContent asks ContentUrl for the address of each name, creates the target
 * file, and lets libcurl push the body through WriteFetched into a FetchSink made for that file.
 * The sink holds the descriptor, the byte count and a failure flag, which FetchContent reads after
 * the transfer to tell a local write error from a network one. A name is checked before its file
 * is created, so a refused name creates no file.
 */
#include "standins/tfx/contentfetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "standins/tfx/defs/offer.h"

namespace tfxstandin {
namespace {

struct FetchSink {
  int fd = -1;
  long long written = 0;
  bool failed = false;
};

// libcurl calls this with each piece of the body, and returning anything other than the piece's
// size makes it abort the transfer. The cap is tested before writing, so with 256 MiB already
// stored one more byte is refused and the file never passes kFetchMaxBytes.
size_t WriteFetched(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FetchSink*>(user);
  const size_t total = size * count;
  if (sink->written + static_cast<long long>(total) > kFetchMaxBytes) {
    sink->failed = true;
    return 0;
  }
  // write may take only part of the buffer, so the loop goes on from the first byte not yet
  // written.
  for (size_t at = 0; at < total;) {
    ssize_t n = write(sink->fd, data + at, total - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->failed = true;
      return 0;
    }
    at += static_cast<size_t>(n);
  }
  sink->written += static_cast<long long>(total);
  return total;
}

// A relative path of plain components ("virusdefs/offer").
bool PlainContentPath(const std::string& path) {
  if (path.empty() || path.size() > 1024) return false;
  for (size_t at = 0;;) {
    size_t slash = path.find('/', at);
    if (!PlainContentName(std::string_view(path).substr(at, slash == std::string::npos ? slash : slash - at)))
      return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

bool ContentUrl(const ServerFields& server, const std::string& name, std::string* url, std::string* error) {
  if (server.host != "127.0.0.1") {
    *error = "server " + server.host + " is not on 127.0.0.1";
    return false;
  }
  if (server.protocol != tfx::ProtocolHttp && server.protocol != tfx::ProtocolHttps) {
    *error = "protocol " + std::to_string(server.protocol) + " is not fetched";
    return false;
  }
  if (server.port == 0 || server.port > 65535) {
    *error = "bad port " + std::to_string(server.port);
    return false;
  }
  if (!PlainContentPath(name)) {
    *error = "bad content name";
    return false;
  }
  std::string path = server.path;
  for (unsigned char c : path) {
    if (c < 0x21 || c > 0x7e || c == '?' || c == '#') {
      *error = "bad server path";
      return false;
    }
  }
  // The path gets a leading slash if it lacks one and loses its trailing ones: "content/" becomes
  // "/content", while "" and "/" both shrink to nothing, so the slash added before the name is the
  // only one there.
  if (path.empty() || path[0] != '/') path = "/" + path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  *url = std::string(server.protocol == tfx::ProtocolHttps ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(server.port) + path + "/" + name;
  return true;
}

bool FetchContent(const ServerFields& server, const std::vector<std::string>& names, const FetchTrust& trust,
                  const std::string& dir, std::string* error) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) {
    *error = "libcurl did not start";
    return false;
  }
  // One handle for every file: its connection is kept between them.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    *error = "out of memory";
    return false;
  }
  for (const std::string& name : names) {
    std::string url;
    if (!ContentUrl(server, name, &url, error)) return false;
    const std::string file = dir + "/" + name.substr(name.rfind('/') + 1);
    FetchSink sink;
    // O_EXCL makes an existing file an error, so two names that end in the same component cannot
    // share one call.
    sink.fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (sink.fd < 0) {
      *error = file + ": cannot create";
      return false;
    }
    CURL* c = curl.get();
    // Options stay on the reused handle, so the URL and the sink must be set again for each file;
    // the previous round's sink no longer exists.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The "*" turns proxies off for every host, including one named in the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    // Turns a status of 400 or above into an error code, so an error page is not taken for the
    // file's content.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteFetched);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (!server.user.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, server.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
    }
    if (!trust.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, trust.caFile.c_str());
    if (!trust.caPath.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, trust.caPath.c_str());
    CURLcode rc = curl_easy_perform(c);
    // Closed before the results are tested, so no path leaks the descriptor and an error reported
    // by close counts as a failure too.
    bool closed = close(sink.fd) == 0;
    if (rc != CURLE_OK || sink.failed || !closed) {
      *error = url + ": " + (sink.failed ? "write failed or too large" : curl_easy_strerror(rc));
      return false;
    }
  }
  return true;
}

}  // namespace tfxstandin
