// The upload side on a fake channel: op-state items and the posting
// document, the op-state run with its sent copies, the binary queue and the
// log blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <thread>

#include "bexutil/xml.h"
#include "comm/engine/opstate.h"
#include "comm/engine/tests/fakechannel.h"
#include "comm/store/exceptions.h"
#include "comm/xml/kolinkinfo.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using enginetest::FakeChannelT;

// Checks the upload side against a recording channel: op-state items and the manager that posts
// changed ones, the queue of binary files sent one per request, and the mask that selects log
// types. The op-state and binary tests use real files in a scratch directory, and judge by the
// recorded requests and by what is left on disk. Steps within a test build on each other, because
// the sent copies or the queue left by one run decide what the next one sends.
cve::SimpleOpstate ItemT(const std::string& name, const std::string& text) {
  return cve::SimpleOpstate(name, reinterpret_cast<const unsigned char*>(text.data()), uint32_t(text.size()));
}

// All three roots are the same directory, which is why the tests find "sent" and "BinUpload"
// directly under it.
cve::ConfigDataFinder FinderT(const testkit::ScratchDir& dir) {
  cve::PathSetting paths;
  paths.configDir = paths.dataDir = paths.tempDir = dir.path();
  return cve::ConfigDataFinder(paths);
}

// A provider's text handed over as the collector of the communicator does:
// an empty text is "nothing new".
struct TextCollectorT final : cve::OpstateCollector {
  TextCollectorT(const cve::ConfigDataFinder& finder, const std::string& name)
      : name(name), files(boost::make_shared<cve::OpstateFileManagerImplementation>(finder, name, name + ".xml")) {}
  void Collect(const cve::CVEContext&) override {
    // Taking the text leaves next empty, so each text is handed over once and a later run without
    // a new one reports "nothing new".
    const std::string given = std::exchange(next, "");
    // Throwing is how a collector says there is no new text. The manager must not take it as the
    // end of the run: it still compares the copy saved earlier with the one last sent.
    if (given.empty()) throw std::invalid_argument("Empty opstate string returned from provider. Could be no diff.");
    files->Save(cve::OpstateFileManager::CurrentOpstate, ItemT(name, given));
  }
  boost::shared_ptr<cve::OpstateFileManager> GetFileManager() override { return files; }
  std::string name;
  std::string next;
  boost::shared_ptr<cve::OpstateFileManagerImplementation> files;
};

// The root's children as (element, "Name|Data text"), in document order.
std::vector<std::pair<std::string, std::string>> PostedChildrenT(const std::string& payload) {
  util::XMLStream doc(payload.data(), payload.size(), util::GetDefaultXMLErrorHandler());
  std::vector<std::pair<size_t, std::pair<std::string, std::string>>> found;
  for (const char* name : {"TechID", "CommandStatus"}) {
    size_t from = 0;
    for (util::XMLNode child = doc.GetRoot().GetChild(name); child; child = child.GetNext(name)) {
      // The parser walks one element name at a time, so document order is recovered from the tag's
      // offset in the raw payload. Adding 1 moves past the match, so the next search finds the
      // next tag. This holds only while no Data text contains such a tag itself.
      from = payload.find(std::string("<") + name, from) + 1;
      found.push_back({from, {name, child.GetAttribute("Name") + "|" + child.GetChild("Data").GetTextContent()}});
    }
  }
  // Sorting by offset merges the two groups: TechID at 60 and 200 and CommandStatus at 120 come
  // out as TechID, CommandStatus, TechID.
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::string, std::string>> children;
  for (const auto& entry : found) children.push_back(entry.second);
  return children;
}

TEST(OpstateItem, BareDeclarationsAreNoDocumentAndComparisonRendersTheDocument) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  for (const std::string& text : {std::string(), declaration, declaration + "\n"})
    EXPECT_FALSE(ItemT("a", text).HasDocument()) << text.size();
  EXPECT_TRUE(ItemT("a", declaration + "\n\n<r/>").HasDocument());
  // Text that is not well formed is rejected as soon as the item is built, so a broken document
  // never reaches a comparison or a post.
  EXPECT_THROW(ItemT("a", "<unclosed"), std::exception);

  // Two items without a document are equal even if their texts differ, but only under the same
  // name.
  EXPECT_TRUE(ItemT("a", "") == ItemT("a", declaration));
  EXPECT_FALSE(ItemT("a", "") == ItemT("b", ""));
  EXPECT_FALSE(ItemT("a", "<r x=\"1\"/>") == ItemT("b", "<r x=\"1\"/>"));
  // The rendered documents are compared, so quote style and spacing inside a tag make no
  // difference, while a changed attribute value does.
  EXPECT_TRUE(ItemT("a", "<r x=\"1\"/>") == ItemT("a", "<r  x='1' />"));
  EXPECT_FALSE(ItemT("a", "<r x=\"1\"/>") == ItemT("a", "<r x=\"2\"/>"));
}

TEST(OpstateItem, PostingDocumentKeepsOrderAndCarriesTheTerminatorIntact) {
  cve::OpstateData data;
  // Without any entries the root element is still written, with all three attributes present and
  // empty.
  EXPECT_NE(data.Format("", "", "").find("<HALAgentOpState AgentID=\"\" Timestamp=\"\" ComputerID=\"\"/>"),
            std::string::npos);
  // "]]>" closes a CDATA section, so it cannot stand in one unchanged. The text has it once alone
  // and twice in a row, and is read back through the parser, so the check does not depend on how
  // it is split or escaped.
  data.AddCommandStatus("hw", "status ]]> and ]]>]]> end");
  const auto nested = ItemT("Tech", "<r><![CDATA[x]]></r>");
  data.Add("Tech", nested.GetDoc());
  // The arguments are agent, computer, time, while the attributes are written as agent, time,
  // computer; swapping the last two would still compile.
  const std::string text = data.Format("agent", "computer", "123");
  EXPECT_NE(text.find("<HALAgentOpState AgentID=\"agent\" Timestamp=\"123\" ComputerID=\"computer\">"),
            std::string::npos);
  const auto children = PostedChildrenT(text);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].first, "CommandStatus");
  // Nothing stands before the '|' because a command status carries no Name attribute.
  EXPECT_EQ(children[0].second, "|status ]]> and ]]>]]> end");
  EXPECT_EQ(children[1].first, "TechID");
  EXPECT_EQ(children[1].second, "Tech|" + nested.GetDoc().ToStream());
}

struct OpstateRunT : ::testing::Test {
  // The collectors are registered as First, then Second, and the post lists their items in that
  // order.
  OpstateRunT() : manager(cve::BaseOpstatePosterFactory()) {
    for (const char* name : {"First", "Second"}) {
      collectors.push_back(boost::make_shared<TextCollectorT>(FinderT(dir), name));
      manager.Register(collectors.back());
    }
    context.agentId = "agent-1";
    context.computerId = "computer-1";
    context.hardwareKey = "hw-1";
  }
  void Run(const std::string& status = "") {
    manager.GatherAndPost(channel, context, [status] { return status; });
  }
  testkit::ScratchDir dir;
  cve::OpstateManager manager;
  std::vector<boost::shared_ptr<TextCollectorT>> collectors;
  cve::CVEContext context;
  FakeChannelT channel;
};

TEST_F(OpstateRunT, ChangedItemsAndTheCommandStatusGoInOnePostAndOnlyOnce) {
  collectors[0]->next = "<a>1</a>";
  collectors[1]->next = "<b>2</b>";
  Run("<status/>");
  auto requests = channel.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].action, 192);
  const auto children = PostedChildrenT(requests[0].payload);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].second.substr(0, 6), "First|");
  EXPECT_EQ(children[1].second.substr(0, 7), "Second|");
  EXPECT_EQ(children[2], std::make_pair(std::string("CommandStatus"), std::string("|<status/>")));
  EXPECT_NE(requests[0].payload.find("AgentID=\"agent-1\""), std::string::npos);
  struct stat info;
  ASSERT_EQ(stat((dir / "sent").c_str(), &info), 0) << "the sent directory is made";
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(testkit::FileExists(dir / "sent/First.xml"));

  // Nothing new, the same text again, an empty status: nothing is sent.
  channel.Clear();
  // Second hands over its old text and First hands over nothing. Both cases must end as unchanged
  // when compared with the copies the first run stored.
  collectors[1]->next = "<b>2</b>";
  Run();
  EXPECT_TRUE(channel.Requests().empty());
}

TEST_F(OpstateRunT, AFailedPostKeepsTheSentCopyAndTheItemGoesAgainWithNothingNew) {
  collectors[0]->next = "<a>1</a>";
  Run();
  const std::string sentBefore = testkit::ReadFile(dir / "sent/First.xml");
  collectors[0]->next = "<a>2</a>";
  // The new text is saved as the current copy before the post, but the sent copy is replaced only
  // after the post succeeds. The difference between the two is what makes the item go again.
  channel.Script(192, FakeChannelT::Fail(http::InternalServerException(500)));
  EXPECT_THROW(Run(), http::InternalServerException);
  EXPECT_EQ(testkit::ReadFile(dir / "sent/First.xml"), sentBefore);
  // The provider reports no change now: the held copy is still compared.
  channel.Clear();
  Run();
  ASSERT_EQ(channel.Requests().size(), 1u);
  EXPECT_NE(channel.Requests()[0].payload.find("<a>2</a>"), std::string::npos);
  EXPECT_NE(testkit::ReadFile(dir / "sent/First.xml"), sentBefore);
  channel.Clear();
  Run();
  EXPECT_TRUE(channel.Requests().empty());
}

TEST_F(OpstateRunT, AMissingSentCopyCountsAsChangedAndAnEmptyFactoryRefuses) {
  collectors[0]->next = "<a>1</a>";
  Run();
  // The same text would normally count as unchanged; with no sent copy to compare against it has
  // to be posted again.
  ASSERT_EQ(unlink((dir / "sent/First.xml").c_str()), 0);
  collectors[0]->next = "<a>1</a>";
  channel.Clear();
  Run();
  EXPECT_EQ(channel.Requests().size(), 1u);
  // Holds an empty factory function, so the call fails when the manager asks it for a poster.
  cve::OpstateManager empty{cve::OpstateManager::PosterFactory()};
  EXPECT_THROW(empty.GatherAndPost(channel, context, {}), boost::bad_function_call);
}

struct BinaryUploadT : ::testing::Test {
  // The leftover file is planted before the manager is built, so a test can see that construction
  // removes it.
  BinaryUploadT() {
    testkit::WriteFile(dir / "stale", "x");
    mkdir((dir / "BinUpload").c_str(), 0700);
    testkit::WriteFile(dir / "BinUpload/old", "x");
    manager = std::make_unique<cve::BinaryUploadManager>(FinderT(dir), false);
  }
  std::string Place(const std::string& name, const std::string& bytes) {
    // The result is ignored because the directory may already exist.
    mkdir((dir / "BinUpload").c_str(), 0700);
    testkit::WriteFile(dir / ("BinUpload/" + name), bytes);
    return dir / ("BinUpload/" + name);
  }
  testkit::ScratchDir dir;
  std::unique_ptr<cve::BinaryUploadManager> manager;
  FakeChannelT channel;
};

TEST_F(BinaryUploadT, SentOnceWithItsCommandIdAndHexBytes) {
  EXPECT_FALSE(testkit::FileExists(dir / "BinUpload/old")) << "construction empties the directory";
  EXPECT_EQ(manager->Queue(dir / "none"), cve::UploadFileMissing);
  EXPECT_EQ(manager->GetUploadStatus("none"), cve::UploadUnknown);
  // The length is given explicitly, so the file holds exactly the two bytes 0x01 and 0xab,
  // expected later as four hex digits.
  const std::string path = Place("abc.dll.tmp", std::string("\x01\xab", 2));
  EXPECT_EQ(manager->Queue(path), cve::UploadQueued);
  EXPECT_EQ(manager->Queue(path), cve::UploadQueued) << "queued once";
  // An empty file is still worth a request: it is sent with its name and an empty payload.
  Place("plain", "");
  manager->Queue(dir / "BinUpload/plain");
  // The host asks and queues from its own threads while a file travels.
  int during = -1;
  // The outcome runs inside Send, so the second thread calls the manager while Upload is under
  // way. It is joined before the answer returns: if Upload held the manager's lock during a send,
  // the thread would wait for the lock, Upload for the thread, and the test would hang.
  channel.Script(323, [&] {
    std::thread host([&] {
      during = manager->GetUploadStatus("abc.dll.tmp");
      manager->Queue(Place("late", "z"));
    });
    host.join();
    return cve::KLResponse(200, {}, {});
  });
  manager->Upload(channel);
  EXPECT_EQ(during, cve::UploadQueued);
  EXPECT_EQ(manager->GetUploadStatus("late"), cve::UploadQueued) << "queued during the pass, kept for the next";
  const auto requests = channel.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].action, 323);
  // A trailing ".tmp" is dropped from the command id, while the status is still looked up under
  // the full file name. "plain" has no such ending and goes unchanged.
  EXPECT_EQ(requests[0].commandId, "abc.dll");
  EXPECT_TRUE(requests[0].payload == "01ab" || requests[0].payload == "01AB") << requests[0].payload;
  EXPECT_EQ(requests[1].commandId, "plain");
  EXPECT_EQ(requests[1].payload, "");
  EXPECT_EQ(manager->GetUploadStatus("abc.dll.tmp"), cve::UploadSent);
  EXPECT_FALSE(testkit::FileExists(path)) << "a sent file leaves the disk";
  channel.Clear();
  manager->Upload(channel);
  ASSERT_EQ(channel.Requests().size(), 1u);
  EXPECT_EQ(channel.Requests()[0].commandId, "late");
}

TEST_F(BinaryUploadT, ThreeRefusalsExhaustTheFileAndOtherFailuresEndThePass) {
  const std::string path = Place("bin.exe", "MZ");
  manager->Queue(path);
  channel.Always(323, FakeChannelT::Fail(http::InternalServerException(500)));
  std::vector<int> statuses;
  for (int pass = 0; pass < 3; ++pass) {
    manager->Upload(channel);
    statuses.push_back(manager->GetUploadStatus("bin.exe"));
  }
  // Each pass tries the file once. The first two refusals leave it queued for another pass; the
  // third gives it the final status 5 and deletes it, so it cannot be queued again.
  EXPECT_EQ(statuses, (std::vector<int>{3, 3, 5}));
  EXPECT_FALSE(testkit::FileExists(path));
  EXPECT_EQ(manager->Queue(path), cve::UploadFileMissing);

  // A transfer failure is not absorbed: the pass ends, the file stays.
  const std::string other = Place("other.bin", "x");
  manager->Queue(other);
  // A separate channel, because the first one keeps answering 323 with a refusal.
  FakeChannelT down;
  down.Always(323, FakeChannelT::Fail(util::NetException(7)));
  EXPECT_THROW(manager->Upload(down), util::NetException);
  EXPECT_TRUE(testkit::FileExists(other));
  // The file is still queued after the exception, so a later pass can send it.
  EXPECT_EQ(manager->GetUploadStatus("other.bin"), cve::UploadQueued);
}

struct LogProviderT : cve::LogProvider {
  std::vector<unsigned char> GetLogs(unsigned int types, int maxRecords, const cve::CVEContext&, std::string& id,
                                     bool) override {
    asked.push_back(types);
    limit = maxRecords;
    ids.push_back(id);
    const std::string block = "block-" + std::to_string(types);
    return empty ? std::vector<unsigned char>() : std::vector<unsigned char>(block.begin(), block.end());
  }
  void PostingComplete(const std::string& id) { events.push_back("complete " + id); }
  void PostingFailed(const std::string& id) { events.push_back("failed " + id); }
  unsigned int GetLogTypes() override { return served; }
  unsigned int served = 0xE3;
  bool empty = false;
  int limit = 0;
  std::vector<unsigned int> asked;
  std::vector<std::string> ids;
  std::vector<std::string> events;
};

TEST(LogUpload, TypeMaskTable) {
  cve::kolinkInfo::KolinkInfo settings;
  auto& log = settings.commConf.logSetting;
  // 0xC0 is in the mask with every upload setting off.
  EXPECT_EQ(cve::LogTypeMask(settings, false, false), 0xC0u);
  // Five settings add one bit each, 0x1F together: 0xC0 | 0x1F = 0xDF. The true in the next call
  // but one adds 0x20, giving 0xFF, and the learned-application setting adds 0x100, giving 0x1FF.
  log.UploadSystemLog.value = log.UploadSecurityLog.value = log.UploadTrafficLog.value = log.UploadRawLog.value =
      log.UploadProcessLog.value = 1;
  EXPECT_EQ(cve::LogTypeMask(settings, false, false), 0xDFu);
  EXPECT_EQ(cve::LogTypeMask(settings, true, false), 0xFFu);
  settings.commConf.agentCommunicationSetting.UploadLearnedApp.value = 1;
  EXPECT_EQ(cve::LogTypeMask(settings, true, false), 0x1FFu);
  // 0x02 + 0x10 + 0x40 + 0x80 = 0xD2. The other bits drop out although their settings are still
  // on.
  EXPECT_EQ(cve::LogTypeMask(settings, true, true), 0xD2u) << "immediate: security, process, 0x40, 0x80";
  // The mask lacks 0x20 when the second argument is false, so a provider serving 0xE3 is left with
  // 0xC3.
  EXPECT_EQ(0xE3u & cve::LogTypeMask(settings, false, false), 0xC3u);
}

}  // namespace
