/*
 * Sends one HTTP request at a time over a libcurl handle that is kept between sends, and returns
 * the answer or throws an exception chosen by the kind of failure. PerformSend sets the options,
 * runs the transfer and judges its result, looping when another route or reloaded certificates may
 * help. During the transfer libcurl calls back into the same object, which gathers start line,
 * header lines and body in members. Those members are cleared before each attempt and are not
 * locked, so one sender must not run two sends at once.
 */
#include "comm/http/sender.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstring>

#include "bexutil/util.h"
#include "comm/http/transport.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace http {

namespace {

log4cpp::Category& SenderLog() {
  static log4cpp::Category& category = cve::logline::Category("util.httpsender");
  return category;
}

// Process-wide set-up state of the transfer library.
struct CleanupHook {
  // Tears the library set-up down when the process-wide holder is destroyed at exit.
  ~CleanupHook();
};
boost::mutex& SetupMutex() {
  static boost::mutex mutex;
  return mutex;
}
std::unique_ptr<CleanupHook>& Cleanup() {
  static std::unique_ptr<CleanupHook> cleanup;
  return cleanup;
}
CleanupHook::~CleanupHook() {
  boost::lock_guard<boost::mutex> guard(SetupMutex());
  CurlHandle::SynchronizedDelayedResourceTeardown();
}

// Keeps the missing-bundle warning to one per process, across all senders and threads.
std::atomic<bool> g_warnedNoBundle{false};

}  // namespace

template <>
SynchronizedDelayedResource<CurlHandle>::SynchronizedDelayedResource() {
  // The mutex is touched before the holder, so it is constructed first and destroyed last. The
  // hook's destructor, which locks it at exit, depends on that order.
  boost::lock_guard<boost::mutex> guard(SetupMutex());
  if (!Cleanup()) {
    CurlHandle::SynchronizedDelayedResourceSetup();
    // The hook is stored after set-up has returned; if set-up throws, the holder stays empty and
    // the next construction tries again.
    Cleanup().reset(new CleanupHook);
  }
}

CurlHandle::CurlHandle() : handle_(curl_easy_init()) {}
CurlHandle::~CurlHandle() {
  if (handle_) curl_easy_cleanup(handle_);
}

void CurlSList::Append(const char* line) {
  // On failure libcurl returns null and leaves the old list intact, so list_ is replaced only
  // after the check and the old list is not lost. The text is copied, so callers may pass
  // temporaries.
  curl_slist* grown = curl_slist_append(list_, line);
  if (!grown) throw std::bad_alloc();
  list_ = grown;
}

void AssignToArray(boost::scoped_array<char>& out, const std::string& prefix, int number, const std::string& suffix) {
  const std::string text = prefix + std::to_string(number) + suffix;
  char* array = new char[text.size() + 1];  // handed to the scoped array at once
  memcpy(array, text.c_str(), text.size() + 1);
  out.reset(array);
}

// Without the slash a path would run into the port number. An empty path stays empty.
std::string EnsureUrlStarting(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return "/" + path;
}

const char* const HttpSender::DEFAULT_USER_AGENT = "Kolink";

// Holds the libcurl handle and the state its callbacks fill. Options stay on the handle from send
// to send, so whatever may differ between sends has to be set again or cleared.
class HttpSenderImpl {
 public:
  enum Method { GET = 0, POST = 1, HEAD = 2 };

  HttpSenderImpl(ConnectionType type, const std::string& host, int port, boost::shared_ptr<CertProvider> provider,
                 const HttpSender::ProgressFunction& progress, const char* userAgent)
      : type_(type),
        host_(util::IsIPv6String(host) ? "[" + host + "]" : host),
        port_(port),
        progress_(progress),
        userAgent_(userAgent ? userAgent : ""),
        provider_(std::move(provider)) {}

  ResponseMessage PerformSend(Method method, const std::string& path, const unsigned char* data, unsigned int length,
                              int timeout, const std::vector<std::string>& headers, bool acceptPartial, void* sink,
                              unsigned int rangeStart, uint64_t maxRecvSpeed);

  int32_t bytesReceived_ = 0;
  int32_t bytesSent_ = 0;

 private:
  CURLcode SetProxy(const std::string& proxy);
  std::string GetSystemProxy() const { return {}; }
  // Runs before each attempt, so lines or bytes of a failed try do not mix with the next answer,
  // and again after an answer has been moved out.
  void ResetStateForNextSend() {
    startLine_.clear();
    startLineSeen_ = false;
    headerLines_.clear();
    body_.clear();
    overflow_ = false;
  }
  size_t HandleHeaderWrite(const char* data, size_t n);
  size_t HandleDataWrite(const char* data, size_t n);
  // A true result from the progress function stops the transfer, which the caller then sees as
  // OperationAbortedException.
  int HandleProgress(double dlTotal, double dlNow, double ulTotal, double ulNow) {
    if (progress_.empty()) return 0;
    return progress_(dlTotal, dlNow, ulTotal, ulNow) ? 1 : 0;
  }
  static size_t HandleHeaderWriteCB(char* data, size_t size, size_t count, void* user) {
    return user ? static_cast<HttpSenderImpl*>(user)->HandleHeaderWrite(data, size * count) : 0;
  }
  static size_t HandleDataWriteCB(char* data, size_t size, size_t count, void* user) {
    return user ? static_cast<HttpSenderImpl*>(user)->HandleDataWrite(data, size * count) : 0;
  }
  // Bytes given to a sink bypass body_ and its size cap, so the response returned for such a send
  // has an empty body.
  static size_t HandleDataWriteDSCB(char* data, size_t size, size_t count, void* user) {
    if (!user) return 0;
    auto* pair = static_cast<DataSink*>(user);
    const size_t n = size * count;
    // A sink that cannot store the bytes (a full disk) ends the transfer
    // with a write error: no exception may cross the transfer library.
    try {
      pair->first(reinterpret_cast<unsigned char*>(data), static_cast<unsigned int>(n), pair->second.get());
    } catch (...) {
      return 0;
    }
    return n;
  }
  // The transfer-info callback, with the four counts as doubles.
  // Transfer sockets never leak into programs the embedding daemon starts.
  static int CloseOnExecCB(void*, curl_socket_t socket, curlsocktype) {
    // The existing flags are read first so that setting close-on-exec keeps them. If either call
    // fails, the socket is refused.
    int flags = fcntl(socket, F_GETFD);
    return flags >= 0 && fcntl(socket, F_SETFD, flags | FD_CLOEXEC) == 0 ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
  }
  static int HandleProgressCB(void* user, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
    return user ? static_cast<HttpSenderImpl*>(user)->HandleProgress(static_cast<double>(a), static_cast<double>(b),
                                                                      static_cast<double>(c), static_cast<double>(d))
                : 0;
  }

 public:
  static CURLcode CertificateProvider(CURL* handle, void* context, void* user);

 private:
  void SetTrustOptions(CURL* curl, const TransportSettings& settings);

  ConnectionType type_;
  std::string host_;
  int port_;
  HttpSender::ProgressFunction progress_;
  std::string userAgent_;
  CurlHandle handle_;
  // Makes the first transfer open a new connection; later ones, retries included, may reuse an
  // open one.
  bool firstSend_ = true;
  bool startLineSeen_ = false;
  std::string startLine_;
  std::vector<std::string> headerLines_;
  std::vector<unsigned char> body_;
  unsigned int rangeStart_ = 0;
  boost::shared_ptr<CertProvider> provider_;
  // Mirrors the proxy last set on the handle; SetProxy compares against it and changes it only
  // after libcurl has accepted the new value.
  std::string currentProxy_;
  // Limits of the current send (process-wide settings, read once per send).
  uint64_t maxBody_ = 0;
  unsigned maxHeaderLines_ = 0;
  bool overflow_ = false;
};

// Receives one header line per call, line end included. Returning n tells libcurl that the line
// was taken; returning less ends the transfer with a write error, so the stripped line end must
// still count.
size_t HttpSenderImpl::HandleHeaderWrite(const char* data, size_t n) {
  if (!data) return n;
  std::string line(data, n);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Every status line (an interim 1xx answer, a proxy's CONNECT answer,
  // the final answer) starts a new header set, so the start line is always
  // the final answer's.
  if (!startLineSeen_ || line.compare(0, 5, "HTTP/") == 0) {
    startLine_ = line;
    startLineSeen_ = true;
    headerLines_.clear();
    return n;
  }
  if (line.empty()) return n;
  // The cap counts the lines of the current answer, as each new status line empties the list.
  // overflow_ lets PerformSend explain the resulting write error in its log.
  if (headerLines_.size() >= maxHeaderLines_) {
    overflow_ = true;
    return 0;
  }
  headerLines_.push_back(std::move(line));
  return n;
}

size_t HttpSenderImpl::HandleDataWrite(const char* data, size_t n) {
  if (n == 0 || !data) return n;
  // Subtracting avoids the overflow that adding n to the size could cause, and cannot wrap because
  // the body never grows past the cap. With a cap of 10 and 8 bytes held, 3 more are refused since
  // 3 exceeds 2.
  if (n > maxBody_ - body_.size()) {
    overflow_ = true;
    return 0;
  }
  body_.insert(body_.end(), data, data + n);
  return n;
}

CURLcode HttpSenderImpl::SetProxy(const std::string& proxy) {
  KOR_LINK_LOG(SenderLog(), DEBUG, "Setting CURL to use system proxy = " + proxy);
  if (proxy == currentProxy_) return CURLE_OK;
  CURLcode result = curl_easy_setopt(handle_.get(), CURLOPT_PROXY, proxy.c_str());
  if (result != CURLE_OK) {
    KOR_LINK_LOG(SenderLog(), ERROR, "Failed to set proxy to CURL handle with error: " + std::to_string(result));
    return result;
  }
  currentProxy_ = proxy;
  return result;
}

// libcurl calls this for a new TLS context before the handshake; a result other than CURLE_OK
// stops the connection. The store belongs to the context, so it is filled here but not freed.
CURLcode HttpSenderImpl::CertificateProvider(CURL*, void* context, void* user) {
  KOR_LINK_LOG(SenderLog(), DEBUG, "CertificateProvider Begins");
  if (!user) {
    KOR_LINK_LOG(SenderLog(), ERROR, "CertificateProvider: pCertificateData is NULL!");
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  // This result is code 53, which IsSilentError lists, so the send ends in a NetException without
  // a warning.
  if (!OpenSSLHelper::IsInitialized()) return CURLE_SSL_ENGINE_NOTFOUND;
  X509_STORE* store = OpenSSLHelper::SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  if (!store) {
    KOR_LINK_LOG(SenderLog(), ERROR, "CertificateProvider: SSL_CTX_get_cert_store has failed");
    return CURLE_SSL_CERTPROBLEM;
  }
  auto* self = static_cast<HttpSenderImpl*>(user);
  // No provider is not an error: the peer is then checked against the CA bundle alone.
  if (!self->provider_) {
    KOR_LINK_LOG(SenderLog(), DEBUG, "CertificateProvider: pThis->certProvider_ is NULL!");
    return CURLE_OK;
  }
  // Both HTTPS types need the certificates, because the no-verify type is verified too unless the
  // local setting allows otherwise.
  if (self->type_ == CONNECTION_HTTPS_NO_VERIFY || self->type_ == CONNECTION_HTTPS_VERIFY)
    self->provider_->AddCertificates(store, true);
  KOR_LINK_LOG(SenderLog(), DEBUG, "CertificateProvider Finished");
  return CURLE_OK;
}

void HttpSenderImpl::SetTrustOptions(CURL* curl, const TransportSettings& settings) {
  if (type_ == CONNECTION_HTTP) return;
  // Dropping verification takes both the connection type and the local setting; neither is enough
  // alone.
  if (type_ == CONNECTION_HTTPS_NO_VERIFY && settings.allowUnverifiedTls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    KOR_LINK_LOG(SenderLog(), DEBUG, "CURLOPT_SSL_VERIFYPEER option is set to 0");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    KOR_LINK_LOG(SenderLog(), DEBUG, "CURLOPT_SSL_VERIFYHOST option is set to 0");
    KOR_LINK_LOG(SenderLog(), WARN, "Unverified HTTPS connection to " + host_ + ":" + std::to_string(port_));
    return;
  }
  // Type 1 without the local permission is verified like type 2.
  struct stat info;
  // The path must be a regular file, since pointing libcurl at an absent bundle would fail the
  // connection even when the link settings' certificates suffice.
  const bool bundle = stat(settings.caBundleFile.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  if (bundle) {
    KOR_LINK_LOG(SenderLog(), DEBUG, "setting private CA bundle path = " + settings.caBundleFile);
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caBundleFile.c_str());
  } else {
    if (!g_warnedNoBundle.exchange(true))
      KOR_LINK_LOG(SenderLog(), WARN,
                   "CA bundle " + settings.caBundleFile + " is absent: trusting the link settings' certificates only");
    // Clearing the option overrides a default CA file that libcurl may have been built with, as
    // well as the path left by an earlier send.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  }
  // The system's CA directory is never trusted for the management link.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  KOR_LINK_LOG(SenderLog(), DEBUG, "Providing self signed CA (In-Memory) to CURL library");
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &HttpSenderImpl::CertificateProvider);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  KOR_LINK_LOG(SenderLog(), DEBUG, "CURLOPT_SSL_VERIFYPEER option is set to 1");
  // With 2 the certificate must also name the host being contacted; a valid chain alone is not
  // enough.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  KOR_LINK_LOG(SenderLog(), DEBUG, "CURLOPT_SSL_VERIFYHOST option is set to 2");
}

namespace {

// Picks the results for which PerformSend may reload the operating-system certificates and try
// once more.
bool IsCertificateError(CURLcode code) {
  switch (static_cast<int>(code)) {
    case 35: case 51: case 58: case 59: case 60: case 64: case 77: case 82: case 83: return true;
    default: return false;
  }
}

// Picks the results that are thrown without a warning in the log.
bool IsSilentError(CURLcode code) {
  switch (static_cast<int>(code)) {
    case 53: case 54: case 66: case 79: case 80: case 90: case 91: return true;
    default: return false;
  }
}

}  // namespace

// Each pass of the loop is one attempt. A repeat needs proxySwitch or reloadCertificates to be
// true and lowers that flag, so a send makes at most three attempts. The data, headers and sink
// must stay valid until the call returns.
ResponseMessage HttpSenderImpl::PerformSend(Method method, const std::string& path, const unsigned char* data,
                                            unsigned int length, int timeout, const std::vector<std::string>& headers,
                                            bool acceptPartial, void* sink, unsigned int rangeStart,
                                            uint64_t maxRecvSpeed) {
  // One snapshot serves all attempts, so a settings change during the send cannot alter its limits
  // halfway.
  const TransportSettings settings = TransportSettings::Get();
  maxBody_ = settings.maxBodyBytes;
  maxHeaderLines_ = settings.maxHeaderLines;

  const std::string systemProxy = GetSystemProxy();
  // Allows one change of route per send. With no system proxy there is no second route, so it
  // starts false.
  bool proxySwitch = !systemProxy.empty();
  KOR_LINK_LOG(SenderLog(), DEBUG, "Current system proxy is: " + systemProxy);
  // The proxy is kept only if the handle already uses the current system proxy; otherwise the
  // first attempt goes direct.
  std::string proxy = (!currentProxy_.empty() && currentProxy_ == systemProxy) ? systemProxy : std::string();

  bytesSent_ = bytesReceived_ = 0;
  rangeStart_ = rangeStart;
  // A non-null sink must really point to a DataSink, as the cast cannot check it. Its function may
  // be empty: the context then still receives times and codes while the body is collected in
  // memory.
  DataSink* pair = static_cast<DataSink*>(sink);
  REQUEST_CONTEXT* context = pair ? pair->second.get() : nullptr;
  const bool useSink = pair && pair->first;

  boost::scoped_array<char> url, hostHeader;
  AssignToArray(url, (type_ == CONNECTION_HTTP ? "http://" : "https://") + host_ + ":", port_,
                EnsureUrlStarting(path));
  AssignToArray(hostHeader, "Host: " + host_ + ":", port_, "");
  CurlSList list;
  // A header name with nothing after the colon makes libcurl omit its own default. Without the
  // Expect entry a larger POST could wait for an interim answer; the empty Content-Type prevents
  // the form type and still lets the caller's headers supply one.
  list.Append("Accept:");
  list.Append("Expect:");
  list.Append("Content-Type:");
  list.Append("User-Agent: " + userAgent_);
  list.Append(hostHeader.get());
  for (const std::string& line : headers) list.Append(line);

  // True while a reload is still permitted; false also covers a missing provider, which the later
  // check relies on.
  bool reloadCertificates = provider_ && provider_->IsOSCertProviderAvailable();
  char errorBuffer[CURL_ERROR_SIZE];
  memset(errorBuffer, 0, sizeof errorBuffer);
  CURL* curl = handle_.get();
  // A start of 500 gives "500-", from byte 500 to the end. A start of 0 sends no range.
  const std::string rangeText = std::to_string(rangeStart) + "-";

  for (;;) {
    ResetStateForNextSend();
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, url.get());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(maxRecvSpeed));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.Get());
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, firstSend_ ? 1L : 0L);
    firstSend_ = false;
    SetTrustOptions(curl, settings);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A fresh certificate store per connection, so new link settings apply.
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    // A range never outlives the send that asked for it.
    curl_easy_setopt(curl, CURLOPT_RANGE, rangeStart ? rangeText.c_str() : nullptr);
    switch (method) {
      case POST:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The explicit size lets the data contain zero bytes. libcurl keeps the pointer from the
        // next option instead of copying the data.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
        break;
      case HEAD: curl_easy_setopt(curl, CURLOPT_NOBODY, 1L); break;
      // This also cancels the no-body mode that a HEAD on the same handle leaves behind.
      case GET: curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); break;
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpSenderImpl::HandleHeaderWriteCB);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    if (useSink) {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpSenderImpl::HandleDataWriteDSCB);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, pair);
      // Zero means no limit and must be set, because an earlier send without a sink leaves its cap
      // on the handle.
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpSenderImpl::HandleDataWriteCB);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
      // Refuses an announced length beyond the cap before any byte arrives.
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody_));
    }
    if (!progress_.empty()) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpSenderImpl::HandleProgressCB);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    }
    // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &HttpSenderImpl::CloseOnExecCB);
    // A silent server cannot hold a caller for ever, whatever the time-out.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
    // A timeout of 30 limits the whole transfer to 30 seconds. With 0 or less, a send without a
    // sink gets the configured cap, while one with a sink has no total limit and is ended only by
    // the stall rule, so long downloads can finish.
    long transferTimeout = timeout > 0 ? timeout : 0;
    if (transferTimeout == 0 && !useSink) transferTimeout = settings.sinklessTimeoutCap;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, transferTimeout);
    if (timeout > 0 && timeout < 300) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
    else if (timeout <= 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 0L);

    // A retry overwrites the times and the code, so the context describes the last attempt.
    if (context) context->startTime = boost::posix_time::microsec_clock::local_time();
    SetProxy(proxy);
    CURLcode result = handle_.perform();
    if (context) {
      context->endTime = boost::posix_time::microsec_clock::local_time();
      context->curlCode = result;
    }
    // The handle outlives this call, but the error buffer and header list are locals; detaching
    // them keeps the handle from holding dangling pointers.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    // The counts are taken before the result is judged, so they can be read even after a throw.
    // They cover the last attempt: 200 header bytes and 1000 body bytes give 1200 received.
    bytesSent_ = bytesReceived_ = 0;
    long requestSize = 0, headerSize = 0;
    curl_off_t downloaded = 0;
    if (curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestSize) == CURLE_OK)
      bytesSent_ = static_cast<int32_t>(requestSize);
    if (curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &headerSize) == CURLE_OK && headerSize > 0)
      bytesReceived_ = static_cast<int32_t>(headerSize);
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &downloaded) == CURLE_OK && downloaded > 0)
      bytesReceived_ += static_cast<int32_t>(downloaded);

    // Looks at the proxy's answer to CONNECT before the transfer result, so a proxy demanding
    // credentials (407) leads to a direct retry instead of an exception.
    if (!currentProxy_.empty()) {
      long connectCode = 0;
      if (curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK && connectCode > 399) {
        KOR_LINK_LOG(SenderLog(), WARN,
                     "HTTP connection code: (" + std::to_string(connectCode) + ") accessing " + path);
        if (connectCode == 407 && proxySwitch) {
          KOR_LINK_LOG(SenderLog(), DEBUG, "Get HTTP connection code 407, retry direct connetion!");
          proxy.clear();
          proxySwitch = false;
          continue;
        }
      }
    }

    // Moves the lines and body into the response without copying, then resets the members, since
    // moved-from containers have no dependable content.
    auto respond = [&]() {
      ResponseMessage response(startLine_, std::move(headerLines_), std::move(body_));
      if (context) context->statusCode = response.GetStatusCode();
      ResetStateForNextSend();
      return response;
    };
    // Takes the other route: direct if a proxy was in use, otherwise the system proxy. Clearing
    // proxySwitch stops the two routes from alternating without end.
    auto switchProxy = [&](const char* what) {
      const bool direct = !currentProxy_.empty();
      KOR_LINK_LOG(SenderLog(), DEBUG,
                   std::string("Get CURL code ") + what + (direct ? ", retry direct connetion!" : ", retry system proxy!"));
      proxy = direct ? std::string() : systemProxy;
      proxySwitch = false;
    };
    const std::string message = errorBuffer;
    const int code = static_cast<int>(result);
    switch (result) {
      case CURLE_OK: return respond();
      case CURLE_RECV_ERROR:
        // A caller that accepts partial answers gets whatever arrived. If the connection broke
        // before a start line came, the status is 0.
        if (acceptPartial) return respond();
        throw util::NetEOFException(code);
      case CURLE_PARTIAL_FILE:
        if (acceptPartial) return respond();
        // A body shorter than announced has no exception type of its own; it falls through to the
        // general warning and NetException below.
        break;
      case CURLE_OPERATION_TIMEDOUT: throw util::TimeoutException(code);
      case CURLE_ABORTED_BY_CALLBACK: throw util::OperationAbortedException(code);
      case CURLE_COULDNT_RESOLVE_PROXY:
        // Only a proxy in use can be the cause here, so the one useful change is to go direct.
        if (proxySwitch && !currentProxy_.empty()) {
          switchProxy("CURLE_COULDNT_RESOLVE_PROXY");
          continue;
        }
        throw util::UnknownHostException(code);
      case CURLE_COULDNT_RESOLVE_HOST:
        if (proxySwitch) {
          switchProxy("CURLE_COULDNT_RESOLVE_HOST");
          continue;
        }
        throw util::UnknownHostException(code);
      case CURLE_COULDNT_CONNECT:
        if (proxySwitch) {
          switchProxy("CURLE_COULDNT_CONNECT");
          continue;
        }
        throw util::ConnectException(code);
      case CURLE_HTTP2:
      case CURLE_GOT_NOTHING:
      case CURLE_BAD_CONTENT_ENCODING:
        if (proxySwitch) {
          switchProxy("CURLE_GOT_NOTHING, CURLE_HTTP2 or CURLE_BAD_CONTENT_ENCODING");
          continue;
        }
        throw util::NetException(code);
      default: break;
    }
    if (IsCertificateError(result)) {
      KOR_LINK_LOG(SenderLog(), WARN, "HTTPS certificates related error (" + std::to_string(code) + ") " + message);
      // The flag is tested first, so a missing provider is never dereferenced and a second
      // certificate error is thrown instead of causing another reload.
      if (reloadCertificates && provider_->ReloadOSCertificates()) {
        reloadCertificates = false;
        KOR_LINK_LOG(SenderLog(), DEBUG, "Reload OS Certificates and try again!");
        continue;
      }
      throw util::NetException(code);
    }
    if (IsSilentError(result)) throw util::NetException(code);
    std::string detail = message;
    // Set when a callback refused a header line or body bytes. An announced length over the cap is
    // refused by libcurl itself and gets no such note.
    if (overflow_) detail += " (answer beyond the size limits)";
    KOR_LINK_LOG(SenderLog(), WARN, "Error in sending (" + std::to_string(code) + ") " + detail);
    throw util::NetException(code);
  }
}

HttpSender::HttpSender(ConnectionType type, const std::string& host, int port,
                       boost::shared_ptr<CertProvider> provider, const ProgressFunction& progress,
                       const char* userAgent)
    : impl_(new HttpSenderImpl(type, host, port, std::move(provider), progress, userAgent)) {}

HttpSender::~HttpSender() = default;

ResponseMessage HttpSender::Post(const std::string& path, const unsigned char* data, unsigned int length,
                                 int timeout, const std::vector<std::string>& headers, void* sink) {
  // A POST does not accept partial answers, starts at byte 0 and has no speed limit.
  return impl_->PerformSend(HttpSenderImpl::POST, path, data, length, timeout, headers, false, sink, 0, 0);
}

ResponseMessage HttpSender::Get(const std::string& path, int timeout, const std::vector<std::string>& headers,
                                bool acceptPartial, void* sink, unsigned int rangeStart, uint64_t maxRecvSpeed) {
  return impl_->PerformSend(HttpSenderImpl::GET, path, nullptr, 0, timeout, headers, acceptPartial, sink, rangeStart,
                            maxRecvSpeed);
}

ResponseMessage HttpSender::Head(const std::string& path, int timeout, const std::vector<std::string>& headers,
                                 bool acceptPartial, void* sink) {
  return impl_->PerformSend(HttpSenderImpl::HEAD, path, nullptr, 0, timeout, headers, acceptPartial, sink, 0, 0);
}

int32_t HttpSender::GetBytesSent() const { return impl_->bytesSent_; }
int32_t HttpSender::GetBytesReceived() const { return impl_->bytesReceived_; }

}  // namespace http
