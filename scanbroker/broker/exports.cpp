// The three entry points orbd looks up in ScanBroker.plg; everything else
// in the library stays hidden.
#include "orbd/include/orbplugin.h"
#include "scanbroker/broker/plugin/avplugin.h"

ORB_PLUGIN_EXPORT PluginInformation* GetPluginInformation() { return sb::PluginInfo(); }
ORB_PLUGIN_EXPORT IPlugin* CreatePluginInterface() { return sb::CreatePlugin(); }
ORB_PLUGIN_EXPORT int DestroyPluginInterface(IPlugin* plugin) { return sb::DestroyPlugin(plugin); }
