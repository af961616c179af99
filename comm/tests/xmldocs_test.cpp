// The link's documents: read, write, read again over server-shaped
// fixtures; the digest comparison that spares downloads; what SaveRaw
// refuses; the link settings' own rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "bexutil/util.h"
#include "comm/store/exceptions.h"
#include "comm/tests/linkfixtures.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/index2info.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"
#include "comm/xml/serverinfo.h"
#include "comm/tests/commtest.h"
#include "testkit/scratchdir.h"

namespace {

using commtest::At;
using commtest::Read;
using commtest::Write;

using namespace cve;

// Returns the raw status of system(), 0 on success. For a pipeline that is the status of its last
// command, so a failing xmllint in front of sed does not show here.
int Shell(const std::string& command) { return system(command.c_str()); }

// Reads a document from memory into a fresh model, so what the text leaves out keeps its default.
// Parse errors and a wrong root element come out as exceptions.
template <typename T>
T Parse(const std::string& text) {
  T model;
  FileManager<T>::Parse(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()),
                        model);
  return model;
}

// The store gets an empty path function because just the digest over memory is wanted. Calling
// anything that needs the path would throw.
std::vector<unsigned char> StoreMd5(const std::string& text) {
  FileDataStore store{boost::function<std::string()>()};
  return store.CalcMD5(std::vector<unsigned char>(text.begin(), text.end()));
}

// Hides the model type behind functions, so that documents of different types fit into one list
// and go through the same loop.
struct DocCase {
  const char* name;
  std::function<std::string()> fixture;
  // read, write, read again, write again: the canonical text of each pass
  std::function<std::string(const std::string&)> canonical;
  std::function<bool(const std::string& path, const std::vector<unsigned char>&)> current;
};

// Binds the model type T into the two functions. The manager is built anew for each check, so
// nothing read for one path carries over to the next.
template <typename T>
DocCase Case(const char* name, std::function<std::string()> fixture) {
  return {name, fixture, [](const std::string& text) { return util::ToText(Parse<T>(text)); },
          [](const std::string& path, const std::vector<unsigned char>& digest) {
            FileManager<T> manager(At(path));
            return manager.IsMD5Current(digest);
          }};
}

TEST(XmlDocs, RoundTripCanonicalAndCurrentAcrossLayouts) {
  testkit::ScratchDir dir;
  std::vector<DocCase> cases = {
      Case<kolinkInfo::KolinkInfo>("kolink", linkfixtures::Kolink),
      Case<index2Info::Index2Info>("index", linkfixtures::Index),
      Case<registrationInfo::RegistrationInfo>("reginfo", linkfixtures::RegInfo),
      Case<registrationResponseInfo::RegistrationResponseInfo>("regresult", linkfixtures::RegResult),
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = c.canonical(c.fixture());
    // Reading the canonical text and writing it again must change nothing. The digests depend on
    // this, since they are compared over the canonical text.
    std::string twice = c.canonical(once);
    EXPECT_EQ(once, twice);
    std::string canonicalPath = dir / (std::string(c.name) + ".xml");
    Write(canonicalPath, once);
    EXPECT_EQ(Shell("xmllint --noout " + canonicalPath), 0);
    // A stored copy in another layout is current for the canonical digest,
    // so is the server's own text; another digest is not.
    std::string formatted = dir / (std::string(c.name) + "-formatted.xml");
    // Indents the document and turns the leading spaces into a tab, giving the same content in
    // another layout.
    ASSERT_EQ(Shell("xmllint --format " + canonicalPath + " | sed 's/^  */\\t/' > " + formatted), 0);
    // Guards the next check: with identical text it would pass without proving that layout is
    // ignored.
    ASSERT_NE(Read(formatted), once);
    // This can match only if the manager parses the stored file and writes it canonically before
    // taking the digest; the raw bytes differ.
    EXPECT_TRUE(c.current(formatted, StoreMd5(once)));
    std::string original = dir / (std::string(c.name) + "-original.xml");
    Write(original, c.fixture());
    EXPECT_TRUE(c.current(original, StoreMd5(once)));
    // A single added space in the digested text is enough for a mismatch.
    EXPECT_FALSE(c.current(original, StoreMd5(once + " ")));
    // A missing file counts as not current and does not throw, so a first download needs no
    // special case.
    EXPECT_FALSE(c.current(dir / "missing.xml", StoreMd5(once)));
  }
}

TEST(XmlDocs, KolinkFieldsAndWriteOrder) {
  auto model = Parse<kolinkInfo::KolinkInfo>(linkfixtures::Kolink());
  EXPECT_EQ(model.DomainId.value, "dom-1");
  const auto& blocks = model.commConf.serverList.blocks;
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].servers.size(), 2u);
  ASSERT_EQ(blocks[1].servers.size(), 1u);
  EXPECT_EQ(blocks[0].servers[0].HttpsPort.value, 8443);
  // An absent attribute reads as its default, 443 here, and isSet tells it apart from a port that
  // was given.
  EXPECT_EQ(blocks[0].servers[1].HttpsPort.value, 443);
  EXPECT_FALSE(blocks[0].servers[1].HttpsPort.isSet);
  EXPECT_EQ(blocks[1].servers[0].Protocol.value, "http");
  ASSERT_EQ(model.commConf.serverCertList.certificates.size(), 2u);
  EXPECT_EQ(model.commConf.serverCertList.certificates[0].text,
            "-----BEGIN CERTIFICATE-----\r\nQUJD\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_EQ(model.commConf.serverCertList.certificates[1].text, "second & <text>");
  EXPECT_EQ(model.vpnEnforcer.UdpPortForEnforcer.value, 5000);
  const auto& acs = model.commConf.agentCommunicationSetting;
  EXPECT_TRUE(acs.exists);
  EXPECT_EQ(acs.PushHeartbeatSeconds.value, 900);
  // The 900 above is a default, so it must not appear when the model is written.
  EXPECT_FALSE(acs.PushHeartbeatSeconds.isSet);
  std::string text = util::ToText(model);
  // Numbers before strings; unknown names dropped; CR kept as a reference.
  EXPECT_NE(text.find("<Server HttpsPort=\"8443\" HttpsVerifyCA=\"1\" VerifySignatures=\"1\" Address=\"10.0.0.1\" "
                      "Protocol=\"HTTPS\"/>"),
            std::string::npos)
      << text;
  // Attributes that were set are written even when the value is 0, as the randomization range
  // shows. The unset push interval is left out.
  EXPECT_NE(text.find("<AgentCommunicationSetting AlwaysConnect=\"1\" PullHeartbeatSeconds=\"120\" "
                      "RandomizationRange=\"0\" CommunicationMode=\"pull\" Kcs=\"secret-key\"/>"),
            std::string::npos)
      << text;
  // An XML parser turns a literal carriage return into a line feed. Written as a character
  // reference it survives the next read, and the certificate text keeps its line ends.
  EXPECT_NE(text.find("&#13;"), std::string::npos);
  EXPECT_EQ(text.find("Unknown"), std::string::npos);
  EXPECT_EQ(text.find("Extra"), std::string::npos);
}

// Checks which parts of a model reach the text: set attributes, list entries and elements marked
// as existing, together with the parents needed to hold them.
TEST(XmlDocs, KolinkWrittenOnlyWhatIsSet) {
  kolinkInfo::KolinkInfo fresh;
  EXPECT_EQ(util::ToText(fresh), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServerSettings/>\n");
  kolinkInfo::KolinkInfo one;
  kolinkInfo::ServerPriorityBlock block;
  // A list entry is written even when none of its attributes is set, and it brings its enclosing
  // elements along.
  block.servers.emplace_back();
  one.commConf.serverList.blocks.push_back(block);
  EXPECT_EQ(util::ToText(one),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ServerSettings>\n  <CommConf>\n    <ServerList>\n"
            "      <ServerPriorityBlock>\n        <Server/>\n      </ServerPriorityBlock>\n    </ServerList>\n"
            "  </CommConf>\n</ServerSettings>\n");
  kolinkInfo::KolinkInfo defaults;
  // Setting one attribute is enough to get its element written. The log settings have no attribute
  // set and appear because exists is true.
  defaults.commConf.agentCommunicationSetting.CommunicationMode.Set("PUSH");
  defaults.commConf.logSetting.exists = true;
  std::string text = util::ToText(defaults);
  EXPECT_NE(text.find("<AgentCommunicationSetting CommunicationMode=\"PUSH\"/>"), std::string::npos);
  EXPECT_NE(text.find("<LogSetting/>"), std::string::npos);
}

TEST(XmlDocs, PushModeHttpAndHeartbeatInterval) {
  kolinkInfo::AgentCommunicationSetting s;
  // Without a mode in the settings the answer is push, although an empty mode in the table below
  // is not.
  EXPECT_TRUE(IsPushMode(s));
  struct {
    const char* mode;
    bool push;
  } modes[] = {{"PUSH", true}, {"pUsH", true}, {"PULL", false}, {"", false}, {"PUSH ", false}};
  // The comparison ignores case but wants the whole word, so a trailing space already makes it
  // fail.
  for (auto& m : modes) {
    s.CommunicationMode.value = m.mode;
    EXPECT_EQ(IsPushMode(s), m.push) << m.mode;
  }
  kolinkInfo::Server server;
  EXPECT_TRUE(IsHttpProtocol(server));
  server.Protocol.value = "http";
  EXPECT_TRUE(IsHttpProtocol(server));
  server.Protocol.value = "HTTPS";
  EXPECT_FALSE(IsHttpProtocol(server));
  // Intervals from 60 to 172800 seconds (two days) are taken as they are. Outside that range, pull
  // falls back to 300 and push to 900: pull 59 gives 300 and push 172801 gives 900. Any mode other
  // than pull uses the push value, so an empty mode with 600 gives 600 even though IsPushMode
  // denies it.
  struct {
    const char* mode;
    int pull, push, expected;
  } table[] = {{"pull", 60, 0, 60},       {"PULL", 59, 0, 300},  {"PULL", 172800, 0, 172800},
               {"PULL", 172801, 0, 300},  {"PUSH", 9999, 0, 900}, {"", 30, 600, 600},
               {"other", 100, 600, 600},  {"PUSH", 0, 172801, 900}};
  for (auto& row : table) {
    kolinkInfo::AgentCommunicationSetting t;
    t.CommunicationMode.value = row.mode;
    t.PullHeartbeatSeconds.value = row.pull;
    t.PushHeartbeatSeconds.value = row.push;
    EXPECT_EQ(GetHeartbeatInterval(t), row.expected) << row.mode << " " << row.pull << " " << row.push;
  }
}

TEST(XmlDocs, IndexReadsTidefetchAndWritesNumbersFirst) {
  auto index = Parse<index2Info::Index2Info>(linkfixtures::Index());
  EXPECT_EQ(index.profile.Checksum.value, "ab");
  EXPECT_TRUE(index.kolinkFile.exists);
  ASSERT_EQ(index.tidefetch.files.size(), 2u);
  // The size is signed, and a negative value is kept as read.
  EXPECT_EQ(index.tidefetch.files[1].FullSize.value, -3);
  // The Engine has a file list of its own; its entry is not among the two counted above.
  ASSERT_EQ(index.tidefetch.engine.files.size(), 1u);
  EXPECT_EQ(index.tidefetch.engine.files[0].Seq.value, "9");
  EXPECT_FALSE(index.lsProfile.exists);
  std::string text = util::ToText(index);
  // Numeric attributes come first, then the strings, whatever order the input had. The canonical
  // text, and with it the digest, relies on this fixed order.
  EXPECT_NE(text.find("<File DeltaFlag=\"1\" FullSize=\"100\" Checksum=\"c\" Moniker=\"A\" Seq=\"1\"/>"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("outside"), std::string::npos);
  // An Engine without files still comes back.
  auto bare = Parse<index2Info::Index2Info>("<GroupIndex><Tidefetch><Engine/></Tidefetch></GroupIndex>");
  // An empty element is remembered through exists, since there is no attribute or file to show
  // that it was there.
  EXPECT_TRUE(bare.tidefetch.engine.exists);
  EXPECT_NE(util::ToText(bare).find("<Engine/>"), std::string::npos);
}

// The list counts prove that entries are taken by their place in the tree and not by element name
// alone.
TEST(XmlDocs, RegistrationDocumentsKeepOrderAndRules) {
  auto reg = Parse<registrationInfo::RegistrationInfo>(linkfixtures::RegInfo());
  EXPECT_EQ(reg.qrvHostInfo.disks.size(), 2u);  // the Disk inside DNSs is not a disk
  EXPECT_EQ(reg.qrvHostInfo.dnss.items.size(), 2u);
  // The largest signed 64-bit number, so a narrower type or a detour through floating point would
  // show here.
  EXPECT_EQ(reg.qrvHostInfo.memory.Size.value, 9223372036854775807LL);
  EXPECT_EQ(reg.qrvHostInfo.publicKey.keyText, "KEYTEXT");
  std::string text = util::ToText(reg);
  EXPECT_NE(text.find("<Disk Letter=\"/\" Size=\"10\" Free=\"5\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<PublicKey KeySize=\"2048\" Updated=\"1\" Algorithm=\"RSA\">KEYTEXT</PublicKey>"),
            std::string::npos);
  // The key text alone writes no PublicKey.
  registrationInfo::RegistrationInfo keyOnly;
  // Unlike an attribute, the element's text does not cause it to be written, so code that fills in
  // a key must also set an attribute.
  keyOnly.qrvHostInfo.publicKey.keyText = "k";
  EXPECT_EQ(util::ToText(keyOnly).find("PublicKey"), std::string::npos);

  auto result = Parse<registrationResponseInfo::RegistrationResponseInfo>(linkfixtures::RegResult());
  EXPECT_EQ(result.regResult.AgentId.value, "agent-1");
  const auto& handlers = result.qrvServerVersionInfo.dataHandlerList.handlers;
  ASSERT_EQ(handlers.size(), 3u);
  // Handlers keep the order of the document.
  EXPECT_EQ(handlers[2].TechID.value, "t3");
  std::string out = util::ToText(result);
  EXPECT_NE(out.find("<DataHandler Version=\"2\" NameSpace=\"n\" TechID=\"t2\"/>"), std::string::npos) << out;
  EXPECT_NE(out.find("<RegResult PolicyMode=\"2\" NewAgent=\"1\" AgentId=\"agent-1\" GroupId=\"grp\"/>"),
            std::string::npos);
  registrationResponseInfo::RegistrationResponseInfo empty;
  EXPECT_EQ(util::ToText(empty), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QRVRegResult/>\n");
}

TEST(XmlDocs, ServerInfoDocumentsReadOnly) {
  auto global = Parse<globalIndex::GlobalIndex>(linkfixtures::GlobalIndex());
  EXPECT_TRUE(global.gupList.exists);
  // An attribute that is present but empty counts as set; the absent password below does not.
  EXPECT_TRUE(global.gupList.Checksum.isSet);
  EXPECT_EQ(global.gupList.Checksum.value, "");
  EXPECT_EQ(global.gupList.FileName.value, "gup.xml");
  auto omt = Parse<omtInfo::OMTInfo>(linkfixtures::OmtInfo());
  EXPECT_EQ(omt.enrollment.DeviceID.value, "dev-1");
  EXPECT_FALSE(omt.enrollment.Password.isSet);
  // A document of another kind is refused by its root element and does not come back as an empty
  // model.
  EXPECT_THROW(Parse<omtInfo::OMTInfo>(linkfixtures::GlobalIndex()), util::XMLRootNodeMismatchException);
}

// SaveRaw must validate before it touches the file. A refused document leaves the stored bytes as
// they were and calls no listener, so what is on disk stays the last good version.
TEST(XmlDocs, SaveRawRefusesAndKeepsTheStoredFile) {
  testkit::ScratchDir dir;
  std::string kolinkPath = dir / "kolink.xml", indexPath = dir / "Index2.xml";
  FileManager<kolinkInfo::KolinkInfo> kolink(At(kolinkPath));
  FileManager<index2Info::Index2Info> index(At(indexPath));
  int notified = 0;
  // Counts the notifications. It must reach 1 with the good document and stay there through the
  // three refusals.
  kolink.AddChangeListener([&] { ++notified; });
  std::string good = linkfixtures::Kolink();
  kolink.SaveRaw(std::vector<unsigned char>(good.begin(), good.end()));
  EXPECT_EQ(Read(kolinkPath), good);  // exactly the given bytes
  EXPECT_EQ(notified, 1);
  // The explicit length takes in the zero byte and the x behind it: 17 characters of a complete
  // element plus 2. Reading it as a C string would stop at the zero and accept the document.
  std::string wrongRoot = "<GroupIndex/>", notXml = "<ServerSettings>", embeddedNul = std::string("<ServerSettings/>\0x", 19);
  EXPECT_THROW(kolink.SaveRaw(std::vector<unsigned char>(wrongRoot.begin(), wrongRoot.end())),
               util::XMLRootNodeMismatchException);
  EXPECT_THROW(kolink.SaveRaw(std::vector<unsigned char>(notXml.begin(), notXml.end())),
               util::XMLCannotCreateDocException);
  EXPECT_THROW(kolink.SaveRaw(std::vector<unsigned char>(embeddedNul.begin(), embeddedNul.end())),
               util::XMLCannotCreateDocException);
  EXPECT_EQ(Read(kolinkPath), good);
  EXPECT_EQ(notified, 1);
  std::string goodIndex = linkfixtures::Index();
  index.SaveRaw(std::vector<unsigned char>(goodIndex.begin(), goodIndex.end()));
  // The root is right and the text is well formed, but the flag is not a number. Its refusal shows
  // that the attributes are read before anything is stored.
  std::string badFlag = "<GroupIndex><Tidefetch><File DeltaFlag=\"x\"/></Tidefetch></GroupIndex>";
  EXPECT_THROW(index.SaveRaw(std::vector<unsigned char>(badFlag.begin(), badFlag.end())),
               util::XMLAttributeWrongTypeException);
  EXPECT_EQ(Read(indexPath), goodIndex);
  // A damaged stored link settings file is never current, so it gets replaced.
  Write(kolinkPath, good.substr(0, good.size() / 2));
  // The digest is that of the complete document, yet the cut file does not parse. The answer is
  // false and not an exception, which allows the file to be replaced.
  EXPECT_FALSE(kolink.IsMD5Current(StoreMd5(util::ToText(Parse<kolinkInfo::KolinkInfo>(good)))));
  // Save and IsInfoCurrent agree.
  auto model = Parse<kolinkInfo::KolinkInfo>(good);
  kolink.Save(model);
  // What Save writes must compare equal to the model it came from, or an unchanged model would be
  // taken for a new one.
  EXPECT_TRUE(kolink.IsInfoCurrent(model));
  EXPECT_EQ(kolink.Load(LoadParams(true)).DomainId.value, "dom-1");
  FileManager<kolinkInfo::KolinkInfo> missing(At(dir / "none.xml"));
  // The flag in LoadParams decides about a missing file: with false a model of defaults comes
  // back, here the pull interval of 300, and with true the load throws.
  EXPECT_EQ(missing.Load(LoadParams(false)).commConf.agentCommunicationSetting.PullHeartbeatSeconds.value, 300);
  EXPECT_THROW(missing.Load(LoadParams(true)), util::FileNotFoundException);
}

}  // namespace
