// What the embedding daemon supplies to the link: provider objects with the
// library's default behaviour, the callback record CommListeners, and the
// synchronised counter that carries the request sequence number.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <list>
#include <string>
#include <vector>

#include "comm/xml/records.h"

namespace cve {

class LogProvider {
 public:
  virtual ~LogProvider() = default;
  virtual std::vector<unsigned char> GetLogs(unsigned int types, int maxRecords, const CVEContext& context,
                                             std::string& postingId, bool passThrough) = 0;
  virtual void PostingComplete(const std::string& postingId) = 0;
  virtual void PostingFailed(const std::string& postingId) = 0;
  virtual unsigned int GetLogTypes() { return 0x1FF; }
  virtual int GetLogProviderType() { return 0; }
  virtual bool IsPendingCriticalEvent() { return false; }
  virtual void ClearCriticalEventFlag() {}
};

class CommChannel;
class CommChannelManager;
class DataStore;
class NetworkInfoProvider;

// Content-update decisions of the host (the TF provider).
class TFProvider {
 public:
  virtual ~TFProvider() = default;
  // The monikers wanted among the index's content entries.
  virtual std::vector<std::string> ChooseTargets(const std::vector<TFIndexEntry>& entries) = 0;
  // As ChooseTargets; immediate asks for an unrandomized queued download.
  virtual std::vector<std::string> GetTargets(const std::vector<TFIndexEntry>& entries, bool& immediate) {
    immediate = false;
    return ChooseTargets(entries);
  }
  // The destination of an item (a file store); empty skips it silently.
  virtual boost::shared_ptr<DataStore> GetContentStore(TFContentItem* item) = 0;
  // The sequence a delta is asked from.
  virtual std::string GetBaseSequence(std::string moniker, std::string sequence) = 0;
  // 0 None, 1 Skip, 2 Manager, 3 GUP (then also the channel to the GUP).
  virtual int GetContentSource(TFContentItem* item, boost::shared_ptr<CommChannel>& gupChannel) = 0;
  virtual void SetChannelManager(boost::shared_ptr<CommChannelManager> manager) = 0;
  virtual void SetNetworkInfoProvider(boost::shared_ptr<NetworkInfoProvider> provider) = 0;
  virtual void HandleGupList(const std::string& list) = 0;
  virtual void CheckFinished() = 0;
  // 1 after a complete GUP transfer, 4 after a GUP transfer that failed.
  virtual void HandleGupResult(const std::string& serverPath, int outcome) = 0;
  // GUP bandwidth in units of 128 bytes per second.
  virtual int GetGupSpeedLimit() = 0;
  virtual bool AddDependsOnContents(const std::string&, const std::list<std::string>&) { return true; }
  virtual bool CheckDependencyDone(const std::string&) { return true; }
};

// Client package upgrades of the host.
class UpgradeProvider {
 public:
  virtual ~UpgradeProvider() = default;
  // Hex MD5 of the package wanted; also names its partial file.
  virtual std::string GetAgentPackageTargetChecksum() = 0;
  virtual std::string GetAgentPackageTargetMoniker() = 0;
  virtual bool IsCheckBypassed() = 0;
  virtual void SetDataStore(boost::shared_ptr<DataStore> store) = 0;
  virtual bool IsUpgradeEnabled() = 0;
  // The package file is deleted as soon as this returns.
  virtual void HandleDownloadedPackage(boost::shared_ptr<DataStore> package, const std::string& packageFull) = 0;
  virtual bool IsCheckSuppressed() = 0;
  virtual void HandleUpgradeFailure() = 0;
  virtual UpgradeSourceInfo GetUpgradeSource() = 0;
  virtual void HandleBypassedCheck() = 0;
  virtual bool AcceptPackageSize(unsigned int size) = 0;
};

class UserInfoProvider {
 public:
  virtual ~UserInfoProvider() = default;
  virtual bool GetCurrentUserInfo(std::string& user, std::string& domain) = 0;
};

// Asks the utility library; true whatever it found.
class DefUserInfoProvider : public UserInfoProvider, public boost::enable_shared_from_this<DefUserInfoProvider> {
 public:
  bool GetCurrentUserInfo(std::string& user, std::string& domain) override;
};

// Client settings the management-link daemon implements.
class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  virtual std::string GetCurrentGroup() { return std::string(); }
  virtual bool GetCurrentPolicyMode(int&) { return false; }
  virtual void HandleHashKeyState(const bool&) {}
  virtual std::string GetSavedPreferredGroup() { return std::string(); }
  virtual void SavePreferredGroup(const std::string&) {}
  virtual bool GetSavedPreferredMode(int&) { return false; }
  virtual void SavePreferredMode(const int&) {}
};

// Protection-service enrollment; nothing in the system implements it.
class OmtProvider {
 public:
  virtual ~OmtProvider() = default;
  virtual bool GetPublicKeyInfo(std::string& keyText, std::string& algorithm, int& keySize, bool& updated) = 0;
  virtual bool IsReRegistrationRequired() = 0;
  virtual void RegistrationComplete() = 0;
  // Enrollment data of the protection service (the password is never logged).
  virtual void SetEnrollment(const std::string&, const std::string&) {}
};

// The intrusion-signature file in use: its digest and the taking of a new
// one (content NUL-terminated, digest of its bytes).
class IDSHandler {
 public:
  virtual ~IDSHandler() = default;
  virtual std::vector<unsigned char> GetMD5() = 0;
  virtual bool ApplyIDSFile(const char* content, const std::vector<unsigned char>& digest) = 0;
};

enum class CommState { Idle = 0, Connecting, Connected, Disconnected, Failed };

struct TFContentItem;
struct TFFailedItem;

struct CommListeners {
  boost::function<void(bool, CommState, const std::string&, const std::string&, int, const std::string&,
                       unsigned int, unsigned int)>
      statusListener;
  boost::function<void(bool)> registrationListener;
  boost::function<void(bool, bool)> logUploadStatusListener;
  boost::function<void(TFContentItem*, bool, bool, unsigned long long, TFFailedItem*)> contentStatusListener;
  boost::function<bool(bool, const std::vector<unsigned char>&)> profileDownloadListener;
  boost::function<void(bool, bool)> heartbeatListener;
  boost::function<void(bool, bool)> opstateUploadStatusListener;
};

}  // namespace cve

namespace util {

template <typename T>
class SynchronizedNumber;

// The request sequence number shared by the channels, the registration and
// the link engine.
template <>
class SynchronizedNumber<unsigned int> {
 public:
  explicit SynchronizedNumber(bool skipZero = true) : skipZero_(skipZero) {}
  unsigned int GetValue() const {
    boost::mutex::scoped_lock lock(mutex_);
    return value_;
  }
  void SetValue(unsigned int value) {
    boost::mutex::scoped_lock lock(mutex_);
    value_ = value;
  }
  // Adds 1; with skipZero a wrap past 4294967295 gives 1, never 0.
  unsigned int Increment() {
    boost::mutex::scoped_lock lock(mutex_);
    ++value_;
    if (skipZero_ && value_ == 0) value_ = 1;
    return value_;
  }

 private:
  mutable boost::mutex mutex_;
  bool skipZero_;
  unsigned int value_ = 0;
};

}  // namespace util

namespace cve {

// The host's side of server commands: the GUIDs an index answer announced,
// which of them are new, the command documents, the status list the
// op-state upload sends and an optional checksum file to upload.
// CommandStatusPosted follows a GetCommandStatus whose text the server
// accepted: only then may the host forget the final states it reported
// (a refused posting leaves them for the next one).
class CommandProvider {
 public:
  virtual ~CommandProvider() = default;
  virtual void BeginCommandGUIDs() {}
  virtual void HandleCommandGUID(const std::string& guid) = 0;
  virtual std::vector<std::string> GetNewGUIDs() = 0;
  virtual void HandleCommandData(const std::string& guid, const std::string& document) = 0;
  virtual std::string GetCommandStatus() = 0;
  virtual void CommandStatusPosted() {}
  virtual void GetChecksumFile(std::vector<unsigned char>&, std::string&) {}
  virtual void ChecksumFilePosted(bool, bool) {}
};
// Optional: whether the network changed (polled every second) and whether
// a heartbeat may contact a server at all.
class NetworkInfoProvider {
 public:
  virtual ~NetworkInfoProvider() = default;
  virtual bool HasNetworkChanged() = 0;
  virtual bool ShouldConnect() = 0;
};
// Optional: a replacement hardware key after the server found ours taken.
class HardwareIDProvider {
 public:
  virtual ~HardwareIDProvider() = default;
  virtual std::string ReadHardwareID() = 0;
  virtual void RenewHardwareID() = 0;
};
// Optional: the lockdown files a profile names, verified and applied.
class LockdownFilesHandler {
 public:
  virtual ~LockdownFilesHandler() = default;
  virtual bool VerifyProfile(const std::vector<unsigned char>& profile) = 0;
  virtual void GetLockdownFiles(std::vector<std::string>& names, std::vector<std::string>& checksums) = 0;
  virtual bool ApplyLockdownFile(const std::string& name, const std::string& checksum,
                                 const std::vector<unsigned char>& content) = 0;
};

}  // namespace cve
