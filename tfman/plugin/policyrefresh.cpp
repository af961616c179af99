#include "tfman/plugin/policyrefresh.h"

#include <vector>

#include "base/files/productconf.h"
#include "tfman/engine/tflog.h"
#include "tfman/plugin/policystore.h"
#include "tfman/schedule/policyflag.h"
#include "tfman/settings/datastore.h"
#include "tfman/settings/tfpolicy.h"
#include "tfman/settings/tfregmgr.h"

namespace tfman {

namespace {

constexpr char kRefreshModule[] = "tfman.TfPluginImpl";

// Keeps the flag at 1 for one application, also when it ends early.
class PolicyApplyingScope {
 public:
  PolicyApplyingScope() { tfPolicyApplying.store(1); }
  ~PolicyApplyingScope() { tfPolicyApplying.store(0); }
  PolicyApplyingScope(const PolicyApplyingScope&) = delete;
  PolicyApplyingScope& operator=(const PolicyApplyingScope&) = delete;
};

// Closes the holder's key when the scope ends.
class TidefetchKeyScope {
 public:
  explicit TidefetchKeyScope(HKEY& holder) : holder_(holder) {}
  ~TidefetchKeyScope() { closeRegKey(holder_); }
  TidefetchKeyScope(const TidefetchKeyScope&) = delete;
  TidefetchKeyScope& operator=(const TidefetchKeyScope&) = delete;

 private:
  HKEY& holder_;
};

}  // namespace

int32_t TfPolicyRefresher::applyPolicy(const std::string& profile) {
  std::string policy;
  const int extracted = extractTfPolicy(profile, &policy);
  if (extracted != 0) {
    TfLogError(kRefreshModule, "%s: failed to get tf policy from policy, err: %d", "applyPolicy", extracted);
    return extracted;
  }
  HKEY key = 0;
  TidefetchKeyScope keyScope(key);
  CTfRegMgr settings(key);
  if (!isTfPolicyChanged()) {
    TfLogError(kRefreshModule, "%s: tf policy has not been changed.", "applyPolicy");
    return 0;
  }
  {
    std::lock_guard<std::mutex> hold(policyLock_);
    pendingPolicy_ = policy;  // a text that still waits is replaced
    policyWaits_ = true;
    policyCondition_.notify_all();
  }
  std::string hash;
  computeTfPolicyHash(policy, &hash);
  const LONG stored = settings.setPolicyHash(hash);
  if (stored != 0) {
    TfLogError(kRefreshModule, "%s: failed to save hash value for new tf policy, err: %d", "applyPolicy",
               static_cast<int>(stored));
    return static_cast<int32_t>(stored);
  }
  const int32_t started = startRefreshSettingThread();
  if (started != 0) TfLogError(kRefreshModule, "%s: failed to apply tf policy, err: %d", "applyPolicy", started);
  else TfLogDebug(kRefreshModule, "%s: received new tf policy", "applyPolicy");
  return started;
}

int32_t TfPolicyRefresher::startRefreshSettingThread() {
  std::lock_guard<std::mutex> hold(threadLock_);
  if (thread_) return 0;
  try {
    thread_ = std::make_unique<std::jthread>([this](std::stop_token stop) { refreshSettingThread(stop); });
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}

void TfPolicyRefresher::stop() {
  std::unique_ptr<std::jthread> thread;
  {
    std::lock_guard<std::mutex> hold(threadLock_);
    thread = std::move(thread_);
  }
  if (!thread) return;
  thread->request_stop();
  if (thread->joinable()) thread->join();
}

int32_t TfPolicyRefresher::refreshSettingThread(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) break;
    std::string policy;
    {
      std::unique_lock<std::mutex> hold(policyLock_);
      if (!policyCondition_.wait(hold, stop, [this] { return policyWaits_; })) break;
      policy.swap(pendingPolicy_);
      pendingPolicy_.clear();
      policyWaits_ = false;
    }
    TfLogDebug(kRefreshModule, "%s: Apply new tf policy...", "refreshSettingThread");
    const int translated = translateTfPolicy(policy);
    if (translated != 0) {
      TfLogError(kRefreshModule, "%s: failed to save tf policy, err: %d", "refreshSettingThread", translated);
      continue;
    }
    bool whole;
    {
      PolicyApplyingScope applying;
      whole = applyPending(stop);
    }
    if (!whole) break;
    TfLogDebug(kRefreshModule, "%s: Finished applying new TF policy", "refreshSettingThread");
  }
  TfLogDebug(kRefreshModule, "%s: receive stop signal.", "refreshSettingThread");
  return 0;
}

bool TfPolicyRefresher::applyPending(std::stop_token stop) {
  HKEY key = 0;
  TidefetchKeyScope keyScope(key);
  CTfRegMgr settings(key);

  std::string base;
  if (!GetConfFileValue("BaseDir", base, confFile_.empty() ? nullptr : confFile_.c_str())) {
    // Without it the engine's store has no place: leave it as it is.
    TfLogError(kRefreshModule, "%s: cannot read BaseDir, the update engine's servers are left as they are",
               "refreshSettingThread");
  } else {
    IDebugLog* log = log_.load();
    bex::tfx::datastore::Helper helper(log, bex::tfx::datastore::EngineDataStoreAccess::Maker(log));
    helper.setTidefetchDirectory(base + "/Tidefetch/");
    helper.setProductDirectory(base + "/korvalis_antivirus/");

    // The new list is written before the previous entries it does not
    // reuse are deleted, so a failed write keeps the engine's servers.
    std::vector<bex::tfx::datastore::ServerEntry> previous;
    const KORCXRESULT got = helper.GetServers(&previous);
    if (got < 0) {
      TfLogError(kRefreshModule, "%s: Failed to retrieve previous servers - 0x%08x", "refreshSettingThread",
                 static_cast<unsigned>(got));
      previous.clear();
    } else {
      TfLogDebug(kRefreshModule, "%s: Retrieved %d servers", "refreshSettingThread",
                 static_cast<int>(previous.size()));
    }
    std::vector<TfSourceInfo> sources;
    settings.getTfSources(&sources);
    std::vector<bex::tfx::datastore::ServerEntry> servers;
    for (const TfSourceInfo& source : sources) {
      TfLogDebug(kRefreshModule, "%s: Adding server [%s]", "refreshSettingThread", source.name.c_str());
      bex::tfx::datastore::ServerEntry entry;
      const KORCXRESULT converted = helper.convertServer(source, &entry);
      if (converted < 0) {
        TfLogError(kRefreshModule, "%s: Failed to add server [%s]: 0x%08x", "refreshSettingThread",
                   source.name.c_str(), static_cast<unsigned>(converted));
      } else {
        servers.push_back(entry);
      }
      if (stop.stop_requested()) return false;
    }
    const KORCXRESULT written = helper.SetServers(previous, servers);
    if (written < 0)
      TfLogError(kRefreshModule, "%s: Failed to update TFX Tidefetch server list: 0x%08x", "refreshSettingThread",
                 static_cast<unsigned>(written));
    else
      TfLogDebug(kRefreshModule, "%s: Succeded in updating TFX Tidefetch server list.", "refreshSettingThread");

    if (settings.isHttpProxyEnabled()) {
      TfProxySource source;
      const int read = settings.getProxySource(&source);
      if (read != 0) {
        // An account that cannot be read must not become a proxy without it.
        TfLogError(kRefreshModule, "%s: cannot read the proxy settings, err: %d; the stored proxies are kept",
                   "refreshSettingThread", read);
      } else {
        bex::tfx::datastore::ProxyEntry proxy;
        const KORCXRESULT converted = helper.convertProxy(source, &proxy);
        if (converted < 0) {
          TfLogError(kRefreshModule, "%s: Failed to convert proxy: 0x%08x", "refreshSettingThread",
                     static_cast<unsigned>(converted));
        } else {
          const KORCXRESULT saved = helper.SetProxies({proxy});
          if (saved < 0)
            TfLogError(kRefreshModule, "%s: Failed to save proxies: 0x%08x", "refreshSettingThread",
                       static_cast<unsigned>(saved));
          else
            TfLogDebug(kRefreshModule, "%s: Successfuly saved proxy", "refreshSettingThread");
        }
      }
    } else {
      std::vector<bex::tfx::datastore::ProxyEntry> proxies;
      helper.GetProxies(&proxies);
      if (written >= 0 && !proxies.empty()) helper.DeleteProxies(proxies);
    }
  }
  {
    std::lock_guard<std::mutex> hold(timerLock_);
    if (timer_) timer_->Refresh();
  }
  return true;
}

}  // namespace tfman
