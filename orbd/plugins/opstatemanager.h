// The plug-ins' op-state providers: one provider per loaded plug-in named
// "ScanBroker" or "TFMan" (letter case aside) is handed to the link library,
// which calls it whenever it gathers status documents. Each call asks the
// plug-in for its document (IPlugin::GetOpstate), copies it and hands the
// text back to the same plug-in (IPlugin::FreeOpstate).
//
// A plug-in sends its whole state when the client is newly registered (agent
// or computer id changed) or talks to another server (server id changed),
// and only its changes otherwise. The last ids seen are kept per plug-in, so
// every plug-in sends its whole state after a new registration, not only the
// first one asked.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "comm/xml/records.h"

namespace cve {
class Communicator;
}

namespace orb {

class PluginManager;

class PluginOpstateManager {
 public:
  using Provider = boost::function<std::string(const cve::CVEContext&)>;
  // Hands one named provider to the link library.
  using Registrar = std::function<void(const std::string& name, const Provider& provider)>;

  static PluginOpstateManager* Create(PluginManager* plugins);
  static PluginOpstateManager* GetInstance();
  static void Destroy();

  PluginOpstateManager(const PluginOpstateManager&) = delete;
  PluginOpstateManager& operator=(const PluginOpstateManager&) = delete;

  void RegisterPluginToCommunicator(boost::shared_ptr<cve::Communicator> communicator);
  void RegisterPluginToCommunicator(const std::string& name, boost::shared_ptr<cve::Communicator> communicator);
  void RegisterPluginToCommunicator(const Registrar& registrar);
  void RegisterPluginToCommunicator(const std::string& name, const Registrar& registrar);

  std::string GetScanBrokerOpstate(const cve::CVEContext& context);
  std::string GetTFManOpstate(const cve::CVEContext& context);
  std::string GetOpstateDocFromPlugin(const std::string& pluginId, const cve::CVEContext& context);
  // True when the plug-in's stored ids all equal the context's (changes
  // suffice); false, after storing the new ids, when a full document is due.
  bool EnableDirtyOpstateFlag(const std::string& pluginId, const cve::CVEContext& context);
  bool GetPluginOpstate(const char* pluginId, bool changesOnly, char** text);
  bool FreePluginOpstate(const char* pluginId, char* text);
  // The plug-in's stored ids and the context's identity at DEBUG; the
  // hardware key masked but for its last four characters.
  void DumpIdentity(const std::string& pluginId, const cve::CVEContext& context);

  static std::string MaskKey(const std::string& key);

 private:
  explicit PluginOpstateManager(PluginManager* plugins) : plugins_(plugins) {}
  ~PluginOpstateManager() = default;

  struct Identity {
    std::string agentId, computerId, serverId;
  };

  void DumpIdentityLocked(const std::string& pluginId, const cve::CVEContext& context);

  PluginManager* plugins_;
  std::mutex identityLock_;
  std::map<std::string, Identity> identities_;
};

}  // namespace orb
