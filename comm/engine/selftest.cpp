// The library's self-test entry: a link engine over the default directories
// with no host providers, started and stopped once.
#include <boost/make_shared.hpp>

#include "comm/engine/kolinkcommunicator.h"
#include "comm/engine/opstate.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/log.h"
#include "comm/store/settingsstore.h"
#include "comm/xml/kolinkinfo.h"

// Exported with C linkage and default visibility, so a loader finds it under its plain name. The
// result is 0 for a full pass; a std::exception from setting up, starting or stopping the engine
// is logged and becomes -1.
extern "C" __attribute__((visibility("default"))) int doSomething() {
  log4cpp::Category& log = cve::logline::Category("cve");
  try {
    const cve::PathSetting paths;
    const cve::ConfigDataFinder finder(paths);
    auto csn = boost::make_shared<util::SynchronizedNumber<unsigned int>>();
    KOR_LINK_LOG(log, INFO, "About to invoke heartbeat.");
    // Without link settings there is nothing to try: that is a failure of
    // the self-test, not an unmanaged engine.
    cve::FileManager<cve::kolinkInfo::KolinkInfo> group(
        cve::CreateResolver(finder, cve::ConfigDataFinder::Config, cve::kolinkFileName, ""));
    // The loaded settings are not used afterwards. The call is made for what it throws when they
    // cannot be loaded, which leads to the handler below before an engine exists.
    group.Load(cve::LoadParams(true));
    auto simulation = boost::make_shared<cve::SimulationSettings>();
    auto profile = boost::make_shared<cve::FileDataStore>(
        cve::CreateResolver(finder, cve::ConfigDataFinder::Data, "profile.xml", ""));
    auto config = boost::make_shared<cve::FileDataStore>(
        cve::CreateResolver(finder, cve::ConfigDataFinder::Config, "config.xml", ""));
    auto state = boost::make_shared<cve::FileDataStore>(
        cve::CreateResolver(finder, cve::ConfigDataFinder::Data, "state.xml", ""));
    auto settingsStore = boost::make_shared<cve::SettingsStore>(state);
    const cve::AgentInfo agent(0, simulation, "", "", "", "", "", "", "");
    auto uploads = boost::make_shared<cve::BinaryUploadManager>(finder, false);
    auto opstate = boost::make_shared<cve::OpstateManager>(cve::BaseOpstatePosterFactory());
    // Locals are destroyed in reverse order, so the engine goes before the stores, the finder and
    // the agent data it was built from. Keep it declared after them.
    cve::KolinkCommunicator engine(agent, uploads, csn, opstate, {}, {}, {}, {}, profile, config, settingsStore,
                                   finder);
    // No exchange result is read between the two calls: a return of 0 says that both came back
    // without throwing, not that a server answered.
    engine.Start();
    engine.Stop();
    KOR_LINK_LOG(log, INFO, "Heartbeat complete");
    return 0;
  } catch (const std::exception& e) {
    KOR_LINK_LOG(log, FATAL, std::string("Caught exception at top level due to ") + e.what());
    return -1;
  }
}
