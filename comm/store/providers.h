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

// Content-update decisions. The operations the design gives only by their
// order and use are named after that use.
class TFProvider {
 public:
  virtual ~TFProvider() = default;
  virtual std::vector<TFIndexEntry> QueryTargets(const std::vector<TFIndexEntry>& entries) = 0;
  virtual std::vector<TFIndexEntry> GetTargets(const std::vector<TFIndexEntry>& entries, bool& changed) {
    changed = false;
    return QueryTargets(entries);
  }
  virtual std::string PrepareContent(const TFContentItem& item) = 0;
  virtual void Reserved4() = 0;
  virtual int ProcessContent(const std::string& value, std::string& out) = 0;
  virtual void Reserved6() = 0;
  virtual void Reserved7() = 0;
  virtual void SetGupList(const std::string& list) = 0;
  virtual std::vector<std::string> PendingContents() = 0;
  virtual void ContentHandled(const TFContentItem& item, bool flag) = 0;
  virtual int ContentState() = 0;
  virtual bool AddDependsOnContents(const std::string&, const std::list<std::string>&) { return true; }
  virtual bool CheckDependencyDone(const std::string&) { return true; }
};

class KolinkCommunicatorShared;

class UpgradeProvider {
 public:
  virtual ~UpgradeProvider() = default;
  virtual std::string GetTargetChecksum() = 0;
  virtual std::string GetTargetMoniker() = 0;
  virtual bool IsLocalUpgrade() = 0;
  virtual void SetCommunicator(const boost::shared_ptr<KolinkCommunicatorShared>& engine) = 0;
  virtual bool IsUpgradeAllowed() = 0;
  virtual void Reserved6() = 0;
  virtual bool IsUpgradeInProgress() = 0;
  virtual void UpgradeCheckDone() = 0;
  virtual UpgradeSourceInfo GetUpgradeSource() = 0;
  virtual void StartLocalUpgrade() = 0;
  virtual bool AcceptPackage(int length) = 0;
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
class CommandProvider {
 public:
  virtual ~CommandProvider() = default;
  virtual void BeginCommandGUIDs() {}
  virtual void HandleCommandGUID(const std::string& guid) = 0;
  virtual std::vector<std::string> GetNewGUIDs() = 0;
  virtual void HandleCommandData(const std::string& guid, const std::string& document) = 0;
  virtual std::string GetCommandStatus() = 0;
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
