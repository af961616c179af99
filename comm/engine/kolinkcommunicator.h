// The link engine. It owns the channel manager and the heartbeat machinery:
// a heartbeat scheduler whose waits come from the interval and back-off
// rules (HeartbeatTiming), a fast-path scheduler every 60 s, the network
// monitor thread (with a network-information provider), the optional queue
// of asynchronous transfers, the status listeners and the record of the
// last heartbeat.
//
// A heartbeat run walks the servers of the link settings in force by
// priority block, the server that answered last first in its block, and
// hands each channel to one server exchange: registration, the index and
// its headers, new commands, the link settings, configuration, profile and
// intrusion-signature documents, the host identity, the protection-service
// data, then the next heartbeat (a push request held open with the server,
// or the pull schedule). Server failures move the run to the next server;
// a fetched link-settings document restarts the pass.
//
// The link settings live in "kolink.xml" (group) and "Location-Kolink.xml"
// (location); the settings in force are rebuilt from them at the start of
// every pass when a file's digest changed or a change is pending.
//
// The agent information's identity texts are, in order: host description,
// product version, hardware key, agent identifier, computer name and two
// texts the host data builder only holds.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

#include "comm/channel/channelmanager.h"
#include "comm/engine/connectionstate.h"
#include "comm/engine/heartbeattiming.h"
#include "comm/engine/opstate.h"
#include "comm/http/certprovider.h"
#include "comm/store/datastore.h"
#include "comm/store/exceptions.h"
#include "comm/store/pathfinder.h"
#include "comm/store/providers.h"
#include "comm/store/settingsstore.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/index2info.h"
#include "comm/xml/records.h"

class AsyncTaskManager;
namespace util {
class Scheduler;
}

namespace cve {

// A fresh posting identifier (empty when the kernel gives none).
std::string ReadKernelUuid();
// The log types an upload asks for before the provider's own mask.
unsigned int LogTypeMask(const kolinkInfo::KolinkInfo& settings, bool lanSensor, bool immediate);

// An exchange fetched new link settings: the heartbeat run restarts its
// pass with them.
class KolinkChangedException : public util::Exception {
 public:
  const char* what() const noexcept override { return "KolinkChangedException"; }
};

class KolinkCommunicatorImpl {
 public:
  using CsnPtr = boost::shared_ptr<util::SynchronizedNumber<unsigned int>>;

  // The full provider set; any of tf .. lockdown may be empty.
  KolinkCommunicatorImpl(const AgentInfo& agent, boost::shared_ptr<BinaryUploadManager> uploads, CsnPtr csn,
                     boost::shared_ptr<OpstateManager> opstate, boost::shared_ptr<CommandProvider> commands,
                     boost::shared_ptr<TFProvider> tf, boost::shared_ptr<UpgradeProvider> upgrade,
                     boost::shared_ptr<LogProvider> logs, boost::shared_ptr<OmtProvider> omt,
                     boost::shared_ptr<UserInfoProvider> userInfo, boost::shared_ptr<NetworkInfoProvider> network,
                     boost::shared_ptr<IDSHandler> ids, boost::shared_ptr<HardwareIDProvider> hardware,
                     boost::shared_ptr<LockdownFilesHandler> lockdown, boost::shared_ptr<SettingsProvider> settings,
                     boost::shared_ptr<http::OSCertProvider> osCertificates, boost::shared_ptr<DataStore> profile,
                     boost::shared_ptr<DataStore> config, boost::shared_ptr<SettingsStore> settingsStore,
                     const ConfigDataFinder& finder);
  ~KolinkCommunicatorImpl();
  KolinkCommunicatorImpl(const KolinkCommunicatorImpl&) = delete;
  KolinkCommunicatorImpl& operator=(const KolinkCommunicatorImpl&) = delete;

  void Start();
  void Stop();
  bool IsRunning() const;
  void TriggerHeartbeat(bool abortConnection);
  // A command (kind 1) or a policy (any other kind) waits on the server:
  // plan a heartbeat after the random delay (1 s for 0) unless the normal
  // one comes first, and leave the request for the exchanges. Nothing in
  // push mode.
  void TriggerHeartbeat(unsigned int intervalHint, unsigned int kind, unsigned int randomDelay,
                        const std::list<std::string>& items);
  bool TriggerOpstateUpload();
  void TriggerImmediateUpload();
  void ImportKolink(const unsigned char* bytes, unsigned int length);
  // With a preferred group (empty: as the first form), written into the
  // stored document's RegisterClient element.
  void ImportKolink(const std::string& preferredGroup, const unsigned char* bytes, unsigned int length);
  void AddCommunicatorListener(const CommListeners& listeners);
  CVEContext GetContext();
  bool IsManaged();
  void GetHBInterval(int& seconds);
  void GetHeartbeatBackOffTime(int& seconds);
  void UseGroupCommunicationSettings();
  void UseLocationCommunicationSettings(const unsigned char* bytes, unsigned int length);
  void GetCurrentCommunicationSettings(std::string& out);
  BinaryUploadStatus UploadBinary(const std::string& path);
  BinaryUploadStatus GetUploadStatus(const std::string& name);
  void SetAsyncTransfers(bool on);
  void SetUpgradeProvider(boost::shared_ptr<UpgradeProvider> provider);
  void SetTFProvider(boost::shared_ptr<TFProvider> provider);

  // A copy of the last heartbeat's record, taken under the status lock (the
  // heartbeat thread rewrites the record itself).
  HeartbeatStatus StatusOfLastHeartbeat() const;
  // The communication status code of the last server attempt (100 before
  // any, 0 success, 115 transfer error, 117 HTTP refusal).
  int GetCommStatus() const;
  int GetUpdateProfileRoutineResult() const { return profileRoutineResult_; }
  // One heartbeat run (scheduled, or triggered while the engine is stopped).
  void DoHeartbeat();
  // Rebuilds the settings in force when a settings file changed or a
  // change is pending (start of every pass).
  void RefreshKoLinkIfNeeded();
  // What the index answer leaves behind (the exchange's part after the
  // request): the body stored as "Index2.xml", the profile's content
  // dependencies, and the LAN-sensor, hash-key and command-GUID headers.
  void ApplyIndexAnswer(const std::vector<unsigned char>& body, const std::map<std::string, std::string>& headers,
                        const std::string& chk, const std::string& ck, const std::string& uchk,
                        const std::string& uck);
  // One command data file: checksum line, CR LF, document. True when the
  // document was handed to the command provider (which must be set).
  bool ApplyCommandData(const std::string& guid, const std::string& body);
  bool IsServerConnected() const { return serverConnected_; }
  bool IsAllowClientUploadCriticalEventImmediately() const { return criticalEventsImmediately_; }
  // The end of a client simulation: push requests wait no longer than it,
  // and none is sent once it has passed.
  void SetClientsimDuration(const boost::posix_time::ptime& until);
  void UpdateHardware(CommChannel& channel, const std::string& host, const std::string& domain,
                      const std::string& hardwareId);
  // One exchange with one server on an open channel (the heartbeat run's
  // step; tests drive it with a channel of their own).
  // `second` carries queued downloads when transfers run asynchronously.
  void CallOneServer(const kolinkInfo::KolinkInfo& settings, const kolinkInfo::Server& server, CommChannel& channel,
                     int blockIndex, int serverIndex, boost::shared_ptr<CommChannel> second = {});
  bool AbortConnection() const { return abortConnection_; }
  // Calls every status listener with the last heartbeat's record, this
  // state and the transfer counters; 3 marks the server connected, 4 and 5
  // not connected.
  void NotifyStatusListeners(int state);
  // A server is being tried: the status listeners hear state 1 with its
  // texts; nothing is recorded.
  void HandleServerConnecting(const kolinkInfo::Server& server);
  // A server answered: the last heartbeat's record names it, and
  // "last_server" / "last_server_time" remember it.
  void HandleServerConnected(const kolinkInfo::Server& server, int blockIndex, int serverIndex);
  void AddTransferredBytes(unsigned int received, unsigned int sent);
  // The log upload as a queued task: a failure of the link (util::Exception)
  // is logged and stays here; the bytes the channel moved join the transfer
  // counters and the status listeners hear state 6.
  void AsyncGatherAndPostLogs(boost::shared_ptr<CommChannel> channel, kolinkInfo::KolinkInfo settings,
                              CVEContext context, bool immediate);
  PendingHeartbeatRequest GetPendingRequest() const;
  HeartbeatTiming& Timing() { return timing_; }
  // The context of the given link settings with the stored index and the
  // registration models.
  CVEContext GetCVEContext(const kolinkInfo::KolinkInfo& settings);

  // s when 60 <= s <= 172800, else 300.
  static int ClampHeartbeatSeconds(int seconds) { return cve::ClampHeartbeatSeconds(seconds); }

  // The agent identifier of the last registration (empty before one).
  std::string GetAgentId() const;
  CommChannelManager& GetChannelManager() { return *manager_; }

  static constexpr unsigned int MAXIMUM_CONSECUTIVE_KOLINK_CHANGES = 3;

 private:
  void NotifyHeartbeatListener(bool a, bool b);
  bool NotifyProfileDownloadListener(bool success, const std::vector<unsigned char>& profile);
  void SetCommStatus(int status, int code, const std::string& text);
  void SetCommError(int code);
  void RestoreStatusDisconnected(const HeartbeatStatus& saved);
  void SettleProfileResult() { profileRoutineResult_ = tmpProfileRoutineResult_.load(); }
  void DoFastPath();
  void NetworkMonitor();
  void WarnUnsigned(const kolinkInfo::Server& server);

  // Link settings (linksettings.cpp).
  void UpdateKolinkSharedInfo();
  void GetKoLink(CommChannel& channel, const std::vector<unsigned char>& expected);
  void StoreGroupSettings(const unsigned char* bytes, unsigned int length);

  // One server exchange (exchange.cpp).
  void NextHeartbeat(const kolinkInfo::KolinkInfo& settings, CommChannel& channel);
  int CalculatePushModeTimeout(const kolinkInfo::AgentCommunicationSetting& setting);

  // Uploads (uploads.cpp): op-state with the command status, logs with the
  // checksum file, queued binaries; the op-state-only and immediate-log
  // exchanges.
  void UploadAll(CommChannel& channel, const kolinkInfo::KolinkInfo& settings, const CVEContext& context);
  // Registers (or re-registers) with the server on `channel` and keeps the
  // exchange's request and answer; the agent id the server answered.
  std::string RegisterAgent(const kolinkInfo::KolinkInfo& settings, CommChannel& channel);
  void PostOpstate(CommChannel& channel, const CVEContext& context, bool withCommandStatus);
  void GatherAndPostLogs(CommChannel& channel, const kolinkInfo::KolinkInfo& settings, const CVEContext& context,
                         bool immediate);
  bool DoImmediateUpload(CommChannel& channel);
  bool DoOpstateUpload(CommChannel& channel);
  void NotifyOpstateUploadStatusListener(bool done, bool success);
  void NotifyLogUploadStatusListener(bool status, bool application);

  // Server documents and commands (serverdocs.cpp).
  void GetIndex(CommChannel& channel, int heartbeatSeconds, bool expectValidSignature);
  void GetConfig(CommChannel& channel, const std::vector<unsigned char>& digest);
  bool GetProfile(CommChannel& channel, const std::vector<unsigned char>& digest, bool force);
  bool GetProtectionFiles(CommChannel& channel, const std::vector<unsigned char>& profile);
  bool GetIDSFile(CommChannel& channel, const std::vector<unsigned char>& digest);
  void GetOmtInfo(CommChannel& channel);
  void GetNewCommands(CommChannel& channel, bool expectValidSignature);
  std::string GetCommandData(CommChannel& channel, const std::string& guid, bool expectValidSignature);
  void PostChecksumFile(CommChannel& channel);

  // Downloads: GUP list, update-service check and content
  // (contentdownload.cpp), client package (upgradecheck.cpp).
  void NotifyContentStatusListener(TFContentItem* item, bool perItem, bool success, unsigned long long bytes,
                                   TFFailedItem* failed);
  void ProcessGupList(CommChannel& channel);
  void PerformTFCheck(CommChannel& channel, const index2Info::Index2Info& index, boost::shared_ptr<CommChannel> second,
                      const kolinkInfo::Server& server);
  void ActuallyGetContent(const std::vector<TFContentItem>& items, CommChannel& channel,
                          const kolinkInfo::Server& server);
  void AsyncGetContent(boost::shared_ptr<std::vector<TFContentItem>> items, boost::shared_ptr<CommChannel> channel,
                       boost::shared_ptr<kolinkInfo::Server> server);
  void PerformUpgradeCheck(CommChannel& channel, boost::shared_ptr<CommChannel> second);
  bool FetchUpgradePackage(std::string& packageName, CommChannel& channel, std::string packageFull,
                           UpgradeSourceInfo source, const std::string& checksum, uint64_t acceptedSize);
  void AsyncFetchUpgradePackage(std::string& packageName, boost::shared_ptr<CommChannel> channel,
                                std::string packageFull, UpgradeSourceInfo source,
                                boost::shared_ptr<UpgradeProvider> provider, uint64_t acceptedSize);
  std::string gupListChecksum_;  // heartbeat thread only

  AgentInfo agent_;
  ConfigDataFinder finder_;
  CsnPtr csn_;
  boost::shared_ptr<BinaryUploadManager> uploads_;
  boost::shared_ptr<OpstateManager> opstate_;
  boost::shared_ptr<CommandProvider> commands_;
  boost::shared_ptr<TFProvider> tf_;
  boost::shared_ptr<UpgradeProvider> upgrade_;
  boost::shared_ptr<LogProvider> logs_;
  boost::shared_ptr<OmtProvider> omt_;
  boost::shared_ptr<NetworkInfoProvider> network_;
  boost::shared_ptr<IDSHandler> ids_;
  boost::shared_ptr<HardwareIDProvider> hardware_;
  boost::shared_ptr<LockdownFilesHandler> lockdown_;
  boost::shared_ptr<SettingsProvider> settings_;
  boost::shared_ptr<http::CertProvider> certificates_;
  boost::shared_ptr<DataStore> profile_;
  boost::shared_ptr<DataStore> config_;
  boost::shared_ptr<SettingsStore> settingsStore_;
  boost::shared_ptr<UserInfoProvider> userInfo_;
  registrationInfo::RegistrationInfo request_;
  registrationResponseInfo::RegistrationResponseInfo response_;
  boost::shared_ptr<CommChannelManager> manager_;
  CommListeners listeners_;
  // The heartbeat's lock; Start and Stop take only stateMutex_, so that a
  // Stop reaches the channel of a running heartbeat at once.
  mutable std::recursive_mutex mutex_;
  mutable std::mutex stateMutex_;
  bool running_ = false;
  std::atomic<bool> abortConnection_{false};
  std::atomic<bool> serverConnected_{false};
  std::atomic<bool> managed_{false};
  std::atomic<bool> pushMode_{true};
  std::atomic<bool> criticalEventsImmediately_{false};
  bool asyncTransfers_ = false;
  // Set and cleared by Start and Stop, read by the heartbeat thread (which
  // Stop joins only after the queue is shut down).
  std::atomic<AsyncTaskManager*> tasks_{nullptr};
  HeartbeatTiming timing_;
  // Status: the record of the last heartbeat, the transfer counters, the
  // communication status and the upload requests.
  mutable std::recursive_mutex statusMutex_;
  HeartbeatStatus lastStatus_;
  unsigned int received_ = 0;
  unsigned int sent_ = 0;
  int commStatus_ = 100;
  int errorCode_ = 0;
  std::string errorText_;
  bool immediateUploadPending_ = false;
  bool opstateUploadPending_ = false;
  std::atomic<bool> opstateUploadDone_{false};
  std::vector<decltype(CommListeners::statusListener)> statusListeners_;
  // Per heartbeat and exchange.
  std::atomic<bool> indexObtained_{false};
  unsigned int consecutiveKolinkChanges_ = 0;
  bool locationProfile_ = false;
  bool registrationFlag_ = false;
  std::atomic<bool> lanSensor_{false};  // also read by a queued log upload
  bool serverHashKey_ = false;
  std::atomic<int> profileRoutineResult_{99};
  std::atomic<int> tmpProfileRoutineResult_{99};
  std::string reportedHost_, reportedDomain_, reportedHardwareKey_;
  bool hardwareReported_ = false;
  std::set<std::string> warnedUnsigned_;
  mutable std::mutex clientsimMutex_;
  boost::posix_time::ptime clientsimUntil_{boost::posix_time::not_a_date_time};
  // The link settings: files, models and digests.
  mutable std::recursive_mutex linkMutex_;
  FileManager<kolinkInfo::KolinkInfo> groupFile_;
  FileManager<kolinkInfo::KolinkInfo> locationFile_;
  kolinkInfo::KolinkInfo inForce_;
  kolinkInfo::KolinkInfo groupSettings_;
  kolinkInfo::KolinkInfo locationSettings_;
  std::vector<unsigned char> groupDigest_;
  std::vector<unsigned char> locationDigest_;
  bool locationInForce_ = false;
  bool changePending_ = false;
  // The pending request of a triggered heartbeat.
  mutable std::recursive_mutex triggerMutex_;
  PendingHeartbeatRequest pending_;
  boost::thread networkMonitor_;
  // Last, so that a scheduler still running (Stop failed) is joined before
  // anything its task uses goes away.
  std::unique_ptr<util::Scheduler> heartbeatScheduler_;
  std::unique_ptr<util::Scheduler> fastPathScheduler_;
};

// The engine as hosts see it: every operation goes to the engine object it
// creates and keeps.
class KolinkCommunicator {
 public:
  using CsnPtr = KolinkCommunicatorImpl::CsnPtr;

  KolinkCommunicator(const AgentInfo& agent, boost::shared_ptr<BinaryUploadManager> uploads, CsnPtr csn,
                     boost::shared_ptr<OpstateManager> opstate, boost::shared_ptr<CommandProvider> commands,
                     boost::shared_ptr<TFProvider> tf, boost::shared_ptr<UpgradeProvider> upgrade,
                     boost::shared_ptr<LogProvider> logs, boost::shared_ptr<OmtProvider> omt,
                     boost::shared_ptr<UserInfoProvider> userInfo, boost::shared_ptr<NetworkInfoProvider> network,
                     boost::shared_ptr<IDSHandler> ids, boost::shared_ptr<HardwareIDProvider> hardware,
                     boost::shared_ptr<LockdownFilesHandler> lockdown, boost::shared_ptr<SettingsProvider> settings,
                     boost::shared_ptr<http::OSCertProvider> osCertificates, boost::shared_ptr<DataStore> profile,
                     boost::shared_ptr<DataStore> config, boost::shared_ptr<SettingsStore> settingsStore,
                     const ConfigDataFinder& finder);
  // The reduced provider set: no TF, upgrade, OMT, user-information,
  // network-information, IDS, hardware-ID or lockdown provider.
  KolinkCommunicator(const AgentInfo& agent, boost::shared_ptr<BinaryUploadManager> uploads, CsnPtr csn,
                     boost::shared_ptr<OpstateManager> opstate, boost::shared_ptr<CommandProvider> commands,
                     boost::shared_ptr<LogProvider> logs, boost::shared_ptr<SettingsProvider> settings,
                     boost::shared_ptr<http::OSCertProvider> osCertificates, boost::shared_ptr<DataStore> profile,
                     boost::shared_ptr<DataStore> config, boost::shared_ptr<SettingsStore> settingsStore,
                     const ConfigDataFinder& finder);
  ~KolinkCommunicator();
  KolinkCommunicator(const KolinkCommunicator&) = delete;
  KolinkCommunicator& operator=(const KolinkCommunicator&) = delete;

  void Start();
  void Stop();
  void AddCommunicatorListener(CommListeners listeners);
  // A copy taken under the status lock.
  HeartbeatStatus StatusOfLastHeartbeat() const;
  void SetClientsimDuration(const boost::posix_time::ptime& until);
  void SetAsyncTransfers(bool on);
  void GetHBInterval(int& seconds);
  void GetHeartbeatBackOffTime(int& seconds);
  bool IsManaged() const;
  int GetUpdateProfileRoutineResult() const;
  int GetCommStatus() const;
  void SetUpgradeProvider(boost::shared_ptr<UpgradeProvider> provider);
  void SetTFProvider(boost::shared_ptr<TFProvider> provider);
  CVEContext GetContext() const;
  void GetCurrentCommunicationSettings(std::string& out);
  void UseGroupCommunicationSettings();
  void UseLocationCommunicationSettings(const unsigned char* bytes, unsigned int length);
  void ImportKolink(const unsigned char* bytes, unsigned int length);
  void ImportKolink(const std::string& preferredGroup, const unsigned char* bytes, unsigned int length);
  void TriggerHeartbeat(bool abortConnection);
  void TriggerHeartbeat(unsigned int intervalHint, unsigned int kind, unsigned int randomDelay,
                        const std::list<std::string>& items);
  bool TriggerOpstateUpload();
  void TriggerImmediateUpload();
  void UpdateHardware(CommChannel& channel, const std::string& host, const std::string& domain,
                      const std::string& hardwareId);
  BinaryUploadStatus UploadBinary(const std::string& path);
  BinaryUploadStatus GetUploadStatus(const std::string& path);
  static int ClampHeartbeatSeconds(int seconds) { return KolinkCommunicatorImpl::ClampHeartbeatSeconds(seconds); }

  // The engine object, for the library's own parts and their tests.
  KolinkCommunicatorImpl& GetImpl() { return *impl_; }

 private:
  std::unique_ptr<KolinkCommunicatorImpl> impl_;
};

}  // namespace cve
