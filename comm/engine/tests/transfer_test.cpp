// Content transfers and the queued log upload of one exchange, on fake
// channels: the sources that need no transfer (0 None, 1 Skip), the GUP's
// bandwidth limit and target header, a 469 answer while an item downloads,
// and the log upload run as a queued task (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <condition_variable>

#include "bexutil/crypto.h"
#include "bexutil/scheduler.h"
#include "bexutil/util.h"
#include "comm/communicator/communicator.h"
#include "comm/engine/tests/fakechannel.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/memstores.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/kolinkinfo.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using enginetest::FakeChannelT;

// A fake channel whose downloads serve bodies by path (from the range
// start, 206 for a range), or fail as scripted; every download is recorded.
class FetchChannelT : public FakeChannelT {
 public:
  struct Download {
    std::string path;
    std::string headers;  // the extra header lines, joined by '|'
    uint64_t speed;
    unsigned int offset;
  };
  // Records the download first, so a failing one is listed too, then either throws the scripted
  // failure or hands over the body in a single callback.
  cve::KLResponse Fetch(const std::string& path, boost::shared_ptr<http::DataSink> sink,
                        const std::vector<std::string>* headers, uint64_t speed, const AbortCheck&,
                        unsigned int offset) override {
    std::function<void()> failure;
    std::string body;
    {
      std::lock_guard<std::mutex> lock(fetchMutex_);
      std::string joined;
      if (headers)
        for (const auto& line : *headers) joined += (joined.empty() ? "" : "|") + line;
      downloads_.push_back({path, joined, speed, offset});
      // Copied under the lock and run outside it. The entry stays in the map, so every fetch of
      // this path fails, unlike a queued outcome of Send, which is used up.
      if (failures_.count(path)) failure = failures_[path];
      // A path that was not served yields an empty body with a success status, not a 404.
      body = bodies_[path];
    }
    if (failure) failure();
    const int status = offset ? 206 : 200;
    // The callback below receives this same object, so the status has to be in place before the
    // bytes arrive.
    sink->second->statusCode = status;
    // With a body of 10 bytes and offset 4 the last 6 go out. An offset past the end gives an
    // empty rest, where substr alone would throw std::out_of_range.
    std::string rest = offset < body.size() ? body.substr(offset) : std::string();
    sink->first(reinterpret_cast<unsigned char*>(rest.data()), unsigned(rest.size()), sink->second.get());
    return cve::KLResponse(status, {}, {});
  }
  void Serve(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    bodies_[path] = body;
  }
  void FailWith(const std::string& path, std::function<void()> failure) {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    failures_[path] = std::move(failure);
  }
  std::vector<Download> Downloads() const {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    return downloads_;
  }

 private:
  mutable std::mutex fetchMutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::function<void()>> failures_;
  std::vector<Download> downloads_;
};

// Content into DIR/<moniker>, each item from the source its moniker names.
struct SourceTFT : cve::TFProvider {
  // Takes every entry, in index order, and uses the moniker as the target.
  std::vector<std::string> ChooseTargets(const std::vector<cve::TFIndexEntry>& entries) override {
    std::vector<std::string> targets;
    for (const auto& entry : entries) targets.push_back(entry.Moniker);
    return targets;
  }
  boost::shared_ptr<cve::DataStore> GetContentStore(cve::TFContentItem* item) override {
    const std::string path = dir + "/" + item->moniker;
    // The lambda holds its own copy of the path, so the store does not depend on the item staying
    // alive.
    return boost::make_shared<cve::FileDataStore>([path] { return path; });
  }
  std::string GetBaseSequence(std::string, std::string) override { return ""; }
  int GetContentSource(cve::TFContentItem* item, boost::shared_ptr<cve::CommChannel>& channel) override {
    // Source 2 is the default for monikers a test does not name; such items are downloaded through
    // the channel the exchange was called with. Only source 3 replaces the channel, and for the
    // others the argument is left as it came.
    const int source = sources.count(item->moniker) ? sources[item->moniker] : 2;
    if (source == 3) channel = gup;
    return source;
  }
  void SetChannelManager(boost::shared_ptr<cve::CommChannelManager>) override {}
  void SetNetworkInfoProvider(boost::shared_ptr<cve::NetworkInfoProvider>) override {}
  void HandleGupList(const std::string&) override {}
  void CheckFinished() override {}
  void HandleGupResult(const std::string& path, int outcome) override {
    // Kept as "path outcome" in one string, so a test can compare the whole list at once.
    gupResults.push_back(path + " " + std::to_string(outcome));
  }
  int GetGupSpeedLimit() override { return speedLimit; }

  std::string dir;
  std::map<std::string, int> sources;
  // A channel apart from the exchange's own, so the two download records show which side was
  // asked.
  boost::shared_ptr<FetchChannelT> gup = boost::make_shared<FetchChannelT>();
  int speedLimit = -1;
  std::vector<std::string> gupResults;
};

// Serves three purposes that have to agree: the kolink.xml on disk, the parsed settings of the
// exchange, and the source of the checksum in the group index. The address and port also come back
// in the target header the GUP test expects.
const char kTransferKolinkT[] =
    "<ServerSettings DomainId=\"dom\"><CommConf><ServerList><ServerPriorityBlock>"
    "<Server Address=\"127.0.0.1\" HttpPort=\"8080\" HttpsPort=\"8443\" Protocol=\"HTTP\"/>"
    "</ServerPriorityBlock></ServerList>"
    "<AgentCommunicationSetting CommunicationMode=\"PULL\" PullHeartbeatSeconds=\"120\" AlwaysConnect=\"1\"/>"
    "<LogSetting SendingLogAllowed=\"1\" UploadSystemLog=\"1\" UploadSecurityLog=\"1\" MaxLogRecords=\"20\"/>"
    "</CommConf></ServerSettings>";

std::string Md5HexOfT(const std::string& bytes) {
  crypto::MD5Digest md5;
  return util::BinaryToHex(md5.Digest(bytes.data(), bytes.size()));
}

// One content item as the status listener told it.
struct ItemEndT {
  std::string moniker;
  bool success;
  unsigned long long bytes;
  int source;
  bool pending;
  std::string local;
};

// Everything one exchange needs, wired up by the constructor: a communicator on a scratch
// directory, a server channel with scripted answers, and lists of what the content listener was
// told. A test sets sources or failures after construction and then runs Call.
struct TransferExchangeT {
  struct Item {
    std::string moniker;
    std::string bytes;
  };

  explicit TransferExchangeT(const std::vector<Item>& items) {
    testkit::WriteFile(dir / "kolink.xml", kTransferKolinkT);
    testkit::MakeDirs(dir / "tf", 0700);
    tf->dir = dir / "tf";
    cve::PathSetting paths;
    paths.configDir = paths.dataDir = paths.tempDir = dir.path();
    communicator = std::make_unique<cve::Communicator>(
        agent, boost::make_shared<cve::MemDataStore>(), nullptr, tf, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, paths);
    cve::CommListeners listeners;
    // Called once per item with perItem true, and for the whole list with perItem false. The two
    // go to separate lists, so a test can check an item's end against the list's verdict.
    listeners.contentStatusListener = [this](cve::TFContentItem* item, bool perItem, bool success,
                                             unsigned long long bytes, cve::TFFailedItem* failed) {
      if (!perItem) summaries.push_back(success);
      else if (failed)
        ends.push_back({item->moniker, success, bytes, item->contentSource, item->pending, item->localPath});
    };
    communicator->AddCommunicatorListener(listeners);
    const std::string kolink = kTransferKolinkT;
    cve::FileManager<cve::kolinkInfo::KolinkInfo>::Parse(reinterpret_cast<const unsigned char*>(kolink.data()),
                                                         unsigned(kolink.size()), settings);
    std::string files;
    for (const Item& item : items) {
      const std::string path = "/content/{T-" + item.moniker + "}" + item.moniker + ".bin";
      files += "<File Moniker=\"" + item.moniker + "\" Seq=\"5\" DeltaFlag=\"0\" FullSize=\"" +
               std::to_string(item.bytes.size()) + "\" Checksum=\"" + Md5HexOfT(item.bytes) + "\"/>";
      // These answers form one queue for action 52, filled in list order. They fit the items only
      // if the engine asks in that same order, since the fake does not look at which item a
      // request names.
      channel.Script(52, FakeChannelT::Answer("", {{"Ovr-FileLength", std::to_string(item.bytes.size())},
                                                   {"Ovr-TFPath", path},
                                                   {"Ovr-TFFull", "1"}}));
      channel.Serve(path, item.bytes);
      // Both channels serve the same path and bytes, so the source alone decides which of them
      // records the download.
      tf->gup->Serve(path, item.bytes);
    }
    channel.Always(2, FakeChannelT::Answer("<QRVRegResult><RegResult NewAgent=\"1\" AgentId=\"agent-1\" "
                                           "GroupId=\"grp\" PolicyMode=\"2\"/></QRVRegResult>"));
    // The KolinkFile checksum is taken from the very text parsed into settings above, so the index
    // announces no different settings and the exchange can go on to the content list.
    channel.Always(12, FakeChannelT::Answer("<GroupIndex GroupID=\"grp\" SiteID=\"s\" ServerID=\"srv\"><KolinkFile "
                                            "Checksum=\"" + Md5HexOfT(kolink) + "\"/><Tidefetch>" + files +
                                            "</Tidefetch></GroupIndex>"));
    channel.Always(310, FakeChannelT::Answer("<GlobalIndex/>"));
  }
  void Call() {
    // One pass against the first server of the first block, without starting the communicator.
    // Tests read ends and summaries straight after it and without a lock, which relies on the work
    // having been done on the calling thread.
    communicator->GetEngine().CallOneServer(settings, settings.commConf.serverList.blocks[0].servers[0], channel,
                                            0, 0);
  }
  std::string Partial(const std::string& moniker) {
    // The name is the last part of the served path: moniker "late" is served as
    // /content/{T-late}late.bin and kept as Partial Content/{T-late}late.bin. A change to the path
    // built in the constructor has to be made here too.
    return dir / ("Partial Content/{T-" + moniker + "}" + moniker + ".bin");
  }

  testkit::ScratchDir dir;
  cve::AgentInfo agent{0, {}, "", "", "hw-key", "", "", "", ""};
  boost::shared_ptr<SourceTFT> tf = boost::make_shared<SourceTFT>();
  std::unique_ptr<cve::Communicator> communicator;
  cve::kolinkInfo::KolinkInfo settings;
  FetchChannelT channel;
  std::vector<ItemEndT> ends;
  std::vector<bool> summaries;
};

// Neither source may touch the network, yet they end differently: 0 counts as a success and 1 as a
// failure. The sources are set before Call because the provider is asked during the exchange.
TEST(ContentSources, NoneCompletesWithoutATransferAndSkipFailsWithoutAPartialFile) {
  TransferExchangeT t({{"none", "none-bytes"}, {"skip", "skip-bytes"}});
  t.tf->sources = {{"none", 0}, {"skip", 1}};
  // Old destinations are planted so that their absence at the end proves a deletion and not merely
  // that nothing was written.
  testkit::WriteFile(t.dir / "tf/none", "stale");
  testkit::WriteFile(t.dir / "tf/skip", "stale");
  ASSERT_NO_THROW(t.Call());
  EXPECT_TRUE(t.channel.Downloads().empty());
  ASSERT_EQ(t.ends.size(), 2u);
  EXPECT_EQ(t.ends[0].moniker, "none");
  EXPECT_TRUE(t.ends[0].success);
  EXPECT_EQ(t.ends[0].source, 0);
  EXPECT_EQ(t.ends[0].local, t.dir / "tf/none") << "the destination's path, though nothing came";
  EXPECT_EQ(t.ends[1].moniker, "skip");
  EXPECT_FALSE(t.ends[1].success);
  EXPECT_EQ(t.ends[1].source, 1);
  EXPECT_EQ(t.ends[1].local, "");
  for (const char* moniker : {"none", "skip"}) {
    EXPECT_FALSE(testkit::FileExists(t.dir / (std::string("tf/") + moniker))) << "the old destination is deleted";
    EXPECT_FALSE(testkit::FileExists(t.Partial(moniker))) << "nothing to resume";
  }
  EXPECT_EQ(t.summaries, std::vector<bool>{false}) << "a skipped item fails the list";
}

TEST(ContentSources, GupSpeedLimitAndTargetHeader) {
  struct Row {
    int limit;
    uint64_t speed;  // bytes per second, 0 unlimited
  };
  // The limit is multiplied by 1024 / 8 = 128 to give bytes per second: 8 becomes 1024, and
  // 10000000 becomes 1280000000. That is the largest limit still applied; 10000001, like 0 and -1,
  // gives 0, which means unlimited.
  for (const Row& row : {Row{8, 1024}, Row{0, 0}, Row{10000000, 1280000000ull}, Row{10000001, 0}, Row{-1, 0}}) {
    SCOPED_TRACE(row.limit);
    // Each row gets a fresh exchange, so its records hold one download. The vector type is written
    // out because a braced list of one pair of strings can match more than one constructor.
    TransferExchangeT t(std::vector<TransferExchangeT::Item>{{"defs", "gup-served-bytes"}});
    t.tf->sources = {{"defs", 3}};
    t.tf->speedLimit = row.limit;
    ASSERT_NO_THROW(t.Call());
    const auto downloads = t.tf->gup->Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].speed, row.speed);
    // Separate header entries would be joined by '|' in the record, so the line break inside the
    // text shows a single entry. Its values are the address, port and protocol of the server in
    // the kolink text, not those of the GUP.
    EXPECT_EQ(downloads[0].headers, "TARGET_S: 127.0.0.1\r\nTARGET_P: 8080-http") << "one header of two lines";
    EXPECT_TRUE(t.channel.Downloads().empty());
    // The provider hears of the result once, with outcome 1 after a good transfer.
    EXPECT_EQ(t.tf->gupResults, std::vector<std::string>{"/content/{T-defs}defs.bin 1"});
    ASSERT_EQ(t.ends.size(), 1u);
    EXPECT_TRUE(t.ends[0].success);
    EXPECT_EQ(testkit::ReadFile(t.dir / "tf/defs"), "gup-served-bytes");
  }
}

TEST(ContentSources, PendingDuringTheDownloadLeavesTheSummaryToTheOtherItems) {
  TransferExchangeT t({{"late", std::string(5000, 'l')}, {"ready", "ready-bytes"}});
  // The request for action 52 still succeeds, so the exception strikes in the download itself. It
  // is thrown before the sink gets a byte, which is why the item ends with 0 bytes.
  t.channel.FailWith("/content/{T-late}late.bin", [] { throw http::ContentPendingException(469); });
  ASSERT_NO_THROW(t.Call());
  ASSERT_EQ(t.ends.size(), 2u);
  EXPECT_EQ(t.ends[0].moniker, "late");
  EXPECT_FALSE(t.ends[0].success);
  EXPECT_TRUE(t.ends[0].pending);
  EXPECT_EQ(t.ends[0].bytes, 0u);
  EXPECT_FALSE(testkit::FileExists(t.Partial("late"))) << "a pending item keeps no partial file";
  // The second item must be fetched in the same exchange although the first did not finish.
  EXPECT_EQ(t.ends[1].moniker, "ready");
  EXPECT_TRUE(t.ends[1].success);
  EXPECT_EQ(t.summaries, std::vector<bool>{true}) << "a pending item does not fail the list";
}

// Logs served for two types; the block's posting outcome is recorded.
struct QueuedLogsT : cve::LogProvider {
  // Returns the same 4096 bytes whatever is asked, so every post has an equal payload, and notes
  // the type mask it was given. It locks because it is called on the task thread while the test
  // thread owns the checks.
  std::vector<unsigned char> GetLogs(unsigned int types, int, const cve::CVEContext&, std::string&,
                                     bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(types);
    return std::vector<unsigned char>(4096, 'L');
  }
  void PostingComplete(const std::string&) override { Note("complete"); }
  void PostingFailed(const std::string&) override { Note("failed"); }
  unsigned int GetLogTypes() override { return 0x3; }
  // Shared by both outcome callbacks, so their order across posts is kept in one list.
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(what);
  }
  std::mutex mutex;
  std::vector<unsigned int> asked;
  std::vector<std::string> events;
};

// A channel that counts the bytes of what it sends and of what it answers.
class CountingChannelT : public FakeChannelT {
 public:
  // The payload is counted before the send and the 100 answer bytes after it. When the base class
  // throws, the send has still been counted but the answer has not, which is what a refused post
  // should look like in the counters.
  cve::KLResponse Send(const cve::KLMessage& message, int timeout, const AbortCheck& abort) override {
    sent_ += uint32_t(message.GetPayload().size());
    cve::KLResponse response = FakeChannelT::Send(message, timeout, abort);
    received_ += 100;
    return response;
  }
  uint32_t GetBytesSent() const override { return sent_; }
  uint32_t GetBytesReceived() const override { return received_; }

 private:
  // Atomic because the task thread adds to them while the test thread reads the totals.
  std::atomic<uint32_t> sent_{0}, received_{0};
};

TEST(QueuedLogUpload, RunsOnTheTaskThreadCountsItsBytesAndKeepsLinkFailures) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "kolink.xml", kTransferKolinkT);
  cve::PathSetting paths;
  paths.configDir = paths.dataDir = paths.tempDir = dir.path();
  auto logs = boost::make_shared<QueuedLogsT>();
  cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
  cve::Communicator communicator(agent, boost::make_shared<cve::MemDataStore>(), nullptr, logs, nullptr, paths);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<unsigned, unsigned>> counters;  // at each state 6
  std::vector<std::pair<bool, bool>> logStatus;
  cve::CommListeners listeners;
  listeners.statusListener = [&](bool, cve::CommState state, const std::string&, const std::string&, int,
                                 const std::string&, unsigned received, unsigned sent) {
    // Other states are ignored, so the size of counters is the number of finished queued uploads
    // and can be waited on.
    if (int(state) != 6) return;
    std::lock_guard<std::mutex> lock(mutex);
    counters.emplace_back(received, sent);
    changed.notify_all();
  };
  listeners.logUploadStatusListener = [&](bool a, bool b) {
    std::lock_guard<std::mutex> lock(mutex);
    logStatus.emplace_back(a, b);
  };
  communicator.AddCommunicatorListener(listeners);
  cve::KolinkCommunicatorImpl& engine = communicator.GetEngine();
  cve::kolinkInfo::KolinkInfo settings;
  const std::string kolink = kTransferKolinkT;
  cve::FileManager<cve::kolinkInfo::KolinkInfo>::Parse(reinterpret_cast<const unsigned char*>(kolink.data()),
                                                       unsigned(kolink.size()), settings);
  auto channel = boost::make_shared<CountingChannelT>();
  // One outcome for each of the three uploads below, used up in this order: accepted, refused by
  // the server, failed with an exception that has nothing to do with the link.
  channel->Script(195, FakeChannelT::Answer(""));
  channel->Script(195, FakeChannelT::Fail(http::InternalServerException(500)));
  channel->Script(195, FakeChannelT::Fail(std::runtime_error("not a link failure")));
  AsyncTaskManager* tasks = AsyncTaskManager::getAsyncTaskManger();
  std::atomic<int> escaped{0};
  const auto queue = [&](const std::string& name) {
    // The function refers to the test's locals, so they have to outlive every queued task; the
    // shutdown near the end comes before they go out of scope.
    auto function = boost::make_shared<boost::function<void()>>([&] {
      try {
        engine.AsyncGatherAndPostLogs(channel, settings, communicator.GetContext(), false);
      } catch (const std::runtime_error&) {
        ++escaped;
      }
    });
    ASSERT_TRUE(tasks->enqueueFunction(name, boost::posix_time::not_a_date_time, function));
  };
  const auto waitStates = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so a state 6 that came before the wait is not
    // missed. After 30 seconds the result is false and the test fails instead of hanging.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return counters.size() >= n; });
  };
  // Accepted: the block's bytes and the answer's join the counters.
  queue("logs-1");
  ASSERT_TRUE(waitStates(1));
  // Refused with 500: logged, not thrown; the provider and listener hear it.
  queue("logs-2");
  ASSERT_TRUE(waitStates(2));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Both posts carry a payload of the same size, so half of the channel's total is one block.
    // After the first upload the counters read 100 received and one block sent, after the second
    // 100 and two blocks.
    EXPECT_EQ(counters[0].second, channel->GetBytesSent() / 2) << "each block counted once";
    EXPECT_EQ(counters[0].first, 100u);
    EXPECT_EQ(counters[1], std::make_pair(100u, channel->GetBytesSent())) << "a refused send received nothing";
    EXPECT_EQ(logStatus, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
  }
  // Any other failure is not the link's: it leaves the task, no state 6.
  queue("logs-3");
  // No state 6 follows this failure, so the wait is on the escaped exception and not on counters.
  ASSERT_TRUE(testkit::WaitUntil([&] { return escaped.load() == 1; }));
  tasks->shutdown();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(counters.size(), 2u);
  std::lock_guard<std::mutex> held(logs->mutex);
  EXPECT_EQ(logs->asked, (std::vector<unsigned int>{0x3, 0x3, 0x3}));
  // The provider hears "failed" for the third post too, although its exception left the task: each
  // block it hands out gets exactly one outcome.
  EXPECT_EQ(logs->events, (std::vector<std::string>{"complete", "failed", "failed"}));
}

}  // namespace
