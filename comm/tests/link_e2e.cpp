// The link's HTTP sender against the test management server: trust,
// hostile answers, sender edge cases and signed bodies.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "comm/http/sender.h"
#include "comm/http/transport.h"
#include "comm/messages/signif.h"
#include "comm/store/exceptions.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "testkit/sanitizers.h"

namespace {

using testkit::MgmtServer;

// Declares the server in the caller's own scope, so it runs until that scope ends. It has to be a
// macro because GTEST_SKIP returns from the enclosing function, which a helper function could not
// do for its caller. The variadic part also lets a braced Options list with commas through, since
// the preprocessor splits it and __VA_ARGS__ joins it again.
#define START_SERVER(name, ...)               \
  MgmtServer name{__VA_ARGS__};               \
  if (!name.ok()) GTEST_SKIP() << "no test server: " << name.error()

std::string Ca() { return MgmtServer::PkiFile("ca.pem"); }

// Runs the real program as a child process, so the tests judge only its exit status, stdout and
// stderr. The given arguments follow the fixed "http" subcommand in order.
testkit::RunResult CvetoolHttp(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testkit::ProgramPath("cvetool"), "http"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv);
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa". The tests use it to require that a warning is logged exactly once, which a plain find
// could not show.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LinkE2E, VerifiedGetMatchesCurlAndBothAreLogged) {
  START_SERVER(server);
  std::string bytes;
  // The values wrap modulo 256, and since 7 shares no factor with 256 every byte value occurs,
  // zero bytes and line ends included. A body cut at a zero byte or converted as text would
  // therefore differ.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  server.PutContent("a", bytes);
  auto got = CvetoolHttp({"get", server.Url("/content/a"), "--ca", Ca(), "--verify", "--out", server.stateDir() + "/got"});
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  // With a start position of 0, rfind can match only at the very beginning, so this is a
  // starts-with test. The same idiom is used throughout these tests.
  EXPECT_EQ(got.out.rfind("HTTP/1.1 200 OK\n", 0), 0u) << got.out;
  EXPECT_NE(got.out.find("body-length: 70000"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile(server.stateDir() + "/got"), bytes);
  // An independent client fetches the same URL with the same CA, so a fault in the server or its
  // certificate is not mistaken for one in the sender.
  auto curl = testkit::Run({"curl", "-sS", "--cacert", Ca(), server.Url("/content/a")});
  EXPECT_EQ(curl.out, bytes);
  auto log = server.Requests();
  // The entries follow the order of the requests: index 0 is cvetool and index 1 is curl. The
  // assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(log.size(), 2u);
  // The sender's fixed header lines: no Accept, its user agent, host with port.
  EXPECT_EQ(log[0].find("Accept"), std::string::npos) << log[0];
  // Fields of a log entry are separated by tabs, so the leading tab ties the match to the start of
  // a header name.
  EXPECT_NE(log[0].find("\tUser-Agent: Kolink"), std::string::npos);
  EXPECT_NE(log[0].find("\tHost: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_NE(log[1].find("curl"), std::string::npos);
}

TEST(LinkE2E, TrustTable) {
  const std::string pki = MgmtServer::Pki();
  if (pki.empty()) GTEST_SKIP() << "no test certificates";
  const std::string certWarn = "HTTPS certificates related error (60)";
  // Each of these server certificates must fail against ca.pem with the same result: exit status
  // 1, libcurl's code 60 for a failed peer verification, and a single warning. The server is
  // declared inside the loop, so each pass starts its own and stops it again.
  for (const char* cert : {"rogue", "expired", "otherhost"}) {
    START_SERVER(server, MgmtServer::Options{true, "127.0.0.1", cert});
    server.PutContent("a", "x");
    auto got = CvetoolHttp({"get", server.Url("/content/a"), "--ca", Ca(), "--verify"});
    EXPECT_EQ(got.status, 1) << cert;
    EXPECT_EQ(got.out, "NetException 60\n") << cert;
    EXPECT_EQ(Count(got.err, certWarn), 1) << cert << got.err;
  }
  START_SERVER(rogue, MgmtServer::Options{true, "127.0.0.1", "rogue"});
  rogue.PutContent("a", "x");
  const std::string url = rogue.Url("/content/a");
  // Type 1 without the local permission is still verified.
  EXPECT_EQ(CvetoolHttp({"get", url, "--ca", Ca(), "--no-verify"}).out, "NetException 60\n");
  // Skipping verification takes both options, as the check above with --no-verify alone still ends
  // in error 60. When it is skipped, one warning must say so.
  auto insecure = CvetoolHttp({"get", url, "--ca", Ca(), "--no-verify", "--insecure"});
  EXPECT_EQ(insecure.out.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(Count(insecure.err, "Unverified HTTPS connection"), 1) << insecure.err;
  // The rogue CA as a link-settings certificate, as XML carries it.
  std::string pem = testkit::ReadFile(pki + "/rogue-ca.pem"), xml;
  // Turns each newline into the character references for CR and LF, which leaves the whole
  // certificate on one physical line. The program has to decode them before the PEM text is
  // usable.
  for (char c : pem) xml += c == '\n' ? std::string("&#13;&#10;") : std::string(1, c);
  rogue.PutFile("rogue-xml", xml);
  EXPECT_EQ(CvetoolHttp({"get", url, "--ca", Ca(), "--cert", rogue.stateDir() + "/rogue-xml"}).out.rfind("HTTP/1.1 200", 0),
            0u);
  // No bundle file at all: the link-settings certificate alone is trusted.
  auto noBundle = CvetoolHttp({"get", url, "--ca", rogue.stateDir() + "/absent.pem", "--cert", pki + "/rogue-ca.pem"});
  EXPECT_EQ(noBundle.out.rfind("HTTP/1.1 200", 0), 0u) << noBundle.out << noBundle.err;
  // The missing bundle is reported once and is not fatal as long as another certificate is
  // supplied.
  EXPECT_EQ(Count(noBundle.err, "is absent"), 1);
  // Without a bundle and without --cert nothing is trusted, so the request must fail; a missing
  // file must not switch verification off.
  EXPECT_EQ(CvetoolHttp({"get", url, "--ca", rogue.stateDir() + "/absent.pem"}).out, "NetException 60\n");
}

TEST(LinkE2E, HostileAnswersGiveClearErrors) {
  START_SERVER(server);
  // An interim 100 answer comes ahead of the real one. The table expects the 503 line, so the
  // interim headers must not be taken for the result.
  server.PutFile("continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  server.PutFile("nostatus", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok");
  std::string many = "HTTP/1.1 200 OK\r\n";
  // The number in each name keeps all 1001 header lines distinct. The body is empty, so the error
  // expected in the table can come only from the headers.
  for (int i = 0; i < 1001; ++i) many += "X-Line-" + std::to_string(i) + ": v\r\n";
  server.PutFile("many", many + "Content-Length: 0\r\n\r\n");
  // The rules script the server's answer, the options are added to the cvetool call, and firstLine
  // must equal the whole first line of stdout.
  struct Case {
    std::string rules;
    std::vector<std::string> options;
    std::string firstLine;
  };
  // The numbers are libcurl result codes: 18 is a partial transfer, 23 a write error, 28 a
  // time-out and 63 a size limit exceeded. The cut=100 rule appears twice to show that a short
  // body is an error by default and an answer with --accept-partial. A 500 status is an ordinary
  // answer, not an exception.
  const Case cases[] = {
      {"=> huge=2147483648", {}, "NetException 23"},
      {"=> length=3221225472 body=abc", {}, "NetException 63"},
      {"=> trickle=1/2000 bodysize=100", {"--stall", "2"}, "TimeoutException 28"},
      {"=> cut=100 bodysize=1000", {}, "NetException 18"},
      {"=> cut=100 bodysize=1000", {"--accept-partial"}, "HTTP/1.1 200 OK"},
      {"=> raw=@continue", {}, "HTTP/1.1 503 Service Unavailable"},
      {"=> raw=@nostatus", {}, "HTTP/1.1 200"},
      {"=> raw=@many", {}, "NetException 23"},
      {"=> status=500 body=broken", {}, "HTTP/1.1 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    server.SetRules(c.rules + "\n");
    std::vector<std::string> args = {"get", server.Url("/x"), "--ca", Ca(), "--stats"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto started = std::chrono::steady_clock::now();
    auto got = CvetoolHttp(args);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), c.firstLine) << c.rules << "\n" << got.err;
    // Bounded, not fast: a stalled or endless answer must not hold the
    // client for minutes, whatever else the machine is doing.
    EXPECT_LT(seconds, 60) << c.rules;
    size_t at = got.out.find("peak-rss-kib: ");
    // Must stop here if the label is missing, because npos plus 14 wraps round to 13 and the
    // number would be read from an unrelated place.
    ASSERT_NE(at, std::string::npos) << c.rules;
    // Sanitizers add memory of their own, so the limit of 150 MiB, written as 153600 KiB, is
    // checked only in ordinary builds. The offset 14 is the length of the label, and stol stops at
    // the first character after the digits.
    if (!testkit::kUnderSanitizer) {
      EXPECT_LT(std::stol(got.out.substr(at + 14)), 150 * 1024) << c.rules;
    }
  }
  server.SetRules("=> cut=100 bodysize=1000\n");
  // The reported length must be the 100 bytes that arrived, not the 1000 that were announced.
  EXPECT_NE(CvetoolHttp({"get", server.Url("/x"), "--ca", Ca(), "--accept-partial"}).out.find("body-length: 100"),
            std::string::npos);
}

TEST(LinkE2E, RedirectIsReturnedNotFollowed) {
  START_SERVER(server);
  // The target listens on another loopback address and keeps its own log, so a followed redirect
  // would leave an entry there.
  START_SERVER(elsewhere, MgmtServer::Options{true, "127.0.0.2", "server"});
  server.SetRules("=> redirect=" + elsewhere.Url("/content/a") + "\n");
  auto got = CvetoolHttp({"get", server.Url("/x"), "--ca", Ca()});
  EXPECT_EQ(got.out.rfind("HTTP/1.1 302 Found", 0), 0u) << got.out;
  EXPECT_TRUE(elsewhere.Requests().empty());
}

class SenderTest : public ::testing::Test {
 protected:
  // The transport settings are shared by the whole process. Setting a fresh object before each
  // test undoes changes such as the time-out cap that one test below installs.
  void SetUp() override {
    http::OpenSSLHelper::Initialize();
    http::TransportSettings settings;
    settings.caBundleFile = MgmtServer::PkiFile("ca.pem");
    http::TransportSettings::Set(settings);
  }
  // Only the port is read from the server, so the server must still be running when the returned
  // sender is used. Each call gets a new CertProvider, and an empty progress function is the
  // default.
  static http::HttpSender Sender(const MgmtServer& server, const std::string& host = "127.0.0.1",
                                 const http::HttpSender::ProgressFunction& progress = {}) {
    return http::HttpSender(http::CONNECTION_HTTPS_VERIFY, host, server.port(),
                            boost::make_shared<http::CertProvider>(), progress, http::HttpSender::DEFAULT_USER_AGENT);
  }
};

std::string BodyText(const http::ResponseMessage& response) {
  return std::string(response.GetBody().begin(), response.GetBody().end());
}

TEST_F(SenderTest, Ipv6RangeThenPlainGetHeadAndPost) {
  START_SERVER(server, MgmtServer::Options{true, "::1", "server"});
  server.PutContent("a", "0123456789");
  // The same sender makes all four requests, so anything left over from one send would show in the
  // next. The host is given without brackets, while the Host header checked below must have them.
  http::HttpSender sender(http::CONNECTION_HTTPS_VERIFY, "::1", server.port(), {}, {},
                          http::HttpSender::DEFAULT_USER_AGENT);
  // The offset 4 with an end of 0 asks for an open range, logged as "bytes=4-", so 6 of the 10
  // bytes come back. The path has no leading slash here and has one below; both must reach the
  // same content.
  auto ranged = sender.Get("content/a", 30, {}, false, nullptr, 4, 0);
  EXPECT_EQ(ranged.GetStatusCode(), 206);
  EXPECT_EQ(BodyText(ranged), "456789");
  auto plain = sender.Get("/content/a", 30, {"X-Extra: 1", "X-Extra: 2"}, false, nullptr, 0, 0);
  EXPECT_EQ(plain.GetStatusCode(), 200) << "a later send drops the earlier range";
  EXPECT_EQ(BodyText(plain), "0123456789");
  EXPECT_GT(sender.GetBytesReceived(), 10);
  EXPECT_GT(sender.GetBytesSent(), 0);
  auto head = sender.Head("/content/a", 30, {}, false, nullptr);
  EXPECT_EQ(head.GetStatusCode(), 200);
  EXPECT_TRUE(head.GetBody().empty());
  // The answer to HEAD describes the body a GET would return, so the length is 10 although no body
  // arrives.
  EXPECT_EQ(head.GetHeader("Content-Length"), "10");
  const std::string payload = "request payload";
  // The 404 does not matter in itself; this send is made to see the request as the server recorded
  // it.
  auto posted = sender.Post("/hubrcv/hubrcv.dll?action=192", reinterpret_cast<const unsigned char*>(payload.data()),
                            static_cast<unsigned>(payload.size()), 30, {}, nullptr);
  EXPECT_EQ(posted.GetStatusCode(), 404);
  auto log = server.Requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find("\tRange: bytes=4-"), std::string::npos);
  EXPECT_EQ(log[1].find("Range"), std::string::npos);
  EXPECT_NE(log[1].find("\tX-Extra: 1\tX-Extra: 2"), std::string::npos);
  EXPECT_NE(log[0].find("\tHost: [::1]:" + std::to_string(server.port())), std::string::npos) << log[0];
  EXPECT_NE(log[2].find("\tHEAD\t"), std::string::npos);
  // For a POST libcurl adds a form content type by itself unless told otherwise, so the sender has
  // to suppress it.
  EXPECT_EQ(log[3].find("Content-Type"), std::string::npos) << "no default content type on a POST";
  // Body counts requests from 1 while the log is indexed from 0, so 4 here belongs to log[3].
  EXPECT_EQ(server.Body(4), payload);
}

TEST_F(SenderTest, AbortConnectFailureAndSinkContext) {
  START_SERVER(server);
  server.SetRules("=> trickle=100/200 bodysize=2000\n");
  // Returning true from the progress function cancels the transfer. The trickled body of 2000
  // bytes passes the threshold of 100 long before it is complete, and libcurl reports the
  // cancellation as code 42.
  auto sender = Sender(server, "127.0.0.1", [](double, double now, double, double) { return now >= 100; });
  try {
    sender.Get("/x", 30, {}, false, nullptr, 0, 0);
    // FAIL returns from the test, so the later parts do not run after an unexpected success. An
    // exception of another type leaves the try block and fails the test as well.
    FAIL() << "not aborted";
  } catch (const util::OperationAbortedException& e) {
    EXPECT_EQ(e.code, 42);
  }
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // and libcurl gives code 7.
  http::HttpSender refused(http::CONNECTION_HTTP, "127.0.0.1", 1, {}, {}, http::HttpSender::DEFAULT_USER_AGENT);
  try {
    refused.Get("/", 5, {}, false, nullptr, 0, 0);
    FAIL() << "connected to port 1";
  } catch (const util::ConnectException& e) {
    EXPECT_EQ(e.code, 7);
  }
  // A sink takes the body; its context records the transfer.
  server.SetRules("=> status=201 bodysize=5000\n");
  static size_t written = 0;
  // A static local can be used by a lambda without captures, but it keeps its value when the test
  // is repeated in one process, so it is reset here.
  written = 0;
  http::DataSink sink([](unsigned char*, unsigned int n, http::REQUEST_CONTEXT*) { written += n; },
                      boost::make_shared<http::REQUEST_CONTEXT>());
  auto response = Sender(server).Get("/x", 0, {}, false, &sink, 0, 0);
  EXPECT_TRUE(response.GetBody().empty());
  EXPECT_EQ(written, 5000u);
  EXPECT_EQ(sink.second->statusCode, 201);
  EXPECT_EQ(sink.second->curlCode, 0);
  EXPECT_FALSE(sink.second->startTime.is_not_a_date_time());
}

TEST_F(SenderTest, SignedBodiesVerifyThroughSignIf) {
  START_SERVER(server);
  cve::SignIf verifier;
  verifier.AddCertificate("junk", std::string("bm90IGEgY2VydGlmaWNhdGU="));
  // The signer's certificate comes after the junk entry, so the good case also shows that an
  // unusable entry does not block a later one.
  verifier.AddCertificate("signer", testkit::ReadFile(MgmtServer::PkiFile("sign.pem")));
  auto sender = Sender(server);
  struct Case {
    const char* sign;
    bool verifies;
  };
  for (Case c : {Case{"good", true}, Case{"bad", false}, Case{"otherkey", false}}) {
    server.SetRules(std::string("=> bodysize=4096 gzip sign=") + c.sign + "\n");
    auto response = sender.Get("/hubrcv/hubrcv.dll?action=12", 30, {}, false, nullptr, 0, 0);
    std::string hex = response.GetHeader("Ovr-Signatue");
    std::vector<unsigned char> signature;
    // Two hex digits make one byte, so "0aff" gives 10 and 255. The condition i + 1 < size leaves
    // out an odd last digit and handles an empty string without underflow.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      signature.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto& body = response.GetBody();
    EXPECT_EQ(verifier.VerifySignature(body.data(), static_cast<unsigned>(body.size()), signature.data(),
                                       static_cast<unsigned>(signature.size())),
              c.verifies)
        << c.sign;
  }
  server.SetRules("=> body=unsigned\n");
  // A missing header raises an exception instead of giving an empty string, so an unsigned answer
  // cannot pass for one with an empty signature.
  EXPECT_THROW(sender.Get("/x", 30, {}, false, nullptr, 0, 0).GetHeader("Ovr-Signatue"), util::NameNotFoundException);
}

TEST_F(SenderTest, SinklessSendWithoutTimeoutIsCapped) {
  START_SERVER(server);
  // Starts from the current settings so that the CA bundle set in SetUp is kept; a new object
  // would lose it and the send would fail on the certificate instead.
  http::TransportSettings settings = http::TransportSettings::Get();
  settings.sinklessTimeoutCap = 1;
  http::TransportSettings::Set(settings);
  server.SetRules("=> delay=4000 body=late\n");
  auto started = std::chrono::steady_clock::now();
  try {
    // The time-out argument is 0 and there is no sink, the combination for which the cap of 1 has
    // to take effect.
    Sender(server).Post("/hubreg/hubreg.dll?l=2", reinterpret_cast<const unsigned char*>("x"), 1, 0, {}, nullptr);
    FAIL() << "time-out 0 waited for the late answer";
  } catch (const util::TimeoutException& e) {
    EXPECT_EQ(e.code, 28);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// Delivers nothing at construction, then the rogue CA: a certificate error
// reloads the system certificates once and the second attempt succeeds.
class LateSource : public http::OSCertProvider {
 public:
  explicit LateSource(std::vector<unsigned char> der) : der_(std::move(der)) {}
  // The counter is raised after the comparison, so call 1 adds nothing and each later call adds
  // the certificate. Both return true, so the empty first delivery does not count as a failure.
  bool GetCertificates(std::vector<std::vector<unsigned char>>& out) override {
    if (calls_++ > 0) out.push_back(der_);
    return true;
  }
  int calls_ = 0;

 private:
  std::vector<unsigned char> der_;
};

TEST_F(SenderTest, CertificateErrorReloadsSystemCertificatesOnce) {
  START_SERVER(server, MgmtServer::Options{true, "127.0.0.1", "rogue"});
  server.PutContent("a", "ok");
  // The provider takes certificates as raw DER bytes, so the PEM file is converted first.
  testkit::Run({"openssl", "x509", "-in", MgmtServer::PkiFile("rogue-ca.pem"), "-outform", "DER", "-out",
                server.stateDir() + "/rogue.der"});
  std::string der = testkit::ReadFile(server.stateDir() + "/rogue.der");
  auto source = boost::make_shared<LateSource>(std::vector<unsigned char>(der.begin(), der.end()));
  auto provider = boost::make_shared<http::CertProvider>(source);
  http::HttpSender sender(http::CONNECTION_HTTPS_VERIFY, "127.0.0.1", server.port(), provider, {},
                          http::HttpSender::DEFAULT_USER_AGENT);
  EXPECT_EQ(sender.Get("/content/a", 30, {}, false, nullptr, 0, 0).GetStatusCode(), 200);
  // One call is made when the provider is built and one after the certificate error. A higher
  // count would mean that the reload is repeated.
  EXPECT_EQ(source->calls_, 2);
}

}  // namespace

#undef START_SERVER
