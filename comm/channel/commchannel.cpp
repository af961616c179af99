/*
 * Carries messages to one server, one request at a time: Send and Fetch each hold mutex_ for the
 * whole exchange. Send frames the payload, then loops: take a sequence number, build the URL,
 * transfer, throw for a special status, and on 468 reset the shared counter and repeat. The answer
 * that leaves the loop is checked against its signature as received and only then unwrapped. Stop
 * works beside the mutex through the atomic stopped_, which Monitor reports to the running
 * transfer. The request methods of CommChannel forward to CommChannelImpl.
 */
#include "comm/channel/commchannel.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <thread>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/channel/payload.h"
#include "comm/channel/url.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

// Looked up at first use, not at program start, so the order in which static objects are built
// does not matter.
log4cpp::Category& CommChannelLog() {
  static log4cpp::Category& category = logline::Category("cve.commchannel");
  return category;
}

// An array, not a pointer, because ResyncCSN takes its length with sizeof.
const char kResyncPrefix[] = "Tarvane-SSN=";

// Throws the class of a special status after its debug line; other
// statuses return. 468 is the caller's.
void MapSpecialStatus(int status) {
  // Each case ends in a throw, so the code after the call in Send and Fetch sees just the statuses
  // of the default branch: successes, 468 and errors without a class of their own.
  switch (status) {
    case 503:
      KOR_LINK_LOG(CommChannelLog(), DEBUG, "Received a HTTP_UNAVAILABLE response");
      throw http::ServiceUnavailableException(503);
    case 470:
      KOR_LINK_LOG(CommChannelLog(), DEBUG, "Received a HTTP_STATUS_DUPLICATED_HWID response");
      throw http::DuplicatedHardwareIDException(470);
    case 469:
      KOR_LINK_LOG(CommChannelLog(), DEBUG, "Received a HTTP_STATUS_PENDING response");
      throw http::ContentPendingException(469);
    case 429:
      KOR_LINK_LOG(CommChannelLog(), DEBUG, "Received a HTTP_TOO_MANY_REQUESTS response.");
      throw http::TooManyRequestsException(429);
    case 403:
      KOR_LINK_LOG(CommChannelLog(), DEBUG, "Received a HTTP_FORBIDDEN response.");
      throw http::ServerDownException(403);
    case 412:
      KOR_LINK_LOG(CommChannelLog(), DEBUG, "Received a HTTP_PRECON_FAILED response");
      throw http::RegistrationRequiredException(412);
    case 500:
      KOR_LINK_LOG(CommChannelLog(), DEBUG, "Received a HTTP_INTERNAL_ERROR response");
      throw http::InternalServerException(500);
    case 0:
      KOR_LINK_LOG(CommChannelLog(), DEBUG, "Received a HTTP_STATUS_UNKNOWN response");
      throw http::RequestNotSupportException(0);
    default: return;
  }
}

// Header value or empty; the lookup throws for a missing header.
std::string HeaderOrEmpty(const http::ResponseMessage& response, const std::string& name, bool* present = nullptr) {
  try {
    std::string value = response.GetHeader(name);
    if (present) *present = true;
    return value;
  } catch (const util::NameNotFoundException&) {
    if (present) *present = false;
    return {};
  }
}

}  // namespace

// Inputs and outputs are paired by index, so a change of order in one array needs the same change
// in the other.
void CalcHashKeys(const CommConfig& config, std::string& chk, std::string& ck, std::string& uchk, std::string& uck) {
  const std::string computer = config.computer.name + config.computer.domain;
  const std::string account = config.account.name + config.account.domain;
  // The parts are joined without separators, in a fixed order. With group G, computer PC, domain D
  // and host GUID H, chk is the MD5 of G1PCDH and ck that of G1PCD; the user keys have 0 instead
  // of 1 and put the account's name and domain before the computer's.
  const std::string inputs[4] = {config.groupId + "1" + computer + config.hostGuid, config.groupId + "1" + computer,
                                 config.groupId + "0" + account + computer + config.hostGuid,
                                 config.groupId + "0" + account + computer};
  std::string* outputs[4] = {&chk, &ck, &uchk, &uck};
  crypto::MD5Digest digest;
  for (int i = 0; i < 4; ++i) *outputs[i] = util::BinaryToHex(digest.Digest(inputs[i].data(), inputs[i].size()));
}

// The state behind a CommChannel. mutex_ admits one request at a time and guards abortFunctor_;
// stopped_ and the byte totals are atomic because other threads set or read them while a transfer
// holds the mutex.
class CommChannelImpl {
 public:
  CommChannelImpl(boost::shared_ptr<CommChannel::ConfigSource> source, util::SynchronizedNumber<unsigned int>& csn,
                  const std::string& host, int port, http::ConnectionType type, const std::string& key,
                  const CommChannel::SignatureVerifier& verifier, boost::shared_ptr<UserInfoProvider> userInfo,
                  int defaultTimeout, const ImportedClientGuid& imported,
                  boost::shared_ptr<http::CertProvider> certificates)
      : source_(std::move(source)),
        csn_(csn),
        host_(host),
        port_(port),
        type_(type),
        channelKey_(key),
        signatureVerifier_(verifier),
        userInfo_(std::move(userInfo)),
        defaultTimeout_(defaultTimeout),
        imported_(imported) {
    // Index 0 is not looked at: the imported identity counts as present when texts 1 to 4 are all
    // non-empty, and Inputs then hands it to the URL builder.
    hasImportedGuid_ = !imported_.texts[1].empty() && !imported_.texts[2].empty() && !imported_.texts[3].empty() &&
                       !imported_.texts[4].empty();
    // The callback captures this, so the sender must not run a transfer after the channel is gone.
    // It ignores the four numbers it is given and just asks Monitor whether to end.
    sender_ = boost::make_shared<http::HttpSender>(
        type, host, port, std::move(certificates),
        [this](double, double, double, double) { return Monitor(); }, http::HttpSender::DEFAULT_USER_AGENT);
  }

  // True asks for the transfer to end. Called while Send or Fetch holds mutex_, so it must not
  // lock it. An empty functor is skipped because calling one throws.
  bool Monitor() {
    bool abort = false;
    if (!abortFunctor_.empty()) abort = abortFunctor_();
    return abort || stopped_.load(std::memory_order_acquire);
  }

  // Asks the source at each call, so whatever configuration it returns at that moment goes into
  // the URL. The imported pointer refers to a member and is valid as long as this object lives.
  UrlInputs Inputs() const {
    UrlInputs inputs;
    inputs.config = source_->GetConfig();
    inputs.imported = hasImportedGuid_ ? &imported_ : nullptr;
    inputs.userInfo = userInfo_;
    return inputs;
  }

  // A registration uses one constant URL, whatever the key and csn.
  std::string GetUrl(const KLMessage& message, const std::string& key, unsigned int csn) const {
    if (message.GetActionNum() == RegistrationMessage::ACTION_ID) return kRegistrationUrl;
    return BuildUrl(message, key, csn, Inputs());
  }

  // The totals are 32 bits wide and wrap to 0 after 4294967295.
  void AddBytes() {
    bytesReceived_ += static_cast<uint32_t>(sender_->GetBytesReceived());
    bytesSent_ += static_cast<uint32_t>(sender_->GetBytesSent());
  }

  // The caller must hold mutex_. Testing after the lock is taken turns away a request that was
  // still waiting for the mutex when Stop set the flag.
  void CheckStopped(std::unique_lock<std::mutex>&, const char* what) {
    if (stopped_.load(std::memory_order_acquire)) {
      KOR_LINK_LOG(CommChannelLog(), DEBUG, std::string("Aborting ") + what + " as this channel has been stopped.");
      throw util::IllegalStateException();
    }
  }

  // What the "Interrupted" line may tell: no query, whose keys identify the
  // host and user.
  void LogInterrupted(const KLMessage& message) {
    KOR_LINK_LOG(CommChannelLog(), DEBUG,
                 "Interrupted while downloading action " + std::to_string(message.GetActionNum()) + " from " + host_ +
                     ":" + std::to_string(port_) + "\nDownloaded " +
                     std::to_string(sender_->GetBytesReceived()) + " and uploaded " +
                     std::to_string(sender_->GetBytesSent()) + " bytes.");
  }

  // Picks the method from the message: POST with a payload, HEAD when no answer body is expected,
  // otherwise GET. Only the GET is resumed after a broken transfer, by asking for the rest from
  // the offset reached and joining the parts.
  http::ResponseMessage Transfer(const KLMessage& message, const std::vector<unsigned char>& body,
                                 const std::string& url, int timeout) {
    const std::vector<std::string> noHeaders;
    auto context = boost::make_shared<http::REQUEST_CONTEXT>();
    http::DataSink sink(nullptr, context);
    if (message.IsPayloadPresent())
      return sender_->Post(url, body.data(), static_cast<unsigned int>(body.size()), timeout, noHeaders, &sink);
    if (message.IsExpectingNoResponseBody())
      return sender_->Head(url, timeout, noHeaders, message.IsReturnTruncated(), &sink);
    std::vector<unsigned char> collected;
    unsigned int offset = 0;
    for (int attempt = 0;; ++attempt) {
      // Reset before each attempt so that the test below cannot act on the code of the previous
      // one.
      context->curlCode = -1;
      const bool tolerate = attempt < 3 && message.IsReturnTruncated();
      http::ResponseMessage response = sender_->Get(url, timeout, noHeaders, tolerate, &sink, offset, 0);
      const auto& part = response.GetBody();
      collected.insert(collected.end(), part.begin(), part.end());
      // Example: attempt 0 breaks off after 1000 bytes and attempt 1 after 500 more. The offset
      // goes from 0 to 1000 to 1500, attempt 2 asks for the rest from byte 1500, and collected
      // holds the parts in order.
      if (context->curlCode == CURLE_PARTIAL_FILE || context->curlCode == CURLE_RECV_ERROR) {
        // After a fourth broken attempt the caller gets what has arrived so far, with the start
        // line and headers of the last answer.
        if (attempt >= 3) return http::ResponseMessage(response.GetStartLine(), response.GetHeaderLines(), collected);
        AddBytes();
        // Wait one second for the next attempt, unless stopped meanwhile.
        for (int i = 0; i < 20 && !Monitor(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Carries libcurl's code for an abort by callback, though no transfer is running during
        // the wait.
        if (Monitor()) throw util::OperationAbortedException(CURLE_ABORTED_BY_CALLBACK);
        offset += static_cast<unsigned int>(part.size());
        continue;
      }
      return http::ResponseMessage(response.GetStartLine(), response.GetHeaderLines(), collected);
    }
  }

  // The mutex stays locked through resyncs and resumed transfers, so a second Send or Fetch on
  // this channel waits until this one is done.
  KLResponse Send(const KLMessage& message, int timeout, const CommChannel::AbortCheck& abort) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set under the mutex and before the transfer, since Monitor reads it from there on. It stays
    // in place until the next request replaces it.
    abortFunctor_ = abort;
    CheckStopped(lock, "Send");
    const bool registration = message.GetActionNum() == RegistrationMessage::ACTION_ID;
    std::vector<unsigned char> body;
    // The frame does not contain the sequence number, so it is built once and can be sent again
    // unchanged after a resync. A registration goes out as bare payload bytes, without a frame.
    if (message.IsPayloadPresent()) {
      if (registration)
        body.assign(message.GetPayloadEx().begin(), message.GetPayloadEx().end());
      else
        body = cve::WrapPayload(message.GetPayloadEx(), channelKey_, message.IsCompressed(), message.IsEncrypted());
    }
    // A placeholder that is not read: Transfer either replaces it or throws.
    http::ResponseMessage response("HTTP/1.1 200 OK", std::vector<std::string>(), std::vector<unsigned char>());
    int resyncs = 0;
    for (;;) {
      // Taken anew in each pass, also for a registration, whose URL does not use it. Other
      // channels may draw from the same counter, so the numbers of one channel need not be
      // consecutive.
      const unsigned int csn = csn_.Increment();
      const std::string url = GetUrl(message, channelKey_, csn);
      // A timeout of 0 selects the channel's default.
      const int seconds = timeout ? timeout : defaultTimeout_;
      try {
        response = Transfer(message, body, url, seconds);
      } catch (...) {
        // A failed or aborted transfer counts too: what it moved is added before the exception
        // goes on to the caller.
        AddBytes();
        LogInterrupted(message);
        throw;
      }
      AddBytes();
      const int status = response.GetStatusCode();
      MapSpecialStatus(status);
      if (status != 468) break;
      log4cpp::Category* category = &CommChannelLog();
      try {
        CommChannel::ResyncCSN(channelKey_, response.GetBody(), csn_, category);
      } catch (const util::IllegalArgumentException&) {
        // An unusable resync body leaves the counter alone and ends the loop; the 468 then goes to
        // the status check below.
        break;
      }
      // At most three transfers: the first two 468 answers lead to a repeat, while the third still
      // resets the counter, which later requests can use, and then leaves the loop.
      if (++resyncs >= 3) break;
      // A registration body carries its own number and session: a repeat
      // with the rejected ones would be refused again.
      if (registration) {
        // A message that is not a RegistrationBodySource is repeated with its old body.
        if (auto* source = dynamic_cast<const RegistrationBodySource*>(&message)) {
          std::string fresh = source->BuildBody();
          body.assign(fresh.begin(), fresh.end());
        }
      }
    }
    const int status = response.GetStatusCode();
    if (!http::HttpStatusCode::IsSuccess(status)) {
      KOR_LINK_LOG(CommChannelLog(), ERROR,
                   "Send of message returned error " + std::to_string(status) + " " + response.GetReasonPhrase());
      throw http::ServerException(status);
    }
    std::vector<unsigned char> out = response.GetBody();
    if (!out.empty()) {
      bool present = false;
      const std::string hex = HeaderOrEmpty(response, "Ovr-Signatue", &present);
      // A missing or unreadable signature is checked as an empty one.
      std::vector<unsigned char> signature;
      try {
        signature = util::HexToBinary(hex);
      } catch (const util::Exception&) {
        signature.clear();
      }
      // A channel built without a verifier fails at the first answer that has a body, with the
      // exception boost::function itself throws for an empty call.
      if (signatureVerifier_.empty()) throw boost::bad_function_call();
      // Checks the bytes as received, so this must run before UnwrapResponse changes them.
      const bool verified = signatureVerifier_(out.data(), static_cast<unsigned int>(out.size()), signature.data(),
                                               static_cast<unsigned int>(signature.size()));
      if (verified) {
        KOR_LINK_LOG(CommChannelLog(), DEBUG, "Verify signature sucessfully.");
      } else {
        KOR_LINK_LOG(CommChannelLog(), ERROR, present ? "Verify signature failed." : "Verify signature failed (no signature).");
        // A verifier that checks says false only for a forged or broken
        // answer: no request goes on with it.
        throw crypto::SignatureException();
      }
    }
    // A header the answer lacks gets no entry, so the caller can tell it from an empty one.
    std::map<std::string, std::string> interest;
    for (const std::string& name : message.GetHeadersOfInterest()) {
      bool present = false;
      std::string value = HeaderOrEmpty(response, name, &present);
      if (present) interest[name] = value;
    }
    // Registration answers are taken without a frame, like their requests. UnwrapResponse takes
    // encrypted before compressed, the reverse of WrapPayload, and a swap of the two bools would
    // still compile.
    if (!out.empty() && !registration)
      UnwrapResponse(out, channelKey_, message.IsEncrypted(), message.IsCompressed(), CommChannelLog());
    return KLResponse(status, out, interest);
  }

  // Takes the path as given, without sequence number or frame. The mutex is held for the whole
  // download, so a Send on the same channel waits for it unless Stop or the abort check ends it
  // early.
  KLResponse Fetch(const std::string& path, boost::shared_ptr<http::DataSink> sink,
                   const std::vector<std::string>* headers, uint64_t maxRecvSpeed,
                   const CommChannel::AbortCheck& abort, unsigned int rangeStart) {
    std::unique_lock<std::mutex> lock(mutex_);
    abortFunctor_ = abort;
    CheckStopped(lock, "Send");
    const std::vector<std::string> none;
    http::ResponseMessage response("HTTP/1.1 200 OK", std::vector<std::string>(), std::vector<unsigned char>());
    try {
      response = sender_->Get(path, defaultTimeout_, headers ? *headers : none, false, sink.get(), rangeStart,
                              maxRecvSpeed);
    } catch (...) {
      AddBytes();
      throw;
    }
    AddBytes();
    const int status = response.GetStatusCode();
    MapSpecialStatus(status);
    if (!http::HttpStatusCode::IsSuccess(status)) {
      KOR_LINK_LOG(CommChannelLog(), ERROR,
                   "Send of GET returned error " + std::to_string(status) + " " + response.GetReasonPhrase());
      throw http::ServerDownException(403);
    }
    // The status goes along as text, so a caller who gave rangeStart can tell a 206 from a 200.
    return KLResponse(response.GetBody(), {{"StatusCode", std::to_string(status)}});
  }

  // The flag must be set before locking: a running request holds mutex_ and ends early only
  // because Monitor sees the flag. Taking the lock then waits until that request is out. A second
  // call returns at once, without this wait. Must not be called from an abort check, which runs
  // under mutex_ and would wait for itself.
  void Stop() {
    if (stopped_.load(std::memory_order_acquire)) return;
    KOR_LINK_LOG(CommChannelLog(), DEBUG, "Stopping in CommChannel.");
    stopped_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex_);
    KOR_LINK_LOG(CommChannelLog(), DEBUG, "CommChannel has been stopped.");
  }

  CommConfig GetConfig() const { return source_->GetConfig(); }

  std::mutex mutex_;
  boost::shared_ptr<CommChannel::ConfigSource> source_;
  // Held by reference: the counter must outlive the channel.
  util::SynchronizedNumber<unsigned int>& csn_;
  std::string host_;
  int port_;
  http::ConnectionType type_;
  std::string channelKey_;
  CommChannel::SignatureVerifier signatureVerifier_;
  boost::shared_ptr<UserInfoProvider> userInfo_;
  int defaultTimeout_;
  std::atomic<uint32_t> bytesReceived_{0};
  std::atomic<uint32_t> bytesSent_{0};
  boost::shared_ptr<http::HttpSender> sender_;
  std::atomic<bool> stopped_{false};
  ImportedClientGuid imported_;
  bool hasImportedGuid_ = false;
  CommChannel::AbortCheck abortFunctor_;
};

CommChannel::CommChannel(boost::shared_ptr<ConfigSource> source, util::SynchronizedNumber<unsigned int>& csn,
                         const std::string& host, int port, http::ConnectionType type, const std::string& channelKey,
                         const SignatureVerifier& verifier, boost::shared_ptr<UserInfoProvider> userInfo,
                         int defaultTimeout, const ImportedClientGuid& imported,
                         boost::shared_ptr<http::CertProvider> certificates)
    : impl_(new CommChannelImpl(std::move(source), csn, host, port, type, channelKey, verifier, std::move(userInfo),
                                defaultTimeout, imported, std::move(certificates))) {}

// Leaves impl_ null, so a member that forwards to it must be overridden before it is called on
// such an object.
CommChannel::CommChannel() = default;
// Defined here because unique_ptr needs the complete CommChannelImpl to delete it, and the header
// only declares that class.
CommChannel::~CommChannel() = default;

KLResponse CommChannel::Send(const KLMessage& message, int timeout, const AbortCheck& abort) {
  return impl_->Send(message, timeout, abort);
}

KLResponse CommChannel::Fetch(const std::string& path, boost::shared_ptr<http::DataSink> sink,
                              const std::vector<std::string>* headers, uint64_t maxRecvSpeed, const AbortCheck& abort,
                              unsigned int rangeStart) {
  return impl_->Fetch(path, std::move(sink), headers, maxRecvSpeed, abort, rangeStart);
}

void CommChannel::Stop() { impl_->Stop(); }
CommConfig CommChannel::GetConfig() const { return impl_->GetConfig(); }
// Reads an atomic without mutex_, so it can be called while a transfer runs and does not wait for
// it.
uint32_t CommChannel::GetBytesSent() const { return impl_->bytesSent_.load(); }
uint32_t CommChannel::GetBytesReceived() const { return impl_->bytesReceived_.load(); }

std::string CommChannel::GetUrl(const KLMessage& message, const std::string& key, unsigned int csn) const {
  return impl_->GetUrl(message, key, csn);
}

void CommChannel::CalcAgentHashKeys(std::string& chk, std::string& ck, std::string& uchk, std::string& uck) const {
  CalcHashKeys(impl_->GetConfig(), chk, ck, uchk, uck);
}

// Milliseconds since 1970-01-01 00:00, negative before it: one and a half seconds after the epoch
// gives 1500.
int64_t CommChannel::GetCurrentTick(const boost::posix_time::ptime& time) {
  // Must come before the next test, because negative infinity is special too. Positive infinity
  // and not-a-date-time both get the large positive value.
  if (time.is_neg_infinity()) return -9223372036854775LL;
  if (time.is_special()) return 9223372036854775LL;
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (time - epoch).total_milliseconds();
}

std::vector<unsigned char> CommChannel::WrapPayload(const std::string& payload, const std::string& key,
                                                    bool compress, bool encrypt) {
  // The cve:: is needed: without it the name would find this member itself, and the call would
  // recurse without end.
  return cve::WrapPayload(payload, key, compress, encrypt);
}

std::vector<unsigned char> CommChannel::EncryptPayload(const std::string& key, const unsigned char* data,
                                                       unsigned int length) {
  return cve::EncryptPayload(key, data, length);
}

std::vector<unsigned char> CommChannel::EncryptData(const std::string& key, const unsigned char* data,
                                                    unsigned int length) {
  return cve::EncryptData(key, data, length);
}

std::string CommChannel::EncryptUrl(const std::string& key, const std::string& query) {
  return EncryptQuery(key, query);
}

// Decrypts the body with the full channel key, expects the prefix and a decimal number, and sets
// the counter to that number plus one: Tarvane-SSN=41 gives 42. SetValue is the last step, so each
// refusal before it leaves the counter as it was.
void CommChannel::ResyncCSN(const std::string& key, const std::vector<unsigned char>& body,
                            util::SynchronizedNumber<unsigned int>& csn, log4cpp::Category*& category) {
  // A null category selects the channel's own.
  log4cpp::Category& log = category ? *category : CommChannelLog();
  KOR_LINK_LOG(log, DEBUG, "Need to reset CSN");
  const std::vector<unsigned char> keyBytes = ResponseKey(key);
  crypto::TwoFish cipher(keyBytes.data(), keyBytes.size());
  if (body.empty()) {
    KOR_LINK_LOG(log, WARN, "CSN reset payload empty.");
    throw util::IllegalArgumentException();
  }
  std::vector<unsigned char> plain;
  try {
    plain = cipher.DecryptUnsignedChar(body.data(), body.size());
  } catch (const util::IllegalArgumentException&) {
    // Shorter than the cipher's vector: no text at all.
    plain.clear();
  }
  // The text ends at the first zero byte, or at the end of the data if there is none. Data that
  // did not decrypt gives an empty text, which is refused as malformed below.
  const auto end = std::find(plain.begin(), plain.end(), 0);
  const std::string text(plain.begin(), end);
  KOR_LINK_LOG(log, DEBUG, "Payload ends up --[" + text + "]-- with a length of " + std::to_string(text.size()));
  // Less one for the terminating zero, so 12. A text of exactly that length has no number and is
  // refused.
  const size_t prefixLength = sizeof kResyncPrefix - 1;
  if (text.size() <= prefixLength) {
    KOR_LINK_LOG(log, WARN, "CSN reset payload malformed.");
    throw util::IllegalArgumentException();
  }
  if (text.compare(0, prefixLength, kResyncPrefix) != 0) {
    KOR_LINK_LOG(log, WARN, "CSN reset payload prefix missing.");
    throw util::IllegalArgumentException();
  }
  // strtol: leading blanks and one sign, stops at the first non-digit,
  // saturates; then clamp to the signed 32-bit range.
  long long value = strtoll(text.c_str() + prefixLength, nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  const int32_t reset = static_cast<int32_t>(value);
  KOR_LINK_LOG(log, DEBUG, "Received CSN reset to " + std::to_string(reset));
  // Widened to 64 bits before adding, since INT_MAX + 1 overflows an int: 2147483647 gives
  // 2147483648, and -1 gives 0.
  csn.SetValue(static_cast<unsigned int>(static_cast<int64_t>(reset) + 1));
}

}  // namespace cve
