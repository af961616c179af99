/*
 * Binds the plug-in to its host. CreatePlugin makes one AVPlugin and hands later callers the same
 * pointer. Initialize takes the host's interfaces, routes command reports through SbReportRelay,
 * registers the command names and starts the forwarder thread, which does the periodic work;
 * Terminate stops that thread before it releases the command controller. ApplyPolicy and
 * GetOpstate do their work on the caller's thread, the latter from a collector that outlives the
 * plug-in object.
 */
#include "scanbroker/broker/plugin/avplugin.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "scanbroker/broker/commands/reportrelay.h"
#include "scanbroker/broker/commands/velcommandcontroller.h"
#include "scanbroker/broker/plugin/eventforwarder.h"
#include "scanbroker/broker/plugin/grchandover.h"
#include "scanbroker/broker/plugin/sbglobals.h"
#include "scanbroker/broker/tray/avstate.h"

namespace {

// RegisterCommandCallback is told there are 5 names, so that count must change together with this
// list.
const char* const kSbCommandNames[] = {"ApOn", "DeleteQuarantine", "ScanNow_Custom", "Update_ScanNow_Custom",
                                       "CancelScan"};

// Its 64-bit form: the size reaches the version field.
PluginInformation gSbInfo{sizeof(PluginInformation), 0, "ScanBroker", 1};
std::mutex gSbPluginLock;
std::unique_ptr<AVPlugin> gSbPlugin;

std::once_flag gSbCollectorOnce;
std::unique_ptr<CVelOpStateCollector> gSbCollector;
// DestroyPlugin does not reset this, so it marks the first build since the library was loaded, not
// the first of each plug-in object.
bool gSbFirstBuild = true;

}  // namespace

AVPlugin::~AVPlugin() = default;

bool AVPlugin::Initialize(IInterfaceContainer* container) {
  if (!container) return false;
  // The log comes first so that the failure messages below can reach the host. The product key
  // must be open before the forwarder starts, because its log directory is looked up through that
  // key.
  sb::SetDebugLog(static_cast<IDebugLog*>(container->GetInterface("IDebugLog")));
  sb::SetPathProvider(static_cast<IPathProvider*>(container->GetInterface("IPathProvier")));
  DebugLogHook().Log("AVPlugin::Initialize()...");
  sb::OpenProductKey();
  log_ = static_cast<IKoLog*>(container->GetInterface("IKoLog"));
  if (!log_) {
    DebugLogHook().Log("Failed to get IKoLog interface");
    return false;
  }
  processor_ = static_cast<ICMDProcessor*>(container->GetInterface("ICMDProcessor"));
  if (!processor_) {
    DebugLogHook().Log("Failed to get ICMDProcessor interface");
    return false;
  }
  // Reports go through the relay from the start, so a command that arrives
  // before the forwarder's first pass is reported too.
  SbReportRelay::Instance().SetHost(processor_);
  GetVelCommandController()->SetCmdProcessor(&SbReportRelay::Instance());
  if (processor_->RegisterCommandCallback(VelNotifyNewCommand, VelNotifyUpdateStatus, "AV", const_cast<const char**>(kSbCommandNames), 5, nullptr) != 0) {
    DebugLogHook().Log("Failed to RegisterCommandCallback");
    return false;
  }
  // Without the forwarder no command would ever run: the host must learn
  // that the plug-in cannot work.
  if (sb::StartEventForwarder(log_, processor_) != 0) {
    DebugLogHook().Log("ScanBroker: the event forwarder cannot start");
    return false;
  }
  sb::SetForwardingEnabled(true);
  return true;
}

bool AVPlugin::Terminate() {
  sb::SetForwardingEnabled(false);
  // This joins the thread, so no pass can still be using the controller when the next line
  // releases it.
  sb::StopEventForwarder();
  ReleaseVelCommandController();
  return true;
}

bool AVPlugin::ApplyPolicy(const char* policyXml) {
  if (!policyXml) {
    DebugLogHook().Log("policy is NULL");
    return false;
  }
  return sb::ApplyPolicySettings(policyXml, strlen(policyXml)) == 1;
}

char* AVPlugin::GetOpstate(bool changesOnly) {
  std::call_once(gSbCollectorOnce, [] {
    gSbCollector = std::make_unique<CVelOpStateCollector>();
    gSbCollector->Initialize();
  });
  // A failed collection returns before gSbFirstBuild is cleared, so the next call still ignores
  // changesOnly.
  if (!gSbCollector || gSbCollector->Collect() < 0) return nullptr;
  const bool changes = gSbFirstBuild ? false : changesOnly;
  gSbFirstBuild = false;
  std::string text;
  if (BuildAvStateDocument(&text, gSbCollector.get(), changes) != 0 || text.empty()) return nullptr;
  // The caller owns this copy and gives it back through FreeOpstate, whose delete[] matches this
  // new[].
  char* copy = new char[text.size() + 1];
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void AVPlugin::FreeOpstate(char* text) { delete[] text; }

namespace sb {

PluginInformation* PluginInfo() { return &gSbInfo; }

IPlugin* CreatePlugin() {
  std::lock_guard<std::mutex> hold(gSbPluginLock);
  if (!gSbPlugin) gSbPlugin = std::make_unique<AVPlugin>();
  return gSbPlugin.get();
}

int DestroyPlugin(IPlugin* plugin) {
  std::lock_guard<std::mutex> hold(gSbPluginLock);
  DebugLogHook().Log("DestroyPluginInterface()");
  if (!plugin) DebugLogHook().Log("pluginInterface is NULL");
  if (plugin != gSbPlugin.get()) DebugLogHook().Log("Bad pluginInterface");
  gSbPlugin.reset();
  return 1;
}

}  // namespace sb
