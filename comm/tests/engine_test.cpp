// The link engine object: its schedulers started and stopped, the derived
// interval, triggered heartbeats, the status listeners and the record of the
// server reached.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>

#include "comm/communicator/communicator.h"
#include "comm/store/filedatastore.h"
#include "comm/store/memstores.h"
#include "comm/store/settingsstore.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

// One server on loopback where nothing listens: a heartbeat fails at once.
std::string KolinkT(const std::string& mode) {
  // The pull and push intervals differ (120 and 30), so an interval read back tells which setting
  // was used.
  return "<ServerSettings DomainId=\"d\"><CommConf><ServerList><ServerPriorityBlock>"
         "<Server Address=\"127.0.0.1\" HttpPort=\"1\" Protocol=\"HTTP\"/>"
         "</ServerPriorityBlock></ServerList>"
         "<AgentCommunicationSetting CommunicationMode=\"" +
         mode + "\" PullHeartbeatSeconds=\"120\" PushHeartbeatSeconds=\"30\" AlwaysConnect=\"1\"/></CommConf></ServerSettings>";
}

// All three directories are the same scratch directory, so the XML files a test writes and the
// state the engine saves lie side by side there.
cve::PathSetting PathsT(const testkit::ScratchDir& dir) {
  cve::PathSetting paths;
  paths.configDir = dir.path();
  paths.dataDir = dir.path();
  paths.tempDir = dir.path();
  return paths;
}

// Polls every 5 ms and gives up after 20 seconds. The predicate is tested before the deadline, so
// a condition that already holds returns without sleeping. The steady clock keeps the limit
// independent of changes to the system time.
template <typename P>
bool SoonT(P predicate) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Owns a scratch directory, an agent and the communicator built on them. Members are destroyed in
// reverse order of declaration, so the communicator goes first, while the agent and the directory
// still exist; keep it declared last.
struct EngineT {
  explicit EngineT(const std::string& kolink) {
    // The settings must be on disk before the communicator is built. An empty text writes no file,
    // which gives the unmanaged case.
    if (!kolink.empty()) testkit::WriteFile(dir / "kolink.xml", kolink);
    communicator = std::make_unique<cve::Communicator>(agent, boost::make_shared<cve::MemDataStore>(),
                                                       boost::shared_ptr<cve::CommandProvider>(),
                                                       boost::shared_ptr<cve::LogProvider>(),
                                                       boost::shared_ptr<cve::SettingsProvider>(), PathsT(dir));
  }
  cve::KolinkCommunicatorImpl& engine() { return communicator->GetEngine(); }
  // Starts from -1, so a call that leaves the argument untouched cannot be mistaken for a back-off
  // of 0.
  int BackOff() {
    int seconds = -1;
    engine().GetHeartbeatBackOffTime(seconds);
    return seconds;
  }
  testkit::ScratchDir dir;
  cve::AgentInfo agent{0, {}, "", "", "", "", "", "", ""};
  std::unique_ptr<cve::Communicator> communicator;
};

// Covers an engine without settings, then one in pull mode whose interval comes from
// PullHeartbeatSeconds.
TEST(LinkEngine, StartStopStartAndTheDerivedInterval) {
  EngineT unmanaged("");
  EXPECT_FALSE(unmanaged.communicator->IsManaged());
  int interval = 0;
  unmanaged.communicator->GetHBInterval(interval);
  EXPECT_EQ(interval, 900) << "the defaults: push mode";

  EngineT t(KolinkT("PULL"));
  EXPECT_TRUE(t.communicator->IsManaged());
  t.communicator->GetHBInterval(interval);
  EXPECT_EQ(interval, 120);
  EXPECT_EQ(t.BackOff(), 0);
  // Several rounds show that Stop leaves the engine in a state from which Start succeeds again.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(t.communicator->Start());
    EXPECT_TRUE(t.engine().IsRunning());
    t.communicator->Stop();
    EXPECT_FALSE(t.engine().IsRunning());
  }
  // The last start is made in asynchronous mode and deliberately has no matching Stop.
  t.communicator->SetAsync(true);
  ASSERT_TRUE(t.communicator->Start());
  // The destructor stops the running engine.
}

// Follows one engine through three triggers: one too late to matter, one that runs at once, and
// one after Stop. The request is shared by all of them, so later expectations build on earlier
// calls.
TEST(LinkEngine, ATriggeredHeartbeatComesAfterItsDelayAndAFailedConnectionKeepsTheInterval) {
  EngineT t(KolinkT("PULL"));
  ASSERT_TRUE(t.communicator->Start());
  // A delay beyond the 120 s to the planned heartbeat leaves the schedule.
  t.communicator->TriggerHeartbeat(0, 2, 100000, {});
  // This is a copy of the request, so it has to be fetched again after the next trigger.
  auto pending = t.engine().GetPendingRequest();
  EXPECT_EQ(pending.kind, 3u);
  // A hint of 0 ends at the 300 minimum.
  EXPECT_EQ(pending.value, 300u);
  EXPECT_TRUE(pending.policyPending);
  EXPECT_EQ(t.engine().Timing().NextWaitSeconds(), 120);

  // The hint 12000 gives 12000 / 20 = 600, and type 1 marks commands as pending, where type 2
  // above marked the policy.
  t.communicator->TriggerHeartbeat(12000, 1, 0, {"guid-1", "guid-2"});
  pending = t.engine().GetPendingRequest();
  EXPECT_EQ(pending.value, 600u);
  EXPECT_TRUE(pending.commandPending);
  EXPECT_EQ(pending.items, (std::list<std::string>{"guid-1", "guid-2"}));
  // A delay of 0 runs the heartbeat a second later; nothing listens on the
  // server's port, so it fails with a transfer error and the normal
  // interval stays (only "too many requests" backs off).
  EXPECT_TRUE(SoonT([&] { return t.engine().GetCommStatus() == 115; })) << t.engine().GetCommStatus();
  // Read only after the failure status has shown up, so it describes the state after a failed
  // heartbeat and not the initial one.
  EXPECT_EQ(t.BackOff(), 0);
  t.communicator->Stop();

  // Stopped: the request is kept, nothing is planned.
  t.engine().Timing().ScheduleNextHeartbeat(true, 0);
  // On a running engine a delay of 5 would be shorter than the planned 120 seconds and would bring
  // the heartbeat forward.
  t.communicator->TriggerHeartbeat(0, 1, 5, {"guid-3"});
  // The two items of the earlier trigger are still in the list, as neither the failed heartbeat
  // nor Stop emptied it; guid-3 is the third.
  EXPECT_EQ(t.engine().GetPendingRequest().items.size(), 3u);
  EXPECT_EQ(t.engine().Timing().NextWaitSeconds(), 120) << "a stopped engine's heartbeat is not moved";
}

// The same kind of trigger that fills the request in pull mode leaves it at its initial values
// here: no count and no items.
TEST(LinkEngine, PushModeIgnoresTriggers) {
  EngineT t(KolinkT("push"));
  t.communicator->TriggerHeartbeat(0, 1, 0, {"guid"});
  EXPECT_EQ(t.engine().GetPendingRequest().kind, 0u);
  EXPECT_TRUE(t.engine().GetPendingRequest().items.empty());
}

// Calls the engine's connection handlers directly and never starts it, so the notifications arrive
// in a known order without any network traffic.
TEST(LinkEngine, StatusListenersAccumulateAndTheServerReachedIsRemembered) {
  EngineT t(KolinkT("PULL"));
  std::vector<std::string> heard;
  // Builds a listener that writes each notification as one line of text. The name is captured by
  // copy because the parameter is gone by the time the listener is called, while the list is
  // shared by reference.
  auto listener = [&](const std::string& who) {
    cve::CommListeners l;
    l.statusListener = [&, who](bool connected, cve::CommState state, const std::string& server,
                                const std::string&, int port, const std::string& protocol, unsigned, unsigned) {
      // The order is name, connected flag, state number, address, port, protocol, as in "a 0 1
      // 2001:db8::1 8443 HTTPS".
      heard.push_back(who + " " + std::to_string(connected) + " " + std::to_string(int(state)) + " " + server +
                      " " + std::to_string(port) + " " + protocol);
    };
    return l;
  };
  t.communicator->AddCommunicatorListener(listener("a"));
  // A set without a status callback sits between the two real ones; b must still be notified after
  // it.
  t.communicator->AddCommunicatorListener(cve::CommListeners());
  t.communicator->AddCommunicatorListener(listener("b"));

  cve::kolinkInfo::Server server;
  server.Address.value = "2001:0db8:0000:0000:0000:0000:0000:0001";
  server.Protocol.value = "HTTPS";
  server.HttpsPort.value = 8443;
  // Reports state 1 with the connected flag still 0, to the listeners in the order they were
  // added.
  t.engine().HandleServerConnecting(server);
  EXPECT_EQ(heard, (std::vector<std::string>{"a 0 1 2001:db8::1 8443 HTTPS", "b 0 1 2001:db8::1 8443 HTTPS"}));
  EXPECT_FALSE(t.communicator->StatusOfLastHeartbeat().connected) << "trying records nothing";

  // The second argument comes back as the priority block index in the status.
  t.engine().HandleServerConnected(server, 1, 0);
  const cve::HeartbeatStatus status = t.communicator->StatusOfLastHeartbeat();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.priorityBlockIndex, 1);
  EXPECT_EQ(status.port, 8443);
  EXPECT_EQ(status.serverAddress, "2001:db8::1");
  EXPECT_FALSE(status.pushMode);
  const std::string state = t.dir / "state.xml";
  // A separate store reads the file, which proves the server was written to disk and is not merely
  // held by the engine.
  cve::SettingsStore stored(boost::make_shared<cve::FileDataStore>([state] { return state; }));
  EXPECT_EQ(stored.Get("last_server"), "2001:db8::1");
  EXPECT_EQ(stored.Get("last_server_time"), status.connectedTime);

  // Drops the two lines from the connecting step so that the count below covers one notification
  // only.
  heard.clear();
  // No server is passed here, so the address and port in the lines come from the connection
  // recorded above. States 3 and 2 keep the engine connected, and 5 ends it.
  t.engine().NotifyStatusListeners(3);
  EXPECT_TRUE(t.engine().IsServerConnected());
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], "a 1 3 2001:db8::1 8443 HTTPS");
  t.engine().NotifyStatusListeners(2);
  EXPECT_TRUE(t.engine().IsServerConnected());
  t.engine().NotifyStatusListeners(5);
  EXPECT_FALSE(t.engine().IsServerConnected());
}

}  // namespace

namespace {

// Shows which source supplies each identity field, first with the settings alone and then with
// registration and index files added.
TEST(LinkEngine, ContextGathersTheIdentityFromSettingsIndexAndRegistration) {
  // Two blocks, only the second lists a server.
  const std::string kolink =
      "<ServerSettings DomainId=\"dom-9\"><CommConf><ServerList><ServerPriorityBlock/><ServerPriorityBlock>"
      "<Server Address=\"127.0.0.1\" HttpPort=\"1\"/></ServerPriorityBlock></ServerList></CommConf></ServerSettings>";
  {
    // An empty first block does not make the client unmanaged, as one server in a later block is
    // enough. The domain comes from the settings, and the remaining identity fields stay empty
    // without the other files.
    EngineT fresh(kolink);
    const cve::CVEContext context = fresh.communicator->GetContext();
    EXPECT_TRUE(context.managed);
    EXPECT_EQ(context.domainId, "dom-9");
    for (const std::string* field : {&context.serverVersion, &context.siteId, &context.serverId, &context.groupId,
                                     &context.computerId, &context.agentId, &context.hashKey, &context.hardwareKey,
                                     &context.computerName})
      EXPECT_EQ(*field, "");
  }
  EngineT t("<ServerSettings><CommConf><ServerList><ServerPriorityBlock/></ServerList></CommConf></ServerSettings>");
  testkit::WriteFile(t.dir / "registrationInfo.xml",
                     "<QRVRegData NameSpace=\"rpc\"><AgentInfo ComputerName=\"hostone\" HardwareKey=\"other\"/>"
                     "</QRVRegData>");
  testkit::WriteFile(t.dir / "registration.xml",
                     "<QRVRegResult><QRVServerVersionInfo ProductVersion=\"14.2\"/><RegResult AgentId=\"agent-1\" "
                     "ComputerId=\"comp-1\" GroupId=\"grp-reg\" HashKey=\"hash-1\"/></QRVRegResult>");
  testkit::WriteFile(t.dir / "Index2.xml", "<GroupIndex SiteID=\"s1\" ServerID=\"srv\"/>");
  // The agent gets its hardware key before the communicator is rebuilt from it. The request file
  // carries the different key "other", so the check below can tell the two sources apart.
  t.agent = cve::AgentInfo(0, {}, "", "", "hw-key", "", "", "", "");
  // The new communicator is constructed before the assignment destroys the old one, so both exist
  // briefly over the same directory.
  t.communicator = std::make_unique<cve::Communicator>(t.agent, boost::make_shared<cve::MemDataStore>(),
                                                       boost::shared_ptr<cve::CommandProvider>(),
                                                       boost::shared_ptr<cve::LogProvider>(),
                                                       boost::shared_ptr<cve::SettingsProvider>(), PathsT(t.dir));
  cve::CVEContext context = t.communicator->GetContext();
  EXPECT_FALSE(context.managed) << "no block lists a server";
  EXPECT_EQ(context.serverVersion, "14.2");
  EXPECT_EQ(context.siteId, "s1");
  EXPECT_EQ(context.serverId, "srv");
  EXPECT_EQ(context.groupId, "grp-reg") << "no GroupID in the index";
  EXPECT_EQ(context.computerId, "comp-1");
  EXPECT_EQ(context.agentId, "agent-1");
  EXPECT_EQ(context.hashKey, "hash-1");
  EXPECT_EQ(context.hardwareKey, "hw-key") << "the agent's own key, not the request's";
  EXPECT_EQ(context.computerName, "hostone");
  EXPECT_EQ(context.reserved, 0);
  // The same communicator picks up the rewritten index, so the file is read again for each
  // context. Its GroupID now takes precedence over "grp-reg" from the registration.
  testkit::WriteFile(t.dir / "Index2.xml", "<GroupIndex GroupID=\"grp-index\"/>");
  EXPECT_EQ(t.communicator->GetContext().groupId, "grp-index");
  // Cut off in the middle of the tag: a malformed index raises an exception, unlike an absent one,
  // which leaves its fields empty.
  testkit::WriteFile(t.dir / "Index2.xml", "<GroupIndex");
  EXPECT_ANY_THROW(t.communicator->GetContext()) << "an unreadable index fails the context";
}

}  // namespace
