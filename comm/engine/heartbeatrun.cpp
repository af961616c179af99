// One heartbeat run: the walk over the servers of the link settings in
// force, one channel per server, the classification of each server's
// failure, and the entry points that start a run at once (triggers, the
// fast path and the network monitor).
#include <boost/make_shared.hpp>

#include "base/platform/waitclock.h"
#include "bexutil/scheduler.h"
#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/linkparse.h"
#include "comm/engine/signaturevalidator.h"
#include "comm/http/transport.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"
#include "comm/xml/kolinkinfo.h"

namespace cve {

namespace {

log4cpp::Category& HeartbeatRunLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

// Set by a run that found AlwaysConnect set, shared by every engine of the
// process; read and written by heartbeat threads only.
std::atomic<bool> connecting{false};

}  // namespace

// Logs a warning for a server that does not sign its answers and is reached without a verified
// peer: plain HTTP, or HTTPS with HttpsVerifyCA 0 while the process allows unverified TLS.
// DoHeartbeat calls this on every attempt, but the insert into warnedUnsigned_ succeeds only for a
// new address, so an engine warns once per address.
void KolinkCommunicatorImpl::WarnUnsigned(const kolinkInfo::Server& server) {
  if (server.VerifySignatures.value != 0) return;
  const bool plain = IsHttpProtocol(server);
  const bool unverifiedTls = !plain && server.HttpsVerifyCA.value == 0 && http::TransportSettings::Get().allowUnverifiedTls;
  if (!plain && !unverifiedTls) return;
  const std::string address = ServerAddressText(server);
  if (!warnedUnsigned_.insert(address).second) return;
  KOR_LINK_LOG(HeartbeatRunLog(), WARN,
               "Server " + address +
                   " does not sign its answers (VerifySignatures 0) and is reached without a verified TLS peer: "
                   "anyone on the path can send commands and documents to this client.");
}

// Runs a whole heartbeat on the calling thread with mutex_ held throughout, so two threads cannot
// run one at once, and GetAgentId or GetCVEContext on another thread waits for the end. Servers
// are tried in turn until one completes or the run is aborted; a connection failure only moves the
// walk to the next server. Listeners are called with mutex_ held.
void KolinkCommunicatorImpl::DoHeartbeat() {
  std::lock_guard<std::recursive_mutex> heartbeat(mutex_);
  indexObtained_ = false;
  bool immediate, opstateOnly;
  {
    // Reading and clearing happen under one lock, so a request made after this point stays set for
    // the next run instead of being lost.
    std::lock_guard<std::recursive_mutex> lock(statusMutex_);
    immediate = immediateUploadPending_;
    immediateUploadPending_ = false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(statusMutex_);
    opstateOnly = opstateUploadPending_;
    opstateUploadPending_ = false;
  }
  abortConnection_ = false;
  HeartbeatStatus saved;
  {
    std::lock_guard<std::recursive_mutex> lock(statusMutex_);
    // Kept because a run that is refused by the network check, stopped by AlwaysConnect 0 or
    // aborted puts the former server details back through RestoreStatusDisconnected.
    saved = lastStatus_;
    lastStatus_.Reset();
  }
  KOR_LINK_LOG(HeartbeatRunLog(), INFO, "Starting heartbeat.");
  NotifyStatusListeners(0);
  // A provisional failure: an exit that sets no status of its own leaves this one standing, so it
  // cannot be mistaken for success.
  SetCommStatus(100, 0, "Internal error 0");
  tmpProfileRoutineResult_ = 0;
  // Without a network provider the run always goes on to connect.
  if (network_ && !network_->ShouldConnect()) {
    RestoreStatusDisconnected(saved);
    SettleProfileResult();
    NotifyStatusListeners(4);
    return;
  }
  try {
    for (;;) {
      RefreshKoLinkIfNeeded();
      kolinkInfo::KolinkInfo settings;
      {
        std::lock_guard<std::recursive_mutex> lock(linkMutex_);
        // The pass works on its own copy, so linkMutex_ is not held during network traffic and the
        // server list cannot change under the loops below.
        settings = inForce_;
      }
      const auto& communication = settings.commConf.agentCommunicationSetting;
      if (communication.AlwaysConnect.value == 0) {
        KOR_LINK_LOG(HeartbeatRunLog(), INFO, "Don't connect to server because AlwaysConnect = 0.");
        // The disconnect is reported only by the first run that finds AlwaysConnect 0 after one
        // that found it set. Later runs return silently, because the flag is cleared here.
        if (connecting) {
          RestoreStatusDisconnected(saved);
          profileRoutineResult_ = 99;
          NotifyStatusListeners(4);
          connecting = false;
        }
        return;
      }
      connecting = true;
      // The address comes from HandleServerConnected, which stores it after a successful exchange.
      // The indexes b and s below count in this ordered list.
      const auto blocks = OrderServers(settings.commConf.serverList.blocks, settingsStore_->Get("last_server"));
      bool completed = false, aborted = false, restart = false, tried = false;
      // Only a server that failed without abort or restart lets both loops go on. The inner loop
      // needs no test of restart because that case leaves it by break.
      for (size_t b = 0; b < blocks.size() && !completed && !aborted && !restart; ++b) {
        for (size_t s = 0; s < blocks[b].servers.size() && !completed && !aborted; ++s) {
          const kolinkInfo::Server& server = blocks[b].servers[s];
          HandleServerConnecting(server);
          SetCommStatus(100, 0, "Internal error 0");
          tmpProfileRoutineResult_ = 0;
          WarnUnsigned(server);
          const auto validator =
              CreateSignatureValidator(server.VerifySignatures.value != 0, settings.commConf.serverCertList.certificates);
          const int seconds = HeartbeatSecondsOf(communication);
          int timeout = 0;
          // HeartbeatSecondsOf yields 60 to 172800, so in effect intervals of 60 to 299 seconds
          // become the channel timeout and longer ones leave it at 0. An interval of 120 gives
          // 120; 900 gives 0; a configured 30 is first replaced by 300 and so also gives 0.
          if (seconds >= 1 && seconds <= 299) {
            KOR_LINK_LOG(HeartbeatRunLog(), DEBUG,
                         "Setting up communications channel with " + std::to_string(seconds) + " second timeout.");
            timeout = seconds;
          }
          boost::shared_ptr<CommChannel> channel = manager_->CreateChannel(
              server, communication.Kcs.value, validator, userInfo_, certificates_, ChannelSeconds(timeout));
          boost::shared_ptr<CommChannel> second;
          // The second channel exists only while Start has set a task manager, and only
          // CallOneServer receives it; otherwise it is passed on as a null pointer.
          if (tasks_.load())
            second = manager_->CreateChannel(server, communication.Kcs.value, validator, userInfo_, certificates_,
                                             ChannelSeconds(timeout));
          const std::string address = ServerAddressText(server);
          try {
            KOR_LINK_LOG(HeartbeatRunLog(), DEBUG, "Attempting connection to server " + address);
            if (immediate) {
              // Clearing in a destructor covers the exception paths too: the flag is reset whether
              // the upload returns or throws. It also runs before the catch blocks below.
              struct ClearFlag {
                LogProvider* logs;
                ~ClearFlag() { if (logs) logs->ClearCriticalEventFlag(); }
              } clear{logs_.get()};
              if (DoImmediateUpload(*channel)) HandleServerConnected(server, int(b), int(s));
            } else if (opstateOnly) {
              // TriggerOpstateUpload returns this value to its caller, so it must be set before
              // the run ends.
              opstateUploadDone_ = DoOpstateUpload(*channel);
              HandleServerConnected(server, int(b), int(s));
              NotifyHeartbeatListener(true, true);
            } else {
              CallOneServer(settings, server, *channel, int(b), int(s), second);
            }
            completed = true;
          } catch (const KolinkChangedException&) {
            // The break skips the byte count and the notifications for this server. The block's
            // csn is still saved, then the outer loop starts again at RefreshKoLinkIfNeeded with a
            // fresh copy of the settings. The immediate and opstateOnly choices carry over to the
            // new pass.
            KOR_LINK_LOG(HeartbeatRunLog(), INFO, "Handling KoLink file change. Restarting pass.");
            restart = true;
            tried = true;
            break;
          } catch (const util::OperationAbortedException& e) {
            KOR_LINK_LOG(HeartbeatRunLog(), WARN, "Connection to server " + address + " is aborted. " + e.what());
            SetCommError(e.code);
            aborted = true;
          } catch (const http::ServerException& e) {
            // The failure classes keep distinct statuses: 117 with the HTTP status, 115 with the
            // curl code through SetCommError, and 100 for other I/O errors. A standard exception
            // of another kind goes to the outer handler and ends the run without trying further
            // servers.
            KOR_LINK_LOG(HeartbeatRunLog(), WARN, "Failed to connect to server " + address + ". " + e.what());
            SetCommStatus(117, e.status, "HTTP error " + std::to_string(e.status));
          } catch (const util::NetException& e) {
            KOR_LINK_LOG(HeartbeatRunLog(), WARN, "Failed to connect to server " + address + ". " + e.what());
            SetCommError(e.code);
          } catch (const util::IOException& e) {
            KOR_LINK_LOG(HeartbeatRunLog(), WARN, "Failed to connect to server " + address + ". " + e.what());
            SetCommStatus(100, 0, "Internal error 0");
          }
          // Added before the notifications below, so the totals that listeners receive already
          // include this server.
          AddTransferredBytes(channel->GetBytesReceived(), channel->GetBytesSent());
          if (completed) {
            SetCommStatus(0, 0, "");
            SettleProfileResult();
            NotifyStatusListeners(3);
          } else if (aborted) {
            RestoreStatusDisconnected(saved);
            SettleProfileResult();
            NotifyStatusListeners(4);
          } else {
            NotifyStatusListeners(2);
          }
          tried = true;
        }
        // Saved once per block, whether its servers completed, failed, aborted or asked for a
        // restart. An exception that leaves the loops skips it.
        settingsStore_->Put("csn", std::to_string(csn_->GetValue()));
      }
      if (restart) continue;
      if (completed) {
        KOR_LINK_LOG(HeartbeatRunLog(), INFO, "Heartbeat complete.");
      } else if (aborted) {
        KOR_LINK_LOG(HeartbeatRunLog(), INFO, "Heartbeat is aborted.");
      } else if (tried) {
        SettleProfileResult();
        // An index that was obtained counts as contact even though no server completed the
        // exchange: state 3 leaves serverConnected_ true, while state 4 clears it.
        if (indexObtained_) {
          KOR_LINK_LOG(HeartbeatRunLog(), WARN, "Failed to complete a full heartbeat by have index2.xml downloaded from one server.");
          NotifyStatusListeners(3);
        } else {
          KOR_LINK_LOG(HeartbeatRunLog(), WARN, "Failed to connect to all servers.");
          NotifyStatusListeners(4);
        }
      } else {
        // Reached only when the list holds no server at all, since each attempt sets tried or ends
        // the run. This is not an error, so the status becomes 0 and state 5 is reported.
        KOR_LINK_LOG(HeartbeatRunLog(), WARN, "No servers listed in kolink.xml - unmanaged.");
        SetCommStatus(0, 0, "");
        SettleProfileResult();
        NotifyStatusListeners(5);
      }
      return;
    }
  } catch (const std::exception& e) {
    // Listeners must still hear an end state, so a failure outside the per-server handlers also
    // settles the profile result and reports state 4.
    KOR_LINK_LOG(HeartbeatRunLog(), ERROR, std::string("Heartbeat failed with error ") + e.what());
    SettleProfileResult();
    NotifyStatusListeners(4);
  }
}

// Hands the run to the scheduler while the engine runs, else performs it on the calling thread.
// That inline run keeps stateMutex_, which is not recursive, so callers must not hold it and
// listeners called from the run must not call Start, Stop or IsRunning. DoHeartbeat clears
// abortConnection_ when it begins, so the request concerns a run already in progress.
void KolinkCommunicatorImpl::TriggerHeartbeat(bool abortConnection) {
  KOR_LINK_LOG(HeartbeatRunLog(), DEBUG, "KolinkCommunicatorImpl::TriggerHeartbeat is called!");
  abortConnection_ = abortConnection;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (running_ && heartbeatScheduler_) {
    heartbeatScheduler_->TriggerInvocation(false);
    return;
  }
  DoHeartbeat();
}

// The pending flag is set before the trigger so that the run finds it, and the old result is
// cleared so that it is not returned again. The channel manager is started first because Stop
// leaves it stopped and a stopped engine performs the run on this thread.
bool KolinkCommunicatorImpl::TriggerOpstateUpload() {
  KOR_LINK_LOG(HeartbeatRunLog(), DEBUG, "KolinkCommunicatorImpl::TriggerOpstateUpload is called!");
  {
    std::lock_guard<std::recursive_mutex> lock(statusMutex_);
    opstateUploadPending_ = true;
    opstateUploadDone_ = false;
  }
  manager_->Start();
  TriggerHeartbeat(true);
  return opstateUploadDone_;
}

void KolinkCommunicatorImpl::TriggerImmediateUpload() {
  KOR_LINK_LOG(HeartbeatRunLog(), DEBUG, "KolinkCommunicatorImpl::TriggerImmediateUpload is called!");
  {
    std::lock_guard<std::recursive_mutex> lock(statusMutex_);
    immediateUploadPending_ = true;
  }
  TriggerHeartbeat(true);
}

// Called by the fast-path scheduler. If a condition does not hold nothing is queued; the next
// tick, 60 documented seconds later, simply checks again.
void KolinkCommunicatorImpl::DoFastPath() {
  if (IsServerConnected() && criticalEventsImmediately_ && logs_ && logs_->IsPendingCriticalEvent())
    TriggerImmediateUpload();
}

// Polls about once a second in scaled time until Stop interrupts the thread. The sleep is a Boost
// interruption point, so the interruption arrives as the exception caught below and ends the loop.
// Without a network provider the loop does not start.
void KolinkCommunicatorImpl::NetworkMonitor() {
  try {
    while (network_) {
      if (network_->HasNetworkChanged()) {
        KOR_LINK_LOG(HeartbeatRunLog(), DEBUG, "Network change to trigger heartbeat!");
        TriggerHeartbeat(true);
      }
      boost::this_thread::sleep(boost::posix_time::milliseconds(kor::ScaledMilliseconds(1000)));
    }
  } catch (const boost::thread_interrupted&) {
    KOR_LINK_LOG(HeartbeatRunLog(), DEBUG, "Stop Network Monitor thread");
  }
}

}  // namespace cve
