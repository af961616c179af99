// One server exchange on a fake channel: how each failure kind ends the
// exchange (retry, back-off, listener, what reaches the heartbeat run), and
// the upload steps' order and outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/communicator/communicator.h"
#include "comm/engine/tests/fakechannel.h"
#include "comm/store/exceptions.h"
#include "comm/store/memstores.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/kolinkinfo.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using enginetest::FakeChannelT;

// Link settings with one local server, where only SendingLogAllowed varies. The exact bytes
// matter: the fixture announces the MD5 of this string, and one more space already counts as a
// changed document.
std::string ExchangeKolinkT(int sendingLogs) {
  return "<ServerSettings DomainId=\"dom\"><CommConf><ServerList><ServerPriorityBlock>"
         "<Server Address=\"127.0.0.1\" HttpPort=\"1\" Protocol=\"HTTP\"/>"
         "</ServerPriorityBlock></ServerList>"
         "<AgentCommunicationSetting CommunicationMode=\"PULL\" PullHeartbeatSeconds=\"120\" AlwaysConnect=\"1\" "
         "UploadLearnedApp=\"1\"/>"
         "<LogSetting SendingLogAllowed=\"" +
         std::to_string(sendingLogs) +
         "\" UploadSystemLog=\"1\" UploadSecurityLog=\"1\" UploadTrafficLog=\"1\" UploadRawLog=\"1\" "
         "UploadProcessLog=\"1\" MaxLogRecords=\"50\"/>"
         "</CommConf></ServerSettings>";
}

std::string RegResultT() {
  return "<QRVRegResult><QRVServerVersionInfo ProductVersion=\"14.2\"/>"
         "<RegResult NewAgent=\"1\" AgentId=\"agent-1\" GroupId=\"grp\" PolicyMode=\"2\"/></QRVRegResult>";
}

// A log provider that records what it is asked and how each posting ended. Its blocks are never
// empty and name their type mask in decimal, so a request for 0xC3 yields "logs-195".
struct ExchangeLogsT : cve::LogProvider {
  std::vector<unsigned char> GetLogs(unsigned int types, int, const cve::CVEContext&, std::string&,
                                     bool) override {
    asked.push_back(types);
    const std::string block = "logs-" + std::to_string(types);
    return std::vector<unsigned char>(block.begin(), block.end());
  }
  void PostingComplete(const std::string&) override { events.push_back("complete"); }
  void PostingFailed(const std::string&) override { events.push_back("failed"); }
  // 0x1E3 is 0x100 + 0xC3 + 0x20. The upload test expects requests for 0xC3 and 0x100, so the 0x20
  // bit is offered but not asked for.
  unsigned int GetLogTypes() override { return 0x1E3; }
  std::vector<unsigned int> asked;
  std::vector<std::string> events;
};

// A real communicator over a scratch directory, with only the channel, the log provider and the
// listeners replaced. The standing answers for actions 2 and 12 let a plain exchange complete, so
// a test scripts just the step it wants to differ. The callbacks capture this, so the object must
// stay where it was built.
struct ExchangeT {
  explicit ExchangeT(int sendingLogs = 0) {
    const std::string kolink = ExchangeKolinkT(sendingLogs);
    testkit::WriteFile(dir / "kolink.xml", kolink);
    cve::PathSetting paths;
    paths.configDir = paths.dataDir = paths.tempDir = dir.path();
    communicator = std::make_unique<cve::Communicator>(
        agent, boost::make_shared<cve::MemDataStore>(), boost::shared_ptr<cve::CommandProvider>(), nullptr, nullptr,
        logs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, paths);
    // std::exchange hands the state out once and leaves an empty string. A second exchange in the
    // same test therefore has no op-state to offer unless the test sets one again.
    communicator->AddOpstateProvider("Tech", [this](const cve::CVEContext&) { return std::exchange(opstate, ""); });
    cve::CommListeners listeners;
    listeners.heartbeatListener = [this](bool a, bool b) { heartbeat.emplace_back(a, b); };
    listeners.opstateUploadStatusListener = [this](bool a, bool b) { opstateStatus.emplace_back(a, b); };
    listeners.logUploadStatusListener = [this](bool a, bool b) { logStatus.emplace_back(a, b); };
    communicator->AddCommunicatorListener(listeners);
    cve::FileManager<cve::kolinkInfo::KolinkInfo>::Parse(reinterpret_cast<const unsigned char*>(kolink.data()),
                                                         unsigned(kolink.size()), settings);
    crypto::MD5Digest md5;
    // The index lists the MD5 of the very text written to kolink.xml, so by default the exchange
    // sees no changed settings and does not fetch them.
    index = "<GroupIndex GroupID=\"grp\" SiteID=\"s\" ServerID=\"srv\"><KolinkFile Checksum=\"" +
            util::BinaryToHex(md5.Digest(kolink.data(), kolink.size())) + "\"/></GroupIndex>";
    channel.Always(2, FakeChannelT::Answer(RegResultT()));
    channel.Always(12, FakeChannelT::Answer(index));
  }
  cve::KolinkCommunicatorImpl& engine() { return communicator->GetEngine(); }
  void Call() {
    engine().CallOneServer(settings, settings.commConf.serverList.blocks[0].servers[0], channel, 0, 0);
  }
  // The kind of failure that reached the heartbeat run.
  std::string CallKind() {
    try {
      Call();
      return "returned";
    } catch (const cve::KolinkChangedException&) {
      return "kolink changed";
    } catch (const http::RegistrationRequiredException&) {
      return "registration required";
    } catch (const http::DuplicatedHardwareIDException&) {
      return "duplicated hardware id";
    } catch (const util::OperationAbortedException&) {
      return "aborted";
    } catch (const std::exception& e) {
      return std::string("other ") + e.what();
    }
  }
  int BackOff() {
    // Starts at -1 so that a value the engine leaves alone still reads as no back-off; the tests
    // look for a result above zero.
    int seconds = -1;
    engine().GetHeartbeatBackOffTime(seconds);
    return seconds;
  }
  int Count(int action) {
    const auto actions = channel.Actions();
    return int(std::count(actions.begin(), actions.end(), action));
  }

  // Declared first and so destroyed last: the directory outlives the communicator that works in
  // it.
  testkit::ScratchDir dir;
  cve::AgentInfo agent{0, {}, "", "", "hw-key", "", "", "", ""};
  boost::shared_ptr<ExchangeLogsT> logs = boost::make_shared<ExchangeLogsT>();
  std::unique_ptr<cve::Communicator> communicator;
  cve::kolinkInfo::KolinkInfo settings;
  std::string index;
  std::string opstate;
  FakeChannelT channel;
  std::vector<std::pair<bool, bool>> heartbeat, opstateStatus, logStatus;
};

using PairsT = std::vector<std::pair<bool, bool>>;

// Each row gets a fresh fixture, so no count or back-off carries over. Script fails one request
// and Always fails each one, which is the difference between the first two rows: a single failure
// is repaired in the second pass, while a lasting one gives up after three index requests.
TEST(ExchangeFailures, EachKindEndsTheExchangeAsItsRuleSays) {
  struct Row {
    const char* name;
    std::function<void(FakeChannelT&)> script;
    std::string kind;
    int passes;  // index requests made
    // Only the last pair is compared, so notifications from earlier passes do not matter.
    PairsT heartbeatTail;
    bool backOff;
  };
  const std::vector<Row> rows = {
      {"registration required once: a second pass registers again",
       [](FakeChannelT& c) { c.Script(12, FakeChannelT::Fail(http::RegistrationRequiredException(465))); },
       "returned", 2, {{true, true}}, false},
      {"registration required in three passes: no more repair",
       [](FakeChannelT& c) { c.Always(12, FakeChannelT::Fail(http::RegistrationRequiredException(465))); },
       "registration required", 3, {{false, false}}, false},
      {"duplicated hardware id without a hardware provider goes on at once",
       [](FakeChannelT& c) { c.Always(12, FakeChannelT::Fail(http::DuplicatedHardwareIDException(470))); },
       "duplicated hardware id", 1, {{false, false}}, false},
      {"an abort reaches the run and the listener hears a failed end",
       [](FakeChannelT& c) { c.Always(12, FakeChannelT::Fail(util::OperationAbortedException(42))); },
       "aborted", 1, {{true, false}}, false},
      {"too many requests: the next back-off step and a normal return",
       [](FakeChannelT& c) { c.Always(12, FakeChannelT::Fail(http::TooManyRequestsException(429))); },
       "returned", 1, {{false, false}}, true},
      {"a server fault: the normal interval, failed end",
       [](FakeChannelT& c) { c.Always(12, FakeChannelT::Fail(http::ServerDownException(503))); },
       "other ServerDownException", 1, {{true, false}}, false},
      {"a refused op-state post fails the exchange",
       [](FakeChannelT& c) { c.Always(192, FakeChannelT::Fail(http::InternalServerException(500))); },
       "other InternalServerException", 1, {{true, false}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExchangeT t;
    // Set for all rows so that the one refusing action 192 has something to post. Rows whose index
    // request keeps failing do not get that far.
    t.opstate = "<state/>";
    row.script(t.channel);
    EXPECT_EQ(t.CallKind(), row.kind);
    EXPECT_EQ(t.Count(12), row.passes);
    ASSERT_FALSE(t.heartbeat.empty());
    EXPECT_EQ(t.heartbeat.back(), row.heartbeatTail.back());
    EXPECT_EQ(t.BackOff() > 0, row.backOff) << t.BackOff();
  }
}

// The three calls share one engine, which has to remember the changes between them: the first two
// end with the changed-settings exception, and the third returns although its document is new
// again.
TEST(ExchangeFailures, AChangedKolinkRestartsThePassTwiceThenCompletes) {
  ExchangeT t;
  const std::string changed = ExchangeKolinkT(0) + " ";
  // Every exchange finds a new document announced and fetches it.
  crypto::MD5Digest md5;
  // The texts differ only in trailing spaces, so the settings mean the same while each MD5 is new.
  // The scripted answers are used up in order, one index and one document per call.
  for (const std::string& text : {changed, changed + " ", changed + "  "}) {
    t.channel.Script(12, FakeChannelT::Answer("<GroupIndex><KolinkFile Checksum=\"" +
                                              util::BinaryToHex(md5.Digest(text.data(), text.size())) +
                                              "\"/></GroupIndex>"));
    t.channel.Script(6, FakeChannelT::Answer(text));
  }
  EXPECT_EQ(t.CallKind(), "kolink changed");
  EXPECT_EQ(t.heartbeat.back(), std::make_pair(false, true));
  EXPECT_EQ(t.CallKind(), "kolink changed");
  EXPECT_EQ(t.CallKind(), "returned") << "the third change in a row completes";
  EXPECT_EQ(t.heartbeat.back(), std::make_pair(true, true));
}

TEST(ExchangeUploads, OpstateLogsAndChecksumComeAfterTheDocumentsInOrder) {
  ExchangeT t(1);
  struct stat info;
  // Checked before the first exchange, so the directory must come from building the communicator.
  // Mode 0700 gives access to the owner alone.
  ASSERT_EQ(stat((t.dir / "sent").c_str(), &info), 0) << "the engine makes its sent-copy directory";
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  t.opstate = "<state a=\"1\"/>";
  EXPECT_EQ(t.CallKind(), "returned");
  auto actions = t.channel.Actions();
  // Gives the position of an action's first occurrence, so the comparisons below check order and
  // not adjacency.
  const auto at = [&](int action) { return std::find(actions.begin(), actions.end(), action) - actions.begin(); };
  ASSERT_EQ(t.Count(192), 1);
  EXPECT_LT(at(12), at(192));
  EXPECT_LT(at(192), at(195));
  EXPECT_LT(at(195), at(196));
  EXPECT_LT(at(196), at(66));
  EXPECT_EQ(t.logs->asked, (std::vector<unsigned int>{0xC3, 0x100}));
  EXPECT_EQ(t.logs->events, (std::vector<std::string>{"complete", "complete"}));
  EXPECT_EQ(t.opstateStatus, (PairsT{{false, false}, {true, true}}));
  EXPECT_EQ(t.logStatus, (PairsT{{true, false}, {true, true}}));

  // Nothing changed: no op-state post; a refused log block is handed back.
  t.channel.Clear();
  t.logs->events.clear();
  t.logStatus.clear();
  // Only action 196 fails. The log block sent before it still completes, which is why the events
  // read "complete" and then "failed".
  t.channel.Script(196, FakeChannelT::Fail(http::InternalServerException(500)));
  EXPECT_EQ(t.CallKind(), "other InternalServerException");
  EXPECT_EQ(t.Count(192), 0);
  EXPECT_EQ(t.logs->events, (std::vector<std::string>{"complete", "failed"}));
  EXPECT_EQ(t.logStatus, (PairsT{{false, true}}));
}

// The first call has to register and stops there, before any index request. The second runs on the
// same engine, already registered, and finds an index file on disk.
TEST(ExchangeUploads, SimulationStopsAfterAFreshRegistrationAndReusesTheIndex) {
  ExchangeT t;
  auto simulated = boost::make_shared<cve::SimulationSettings>(1, 1, 0, 0);
  t.agent = cve::AgentInfo(0, simulated, "", "", "hw-key", "", "", "", "");
  // The old communicator is destroyed before its successor is built, so two engines do not work in
  // the same directory at once. The new one has no log provider or listeners, so the checks rest
  // on the channel's actions alone.
  t.communicator.reset();
  cve::PathSetting paths;
  paths.configDir = paths.dataDir = paths.tempDir = t.dir.path();
  t.communicator = std::make_unique<cve::Communicator>(t.agent, boost::make_shared<cve::MemDataStore>(),
                                                       boost::shared_ptr<cve::CommandProvider>(), nullptr,
                                                       boost::shared_ptr<cve::SettingsProvider>(), paths);
  EXPECT_EQ(t.CallKind(), "returned");
  EXPECT_EQ(t.channel.Actions(), (std::vector<int>{2})) << "registered, then stopped";
  testkit::WriteFile(t.dir / "Index2.xml", t.index);
  t.channel.Clear();
  EXPECT_EQ(t.CallKind(), "returned");
  EXPECT_EQ(t.Count(12), 0) << "the stored index is reused";
  // Matches the simulation override in GetProfile, where ForcesFetch outweighs a digest that is
  // already current.
  EXPECT_EQ(t.Count(3), 1) << "the profile is fetched although unchanged";
}

}  // namespace
