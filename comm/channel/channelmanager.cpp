/*
 * Creates the channels to a server and keeps track of them so that they can be stopped together.
 * The channels are built from one shared number and one shared configuration source, which derives
 * a CommConfig from the current registration data at each request, so an update reaches them
 * without a new channel. The manager holds weak references only: whoever receives a channel owns
 * it. After Stop, creation throws until Start is called. One mutex guards the channel list and the
 * stopped flag, and a second one inside the source guards the registration data.
 */
#include "comm/channel/channelmanager.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <mutex>
#include <strings.h>
#include <vector>

#include "comm/messages/urlcode.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& ChannelManagerLog() {
  static log4cpp::Category& category = logline::Category("cve.commchannelmanager");
  return category;
}

// Holds its own copies of the request and the response. Both are replaced and read under one lock,
// so a configuration never mixes the request of one registration with the response of another.
class DynamicConfigSource : public CommChannel::ConfigSource {
 public:
  DynamicConfigSource(const registrationInfo::RegistrationInfo& request,
                      const registrationResponseInfo::RegistrationResponseInfo& response)
      : request_(request), response_(response) {}
  CommConfig GetConfig() const override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return ConfigFromRegistration(request_, response_);
  }
  void Update(const registrationInfo::RegistrationInfo& request,
              const registrationResponseInfo::RegistrationResponseInfo& response) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    request_ = request;
    response_ = response;
  }

 private:
  registrationInfo::RegistrationInfo request_;
  registrationResponseInfo::RegistrationResponseInfo response_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace

// The computer and host ids come from the server's response, everything else from the request. The
// four computer and account names are passed through UrlDecode; the ids, the hardware key and the
// version are taken as they stand.
CommConfig ConfigFromRegistration(const registrationInfo::RegistrationInfo& request,
                                  const registrationResponseInfo::RegistrationResponseInfo& response) {
  CommConfig config;
  const auto& agent = request.agentInfo;
  config.computerGuid = response.regResult.ComputerId.value;
  config.hostId = response.regResult.AgentId.value;
  config.groupId = agent.DomainID.value;
  config.hostGuid = agent.HardwareKey.value;
  config.computer = {UrlDecode(agent.ComputerName.value), UrlDecode(agent.ComputerDomain.value)};
  config.account = {UrlDecode(agent.LoginUser.value), UrlDecode(agent.UserDomain.value)};
  config.clientProductVersion = request.qrvHostInfo.qrvProduct.Version.value;
  return config;
}

// The protocol is compared without regard to case, so "https" selects HttpsPort, and HttpsVerifyCA
// then picks the connection type. "HTTP" and an empty protocol lead to HttpPort silently; another
// value, such as "FTP", does so after a warning.
ServerEndpoint EndpointOf(const kolinkInfo::Server& server, log4cpp::Category& category) {
  ServerEndpoint endpoint;
  const std::string& protocol = server.Protocol.value;
  if (strcasecmp(protocol.c_str(), "HTTPS") == 0) {
    endpoint.port = server.HttpsPort.value;
    endpoint.type = server.HttpsVerifyCA.value ? http::CONNECTION_HTTPS_VERIFY : http::CONNECTION_HTTPS_NO_VERIFY;
  } else {
    if (!protocol.empty() && strcasecmp(protocol.c_str(), "HTTP") != 0)
      KOR_LINK_LOG(category, WARN, "Unknown server protocol \"" + protocol + "\"; using plain HTTP.");
    endpoint.port = server.HttpPort.value;
    endpoint.type = http::CONNECTION_HTTP;
  }
  // The test is whether Address was set, not whether it has text: an address set to an empty
  // string still wins over the IPv6 one.
  endpoint.host = server.Address.isSet ? server.Address.value : server.AddressIpv6.value;
  return endpoint;
}

// State behind CommChannelManager. mutex_ guards channels_ and stopped_; the other members are not
// reassigned after construction and are read without it.
class CommChannelManagerImpl {
 public:
  CommChannelManagerImpl(boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn, const AgentInfo& agent,
                         const registrationInfo::RegistrationInfo& request,
                         const registrationResponseInfo::RegistrationResponseInfo& response)
      : csn_(std::move(csn)),
        source_(boost::make_shared<DynamicConfigSource>(request, response)),
        imported_(agent.importedClientGuid) {}

  // The caller must hold mutex_. Entries whose channel is gone are dropped and the rest keep their
  // order: of three entries with the second released, the first and third stay. An expired entry
  // would otherwise hold on to the memory that make_shared allocated together with the channel.
  void Prune() {
    if (channels_.empty()) return;
    std::vector<boost::weak_ptr<CommChannel>> live;
    for (auto& entry : channels_)
      if (entry.use_count() != 0) live.push_back(entry);
    channels_.swap(live);
  }

  boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn_;
  boost::shared_ptr<DynamicConfigSource> source_;
  std::recursive_mutex mutex_;
  // Weak, so that being listed here does not keep a channel alive after its last owner lets go.
  std::vector<boost::weak_ptr<CommChannel>> channels_;
  bool stopped_ = false;
  ImportedClientGuid imported_;
};

CommChannelManager::CommChannelManager(boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn,
                                       const AgentInfo& agent, const registrationInfo::RegistrationInfo& request,
                                       const registrationResponseInfo::RegistrationResponseInfo& response)
    : impl_(new CommChannelManagerImpl(std::move(csn), agent, request, response)) {}

// An exception that leaves a destructor ends the process, so a failing Stop is logged instead.
CommChannelManager::~CommChannelManager() {
  try {
    Stop();
  } catch (const std::exception& e) {
    KOR_LINK_LOG(ChannelManagerLog(), ERROR, std::string("Stop failed: ") + e.what());
  }
}

// Only allows creation again; channels that Stop has stopped are not restarted here. On a manager
// that was not stopped, it just prunes the list.
void CommChannelManager::Start() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
  impl_->Prune();
  if (impl_->stopped_) {
    KOR_LINK_LOG(ChannelManagerLog(), DEBUG, "Restarting.");
    impl_->stopped_ = false;
  }
}

// The mutex is held from the loop until the flag is set, so a concurrent CreateChannel either has
// its channel in the list already or finds the flag set. lock() yields an owning pointer, which
// keeps a channel alive during its own Stop even if its last owner releases it meanwhile.
void CommChannelManager::Stop() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
  impl_->Prune();
  KOR_LINK_LOG(ChannelManagerLog(), DEBUG, "Stopping.");
  for (auto& entry : impl_->channels_)
    if (boost::shared_ptr<CommChannel> channel = entry.lock()) channel->Stop();
  impl_->stopped_ = true;
}

// The first check avoids building a channel for a stopped manager. Construction then runs without
// the manager's mutex, so it does not hold up other callers, and the flag has to be read again
// afterwards. The caller must keep the returned pointer, or the channel is destroyed.
boost::shared_ptr<CommChannel> CommChannelManager::CreateChannel(const kolinkInfo::Server& server,
                                                                 const std::string& key,
                                                                 const CommChannel::SignatureVerifier& verifier,
                                                                 boost::shared_ptr<UserInfoProvider> userInfo,
                                                                 boost::shared_ptr<http::CertProvider> certificates,
                                                                 int timeout) {
  static const char kAborting[] = "Aborting CreateChannel as this channel manager has been stopped.";
  {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
    if (impl_->stopped_) {
      KOR_LINK_LOG(ChannelManagerLog(), DEBUG, kAborting);
      throw util::IllegalStateException();
    }
  }
  KOR_LINK_LOG(ChannelManagerLog(), DEBUG, "Loading data.");
  const ServerEndpoint endpoint = EndpointOf(server, ChannelManagerLog());
  auto channel = boost::make_shared<CommChannel>(impl_->source_, *impl_->csn_, endpoint.host, endpoint.port,
                                                 endpoint.type, key, verifier, std::move(userInfo), timeout,
                                                 impl_->imported_, std::move(certificates));
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
  // A Stop between the two critical sections must not leave this channel
  // running unseen.
  if (impl_->stopped_) {
    channel->Stop();
    KOR_LINK_LOG(ChannelManagerLog(), DEBUG, kAborting);
    throw util::IllegalStateException();
  }
  // Pruning before each insertion keeps the list from growing when many short-lived channels are
  // created one after another.
  impl_->Prune();
  impl_->channels_.push_back(channel);
  return channel;
}

// Takes the source's own lock, not the manager's, so it does not wait for a Stop in progress.
void CommChannelManager::UpdateRegistrationData(const registrationInfo::RegistrationInfo& request,
                                                const registrationResponseInfo::RegistrationResponseInfo& response) {
  impl_->source_->Update(request, response);
}

boost::shared_ptr<util::SynchronizedNumber<unsigned int>> CommChannelManager::GetCSN() const { return impl_->csn_; }

// Counts the channels that still have an owner, stopped ones included. Owners can release theirs
// at any time, so the number may be out of date once it is returned.
size_t CommChannelManager::ChannelCount() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex_);
  impl_->Prune();
  return impl_->channels_.size();
}

}  // namespace cve
