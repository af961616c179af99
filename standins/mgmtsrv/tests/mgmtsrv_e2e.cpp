// The test management server against curl and openssl only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using testkit::MgmtServer;

// Declares the server in the test's own scope, so it cannot be wrapped in a block, and the skip
// returns from the test. Being variadic lets a braced Options value with commas pass through, as
// the preprocessor would split it into several arguments.
#define START_SERVER(name, ...)                                    \
  MgmtServer name{__VA_ARGS__};                                    \
  if (!name.ok()) GTEST_SKIP() << "no test server: " << name.error()

// Trusts the test CA for this call only. "-sS" drops the progress meter but keeps error messages,
// and the status in the result is curl's exit code.
testkit::RunResult Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--cacert", MgmtServer::PkiFile("ca.pem")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv);
}

TEST(Mgmtsrv, ServesContentWithRangesAndLogsEveryRequest) {
  START_SERVER(server);
  server.PutContent("a", "0123456789");
  EXPECT_EQ(Curl({server.Url("/content/a")}).out, "0123456789");
  EXPECT_EQ(Curl({"-r", "4-", server.Url("/content/a")}).out, "456789");
  EXPECT_EQ(Curl({"-r", "2-3", server.Url("/content/a")}).out, "23");
  // The content has 10 bytes, so a range starting at 20 lies past its end.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-r", "20-", server.Url("/content/a")}).out, "416");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", server.Url("/content/..%2frules")}).out, "404");
  // Content in directories; nothing outside them, nothing hidden.
  testkit::MakeDirs(server.stateDir() + "/content/d", 0755);
  server.PutContent("d/b", "nested");
  server.PutContent("d/.h", "hidden");
  EXPECT_EQ(Curl({server.Url("/content/d/b")}).out, "nested");
  // Without --path-as-is curl would resolve "d/../rules" itself and the server would never see the
  // dots.
  for (const char* path : {"/content/d/../rules", "/content/d//b", "/content/d/.h", "/content/d/"})
    EXPECT_EQ(Curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", server.Url(path)}).out, "404") << path;
  auto posted = Curl({"-H", "X-Test: yes", "--data-binary", "payload bytes", server.Url("/hubrcv/hubrcv.dll?action=195")});
  EXPECT_EQ(posted.status, 0);
  auto log = server.Requests();
  // Five requests for "a" and the encoded path, one for the nested file, four odd paths and the
  // POST make eleven. Index 10 is therefore request number 11, whose body is checked last.
  ASSERT_EQ(log.size(), 11u);
  EXPECT_EQ(log[0].rfind("1\tGET\t/content/a\t", 0), 0u) << log[0];
  EXPECT_NE(log[10].find("POST\t/hubrcv/hubrcv.dll?action=195"), std::string::npos);
  EXPECT_NE(log[10].find("\tX-Test: yes"), std::string::npos);
  EXPECT_EQ(server.Body(11), "payload bytes");
}

TEST(Mgmtsrv, RulesMatchMethodPathActionAndHit) {
  START_SERVER(server);
  // The rule with hit=2 has to stand before the general one for action 12. The first index request
  // raises its count to 1 and falls through to the 200, the second gets the 503, and the third
  // falls through again. "nonsense" has neither a known word nor an arrow.
  server.SetRules(
      "# comments and bad lines are skipped\n"
      "nonsense\n"
      "method=GET path=/hubrcv action=12 hit=2 => status=503\n"
      "method=GET path=/hubrcv action=12 => status=200 header=Ovr-HashKey:abc body=index%20xml\n"
      "method=POST => status=201 reason=Made body=posted\n"
      "=> status=404 body=none\n");
  auto index = [&] {
    return Curl({"-i", server.Url("/hubrcv/hubrcv.dll?hostid=1&action=12")}).out;
  };
  std::string first = index();
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u) << first;
  EXPECT_NE(first.find("Ovr-HashKey: abc"), std::string::npos);
  EXPECT_NE(first.find("\r\n\r\nindex xml"), std::string::npos);
  EXPECT_EQ(index().rfind("HTTP/1.1 503", 0), 0u) << "second hit";
  EXPECT_EQ(index().rfind("HTTP/1.1 200", 0), 0u) << "third hit";
  // "-d" makes curl send a POST, which the GET rules pass over.
  EXPECT_EQ(Curl({"-i", "-d", "x", server.Url("/any")}).out.rfind("HTTP/1.1 201 Made", 0), 0u);
  // A GET with another action fits none of the rules above and reaches the one with the empty
  // match side.
  EXPECT_EQ(Curl({server.Url("/hubrcv/hubrcv.dll?action=4")}).out, "none");
  server.SetRules("=> status=204\n");  // replaced by rename, read on the next request
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", server.Url("/x")}).out, "204");
}

TEST(Mgmtsrv, SignsAndCompressesBodies) {
  START_SERVER(server);
  testkit::ScratchDir dir;
  testkit::Run({"openssl", "x509", "-in", MgmtServer::PkiFile("sign.pem"), "-pubkey", "-noout", "-out", dir / "pub"});
  struct Case {
    const char* sign;
    bool verifies;
  };
  for (Case c : {Case{"good", true}, Case{"bad", false}, Case{"otherkey", false}}) {
    // Signing and gzip are combined to show which bytes the signature covers: curl is not asked to
    // decompress, so the saved body that openssl checks is the compressed one.
    server.SetRules(std::string("=> bodysize=3000 gzip sign=") + c.sign + "\n");
    auto got = Curl({"-D", dir / "head", "-o", dir / "body", server.Url("/x")});
    ASSERT_EQ(got.status, 0) << got.err;
    std::string head = testkit::ReadFile(dir / "head");
    size_t at = head.find("Ovr-Signatue: ");
    ASSERT_NE(at, std::string::npos) << head;
    // 14 is the length of "Ovr-Signatue: "; the value runs up to the carriage return that ends the
    // header line.
    std::string hex = head.substr(at + 14, head.find('\r', at) - at - 14);
    std::string sig;
    // openssl wants the raw signature, so each pair of hex digits becomes one byte.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) sig.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    testkit::WriteFile(dir / "sig", sig);
    auto verified = testkit::Run({"openssl", "dgst", "-sha1", "-verify", dir / "pub", "-signature", dir / "sig", dir / "body"});
    EXPECT_EQ(verified.status == 0, c.verifies) << c.sign << verified.out << verified.err;
    // Runs for each signature kind, since a bad signature must leave the body itself intact.
    auto plain = testkit::Run({"sh", "-c", "gzip -dc < " + dir / "body" + " | wc -c"});
    EXPECT_EQ(plain.out, "3000\n");
  }
  server.SetRules("=> body=x sign=none\n");
  EXPECT_EQ(Curl({"-i", server.Url("/x")}).out.find("Ovr-Signatue"), std::string::npos);
}

TEST(Mgmtsrv, FaultsReachTheClient) {
  START_SERVER(server);
  // Returns curl's exit code for one request under the given rules. The limit of 20 seconds keeps
  // a hanging transfer from blocking the test.
  auto code = [&](const std::string& rules, std::vector<std::string> extra = {}) {
    server.SetRules(rules);
    extra.push_back(server.Url("/x"));
    extra.insert(extra.begin(), {"-o", "/dev/null", "--max-time", "20"});
    return Curl(extra).status;
  };
  // curl exits with 18 when a transfer ends before the announced length, here after 100 of 1000
  // bytes.
  EXPECT_EQ(code("=> cut=100 bodysize=1000\n"), 18);
  // 52 is curl's code for a connection closed without a single byte of answer.
  EXPECT_EQ(code("=> close\n"), 52);
  EXPECT_EQ(code("=> length=50 body=short\n"), 18);
  // Success means curl also saw the final zero chunk, as a chunked body without it would count as
  // incomplete.
  EXPECT_EQ(code("=> huge=300000\n"), 0);
  // "-Y 1 -y 1" gives up when the rate stays below 1 byte a second for 1 second. One byte every 3
  // seconds is slower than that, and curl reports it as a timeout, 28.
  EXPECT_EQ(code("=> trickle=1/3000 bodysize=10\n", {"-Y", "1", "-y", "1"}), 28);
  EXPECT_EQ(code("=> delay=200 body=late\n"), 0);
  server.SetRules("=> redirect=https://127.0.0.2:1/elsewhere\n");
  // The rule names no status, so the 302 comes from ParseRules. curl does not follow redirects by
  // default, and the target is never contacted.
  std::string redirected = Curl({"-i", server.Url("/x")}).out;
  EXPECT_EQ(redirected.rfind("HTTP/1.1 302", 0), 0u);
  EXPECT_NE(redirected.find("Location: https://127.0.0.2:1/elsewhere"), std::string::npos);
  server.PutFile("raw", "HTTP/1.1 299 Odd\r\nContent-Length: 2\r\n\r\nok");
  server.SetRules("=> raw=@raw\n");
  EXPECT_EQ(Curl({"-i", server.Url("/x")}).out.rfind("HTTP/1.1 299 Odd", 0), 0u);
}

TEST(Mgmtsrv, ListensOnLoopbackOnly) {
  std::string pki = MgmtServer::Pki();
  if (pki.empty()) GTEST_SKIP() << "no test certificates";
  testkit::ScratchDir state;
  // Wildcard, non-loopback and IPv4-mapped addresses and a host name must all be refused.
  // RunServer itself returns only 0 or 1, so a status of 2 tells this refusal from a failed start.
  for (const char* address : {"0.0.0.0:0", "10.1.2.3:0", "[::]:0", "[::ffff:127.0.0.1]:0", "localhost:0"}) {
    auto run = testkit::Run({testkit::ProgramPath("mgmtsrv"), "--http", address, "--state", state.path()});
    EXPECT_EQ(run.status, 2) << address << run.err;
  }
  START_SERVER(v6, MgmtServer::Options{true, "::1", "server"});
  v6.PutContent("a", "six");
  EXPECT_EQ(Curl({v6.Url("/content/a")}).out, "six");
  START_SERVER(plain, MgmtServer::Options{false, "127.0.0.3", "server"});
  plain.PutContent("a", "plain");
  // Calls curl without the CA file, because this server speaks plain HTTP.
  EXPECT_EQ(testkit::Run({"curl", "-sS", plain.Url("/content/a")}).out, "plain");
}

}  // namespace
