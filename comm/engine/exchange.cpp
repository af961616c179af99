// One exchange with one management server: registration, the index, new
// commands, the link settings, the server documents, the host identity, the
// protection-service data, then the next heartbeat. A repairable
// registration failure repeats the exchange (three passes at most).
#include <boost/date_time/posix_time/posix_time.hpp>

#include "bexutil/util.h"
#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/linkparse.h"
#include "comm/messages/requests.h"
#include "comm/messages/urlcode.h"
#include "comm/registration/register.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& ExchangeLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

}  // namespace

// Registers through the shared request_ and response_ and returns the agent ID for CallOneServer
// to compare. The manager is updated afterwards, so it receives those records as registration left
// them; if Register throws, it is not told.
std::string KolinkCommunicatorImpl::RegisterAgent(const kolinkInfo::KolinkInfo& settings, CommChannel& channel) {
  const auto& id = agent_.identity;
  const std::string agentId = Register(
      finder_, settings, settings_, omt_, userInfo_, ids_, channel, csn_,
      [this](unsigned int received, unsigned int sent) {
        AddTransferredBytes(received, sent);
        NotifyStatusListeners(6);
      },
      std::to_string(agent_.agentType), id[0], id[1], id[2], id[3], id[4], id[5], id[6], registrationFlag_, request_,
      response_);
  manager_->UpdateRegistrationData(request_, response_);
  return agentId;
}

// Runs the steps in a fixed order, since later ones depend on earlier ones: the index supplies the
// checksums that decide what is downloaded, and the content check precedes the profile that may
// depend on it. A normal return means the server was dealt with, while other outcomes reach the
// caller as exceptions. Most handlers plan the next heartbeat before rethrowing, so a failure does
// not leave the schedule without one.
void KolinkCommunicatorImpl::CallOneServer(const kolinkInfo::KolinkInfo& settings, const kolinkInfo::Server& server,
                                           CommChannel& channel, int blockIndex, int serverIndex,
                                           boost::shared_ptr<CommChannel> second) {
  // Cleared once for the whole exchange; PerformTFCheck sets it again when the server reports
  // content as pending.
  timing_.SetContentPending(false);
  const std::string address = ServerAddressText(server);
  const bool verify = server.VerifySignatures.value != 0;
  const auto& communication = settings.commConf.agentCommunicationSetting;
  // The loop has no end condition of its own. Only the two registration handlers fall through to
  // another pass, and both rethrow when the third pass fails.
  for (int pass = 1;; ++pass) {
    try {
      KOR_LINK_LOG(ExchangeLog(), INFO, "CallOneServer: Heartbeat pass <" + std::to_string(pass) + "> for " + address);
      NotifyHeartbeatListener(false, false);
      // Registration.
      const std::string agentId = RegisterAgent(settings, channel);
      // An empty ID is ignored, and an unchanged one does not trigger the registration listener.
      if (!agentId.empty() && agentId != agent_.identity[3]) {
        agent_.identity[3] = agentId;
        if (logs_ && logs_->GetLogProviderType() == 2 && !listeners_.registrationListener.empty())
          listeners_.registrationListener(true);
      }
      const auto& simulation = agent_.simulationSettings;
      // A simulated client can stop right after registration; no index is fetched and no heartbeat
      // is planned here.
      if (!agentId.empty() && simulation && simulation->ForcesFetch()) return;
      // Remembered now because the steps up to the profile download can change the flag, and
      // GetProfile is told whether it did.
      const bool profileFlagBefore = locationProfile_;
      // Index.
      index2Info::Index2Info index;
      {
        FileManager<index2Info::Index2Info> file(CreateResolver(finder_, ConfigDataFinder::Data, index2FileName, ""));
        // The stored index is reused only when the simulation asks for it and the file exists. In
        // both cases the index is then loaded from the file, so the code below has a single
        // source.
        if (!(simulation && simulation->ReusesIndex() && file.Exists())) {
          GetIndex(channel, HeartbeatSecondsOf(communication), verify);
          indexObtained_ = true;
          HandleServerConnected(server, blockIndex, serverIndex);
        }
        index = file.Load(LoadParams(true));
      }
      std::vector<unsigned char> groupDigest;
      {
        std::lock_guard<std::recursive_mutex> lock(linkMutex_);
        if (groupFile_.Exists()) groupDigest = groupFile_.GetMD5();
      }
      KOR_LINK_LOG(ExchangeLog(), INFO, "Need to check against a reported [" + index.kolinkFile.Checksum.value + "]");
      KOR_LINK_LOG(ExchangeLog(), INFO, "                         current [" + util::BinaryToHex(groupDigest) + "]");
      // Commands.
      KOR_LINK_LOG(ExchangeLog(), DEBUG, "Getting new commands.");
      // Commands are fetched before the settings are compared, so a change of settings that ends
      // the exchange early does not hold them back.
      GetNewCommands(channel, verify);
      // Link settings.
      const std::vector<unsigned char> kolinkDigest = IndexDigest(index.kolinkFile.Checksum.value);
      bool current;
      {
        std::lock_guard<std::recursive_mutex> lock(linkMutex_);
        current = groupFile_.IsMD5Current(kolinkDigest);
      }
      if (current) {
        KOR_LINK_LOG(ExchangeLog(), DEBUG, "KoLink file is up to date.");
      } else {
        KOR_LINK_LOG(ExchangeLog(), DEBUG, "KoLink file is out of date.");
        GetKoLink(channel, kolinkDigest);
        KOR_LINK_LOG(ExchangeLog(), DEBUG, "New KoLink.xml is downloaded, triggering application.");
        // A change normally abandons the exchange, which is still working with the old settings.
        // The counter stops a server whose settings keep changing from blocking every heartbeat:
        // were the maximum 3, the first two changes would throw and the third would carry on and
        // reset the counter.
        if (++consecutiveKolinkChanges_ < MAXIMUM_CONSECUTIVE_KOLINK_CHANGES) throw KolinkChangedException();
        KOR_LINK_LOG(ExchangeLog(), WARN,
                     "Kolink has changed on " + std::to_string(MAXIMUM_CONSECUTIVE_KOLINK_CHANGES) +
                         " successive attempts. Ignoring this change to complete a heartbeat.");
      }
      consecutiveKolinkChanges_ = 0;
      if (tf_) PerformTFCheck(channel, index, second, server);
      KOR_LINK_LOG(ExchangeLog(), DEBUG, "Checking for a new profile...");
      bool profileFetched = false;
      if (communication.DisableDownloadProfile.value == 0) {
        // The profile waits until the provider reports the contents needed for this serial number
        // as present; without a provider there is nothing to wait for.
        if (!tf_ || tf_->CheckDependencyDone(index.profile.SerialNumber.value)) {
          // Must run before the checksum is chosen, since locationProfile_ is read only afterwards
          // and decides which of the two profiles is compared.
          GetConfig(channel, IndexDigest(index.configFile.Checksum.value));
          const std::string checksum =
              locationProfile_ ? index.lsProfile.Checksum.value : index.profile.Checksum.value;
          KOR_LINK_LOG(ExchangeLog(), DEBUG, "Downloading profile...");
          profileFetched = GetProfile(channel, IndexDigest(checksum), locationProfile_ != profileFlagBefore);
        } else {
          KOR_LINK_LOG(ExchangeLog(), DEBUG, "Dependent contents have not been downloaded, skip profile downloading...");
        }
      }
      bool idsFetched = false;
      if (index.idsFile.Checksum.isSet && !index.idsFile.Checksum.value.empty())
        idsFetched = GetIDSFile(channel, IndexDigest(index.idsFile.Checksum.value));
      if (!profileFetched && !idsFetched) tmpProfileRoutineResult_ = 2;
      // Hardware identity.
      const std::string host = UrlEncode(!agent_.identity[4].empty() ? agent_.identity[4]
                                                                     : util::HardwareInfo::GetComputerName());
      const std::string domain = UrlEncode(util::HardwareInfo::GetDomainName());
      const std::string& hardwareKey = agent_.hardwareKey();
      // Hardware data is sent the first time and then only after the host, domain or key has
      // changed.
      if (!hardwareReported_ || host != reportedHost_ || domain != reportedDomain_ ||
          hardwareKey != reportedHardwareKey_)
        UpdateHardware(channel, host, domain, hardwareKey);
      // Written only when it differs, which spares the settings store a write on each heartbeat.
      if (settingsStore_->Get("hwid") != hardwareKey) settingsStore_->Put("hwid", hardwareKey);
      // Op-state, logs with the checksum file, queued binaries.
      UploadAll(channel, settings, GetCVEContext(settings));
      GetOmtInfo(channel);
      if (upgrade_) PerformUpgradeCheck(channel, second);
      // Called again at the end; when a stored index was reused, this is the first call of the
      // exchange.
      HandleServerConnected(server, blockIndex, serverIndex);
      NotifyHeartbeatListener(true, true);
      SetCommStatus(0, 0, "");
      SettleProfileResult();
      NotifyStatusListeners(3);
      // Comes last because in push mode it can wait on the server for a long time; success has
      // already been reported by then.
      NextHeartbeat(settings, channel);
      return;
    } catch (const http::DuplicatedHardwareIDException&) {
      timing_.ScheduleNextHeartbeat(true, 0);
      // Without a hardware object no new ID can be made, and another pass would register with the
      // same duplicate.
      if (!hardware_) throw;
      if (pass > 2) {
        KOR_LINK_LOG(ExchangeLog(), ERROR, "Re-registration for duplicated HardwareID failed");
        throw;
      }
      try {
        PrepareForReRegistration(finder_, response_);
      } catch (const util::FileNotFoundException&) {
      }
      // The renewed ID is read back into the identity, from which RegisterAgent takes it. Without
      // this step the next pass would send the old ID again.
      hardware_->RenewHardwareID();
      agent_.identity[2] = hardware_->ReadHardwareID();
      KOR_LINK_LOG(ExchangeLog(), INFO, "Attempting re-registration for duplicated HardwareID");
    } catch (const http::RegistrationRequiredException&) {
      timing_.ScheduleNextHeartbeat(true, 0);
      if (pass > 2) {
        KOR_LINK_LOG(ExchangeLog(), ERROR, "Re-registration failed");
        throw;
      }
      // A missing file does not prevent the repeat, so only that exception is ignored. Unlike the
      // duplicate case, the hardware ID is kept.
      try {
        PrepareForReRegistration(finder_, response_);
      } catch (const util::FileNotFoundException&) {
      }
      KOR_LINK_LOG(ExchangeLog(), INFO, "Attempting re-registration");
    } catch (const util::OperationAbortedException&) {
      KOR_LINK_LOG(ExchangeLog(), INFO, "Heartbeat aborted");
      NotifyHeartbeatListener(true, false);
      throw;
    } catch (const http::TooManyRequestsException&) {
      std::lock_guard<std::recursive_mutex> lock(triggerMutex_);
      timing_.ScheduleNextHeartbeat(false, 0);
      // The server's refusal ends the exchange as a normal return, so the caller sees no
      // exception.
      return;
    } catch (const KolinkChangedException&) {
      timing_.ScheduleNextHeartbeat(true, 0);
      NotifyHeartbeatListener(false, true);
      throw;
    } catch (...) {
      timing_.ScheduleNextHeartbeat(true, 0);
      KOR_LINK_LOG(ExchangeLog(), INFO, "Heartbeat failed");
      NotifyHeartbeatListener(true, false);
      throw;
    }
  }
}

// Plans what follows a successful exchange. In push mode a request is held open until the server
// answers, time runs out or an abort is asked for. Otherwise the pending request decides: while a
// command or policy is still awaited, heartbeats follow at its shorter interval until the
// countdown is used up.
void KolinkCommunicatorImpl::NextHeartbeat(const kolinkInfo::KolinkInfo& settings, CommChannel& channel) {
  const auto& communication = settings.commConf.agentCommunicationSetting;
  if (IsPushMode(communication)) {
    {
      // The lock covers only the reset. Holding it during the push request would block other users
      // of triggerMutex_ for the whole wait.
      std::lock_guard<std::recursive_mutex> lock(triggerMutex_);
      pending_.value = 0;
      pending_.policyPending = pending_.commandPending = false;
      pending_.items.clear();
    }
    try {
      const int accelerated = timing_.GetAcceleratedHBInterval(communication);
      // An accelerated interval replaces the push connection for this round.
      if (accelerated != 0) {
        timing_.ScheduleNextHeartbeat(true, accelerated);
        return;
      }
      if (AbortConnection()) {
        KOR_LINK_LOG(ExchangeLog(), DEBUG, "Skip to send push connection due to Abort Connection request.");
      } else {
        const int timeout = CalculatePushModeTimeout(communication);
        KOR_LINK_LOG(ExchangeLog(), DEBUG, "Attempting to send push connection request to BEXM.");
        channel.Send(PushMessage(), ChannelSeconds(timeout), [this] { return AbortConnection(); });
        KOR_LINK_LOG(ExchangeLog(), DEBUG, "Send push connection request to BEXM done.");
      }
      // An answer, a timeout and an abort all plan the next heartbeat with 5. Other exceptions
      // pass to CallOneServer, which treats the exchange as failed.
      timing_.ScheduleNextHeartbeat(true, 5);
    } catch (const util::TimeoutException&) {
      KOR_LINK_LOG(ExchangeLog(), DEBUG, "Push connection exit with timeout.");
      timing_.ScheduleNextHeartbeat(true, 5);
    } catch (const util::OperationAbortedException&) {
      KOR_LINK_LOG(ExchangeLog(), DEBUG, "Push connection exit with user abort.");
      timing_.ScheduleNextHeartbeat(true, 5);
    }
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(triggerMutex_);
  if (!pending_.policyPending && !pending_.commandPending && pending_.items.empty()) {
    if (pending_.kind >= 1) {
      pending_.kind = 0;
      KOR_LINK_LOG(ExchangeLog(), DEBUG,
                   "HEARTBEAT: stop DoHeartBeat retry after the expected policy and/or commands have been downloaded!");
    }
    // Nothing is awaited any more, so the schedule returns to the accelerated interval, if there
    // is one.
    timing_.ScheduleNextHeartbeat(true, timing_.GetAcceleratedHBInterval(communication));
  } else if (pending_.kind == 0) {
    KOR_LINK_LOG(ExchangeLog(), DEBUG, "HEARTBEAT: Stop DoHeartBeat retry after 3 failures!");
    // A trigger sets kind to 3 and the next three exchanges lower it to 2, 1 and 0. If something
    // is still awaited at the fourth, the request is dropped along with its items.
    pending_ = PendingHeartbeatRequest();
    timing_.ScheduleNextHeartbeat(true, timing_.GetAcceleratedHBInterval(communication));
  } else {
    KOR_LINK_LOG(ExchangeLog(), DEBUG,
                 "HEARTBEAT: Continue DoHeartBeat retry: " + std::to_string(pending_.kind) +
                     ", with interval: " + std::to_string(pending_.value));
    --pending_.kind;
    // The request's interval is used only when it is shorter than the normal one: 300 is taken
    // against 600, but not against 300.
    if (timing_.heartbeatSeconds() > int(pending_.value))
      timing_.ScheduleNextHeartbeat(true, int(pending_.value));
    else
      timing_.ScheduleNextHeartbeat(true, timing_.GetAcceleratedHBInterval(communication));
  }
}

// The wait is the heartbeat interval plus 5, cut down to the time left when a duration limit is
// set. An interval of 300 gives 305, or 100 when only 100 seconds remain.
int KolinkCommunicatorImpl::CalculatePushModeTimeout(const kolinkInfo::AgentCommunicationSetting& setting) {
  const int base = GetHeartbeatInterval(setting) + 5;
  boost::posix_time::ptime until;
  {
    // Copied under the lock SetClientsimDuration also takes, so the calculation works on one
    // consistent value.
    std::lock_guard<std::mutex> lock(clientsimMutex_);
    until = clientsimUntil_;
  }
  if (until.is_not_a_date_time()) return base;
  const auto present = boost::posix_time::second_clock::universal_time();
  if (until >= present) {
    const int remaining = int((until - present).total_seconds());
    if (remaining < base) {
      KOR_LINK_LOG(ExchangeLog(), DEBUG, "Time duration limit nearing...setting timeout to: " + std::to_string(remaining));
      return remaining;
    }
    return base;
  }
  KOR_LINK_LOG(ExchangeLog(), DEBUG, "Time duration limit has been reached. Throwing exception...");
  // NextHeartbeat catches this like a push wait that ran out, so no request is sent and the next
  // heartbeat is still planned.
  throw util::TimeoutException(28);
}

// A value that is not a date and time removes the limit. A push wait already under way keeps the
// timeout it started with.
void KolinkCommunicatorImpl::SetClientsimDuration(const boost::posix_time::ptime& until) {
  std::lock_guard<std::mutex> lock(clientsimMutex_);
  clientsimUntil_ = until;
}

}  // namespace cve
