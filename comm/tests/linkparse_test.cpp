// The heartbeat's pure rules and the engine's handling of an index answer
// and of command data, on a fake command and settings provider.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "comm/communicator/communicator.h"
#include "comm/engine/linkparse.h"
#include "comm/store/memstores.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

TEST(LinkParse, DependsOnListsTheItemsBetweenMarkers) {
  const struct {
    const char* text;
    std::list<std::string> items;
  } cases[] = {
      {"Tidefetch<A>,Tidefetch<B>", {"A", "B"}},
      {">stray text Tidefetch<C>", {"C"}},
      {"Tidefetch<D", {}},
      {"", {}},
      {"Tidefetch<>;Tidefetch<E>", {"", "E"}},
      {"no markers at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cve::SplitDependsOn(c.text), c.items) << c.text;
}

TEST(LinkParse, CommandGuidsComeIn32CharacterPieces) {
  const std::string a(32, 'a'), b(32, 'b');
  EXPECT_EQ(cve::SplitCommandGuids(a + b), (std::vector<std::string>{a, b}));
  EXPECT_EQ(cve::SplitCommandGuids(a + "12345678"), (std::vector<std::string>{a, "12345678"}));
  EXPECT_TRUE(cve::SplitCommandGuids("").empty());
}

TEST(LinkParse, CommandDataSplitsAtTheFirstLineBreak) {
  std::string checksum, document;
  EXPECT_FALSE(cve::SplitCommandData("", checksum, document));
  EXPECT_FALSE(cve::SplitCommandData("abc\ndef", checksum, document));
  ASSERT_TRUE(cve::SplitCommandData("sum\r\n<a/>\r\n<b/>", checksum, document));
  EXPECT_EQ(checksum, "sum");
  EXPECT_EQ(document, "<a/>\r\n<b/>");
  ASSERT_TRUE(cve::SplitCommandData("d41d8cd98f00b204e9800998ecf8427e\r\n", checksum, document));
  EXPECT_EQ(document, "");
  EXPECT_EQ(cve::Md5Hex("", 0), checksum) << "lower-case hex, as the server writes it";
}

TEST(LinkParse, HashKeyAndLanSensorHeaders) {
  EXPECT_TRUE(cve::HashKeyFlagAfter("u1", "c1", "c2", "u1", "u2", false));
  EXPECT_TRUE(cve::HashKeyFlagAfter("u2", "c1", "c2", "u1", "u2", false));
  EXPECT_FALSE(cve::HashKeyFlagAfter("c2", "c1", "c2", "u1", "u2", true));
  EXPECT_TRUE(cve::HashKeyFlagAfter("U1", "c1", "c2", "u1", "u2", true)) << "no match keeps the flag";
  EXPECT_TRUE(cve::LanSensorOn("1"));
  EXPECT_FALSE(cve::LanSensorOn("0"));
  EXPECT_FALSE(cve::LanSensorOn("2"));
  EXPECT_THROW(cve::LanSensorOn("on"), util::ConversionException);
  EXPECT_THROW(cve::LanSensorOn(""), util::ConversionException);
}

cve::kolinkInfo::Server ServerT(const std::string& address) {
  cve::kolinkInfo::Server server;
  server.Address.value = address;
  return server;
}

std::string OrderT(const std::vector<cve::kolinkInfo::ServerPriorityBlock>& blocks) {
  std::string text;
  for (const auto& block : blocks) {
    text += "[";
    for (const auto& server : block.servers) text += server.Address.value + " ";
    text += "]";
  }
  return text;
}

TEST(LinkParse, TheLastServerMovesToTheFrontOfItsOwnBlock) {
  std::vector<cve::kolinkInfo::ServerPriorityBlock> blocks(2);
  blocks[0].servers = {ServerT("a"), ServerT("b")};
  blocks[1].servers = {ServerT("c"), ServerT("d"), ServerT("e")};
  EXPECT_EQ(OrderT(cve::OrderServers(blocks, "e")), "[a b ][e c d ]");
  EXPECT_EQ(OrderT(cve::OrderServers(blocks, "b")), "[b a ][c d e ]");
  EXPECT_EQ(OrderT(cve::OrderServers(blocks, "")), "[a b ][c d e ]");
  EXPECT_EQ(OrderT(cve::OrderServers(blocks, "z")), "[a b ][c d e ]");
}

struct CommandsT : cve::CommandProvider {
  std::vector<std::string> calls;
  void BeginCommandGUIDs() override { calls.push_back("begin"); }
  void HandleCommandGUID(const std::string& guid) override { calls.push_back("guid " + guid); }
  std::vector<std::string> GetNewGUIDs() override { return {}; }
  void HandleCommandData(const std::string& guid, const std::string& document) override {
    calls.push_back("data " + guid + " " + document);
  }
  std::string GetCommandStatus() override { return ""; }
};

struct SettingsT : cve::SettingsProvider {
  std::vector<bool> states;
  void HandleHashKeyState(const bool& state) override { states.push_back(state); }
};

struct EngineWithProvidersT {
  explicit EngineWithProvidersT(const std::string& kolink = "") {
    if (!kolink.empty()) testkit::WriteFile(dir / "kolink.xml", kolink);
    cve::PathSetting paths;
    paths.configDir = paths.dataDir = paths.tempDir = dir.path();
    communicator = std::make_unique<cve::Communicator>(agent, boost::make_shared<cve::MemDataStore>(), commands,
                                                       boost::shared_ptr<cve::LogProvider>(), settings, paths);
  }
  cve::KolinkCommunicatorImpl& engine() { return communicator->GetEngine(); }
  testkit::ScratchDir dir;
  cve::AgentInfo agent{0, {}, "", "", "", "", "", "", ""};
  boost::shared_ptr<CommandsT> commands = boost::make_shared<CommandsT>();
  boost::shared_ptr<SettingsT> settings = boost::make_shared<SettingsT>();
  std::unique_ptr<cve::Communicator> communicator;
};

TEST(LinkEngineIndex, TheIndexIsStoredAndItsHeadersReachTheProviders) {
  EngineWithProvidersT t;
  const std::string index = "<GroupIndex GroupID=\"g\"><KolinkFile Checksum=\"00\"/></GroupIndex>";
  const std::string guid(32, 'A');
  t.engine().ApplyIndexAnswer(std::vector<unsigned char>(index.begin(), index.end()),
                              {{"Ovr-CommandGUID", guid + "B"}, {"Ovr-HashKey", "uck"}, {"Ovr-LANSensor", "1"}},
                              "chk", "ck", "uchk", "uck");
  EXPECT_EQ(testkit::ReadFile(t.dir / "Index2.xml"), index);
  EXPECT_EQ(t.commands->calls, (std::vector<std::string>{"begin", "guid " + guid, "guid B"}));
  EXPECT_EQ(t.settings->states, std::vector<bool>{false}) << "a user key: the provider hears false";

  // An answer that is not an index leaves the stored one; the headers still
  // count, and an unreadable LAN-sensor value ends the step quietly.
  const std::string junk = "not xml";
  t.commands->calls.clear();
  t.engine().ApplyIndexAnswer(std::vector<unsigned char>(junk.begin(), junk.end()), {{"Ovr-CommandGUID", ""}}, "chk",
                              "ck", "uchk", "uck");
  EXPECT_EQ(testkit::ReadFile(t.dir / "Index2.xml"), index);
  EXPECT_EQ(t.commands->calls, std::vector<std::string>{"begin"});
  EXPECT_NO_THROW(t.engine().ApplyIndexAnswer(std::vector<unsigned char>(index.begin(), index.end()),
                                              {{"Ovr-LANSensor", "x"}}, "", "", "", ""));
}

TEST(LinkEngineCommands, OnlyCommandsWithTheirChecksumReachTheProviderAndLeaveThePendingList) {
  EngineWithProvidersT t(
      "<ServerSettings><CommConf><AgentCommunicationSetting CommunicationMode=\"PULL\"/></CommConf>"
      "</ServerSettings>");
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  // Awaited in lower case by a trigger (the engine is stopped: nothing runs).
  t.communicator->TriggerHeartbeat(0, 1, 5, {"0123456789abcdef0123456789abcdef", "other"});
  ASSERT_TRUE(t.engine().GetPendingRequest().commandPending);
  const std::string document = "<Command/>";
  const std::string digest = cve::Md5Hex(document.data(), document.size());
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(t.engine().ApplyCommandData(guid, "no line break"));
  EXPECT_FALSE(t.engine().ApplyCommandData(guid, upper + "\r\n" + document)) << "another letter case is refused";
  EXPECT_FALSE(t.engine().ApplyCommandData(guid, cve::Md5Hex("x", 1) + "\r\n" + document));
  EXPECT_TRUE(t.commands->calls.empty());
  EXPECT_TRUE(t.engine().GetPendingRequest().commandPending) << "a refused command leaves the request";
  EXPECT_TRUE(t.engine().ApplyCommandData(guid, digest + "\r\n" + document));
  EXPECT_EQ(t.commands->calls, std::vector<std::string>{"data " + guid + " " + document});
  EXPECT_FALSE(t.engine().GetPendingRequest().commandPending);
  EXPECT_EQ(t.engine().GetPendingRequest().items, std::list<std::string>{"other"});
}

}  // namespace
