/*
 * Builds registration request bodies, posts them and parses the answer. Both Post overloads take
 * their bodies from BuildBody and hand a successful answer to ReadResponse; they differ in who
 * repeats the request after status 468. The channel form gives the channel a message that can
 * build a new body, while the server form runs its own loop around an HttpSender. Both advance the
 * caller's sequence counter, by one for each body built. A status that does not count as success
 * ends in util::IOException.
 */
#include "comm/registration/poster.h"

#include <sys/random.h>

#include <boost/make_shared.hpp>
#include <cerrno>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/channel/channelmanager.h"
#include "comm/channel/payload.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"
#include "comm/xml/filemanager.h"

namespace cve {

namespace {

log4cpp::Category& PosterLog() {
  static log4cpp::Category& category = logline::Category("cve.registrationrequestposter");
  return category;
}

// The registration message of one post: its payload is the first body,
// and a repeat after 468 asks for a fresh one.
class PostedRegistration : public RegistrationMessage, public RegistrationBodySource {
 public:
  PostedRegistration(const std::string& body, util::SynchronizedNumber<unsigned int>& csn,
                     const registrationInfo::RegistrationInfo& request, const kolinkInfo::KolinkInfo& settings)
      : RegistrationMessage(body), csn_(csn), request_(request), settings_(settings) {}
  // Uses the same inputs as the first body but takes the next sequence number and a new session
  // identifier. Resending the stored payload would repeat the old number.
  std::string BuildBody() const override { return RegistrationRequestPoster::BuildBody(csn_, request_, settings_); }

 private:
  // The three members are references, so the counter, request and settings must outlive the
  // message. Post meets this by keeping the message on its own stack while the channel sends it.
  util::SynchronizedNumber<unsigned int>& csn_;
  const registrationInfo::RegistrationInfo& request_;
  const kolinkInfo::KolinkInfo& settings_;
};

// Both Post overloads call this only after the status check, so the body of a failed answer is
// never parsed as a registration response.
registrationResponseInfo::RegistrationResponseInfo ReadResponse(const std::vector<unsigned char>& body) {
  registrationResponseInfo::RegistrationResponseInfo model;
  FileManager<registrationResponseInfo::RegistrationResponseInfo>::Parse(
      body.data(), static_cast<unsigned int>(body.size()), model);
  return model;
}

}  // namespace

std::string RegistrationRequestPoster::SessionId(const std::string& hardwareKey) {
  unsigned char random[4];
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked for. If it gives 3 of the 4, the next round asks
  // for 1 byte at offset 3.
  while (done < sizeof random) {
    ssize_t got = getrandom(random + done, sizeof random - done, 0);
    if (got < 0) {
      // A signal that interrupts the call is no failure: the same request is repeated. Other
      // errors throw, so no identifier is made from a partly filled buffer.
      if (errno == EINTR) continue;
      throw crypto::GeneralSecurityException();
    }
    done += static_cast<size_t>(got);
  }
  crypto::MD5Digest digest;
  digest.Update(hardwareKey.data(), hardwareKey.size());
  digest.Update(random, sizeof random);
  return util::BinaryToHex(digest.Digest());
}

std::string RegistrationRequestPoster::BuildBody(util::SynchronizedNumber<unsigned int>& csn,
                                                 const registrationInfo::RegistrationInfo& request,
                                                 const kolinkInfo::KolinkInfo& settings) {
  // Rendered once, so the length line describes exactly the text appended below. The size counts
  // bytes before encryption: a document of 2000 bytes gives "s_origin_length: 2000".
  const std::string document = util::ToText(request);
  const std::string session = SessionId(request.agentInfo.HardwareKey.value);
  // The number is used up here, even if encrypting or sending fails later, so the sequence can
  // have gaps.
  const unsigned int number = csn.Increment();
  std::string body = "s_origin_length: " + std::to_string(document.size()) + "\r\n" + "s_session_id: " + session +
                     "\r\n" + "Tarvane-SSN: " + std::to_string(number) + "\r\n" + document;
  // The document holds the hardware key and user names: only its size and
  // digest go to the log.
  if (logline::Enabled(PosterLog(), log4cpp::Priority::DEBUG)) {
    crypto::MD5Digest digest;
    KOR_LINK_LOG(PosterLog(), DEBUG,
                 "registration info is [" + std::to_string(body.size()) + " bytes, md5 " +
                     util::BinaryToHex(digest.Digest(body.data(), body.size())) + ", sequence " +
                     std::to_string(number) + "]");
  }
  const std::string& kcs = settings.commConf.agentCommunicationSetting.Kcs.value;
  // A link without a Kcs key sends the header lines and the document as plain text.
  if (kcs.empty()) return body;
  // Keys shorter than 16 bytes are filled up with zero bytes, longer ones keep their length. For
  // example, 20 hexadecimal digits give 10 bytes, and 6 zeros follow.
  std::vector<unsigned char> key = util::HexToBinary(kcs);
  while (key.size() < 16) key.push_back(0);
  crypto::TwoFish cipher(key.data(), key.size());
  std::vector<unsigned char> cipherText =
      cipher.Encrypt(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  // The header lines are encrypted along with the document. The result is binary and may hold zero
  // bytes, so callers must go by its size and not treat it as a C string.
  return std::string(cipherText.begin(), cipherText.end());
}

registrationResponseInfo::RegistrationResponseInfo RegistrationRequestPoster::Post(
    CommChannel& channel, boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn,
    const registrationInfo::RegistrationInfo& request, const kolinkInfo::KolinkInfo& settings,
    const TransferCallback& transfer) {
  PostedRegistration message(BuildBody(*csn, request, settings), *csn, request, settings);
  // The channel's counters run on across requests, so the difference gives this call's share: 1000
  // before and 1500 after reports 500.
  const uint32_t receivedBefore = channel.GetBytesReceived(), sentBefore = channel.GetBytesSent();
  KLResponse response = channel.Send(message, 0, CommChannel::AbortCheck());
  // Reported before the status is checked, so the traffic of a rejected request is counted too.
  // The test is needed because calling an empty boost::function throws.
  if (!transfer.empty())
    transfer(channel.GetBytesReceived() - receivedBefore, channel.GetBytesSent() - sentBefore);
  if (!http::HttpStatusCode::IsSuccess(response.status)) {
    KOR_LINK_LOG(PosterLog(), ERROR, "Registration request failed.");
    throw util::IOException();
  }
  return ReadResponse(response.GetBody());
}

registrationResponseInfo::RegistrationResponseInfo RegistrationRequestPoster::Post(
    const kolinkInfo::Server& server, boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn,
    const registrationInfo::RegistrationInfo& request, const kolinkInfo::KolinkInfo& settings,
    const TransferCallback& transfer, boost::shared_ptr<http::CertProvider> certificates) {
  const ServerEndpoint endpoint = EndpointOf(server, PosterLog());
  http::HttpSender sender(endpoint.type, endpoint.host, endpoint.port, std::move(certificates),
                          http::HttpSender::ProgressFunction(), http::HttpSender::DEFAULT_USER_AGENT);
  const std::string& kcs = settings.commConf.agentCommunicationSetting.Kcs.value;
  int resyncs = 0;
  std::vector<unsigned char> kept;
  for (;;) {
    // Built inside the loop, because after a 468 the body must carry a number from the counter
    // that ResyncCSN has just handled.
    const std::string body = BuildBody(*csn, request, settings);
    http::ResponseMessage response =
        sender.Post("/hubreg/hubreg.dll?l=2", reinterpret_cast<const unsigned char*>(body.data()),
                    static_cast<unsigned int>(body.size()), 0, std::vector<std::string>(), nullptr);
    if (!transfer.empty())
      transfer(static_cast<unsigned int>(sender.GetBytesReceived()), static_cast<unsigned int>(sender.GetBytesSent()));
    const int status = response.GetStatusCode();
    if (status == 468) {
      log4cpp::Category* category = &PosterLog();
      CommChannel::ResyncCSN(kcs, response.GetBody(), *csn, category);
      // At most three requests go out. Answers 468, 468, 200 succeed with the third body; a third
      // 468 still passes through ResyncCSN and then throws.
      if (++resyncs < 3) continue;
      KOR_LINK_LOG(PosterLog(), ERROR, "Registration request retries failed.");
      throw util::IOException();
    }
    if (!http::HttpStatusCode::IsSuccess(status)) {
      KOR_LINK_LOG(PosterLog(), ERROR, "Registration request returned error " + std::to_string(status));
      throw util::IOException();
    }
    kept = response.GetBody();
    break;
  }
  return ReadResponse(kept);
}

}  // namespace cve
