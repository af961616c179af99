// Registration and requests over the management link against mgmtsrv
// speaking the protocol (--kcs), through cvetool and through a channel in
// this process: verified HTTPS, signed answers, the payload frame, the
// encrypted query, the sequence resync and the refusals.
#include <gtest/gtest.h>

#include <zlib.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/channel/channelmanager.h"
#include "comm/channel/payload.h"
#include "comm/engine/signaturevalidator.h"
#include "comm/http/transport.h"
#include "comm/messages/requests.h"
#include "comm/registration/poster.h"
#include "comm/store/exceptions.h"
#include "comm/xml/filemanager.h"
#include "standins/bexutil/tests/hostfixture.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using testkit::MgmtServer;

const char kKey[] = "8a1f0c33d29e4b7765a0e1f2c3d4b5a6";

struct Link {
  MgmtServer server;
  testkit::ScratchDir dir;
  std::string kolink, data, config;

  explicit Link(MgmtServer::Options options = {}, const std::string& extra = "")
      : server([&] {
          options.kcs = kKey;
          return options;
        }()) {
    if (!server.ok()) return;
    config = dir / "config";
    data = dir / "data";
    testkit::Run({"mkdir", "-p", config, data});
    kolink = config + "/kolink.xml";
    testkit::WriteFile(kolink, Kolink(extra));
  }

  std::string Kolink(const std::string& extra) const {
    return "<?xml version=\"1.0\"?>\n<ServerSettings DomainId=\"dom-1\"><CommConf><ServerCertList>"
           "<Certificate Name=\"ca\">" +
           testkit::ReadFile(MgmtServer::PkiFile("ca.pem")) + "</Certificate><Certificate Name=\"sign\">" +
           testkit::ReadFile(MgmtServer::PkiFile("sign.pem")) +
           "</Certificate></ServerCertList><ServerList Name=\"l\"><ServerPriorityBlock Name=\"b\">"
           "<Server Protocol=\"HTTPS\" Address=\"127.0.0.1\" HttpsPort=\"" +
           std::to_string(server.port()) +
           "\" HttpsVerifyCA=\"1\" VerifySignatures=\"1\"/></ServerPriorityBlock></ServerList>"
           "<AgentCommunicationSetting Kcs=\"" +
           kKey + "\" CommunicationMode=\"pull\" AlwaysConnect=\"1\" " + extra + "/></CommConf></ServerSettings>\n";
  }

  testkit::RunResult Tool(std::vector<std::string> args, const std::string& dataDir = "") const {
    args.insert(args.begin(), testkit::ProgramPath("cvetool"));
    args.insert(args.end(), {"--kolink", kolink, "--data-dir", dataDir.empty() ? data : dataDir});
    return testkit::Run(args);
  }
  size_t Requests() const { return server.Requests().size(); }
  size_t Registrations() const {
    size_t n = 0;
    for (const auto& line : server.Requests()) n += line.find("/hubreg/") != std::string::npos;
    return n;
  }
  std::vector<std::string> Queries() const {
    std::vector<std::string> lines;
    std::string text = testkit::ReadFile(server.stateDir() + "/queries.log");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  bool Exists(const std::string& name) const { return testkit::FileExists(data + "/" + name); }
};

#define START_LINK(name, ...) \
  Link name{__VA_ARGS__};     \
  if (!name.server.ok()) GTEST_SKIP() << "no test server: " << name.server.error()

std::string Attribute(const std::string& xml, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(xml, match, std::regex(" " + name + "=\"([^\"]*)\""))) return "<absent>";
  return match[1];
}

std::string Element(const std::string& xml, const std::string& name) {
  size_t from = xml.find("<" + name), to = xml.find("</" + name + ">");
  return from == std::string::npos || to == std::string::npos ? "<absent>" : xml.substr(from, to - from);
}

std::string Keys(const std::string& queryLine) {
  std::string query = queryLine.substr(queryLine.find('\t') + 1), keys;
  for (size_t at = 0; at < query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    keys += (keys.empty() ? "" : ",") + query.substr(at, query.find('=', at) - at);
    at = end + 1;
  }
  return keys;
}

std::string Gzip(const std::string& in) {
  std::string out(compressBound(in.size()) + 64, '\0');
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The answer frame for action 3 (encrypted): cipher text and plain length.
std::string Encrypted(const std::string& plain) {
  auto cipher = cve::EncryptPayload(kKey, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<unsigned int>(plain.size()));
  std::string out(cipher.begin(), cipher.end());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(plain.size() >> (8 * i)));
  return out;
}

TEST(RegisterE2E, RegistersOnceAndTheServerKeepsTheHostData) {
  START_LINK(link);
  testkit::ScratchDir host;
  hostfixture::Build(host.path());
  auto first = link.Tool({"register", "--root", host.path()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string agent = first.out.substr(0, first.out.find('\n'));
  EXPECT_EQ(agent.rfind("agent-", 0), 0u) << first.out;
  EXPECT_TRUE(link.Exists("registrationInfo.xml"));
  EXPECT_TRUE(link.Exists("registration.xml"));
  const std::string stored = testkit::ReadFile(link.server.stateDir() + "/registrations/" + agent + ".xml");
  auto hostInfo =
      testkit::Run({testkit::ProgramPath("cvetool"), "hostinfo", "--kolink", link.kolink, "--root", host.path()});
  ASSERT_EQ(hostInfo.status, 0) << hostInfo.err;
  for (const char* name : {"HardwareKey", "LoginUser", "ComputerName"})
    EXPECT_EQ(Attribute(stored, name), Attribute(hostInfo.out, name)) << name;
  EXPECT_EQ(Attribute(stored, "HardwareKey"), "0123456789abcdef0123456789abcdef");
  EXPECT_NE(Element(stored, "QRVNICs").find("52:54:00:aa:bb:01"), std::string::npos) << stored;
  EXPECT_EQ(Element(stored, "QRVNICs"), Element(hostInfo.out, "QRVNICs"));
  // The first request was the registration, in the encrypted body form.
  auto log = link.server.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("POST\t/hubreg/hubreg.dll?l=2\t"), std::string::npos);
  EXPECT_EQ(link.server.Body(1).find("QRVRegData"), std::string::npos) << "sent in clear";

  auto second = link.Tool({"register", "--root", host.path()});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, agent + "\n");
  EXPECT_EQ(link.Requests(), 1u) << "a registered agent sends nothing";

  // The direct form, from another data directory, gets the same identity.
  testkit::ScratchDir other;
  auto direct = link.Tool({"register", "--direct", "--root", host.path()}, other.path());
  ASSERT_EQ(direct.status, 0) << direct.out << direct.err;
  EXPECT_EQ(direct.out, agent + "\n");
  EXPECT_TRUE(testkit::FileExists(other / "registration.xml"));
  // That directory's counter starts at 0: the server resets it once.
  EXPECT_EQ(link.Requests(), 3u);
  EXPECT_EQ(link.Tool({"register", "--direct"}, other.path()).status, 0);
  EXPECT_EQ(link.Requests(), 3u);
}

TEST(RegisterE2E, HeartbeatRegistersKeepsTheNumberAndARestartContinuesIt) {
  START_LINK(link);
  auto heartbeat = [&] {
    return testkit::Run(
        {testkit::ProgramPath("cvetool"), "heartbeat", "--config-dir", link.config, "--data-dir", link.data});
  };
  // The server serves no index: each heartbeat ends after registering.
  auto first = heartbeat();
  EXPECT_NE(first.out.find("agent: agent-"), std::string::npos) << first.out;
  const std::string state = testkit::ReadFile(link.data + "/state.xml");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(state, match, std::regex("name=\"csn\">([0-9]+)<"))) << state;
  const unsigned long csn = std::stoul(match[1]);
  EXPECT_GE(csn, 2u);
  heartbeat();
  EXPECT_EQ(link.Registrations(), 1u) << "registered: the second heartbeat does not register";
  // A new registration after a restart numbers on: the server takes it
  // without a resync.
  ASSERT_EQ(unlink((link.data + "/registration.xml").c_str()), 0);
  auto again = heartbeat();
  EXPECT_NE(again.out.find("agent: agent-"), std::string::npos) << again.out << again.err;
  EXPECT_EQ(link.Registrations(), 2u) << "no 468 on a continued number";
  ASSERT_TRUE(std::regex_search(again.out, match, std::regex("csn: ([0-9]+)"))) << again.out;
  EXPECT_GT(std::stoul(match[1]), csn + 1) << "numbered on from the stored value";
}

TEST(RegisterE2E, PayloadsAndDocumentsTravelIntactUnderAnEncryptedQuery) {
  START_LINK(link);
  ASSERT_EQ(link.Tool({"register"}).status, 0);
  testkit::ScratchDir files;
  std::string log;
  for (int i = 0; i < 3000; ++i) log += "line " + std::to_string(i) + " of the application log\n";
  testkit::WriteFile(files / "app.log", log);
  auto sent = link.Tool({"send", "196", "--payload", files / "app.log"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(testkit::ReadFile(link.server.stateDir() + "/payloads/2"), log);
  std::string binary;
  for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>(i * 13 + 7));
  testkit::WriteFile(files / "bin", binary);
  ASSERT_EQ(link.Tool({"send", "323", "--payload", files / "bin"}).status, 0);
  EXPECT_EQ(testkit::ReadFile(link.server.stateDir() + "/payloads/3"), binary);
  const std::string profile = "<Profile Serial=\"7\">" + std::string(3000, 'p') + "</Profile>";
  link.server.PutFile("docs/3", profile);
  auto got = link.Tool({"send", "3"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "status: 200\n" + profile);
  link.server.PutContent("big", binary);
  auto fetched = link.Tool({"fetch", "/content/big", "--range", "1000", "--out", files / "rest"});
  ASSERT_EQ(fetched.status, 0) << fetched.out << fetched.err;
  EXPECT_EQ(testkit::ReadFile(files / "rest"), binary.substr(1000));
  // Only "h=<hex>" on the wire; the server's decryption gives the keys in
  // their order.
  for (const std::string& line : link.server.Requests()) {
    if (line.find("/hubrcv/") != std::string::npos) {
      EXPECT_TRUE(std::regex_search(line, std::regex("\t/hubrcv/hubrcv\\.dll\\?h=[0-9a-f]+\t"))) << line;
    }
  }
  link.Tool({"send", "12"});
  link.Tool({"send", "8"});
  link.Tool({"send", "52"});
  auto queries = link.Queries();
  ASSERT_EQ(queries.size(), 6u);
  EXPECT_EQ(Keys(queries[2]), "action,hostid,chk,ck,uchk,uck,groupid,ClientProductVersion,as,cn,lun,udn");
  EXPECT_EQ(Keys(queries[3]), "action,hostid,chk,ck,uchk,uck,hid,groupid,ClientProductVersion,mode,hbt,as,cn,lun,udn");
  EXPECT_EQ(Keys(queries[4]), "action,hostid,chk,ck,uchk,uck,hid,hostid,cn,cdn,ClientProductVersion,as");
  EXPECT_EQ(Keys(queries[5]),
            "action,hostid,groupid,hid,ClientProductVersion,fn,cdn,lun,udn,tf,tfseq,tflasttriedseq,tftargetseq,"
            "tfcontentstate");
  EXPECT_NE(queries[5].find("&fn=[hex]66696c652e646174&"), std::string::npos) << queries[5];
}

TEST(RegisterE2E, TheServerResetsTheSequenceNumber) {
  START_LINK(link);
  ASSERT_EQ(link.Tool({"register"}).status, 0);
  link.server.PutFile("docs/3", "doc");
  link.server.SetRules("action=3 hit=1 => ssn=41\n");
  ASSERT_EQ(link.Tool({"send", "3"}).status, 0);
  auto queries = link.Queries();
  EXPECT_NE(queries.back().find("&as=43&"), std::string::npos) << queries.back();

  link.server.SetRules("action=3 => ssn=41\n");
  size_t before = link.Requests();
  auto three = link.Tool({"send", "3"});
  EXPECT_EQ(three.out, "ServerException 468\n");
  EXPECT_EQ(link.Requests(), before + 3);

  link.server.SetRules("action=3 => status=468 body=Tarvane-SSN=9\n");
  before = link.Requests();
  EXPECT_EQ(link.Tool({"send", "3"}).out, "ServerException 468\n");
  EXPECT_EQ(link.Requests(), before + 1) << "no prefix: no retry";

  // A captured request replayed: its number is spent.
  link.server.SetRules("");
  ASSERT_EQ(link.Tool({"send", "3"}).status, 0);
  const std::string last = link.server.Requests().back();
  const std::string target = last.substr(last.find("GET\t") + 4, last.find('\t', last.find("GET\t") + 4) - last.find("GET\t") - 4);
  auto replay = testkit::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                              MgmtServer::PkiFile("ca.pem"), link.server.Url(target)});
  EXPECT_EQ(replay.out, "468");
  // The server knows agents by their registration and hash keys only.
  auto status = [&](const std::string& query) {
    return testkit::Run({"curl", "-sS", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                         MgmtServer::PkiFile("ca.pem"), link.server.Url("/hubrcv/hubrcv.dll?" + query)})
        .out;
  };
  std::string query = link.Queries().back();
  query = query.substr(query.find('\t') + 1);
  query = std::regex_replace(query, std::regex("&as=[0-9]+&"), "&as=4000000&");
  EXPECT_EQ(status(std::regex_replace(query, std::regex("&chk=[0-9a-f]+"), "&chk=00")), "412");
  EXPECT_EQ(status(std::regex_replace(query, std::regex("hostid=[^&]+"), "hostid=agent-unknown")), "412");
  EXPECT_EQ(status(query), "200");
}

// The three header lines of a registration body the server logged.
std::pair<std::string, std::string> SessionAndNumber(const std::string& body) {
  std::vector<unsigned char> key = util::HexToBinary(kKey);
  crypto::TwoFish cipher(key.data(), key.size());
  auto plain = cipher.DecryptUnsignedChar(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string text(plain.begin(), plain.end());
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("s_session_id: ([0-9a-f]+)\r\nTarvane-SSN: ([0-9]+)\r\n")))
    return {};
  return {match[1], match[2]};
}

TEST(RegisterE2E, ARegistrationRepeatedAfter468CarriesANewNumberAndSession) {
  for (bool direct : {false, true}) {
    START_LINK(link);
    link.server.SetRules("path=/hubreg hit=1 => ssn=41\n");
    std::vector<std::string> args = {"register"};
    if (direct) args.push_back("--direct");
    auto got = link.Tool(args);
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    ASSERT_EQ(link.Requests(), 2u);
    auto first = SessionAndNumber(link.server.Body(1)), second = SessionAndNumber(link.server.Body(2));
    ASSERT_FALSE(second.first.empty());
    EXPECT_NE(first.first, second.first) << "session, direct=" << direct;
    EXPECT_NE(first.second, second.second);
    EXPECT_GT(std::stoul(second.second), 41u);
  }
}

TEST(RegisterE2E, StatusesMapToTheirClasses) {
  START_LINK(link);
  ASSERT_EQ(link.Tool({"register"}).status, 0);
  struct Case {
    const char* rule;
    const char* out;
  };
  link.server.PutFile("nostatus", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n");
  const Case cases[] = {
      {"status=503", "ServiceUnavailableException 503"}, {"status=470", "DuplicatedHardwareIDException 470"},
      {"status=469", "ContentPendingException 469"},     {"status=429", "TooManyRequestsException 429"},
      {"status=403", "ServerDownException 403"},         {"status=412", "RegistrationRequiredException 412"},
      {"status=500", "InternalServerException 500"},     {"raw=@nostatus", "RequestNotSupportException 0"},
      {"status=404", "ServerException 404"},             {"redirect=/content/x", "ServerException 302"},
  };
  for (const Case& c : cases) {
    link.server.SetRules(std::string("action=3 => ") + c.rule + "\n");
    EXPECT_EQ(link.Tool({"send", "3"}).out, std::string(c.out) + "\n") << c.rule;
  }
  link.server.SetRules("");
  EXPECT_EQ(link.Tool({"fetch", "/content/missing"}).out, "ServerDownException 403\n");
}

TEST(RegisterE2E, ForgedOrBrokenRegistrationAnswersAreRefusedAndNothingStored) {
  START_LINK(link);
  const std::string good = "<QRVRegResult><RegResult%20AgentId=\"a1\"%20ComputerId=\"c1\"/></QRVRegResult>";
  const std::string cases[] = {
      "body=" + good + " sign=bad",
      "body=" + good + " sign=none",
      "body=" + good + " sign=otherkey",
      "body=not%20xml sign=good",
      "body=<Other/> sign=good",
      "body=<QRVRegResult><RegResult%20AgentId=\"a\"%20PolicyMode=\"x\"/></QRVRegResult> sign=good",
  };
  for (const std::string& rule : cases) {
    link.server.SetRules("path=/hubreg => " + rule + "\n");
    auto got = link.Tool({"register"});
    EXPECT_EQ(got.status, 1) << rule << got.out;
    EXPECT_FALSE(link.Exists("registration.xml")) << rule;
  }
  link.server.SetRules("");
  auto got = link.Tool({"register"});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(link.Exists("registration.xml"));
}

TEST(RegisterE2E, ARogueServerAndATrickledAnswerFail) {
  {
    START_LINK(rogue, MgmtServer::Options{true, "127.0.0.1", "rogue"});
    EXPECT_EQ(rogue.Tool({"register"}).out, "NetException 60\n");
    EXPECT_EQ(rogue.Requests(), 0u) << "nothing sent to a rogue server";
    EXPECT_FALSE(rogue.Exists("registration.xml"));
  }
  START_LINK(link, {}, "HttpTimeoutSeconds=\"1\"");
  link.server.SetRules("path=/hubreg => bodysize=200 trickle=1/100 sign=good\n");
  EXPECT_EQ(link.Tool({"register"}).out, "TimeoutException 28\n");
  EXPECT_FALSE(link.Exists("registration.xml"));
}

TEST(RegisterE2E, HostileAnswerFramesAreLeftAsTheyCame) {
  START_LINK(link);
  ASSERT_EQ(link.Tool({"register"}).status, 0);
  testkit::ScratchDir files;
  // 1 GiB of zeros, gzip-compressed and encrypted.
  std::string bomb;
  {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0'), out(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) {
      stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
      stream.avail_in = static_cast<uInt>(zeros.size());
      do {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, i == 1023 ? Z_FINISH : Z_NO_FLUSH);
        bomb.append(out.data(), out.size() - stream.avail_out);
      } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
  }
  std::string claims4g = Gzip("small document");
  claims4g.replace(claims4g.size() - 4, 4, "\xff\xff\xff\xff");
  std::string oversized(300, 'x');
  for (int i = 0; i < 129; ++i) oversized.push_back('y');
  const uint32_t plainLength = 300;
  for (int i = 0; i < 4; ++i) oversized.push_back(static_cast<char>(plainLength >> (8 * i)));
  struct Case {
    const char* name;
    std::string body;
    std::string expectOut;
    const char* warning;
  };
  const Case cases[] = {
      {"bomb", Encrypted(bomb), bomb, "exceeds the limit"},
      {"claims4g", Encrypted(claims4g), claims4g, "does not decompress"},
      {"oversized", oversized, oversized, "Payload unexpected decrypted size."},
  };
  for (const Case& c : cases) {
    link.server.PutFile(c.name, c.body);
    link.server.SetRules(std::string("action=3 => body=@") + c.name + " sign=good\n");
    // The bytes come back as they came, and the warning says why: the
    // channel never inflated them (what that costs in memory is measured
    // by the benchmarks, not asserted here).
    auto got = link.Tool({"send", "3", "--out", files / "out"});
    ASSERT_EQ(got.status, 0) << c.name << got.out << got.err;
    EXPECT_EQ(testkit::ReadFile(files / "out"), c.expectOut) << c.name;
    EXPECT_NE(got.err.find(c.warning), std::string::npos) << c.name << got.err;
  }
}

TEST(RegisterE2E, StopDuringATrickledGetReturnsWithinTwoSeconds) {
  START_LINK(link);
  ASSERT_EQ(link.Tool({"register"}).status, 0);
  link.server.SetRules("action=3 => bodysize=100000 trickle=10/200 sign=good\n");
  cve::FileManager<cve::kolinkInfo::KolinkInfo> file([&] { return link.kolink; });
  auto settings = file.Load(cve::LoadParams(true));
  cve::FileManager<cve::registrationInfo::RegistrationInfo> request([&] { return link.data + "/registrationInfo.xml"; });
  cve::FileManager<cve::registrationResponseInfo::RegistrationResponseInfo> response(
      [&] { return link.data + "/registration.xml"; });
  auto csn = boost::make_shared<util::SynchronizedNumber<unsigned int>>();
  csn->SetValue(1000);
  cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
  cve::CommChannelManager manager(csn, agent, request.Load(cve::LoadParams(true)),
                                  response.Load(cve::LoadParams(true)));
  http::OpenSSLHelper::Initialize();
  auto certificates = boost::make_shared<http::CertProvider>();
  certificates->UpdateAdditionalCertificates(cve::CertificateTexts(settings));
  const auto& server = settings.commConf.serverList.blocks.at(0).servers.at(0);
  auto channel = manager.CreateChannel(server, kKey,
                                       cve::CreateSignatureValidator(true, settings.commConf.serverCertList.certificates),
                                       {}, certificates, 60);
  std::string outcome;
  std::thread sender([&] {
    try {
      cve::GetProfileMessage message;
      channel->Send(message, 0, {});
      outcome = "returned";
    } catch (const util::OperationAbortedException&) {
      outcome = "aborted";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return link.Requests() >= 2; }, std::chrono::seconds(20)));
  auto started = std::chrono::steady_clock::now();
  manager.Stop();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(outcome, "aborted");
  cve::GetProfileMessage message;
  EXPECT_THROW(channel->Send(message, 0, {}), util::IllegalStateException);
  EXPECT_THROW(manager.CreateChannel(server, kKey, cve::CreateSignatureValidator(false, {}), {}, certificates, 60),
               util::IllegalStateException);
}

TEST(RegisterE2E, TheServerFormReportsEveryRequestAndEndsOnErrors) {
  START_LINK(link);
  cve::FileManager<cve::kolinkInfo::KolinkInfo> file([&] { return link.kolink; });
  auto settings = file.Load(cve::LoadParams(true));
  http::OpenSSLHelper::Initialize();
  auto certificates = boost::make_shared<http::CertProvider>();
  certificates->UpdateAdditionalCertificates(cve::CertificateTexts(settings));
  const auto& server = settings.commConf.serverList.blocks.at(0).servers.at(0);
  cve::registrationInfo::RegistrationInfo request;
  request.agentInfo.HardwareKey.Set("hw-poster");
  struct Case {
    const char* rules;
    size_t requests;
  };
  for (const Case& c : {Case{"path=/hubreg => status=500\n", 1}, Case{"path=/hubreg => ssn=7\n", 3}}) {
    link.server.SetRules(c.rules);
    auto csn = boost::make_shared<util::SynchronizedNumber<unsigned int>>();
    const size_t before = link.Requests();
    std::vector<std::pair<unsigned int, unsigned int>> reports;
    EXPECT_THROW(cve::RegistrationRequestPoster().Post(
                     server, csn, request, settings,
                     [&](unsigned int received, unsigned int sent) { reports.emplace_back(received, sent); },
                     certificates),
                 util::IOException)
        << c.rules;
    EXPECT_EQ(link.Requests() - before, c.requests) << c.rules;
    ASSERT_EQ(reports.size(), c.requests) << c.rules;
    EXPECT_GT(reports[0].first, 0u);
    EXPECT_GT(reports[0].second, 0u);
  }
  // Without Kcs the body goes as it is.
  settings.commConf.agentCommunicationSetting.Kcs.Set("");
  link.server.SetRules("path=/hubreg => status=500\n");
  auto csn = boost::make_shared<util::SynchronizedNumber<unsigned int>>();
  EXPECT_THROW(cve::RegistrationRequestPoster().Post(server, csn, request, settings, {}, certificates),
               util::IOException);
  EXPECT_EQ(link.server.Body(static_cast<int>(link.Requests())).rfind("s_origin_length: ", 0), 0u);
}

}  // namespace

#undef START_LINK
