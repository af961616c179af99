// The link's HTTP client: one libcurl easy handle per sender, synchronous
// sends (Post, Get, Head) that return the answer whatever its status and
// throw the NetException family for failed transfers.
#pragma once

#include <curl/curl.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/function.hpp>
#include <boost/scoped_array.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comm/http/certprovider.h"
#include "comm/http/message.h"

namespace cve {
class DataStore;
}

namespace http {

enum ConnectionType { CONNECTION_HTTP = 0, CONNECTION_HTTPS_NO_VERIFY = 1, CONNECTION_HTTPS_VERIFY = 2 };

struct REQUEST_CONTEXT {
  boost::shared_ptr<cve::DataStore> store;
  int statusCode = 0;
  int curlCode = -1;
  boost::posix_time::ptime startTime;
  boost::posix_time::ptime endTime;
};

// A data sink: the write function and the context it writes for. Send
// operations take a pointer to one as void* (null for none).
using DataSink = std::pair<void (*)(unsigned char*, unsigned int, REQUEST_CONTEXT*), boost::shared_ptr<REQUEST_CONTEXT>>;

// Process-wide set-up of the transfer library, done once by the first
// handle under a class-wide mutex and undone when the library unloads.
template <typename T>
class SynchronizedDelayedResource {
 protected:
  SynchronizedDelayedResource();
};

class CurlHandle : public SynchronizedDelayedResource<CurlHandle> {
 public:
  CurlHandle();
  virtual ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* get() const { return handle_; }
  CURLcode perform() { return curl_easy_perform(handle_); }
  static const char* strerror(CURLcode code) { return curl_easy_strerror(code); }

  static void SynchronizedDelayedResourceSetup() { curl_global_init(CURL_GLOBAL_ALL); }
  static void SynchronizedDelayedResourceTeardown() { curl_global_cleanup(); }

 private:
  CURL* handle_ = nullptr;
};

class CurlSList {
 public:
  CurlSList() = default;
  ~CurlSList() { curl_slist_free_all(list_); }
  CurlSList(const CurlSList&) = delete;
  CurlSList& operator=(const CurlSList&) = delete;
  void Append(const char* line);
  void Append(const std::string& line) { Append(line.c_str()); }
  curl_slist* Get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

void AssignToArray(boost::scoped_array<char>& out, const std::string& prefix, int number, const std::string& suffix);
std::string EnsureUrlStarting(const std::string& path);

class HttpSenderImpl;

class HttpSender {
 public:
  using ProgressFunction = boost::function<bool(double, double, double, double)>;
  static const char* const DEFAULT_USER_AGENT;

  HttpSender(ConnectionType type, const std::string& host, int port, boost::shared_ptr<CertProvider> provider,
             const ProgressFunction& progress, const char* userAgent);
  ~HttpSender();
  HttpSender(const HttpSender&) = delete;
  HttpSender& operator=(const HttpSender&) = delete;

  ResponseMessage Post(const std::string& path, const unsigned char* data, unsigned int length, int timeout,
                       const std::vector<std::string>& headers, void* sink);
  ResponseMessage Get(const std::string& path, int timeout, const std::vector<std::string>& headers,
                      bool acceptPartial, void* sink, unsigned int rangeStart, uint64_t maxRecvSpeed);
  ResponseMessage Head(const std::string& path, int timeout, const std::vector<std::string>& headers,
                       bool acceptPartial, void* sink);
  int32_t GetBytesSent() const;
  int32_t GetBytesReceived() const;

 private:
  std::unique_ptr<HttpSenderImpl> impl_;
};

}  // namespace http
