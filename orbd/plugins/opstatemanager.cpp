/*
 * Gives the communicator a callback for each supported plug-in that returns the plug-in's state
 * text when queried. A query first compares the connection's ids with those of the previous query
 * to choose between a full state and changes only, then finds the plug-in by name, copies its text
 * and hands the buffer back. One shared instance does this, and identityLock_ guards the ids it
 * remembers for each plug-in.
 */
#include "orbd/plugins/opstatemanager.h"

#include <strings.h>

#include <boost/bind/bind.hpp>
#include <cctype>
#include <cstring>

#include "comm/communicator/communicator.h"
#include "orbd/core/orblog.h"
#include "orbd/plugins/pluginmanager.h"

namespace orb {

namespace {

constexpr char kOpstateManagerCategory[] = "orb.PluginOpstateManager";
constexpr char kOpstateScanBroker[] = "ScanBroker";
constexpr char kTFMan[] = "TFMan";

PluginOpstateManager* opstateManagerInstance = nullptr;

void Debug(const std::string& text) { log::Debug(kOpstateManagerCategory, text); }

// Equal after upper-casing each character in the default locale.
bool SameId(const std::string& a, const std::string& b) {
  // Unequal lengths end here, so the loop can index both strings by the same position.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// The first call decides which plug-in manager is used; a later call returns the existing instance
// and ignores its argument.
PluginOpstateManager* PluginOpstateManager::Create(PluginManager* plugins) {
  if (!opstateManagerInstance) opstateManagerInstance = new PluginOpstateManager(plugins);
  return opstateManagerInstance;
}

// Null before Create and again after Destroy.
PluginOpstateManager* PluginOpstateManager::GetInstance() { return opstateManagerInstance; }

// Clearing the pointer lets a later Create build a new instance. Callbacks already registered hold
// the old object's address and must not run after this.
void PluginOpstateManager::Destroy() {
  delete opstateManagerInstance;
  opstateManagerInstance = nullptr;
}

// Wraps the communicator in a registrar, so the loop over the plug-ins is written once and also
// works with any other receiver of names and callbacks.
void PluginOpstateManager::RegisterPluginToCommunicator(boost::shared_ptr<cve::Communicator> communicator) {
  if (!communicator) return;
  RegisterPluginToCommunicator([communicator](const std::string& name, const Provider& provider) {
    communicator->AddOpstateProvider(name, provider);
  });
}

void PluginOpstateManager::RegisterPluginToCommunicator(const std::string& name,
                                                        boost::shared_ptr<cve::Communicator> communicator) {
  if (!communicator) return;
  RegisterPluginToCommunicator(name, [communicator](const std::string& n, const Provider& provider) {
    communicator->AddOpstateProvider(n, provider);
  });
}

void PluginOpstateManager::RegisterPluginToCommunicator(const Registrar& registrar) {
  Debug("RegisterPluginToCommunicator:creating opstate provider functor's");
  // Without a plug-in manager the count is 0 and nothing is registered. The two lookups further
  // down treat it the same way.
  const int count = plugins_ ? plugins_->GetPluginCount() : 0;
  for (int i = 0; i < count; ++i) {
    const PluginInformation* info = plugins_->GetPluginInfo(unsigned(i));
    // A plug-in whose record gives no name has nothing to register under.
    if (!info || !info->name) continue;
    RegisterPluginToCommunicator(info->name, registrar);
  }
  Debug("RegisterPluginToCommunicator:Register completed..");
}

void PluginOpstateManager::RegisterPluginToCommunicator(const std::string& name, const Registrar& registrar) {
  Provider provider;
  // Letter case is ignored here, and the name goes to the registrar as the caller spelled it.
  if (strcasecmp(name.c_str(), kOpstateScanBroker) == 0) {
    // Binds the bare `this`, which does not keep the manager alive: it has to exist as long as the
    // communicator may call.
    provider = boost::bind(&PluginOpstateManager::GetScanBrokerOpstate, this, boost::placeholders::_1);
  } else if (strcasecmp(name.c_str(), kTFMan) == 0) {
    provider = boost::bind(&PluginOpstateManager::GetTFManOpstate, this, boost::placeholders::_1);
  } else {
    log::Error(kOpstateManagerCategory, "RegisterPluginToCommunicator:Plugin not available with name:" + name);
    // Skips this one name; the loop over all plug-ins goes on with the next.
    return;
  }
  registrar(name, provider);
  Debug("RegisterPluginToCommunicator:Register the plugin to Communicator successfully, plugin ID: " + name);
}

std::string PluginOpstateManager::GetScanBrokerOpstate(const cve::CVEContext& context) {
  return GetOpstateDocFromPlugin(kOpstateScanBroker, context);
}

std::string PluginOpstateManager::GetTFManOpstate(const cve::CVEContext& context) {
  return GetOpstateDocFromPlugin(kTFMan, context);
}

std::string PluginOpstateManager::GetOpstateDocFromPlugin(const std::string& pluginId,
                                                          const cve::CVEContext& context) {
  Debug("GetOpstateDocFromPlugin:Communicator querying opstate of:" + pluginId);
  // Asked once per query, because the call also stores the new ids: a second call with the same
  // context would answer "changes only".
  const bool changesOnly = EnableDirtyOpstateFlag(pluginId, context);
  // Starts as null because a failed lookup leaves it unset. An unknown plug-in and one without
  // data then both end in the empty string below.
  char* text = nullptr;
  if (!GetPluginOpstate(pluginId.c_str(), changesOnly, &text))
    Debug("GetOpstateDocFromPlugin:failed to fetch the opdate data..");
  if (!text) {
    Debug("GetOpstateDocFromPlugin:Opstate does not have the data return empty string");
    return "";
  }
  // Copied before the buffer goes back to the plug-in, which may release it.
  std::string result(text);
  Debug("GetOpstateDocFromPlugin:Plugin opstate data:" + result);
  if (FreePluginOpstate(pluginId.c_str(), text))
    Debug("GetOpstateDocFromPlugin:Successfully freed opstate data..");
  else
    Debug("GetOpstateDocFromPlugin:Failed to free the opsate data..");
  return result;
}

// True asks for changes only, false for the full state. A first query with agent A1, computer C1
// and server S1 differs from the empty remembered ids and gives false, the same ids again give
// true, and a move to server S2 gives false once more.
bool PluginOpstateManager::EnableDirtyOpstateFlag(const std::string& pluginId, const cve::CVEContext& context) {
  std::lock_guard<std::mutex> hold(identityLock_);
  // Logs the remembered ids before they are replaced. The variant without locking is needed, since
  // this thread already holds the non-recursive mutex.
  DumpIdentityLocked(pluginId, context);
  // A plug-in not seen before gets an entry with empty ids. Each plug-in has its own, so a full
  // state sent for one does not count for another.
  Identity& last = identities_[pluginId];
  bool changesOnly = true;
  if (!SameId(last.agentId, context.agentId) || !SameId(last.computerId, context.computerId)) {
    Debug("EnableDirtyOpstateFlag:Upload full opstate since this is new registration ..");
    last.agentId = context.agentId;
    last.computerId = context.computerId;
    changesOnly = false;
  }
  // Tested apart from the first condition, so a new registration on a new server updates all three
  // ids in one query.
  if (!SameId(last.serverId, context.serverId)) {
    Debug("EnableDirtyOpstateFlag:Upload full opstate since the connected server is changed ..");
    last.serverId = context.serverId;
    changesOnly = false;
  }
  return changesOnly;
}

// True means the plug-in was found, even if it gave null for its text. `text` is written on a
// match alone, so the caller has to initialise it.
bool PluginOpstateManager::GetPluginOpstate(const char* pluginId, bool changesOnly, char** text) {
  const int count = plugins_ ? plugins_->GetPluginCount() : 0;
  for (int i = 0; pluginId && i < count; ++i) {
    const PluginInformation* info = plugins_->GetPluginInfo(unsigned(i));
    // The first plug-in with exactly this name, letter case included, ends the search.
    if (!info || !info->name || strcmp(info->name, pluginId) != 0) continue;
    Debug(std::string("GetPluginOpstate:Find the matched plugin successfully, plugin ID: ") + info->name);
    IPlugin* plugin = plugins_->GetPluginInterface(unsigned(i));
    *text = plugin ? plugin->GetOpstate(changesOnly) : nullptr;
    return true;
  }
  Debug(std::string("GetPluginOpstate: Find the matched plugin failed, plugin ID: ") + (pluginId ? pluginId : ""));
  return false;
}

// Looks the plug-in up again by the same name, so the buffer returns to the plug-in that supplied
// it and not to this process's own free or delete.
bool PluginOpstateManager::FreePluginOpstate(const char* pluginId, char* text) {
  const int count = plugins_ ? plugins_->GetPluginCount() : 0;
  for (int i = 0; pluginId && i < count; ++i) {
    const PluginInformation* info = plugins_->GetPluginInfo(unsigned(i));
    if (!info || !info->name || strcmp(info->name, pluginId) != 0) continue;
    Debug(std::string("FreePluginOpstate: Find the matched plugin successfully, plugin ID: ") + info->name);
    if (IPlugin* plugin = plugins_->GetPluginInterface(unsigned(i))) plugin->FreeOpstate(text);
    return true;
  }
  Debug(std::string("FreePluginOpstate: Find the matched plugin failed, plugin ID: ") + (pluginId ? pluginId : ""));
  return false;
}

// Keeps the last four characters: "HWKEY-0001" becomes "******0001". A key of four or fewer is
// starred completely, since its tail would be the whole key.
std::string PluginOpstateManager::MaskKey(const std::string& key) {
  if (key.size() <= 4) return std::string(key.size(), '*');
  return std::string(key.size() - 4, '*') + key.substr(key.size() - 4);
}

// For callers that do not hold identityLock_.
void PluginOpstateManager::DumpIdentity(const std::string& pluginId, const cve::CVEContext& context) {
  std::lock_guard<std::mutex> hold(identityLock_);
  DumpIdentityLocked(pluginId, context);
}

// The caller must hold identityLock_: the lookup reads identities_ and adds an empty entry for an
// unknown plug-in.
void PluginOpstateManager::DumpIdentityLocked(const std::string& pluginId, const cve::CVEContext& context) {
  const Identity& last = identities_[pluginId];
  const std::string rule(46, '-');
  Debug(rule);
  Debug("Last agentId:" + last.agentId);
  Debug("Last ComputerId:" + last.computerId);
  Debug("Last ServerId:" + last.serverId);
  Debug(rule);
  Debug(rule);
  Debug("BEXM version from CVE:" + context.serverVersion);
  Debug("Domain ID from CVE:" + context.domainId);
  Debug("Site ID from CVE:" + context.siteId);
  Debug("Server ID from CVE:" + context.serverId);
  Debug("Group ID from CVE:" + context.groupId);
  Debug("ComputerID from CVE:" + context.computerId);
  Debug("Agent ID from CVE:" + context.agentId);
  // The hardware key is the one value masked before it reaches the log.
  Debug("HardwareKey from CVE:" + MaskKey(context.hardwareKey));
  Debug("Computer name from CVE:" + context.computerName);
  Debug(std::string(45, '-'));
}

}  // namespace orb
