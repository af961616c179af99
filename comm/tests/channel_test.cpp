// The comm channel's pieces without a server: payload frame, answer
// unwrapping, resync, URLs and hash keys, the channel manager, the
// communicator's counter and op-state names, the registration flow's
// file states and the poster's body.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <climits>
#include <fstream>
#include <regex>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/channel/channelmanager.h"
#include "comm/channel/payload.h"
#include "comm/channel/url.h"
#include "comm/communicator/communicator.h"
#include "comm/messages/requests.h"
#include "comm/registration/poster.h"
#include "comm/registration/register.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/log.h"
#include "comm/store/settingsstore.h"
#include "comm/xml/filemanager.h"
#include "comm/messages/urlcode.h"
#include "testkit/process.h"
#include "comm/tests/commtest.h"
#include "testkit/scratchdir.h"

namespace {

using commtest::Bytes;

// 32 hexadecimal digits, which make 16 key bytes.
const std::string kKey = "00112233445566778899aabbccddeeff";

// Encrypts text under a hexadecimal key, to make the answers that the resync test feeds in.
std::vector<unsigned char> Cipher(const std::string& key, const std::string& plain) {
  return cve::EncryptData(key, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<unsigned int>(plain.size()));
}

// Reads four bytes, lowest first: 88 13 00 00 gives 5000. The top byte is widened to unsigned
// before the shift, since a value of 128 or more shifted by 24 doesn't fit a signed int.
uint32_t LE32(const std::vector<unsigned char>& v, size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

log4cpp::Category& Category() { return cve::logline::Category("cve.commchannel"); }

TEST(PayloadFrame, CompressesEncryptsAndAppendsLengths) {
  // With an empty key the frame stays unencrypted although encryption is asked for: zlib can read
  // it directly. Its last four bytes are the length, here 0.
  auto empty = cve::WrapPayload("", "", true, true);
  ASSERT_GE(empty.size(), 4u);
  EXPECT_EQ(LE32(empty, empty.size() - 4), 0u);
  std::vector<unsigned char> inflated(16);
  // In and out for uncompress: the room in the buffer before the call, the bytes written after it.
  uLongf size = inflated.size();
  EXPECT_EQ(uncompress(inflated.data(), &size, empty.data(), empty.size() - 4), Z_OK);
  EXPECT_EQ(size, 0u);

  const std::string payload(5000, 'a');
  // The same payload is wrapped without and with encryption, so that the decrypted frame can be
  // compared with the inner form byte for byte.
  auto compressed = cve::WrapPayload(payload, kKey, true, false);
  auto framed = cve::WrapPayload(payload, kKey, true, true);
  // The outer length counts the compressed form with its own length field.
  EXPECT_EQ(LE32(framed, framed.size() - 4), compressed.size());
  auto plain = cve::DecryptWithKey(kKey, framed.data(), framed.size() - 4);
  EXPECT_EQ(plain, compressed);
  // The inner length counts the original text, 5000, not its compressed size.
  EXPECT_EQ(LE32(compressed, compressed.size() - 4), payload.size());
  // Without compression the text is hexadecimal digits sent as bytes.
  EXPECT_EQ(cve::WrapPayload("41420a", "", false, true), Bytes("AB\n"));
}

TEST(PayloadFrame, KeysArePaddedAndRequestsUseTheFirstSixteenBytes) {
  // 40 digits are 20 key bytes: requests cut them to the first 16, while answers use all 20.
  const std::string forty = kKey + "a1b2c3d4";
  EXPECT_EQ(cve::RequestKey(forty), util::HexToBinary(kKey));
  EXPECT_EQ(cve::ResponseKey(forty).size(), 20u);
  // 20 digits are only 10 bytes, so 6 zero bytes fill the key up to 16; requests and answers then
  // share the same key.
  auto twenty = cve::RequestKey("0011223344556677aabb");
  EXPECT_EQ(twenty.size(), 16u);
  EXPECT_EQ(twenty, cve::ResponseKey("0011223344556677aabb"));
  EXPECT_EQ(std::vector<unsigned char>(twenty.end() - 6, twenty.end()), std::vector<unsigned char>(6, 0));
}

// Compresses in the gzip format, as a compressed answer body has it.
std::vector<unsigned char> Gzip(const std::string& in) {
  // compressBound is meant for the zlib format; the 64 bytes on top leave room for the larger gzip
  // header and trailer, so a single deflate call can finish the stream.
  std::vector<unsigned char> out(compressBound(in.size()) + 64);
  z_stream stream{};
  // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip wrapper.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Builds an encrypted answer: the cipher text, then extra filler bytes, then the length of the
// plain text in four bytes, lowest first. A plain text of 5 bytes ends in 05 00 00 00.
std::vector<unsigned char> AnswerFrame(const std::vector<unsigned char>& plain, size_t extra = 0) {
  auto cipher = cve::EncryptPayload(kKey, plain.data(), static_cast<unsigned int>(plain.size()));
  cipher.insert(cipher.end(), extra, 0x55);
  for (int i = 0; i < 4; ++i) cipher.push_back(static_cast<unsigned char>(plain.size() >> (8 * i)));
  return cipher;
}

TEST(PayloadFrame, AnswersAreUnwrappedOrLeftAsTheyCame) {
  const std::string document = "<Profile>" + std::string(2000, 'x') + "</Profile>";
  auto body = AnswerFrame(Gzip(document));
  // With both flags set the body is decrypted first and then inflated, in place.
  cve::UnwrapResponse(body, kKey, true, true, Category());
  EXPECT_EQ(body, Bytes(document));

  // The cipher adds 16 bytes; 112 more still fit in 128, 113 do not.
  auto fits = AnswerFrame(Bytes("plain"), 112), beyond = AnswerFrame(Bytes("plain"), 113);
  // Before the length field stand 5 + 16 + 112 = 133 bytes, 128 more than the 5 announced. One
  // filler byte more makes the surplus 129, and the body must stay as it came.
  cve::UnwrapResponse(fits, kKey, true, false, Category());
  EXPECT_EQ(fits, Bytes("plain"));
  // The body is changed in place, so the comparison needs a copy taken before the call.
  const auto kept = beyond;
  cve::UnwrapResponse(beyond, kKey, true, false, Category());
  EXPECT_EQ(beyond, kept);

  struct Case {
    const char* name;
    std::vector<unsigned char> body;
    bool encrypted;
  };
  auto lying = Gzip("short");
  // A gzip stream ends with the inflated size, lowest byte first. Setting the two top bytes turns
  // 5 into 4294901765, which the data can't back up.
  lying[lying.size() - 1] = lying[lying.size() - 2] = 0xFF;
  auto cut = Gzip(std::string(10000, 'z'));
  // Keeps the gzip header but loses the end of the data and the trailer, so the last four bytes
  // are no longer a size field.
  cut.resize(cut.size() / 2);
  // Every body here must come back unchanged. "too short" has 3 bytes, fewer than the length field
  // alone; "incomplete" announces 255 bytes but carries 5.
  const Case cases[] = {
      {"too short", Bytes("abc"), true},
      {"incomplete", {1, 2, 3, 4, 5, 0xFF, 0, 0, 0}, true},
      {"not gzip", Bytes("plain text body"), false},
      {"trailer lies", lying, false},
      {"cut stream", cut, false},
  };
  for (const Case& c : cases) {
    auto copy = c.body;
    cve::UnwrapResponse(copy, kKey, c.encrypted, true, Category());
    EXPECT_EQ(copy, c.body) << c.name;
  }
  // A stream inflating beyond the cap is left compressed.
  const uint64_t cap = cve::GetMaxInflatedBytes();
  cve::SetMaxInflatedBytes(1000);
  auto large = Gzip(std::string(5000, 'q'));
  const auto original = large;
  cve::UnwrapResponse(large, kKey, false, true, Category());
  cve::SetMaxInflatedBytes(cap);
  EXPECT_EQ(large, original);
}

TEST(Resync, SetsTheCounterFromTheAnswer) {
  // The counter expected is the number in the answer plus 1, or the starting value 7 where the
  // call throws.
  struct Case {
    std::string plain;
    bool throws;
    unsigned int counter;
  };
  // The name must stand at the very start and be followed by "=" and at least one character. Text
  // without digits counts as 0, giving 1; a number too large stops at INT_MAX, giving 2147483648;
  // and -5 gives -4, which is 4294967292 unsigned. Digits after a NUL are ignored. The explicit
  // lengths 15 and 16 keep that NUL in the string, and the split literal prevents "\012" from
  // being read as one octal escape.
  const Case cases[] = {
      {std::string("Tarvane-SSN=41\0", 15), false, 42},
      {"Tarvane-SSN=", true, 7},
      {"Tarvane-SSN=x", false, 1},
      {"Tarvane-SSN5", true, 7},
      {std::string("Tarvane-SSN=9\0" "12", 16), false, 10},
      {"Tarvane-SSN= -5", false, static_cast<unsigned int>(-4)},
      {"Tarvane-SSN=99999999999", false, static_cast<unsigned int>(INT_MAX) + 1},
      {"xTarvane-SSN=5", true, 7},
  };
  for (const Case& c : cases) {
    // A fresh counter per case: a 7 left by an earlier one could not be told from an untouched
    // value.
    util::SynchronizedNumber<unsigned int> csn;
    csn.SetValue(7);
    log4cpp::Category* category = &Category();
    auto body = Cipher(kKey, c.plain);
    if (c.throws) {
      EXPECT_THROW(cve::CommChannel::ResyncCSN(kKey, body, csn, category), util::IllegalArgumentException) << c.plain;
    } else {
      EXPECT_NO_THROW(cve::CommChannel::ResyncCSN(kKey, body, csn, category)) << c.plain;
    }
    EXPECT_EQ(csn.GetValue(), c.counter) << c.plain;
  }
  util::SynchronizedNumber<unsigned int> csn;
  log4cpp::Category* category = nullptr;
  // Bodies that hold no complete cipher text, empty or 3 bytes long, are refused in the same way,
  // here with a null category.
  EXPECT_THROW(cve::CommChannel::ResyncCSN(kKey, {}, csn, category), util::IllegalArgumentException);
  EXPECT_THROW(cve::CommChannel::ResyncCSN(kKey, {1, 2, 3}, csn, category), util::IllegalArgumentException);
}

// One identity for the URL and hash tests. Nearly every field has a value of its own, so an
// expected string shows which field was used, and the blank in the computer name makes the
// encoding visible.
cve::CommConfig Config() {
  cve::CommConfig config;
  config.computerGuid = "comp-1";
  config.hostId = "agent-1";
  config.groupId = "grp";
  config.hostGuid = "hw-1";
  config.computer = {"host one", "example.org"};
  config.account = {"root", "dom"};
  config.clientProductVersion = "13.0";
  return config;
}

// Answers with a user other than the configured account, so the URL shows which of the two it
// took.
struct FixedUser : cve::UserInfoProvider {
  bool GetCurrentUserInfo(std::string& user, std::string& domain) override {
    user = "u";
    domain = "d";
    return true;
  }
};

// Reduces a query to its keys in order: "action=1&chk=2" becomes "action,chk". It lets the tests
// check the order without knowing the values.
std::string KeysOf(const std::string& query) {
  std::string keys;
  for (size_t at = 0; at < query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    keys += (keys.empty() ? "" : ",") + query.substr(at, query.find('=', at) - at);
    // After the last pair this is one past the end of the query, which ends the loop.
    at = end + 1;
  }
  return keys;
}

TEST(Urls, KeysInOrderPlainOrEncrypted) {
  cve::UrlInputs inputs;
  inputs.config = Config();
  inputs.userInfo = boost::make_shared<FixedUser>();
  // The two messages differ only in the payload; the second one's query has the additional key
  // ert.
  cve::KLMessage plain("[x]", 77), withPayload("[x]", 77, "p");
  EXPECT_EQ(KeysOf(cve::AppendUrlCommon(plain, 5, inputs)),
            "action,hostid,chk,ck,uchk,uck,groupid,ClientProductVersion,as,cn,lun,udn");
  EXPECT_EQ(KeysOf(cve::AppendUrlCommon(withPayload, 5, inputs)),
            "action,hostid,chk,ck,uchk,uck,ert,groupid,ClientProductVersion,as,cn,lun,udn");
  const std::string query = cve::AppendUrlCommon(plain, 5, inputs);
  // The hexadecimal text is "host one", "u" and "d": the computer comes from the configuration,
  // but user and domain come from the provider and not from the account root/dom.
  EXPECT_NE(query.find("&cn=[hex]686f7374206f6e65&lun=[hex]75&udn=[hex]64"), std::string::npos) << query;
  // Without a key the query is sent in the clear.
  EXPECT_EQ(cve::BuildUrl(plain, "", 5, inputs), "/hubrcv/hubrcv.dll?" + query);
  const std::string url = cve::BuildUrl(plain, kKey, 5, inputs);
  ASSERT_EQ(url.rfind("/hubrcv/hubrcv.dll?h=", 0), 0u);
  // 21 is the length of the prefix checked above; everything after it is the cipher text in
  // hexadecimal.
  auto cipher = util::HexToBinary(url.substr(21));
  auto decrypted = cve::DecryptWithKey(kKey, cipher.data(), cipher.size());
  // The plain text starts with the length of the query, so the receiver can tell where it ends.
  EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), "l=" + std::to_string(query.size()) + "&" + query);
  cve::RegistrationMessage registration("body");
  // The registration URL is fixed: even with a key it carries no identity and no cipher text.
  EXPECT_EQ(cve::BuildUrl(registration, kKey, 5, inputs), "/hubreg/hubreg.dll?l=2");

  // Content file names: an intact hex name is kept, others re-encoded.
  struct Case {
    const char* name;
    std::string expected;
  };
  // Only the first name is kept. "[hex]414" has an odd number of digits, "[hex]41G2" a character
  // that is no digit, and "plain.dat" no prefix, so each of these is encoded as a whole.
  for (const Case& c : {Case{"[hex]4142", "[hex]4142"}, Case{"[hex]414", cve::HexName("[hex]414")},
                        Case{"[hex]41G2", cve::HexName("[hex]41G2")}, Case{"plain.dat", cve::HexName("plain.dat")}}) {
    cve::GetContentFileInfoMessage content(c.name, "7", "");
    EXPECT_NE(cve::AppendUrlCommon(content, 1, inputs).find("&fn=" + c.expected + "&"), std::string::npos) << c.name;
  }
  // The host-ID message: new identifier in hid, the old hardware key in uck.
  cve::SetHostIDMessage hostId("new-hw", "new", "dom");
  // This message has its own key order, and its cn and cdn carry the new names from the message
  // instead of the configured ones.
  const std::string changed = cve::AppendUrlCommon(hostId, 9, inputs);
  EXPECT_NE(changed.find("&uck=hw-1&hid=new-hw&hostid=comp-1&cn=" + cve::HexName("new") + "&cdn=" +
                         cve::HexName("dom") + "&ClientProductVersion=13.0&as=9"),
            std::string::npos)
      << changed;
  // Claims to hold a new identifier without being the message class that carries one; building its
  // query must throw.
  struct Liar : cve::KLMessage {
    Liar() : KLMessage("[liar]", 1) {}
    bool IsHoldingNewId() const override { return true; }
  } liar;
  EXPECT_THROW(cve::AppendUrlCommon(liar, 1, inputs), util::Exception);
}

TEST(Urls, HashKeysFollowTheIdentity) {
  std::string keys[4];
  // The four results are compared by index below: 0 and 2 must change with the hardware key, 1 and
  // 3 must not.
  cve::CalcHashKeys(Config(), keys[0], keys[1], keys[2], keys[3]);
  crypto::MD5Digest md5;
  // Group, a literal "1", computer name, computer domain and hardware key, joined without
  // separators. Changing the order or adding a separator changes the digest.
  const std::string input = "grp1host oneexample.orghw-1";
  EXPECT_EQ(keys[0], util::BinaryToHex(md5.Digest(input.data(), input.size())));
  auto changed = Config();
  changed.hostGuid = "hw-2";
  std::string other[4];
  cve::CalcHashKeys(changed, other[0], other[1], other[2], other[3]);
  EXPECT_NE(other[0], keys[0]);
  EXPECT_EQ(other[1], keys[1]) << "ck does not depend on the hardware key";
  EXPECT_NE(other[2], keys[2]);
  EXPECT_EQ(other[3], keys[3]);
  // Starts again from the base identity, so that the account name is the only difference in this
  // comparison.
  changed = Config();
  changed.account.name = "other";
  cve::CalcHashKeys(changed, other[0], other[1], other[2], other[3]);
  EXPECT_EQ(other[0], keys[0]);
  EXPECT_NE(other[3], keys[3]);
}

TEST(ChannelManager, EndpointOfAServerEntry) {
  struct Case {
    const char* protocol;
    int verify;
    int port;
    http::ConnectionType type;
  };
  // The protocol is compared without regard to case, and everything that isn't HTTPS, even an
  // empty or unknown name, becomes plain HTTP on the HTTP port. The verify setting matters for
  // HTTPS alone.
  const Case cases[] = {{"HTTPS", 0, 8443, http::CONNECTION_HTTPS_NO_VERIFY},
                        {"HTTPS", 1, 8443, http::CONNECTION_HTTPS_VERIFY},
                        {"https", 1, 8443, http::CONNECTION_HTTPS_VERIFY},
                        {"HTTP", 1, 8080, http::CONNECTION_HTTP},
                        {"", 1, 8080, http::CONNECTION_HTTP},
                        {"gopher", 1, 8080, http::CONNECTION_HTTP}};
  for (const Case& c : cases) {
    cve::kolinkInfo::Server server;
    server.Protocol.Set(c.protocol);
    server.HttpsPort.Set(8443);
    server.HttpPort.Set(8080);
    server.HttpsVerifyCA.Set(c.verify);
    // At first only the IPv6 address is set and must serve as the host; once Address is filled in
    // below, it takes precedence.
    server.AddressIpv6.Set("::1");
    auto endpoint = cve::EndpointOf(server, Category());
    EXPECT_EQ(endpoint.port, c.port) << c.protocol;
    EXPECT_EQ(endpoint.type, c.type) << c.protocol;
    EXPECT_EQ(endpoint.host, "::1");
    server.Address.Set("10.0.0.1");
    EXPECT_EQ(cve::EndpointOf(server, Category()).host, "10.0.0.1");
  }
}

cve::registrationInfo::RegistrationInfo Request(const std::string& computer) {
  cve::registrationInfo::RegistrationInfo request;
  request.agentInfo.ComputerName.Set(computer);
  request.agentInfo.LoginUser.Set("DOMAIN%5Cuser");
  request.agentInfo.HardwareKey.Set("hw");
  request.agentInfo.DomainID.Set("grp");
  return request;
}

TEST(ChannelManager, CreatesStopsAndFeedsChannels) {
  auto csn = boost::make_shared<util::SynchronizedNumber<unsigned int>>();
  cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
  cve::registrationResponseInfo::RegistrationResponseInfo response;
  response.regResult.AgentId.Set("agent-1");
  cve::CommChannelManager manager(csn, agent, Request("host%20one"), response);
  EXPECT_EQ(manager.GetCSN(), csn);
  cve::kolinkInfo::Server server;
  server.Address.Set("127.0.0.1");
  // Accepts every signature; nothing is received in this test.
  auto verifier = [](const unsigned char*, unsigned int, const unsigned char*, unsigned int) { return true; };
  auto channel = manager.CreateChannel(server, "", verifier, {}, {}, 5);
  auto config = channel->GetConfig();
  // The channel configuration has the names decoded, while the host ID comes from the registration
  // answer and not from the request.
  EXPECT_EQ(config.computer.name, "host one");
  EXPECT_EQ(config.account.name, "DOMAIN\\user");
  EXPECT_EQ(config.hostId, "agent-1");
  manager.UpdateRegistrationData(Request("second"), response);
  EXPECT_EQ(channel->GetConfig().computer.name, "second") << "the next request sees the new identity";
  EXPECT_EQ(manager.ChannelCount(), 1u);
  {
    // Held only by this block. The manager counts the channels it made but doesn't keep them
    // alive, so the count falls back when the pointer goes out of scope.
    auto second = manager.CreateChannel(server, "", verifier, {}, {}, 5);
    EXPECT_EQ(manager.ChannelCount(), 2u);
  }
  EXPECT_EQ(manager.ChannelCount(), 1u) << "a released channel leaves the list";
  // Stopping reaches the channels already handed out as well as the manager: sending and creating
  // both throw until Start.
  manager.Stop();
  cve::GetProfileMessage message;
  EXPECT_THROW(channel->Send(message, 0, {}), util::IllegalStateException);
  EXPECT_THROW(manager.CreateChannel(server, "", verifier, {}, {}, 5), util::IllegalStateException);
  manager.Start();
  EXPECT_NO_THROW(manager.CreateChannel(server, "", verifier, {}, {}, 5));
}

// Ticks are milliseconds since 1970-01-01.
TEST(Channel, CurrentTick) {
  using boost::posix_time::ptime;
  const boost::gregorian::date epoch(1970, 1, 1);
  EXPECT_EQ(cve::CommChannel::GetCurrentTick(ptime(epoch)), 0);
  EXPECT_EQ(cve::CommChannel::GetCurrentTick(ptime(epoch, boost::posix_time::milliseconds(1500))), 1500);
  // The special values of ptime have no distance from the epoch and are mapped to the ends of the
  // range: 9223372036854775 is the largest signed 64-bit number divided by 1000. A ptime without a
  // value is treated like positive infinity.
  EXPECT_EQ(cve::CommChannel::GetCurrentTick(ptime(boost::posix_time::neg_infin)), -9223372036854775LL);
  EXPECT_EQ(cve::CommChannel::GetCurrentTick(ptime(boost::posix_time::pos_infin)), 9223372036854775LL);
  EXPECT_EQ(cve::CommChannel::GetCurrentTick(ptime()), 9223372036854775LL);
}

// Sends configuration, data and temporary files to the scratch directory; the log directory stays
// empty and so falls back to the finder's default.
cve::PathSetting Paths(const testkit::ScratchDir& dir) {
  cve::PathSetting paths;
  paths.configDir = dir.path();
  paths.dataDir = dir.path();
  paths.tempDir = dir.path();
  return paths;
}

// Stores a counter through the settings store, so the file has the same form as the one the
// communicator reads.
void PutCsn(const testkit::ScratchDir& dir, const std::string& value) {
  const std::string path = dir / "state.xml";
  // The store is given a functor for its path, so the lambda holds its own copy of the string.
  cve::SettingsStore store(boost::make_shared<cve::FileDataStore>([path] { return path; }));
  store.Put("csn", value);
}

TEST(Communicator, RestoresTheCounterAndStartsOnce) {
  struct Case {
    const char* stored;
    unsigned int counter;
  };
  // The number is read as far as it goes: " 12abc" gives 12 and "letters" gives 0.
  for (const Case& c : {Case{"4711", 4711}, Case{" 12abc", 12}, Case{"letters", 0}, Case{"", 0}}) {
    testkit::ScratchDir dir;
    // The empty case writes no state file at all, which must also give 0.
    if (*c.stored) PutCsn(dir, c.stored);
    cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
    cve::Communicator communicator(agent, boost::make_shared<cve::MemDataStore>(), {}, {}, {}, Paths(dir));
    EXPECT_EQ(communicator.GetCSN(), c.counter) << c.stored;
    EXPECT_TRUE(communicator.Start());
    // A second Start on a running communicator succeeds and leaves the engine running.
    EXPECT_TRUE(communicator.Start());
    EXPECT_TRUE(communicator.GetEngine().IsRunning());
    communicator.Stop();
    EXPECT_FALSE(communicator.GetEngine().IsRunning());
    PutCsn(dir, "99");
    EXPECT_TRUE(communicator.Start());
    EXPECT_EQ(communicator.GetCSN(), 99u) << "Start reads the stored number again";
  }
}

TEST(Communicator, OpstateProvidersAndManagers) {
  // A file name ending in ".xml", in either case, is used as it is; any other gets "opstate.xml"
  // appended. The provider name steps in only when the file name is empty, and then gets the
  // suffix even if it ends in ".xml" itself.
  for (auto [name, file, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"N", "", "Nopstate.xml"},
           {"N", "a.xml", "a.xml"},
           {"N", "abc", "abcopstate.xml"},
           {"N", "x.XML", "x.XML"},
           {"N.xml", "", "N.xmlopstate.xml"}})
    EXPECT_EQ(cve::OpstateFileName(name, file), expected) << name << "/" << file;
  testkit::ScratchDir dir;
  cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
  cve::Communicator communicator(agent, boost::make_shared<cve::MemDataStore>(), {}, {}, {}, Paths(dir));
  // An empty functor is ignored: no collector is made for it, so there is nothing to call later.
  communicator.AddOpstateProvider("empty", cve::Communicator::OpstateProvider());
  EXPECT_TRUE(communicator.GetOpstateManager()->GetCollectors().empty());
  communicator.AddOpstateProvider("p", [](const cve::CVEContext&) { return std::string("<s/>"); });
  // A provider that returns no text is still registered; the error comes only when its collector
  // runs.
  communicator.AddOpstateProvider("none", [](const cve::CVEContext&) { return std::string(); });
  const auto& collectors = communicator.GetOpstateManager()->GetCollectors();
  ASSERT_EQ(collectors.size(), 2u);
  // Collect calls the provider and stores the text, which is then read back through the
  // collector's file manager.
  collectors[0]->Collect(cve::CVEContext());
  EXPECT_NE(collectors[0]->GetFileManager()->Load(0, cve::LoadParams(true))->GetDoc().ToStream().find("<s/>"),
            std::string::npos);
  EXPECT_THROW(collectors[1]->Collect(cve::CVEContext()), std::invalid_argument);

  // A manager of another kind, which the constructor must refuse by throwing.
  struct Other : cve::BaseOpstateManager {
    int GetOpstateManagerType() const override { return 2; }
  };
  EXPECT_THROW(cve::Communicator(agent, boost::make_shared<cve::MemDataStore>(), {}, {}, {},
                                 boost::make_shared<Other>(), {}, Paths(dir)),
               util::IllegalArgumentException);
  auto external = boost::make_shared<cve::OpstateManager>(cve::BaseOpstatePosterFactory());
  cve::Communicator withExternal(agent, boost::make_shared<cve::MemDataStore>(), {}, {}, {}, external, {}, Paths(dir));
  // A manager passed in is used itself, not copied: both pointers are the same.
  EXPECT_EQ(withExternal.GetOpstateManager(), external);
}

// Walks one directory through the states of its request, answer and backup files. Each step starts
// from the files and models the one before it left, so the order of the steps matters.
TEST(RegistrationFlow, FileStatesDecideWhatHappens) {
  testkit::ScratchDir dir;
  cve::ConfigDataFinder finder(Paths(dir));
  cve::kolinkInfo::KolinkInfo settings;
  settings.DomainId.Set("dom");
  auto csn = boost::make_shared<util::SynchronizedNumber<unsigned int>>();
  cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
  cve::CommChannelManager manager(csn, agent, {}, {});
  cve::kolinkInfo::Server server;
  server.Address.Set("127.0.0.1");
  server.HttpPort.Set(1);  // nothing listens: any send fails
  auto channel = manager.CreateChannel(
      server, "", [](const unsigned char*, unsigned int, const unsigned char*, unsigned int) { return true; }, {}, {},
      2);
  std::string domain, user;
  // The request must name the user really logged in, or the user-change check would find a
  // difference in the first steps.
  util::HardwareInfo::GetCurrentUser(domain, user);
  const std::string response = "<QRVRegResult><RegResult AgentId=\"a-1\"/></QRVRegResult>";
  auto put = [&](const char* name, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before Register reads it.
    std::ofstream(dir / name) << text;
  };
  put("registrationInfo.xml", "<QRVRegData><AgentInfo LoginUser=\"" + cve::UrlEncode(user) + "\"/></QRVRegData>");
  put("registration.xml", response);
  // The models repeat what the files say, because Register is given both.
  cve::registrationInfo::RegistrationInfo requestModel;
  requestModel.agentInfo.LoginUser.Set(cve::UrlEncode(user));
  cve::registrationResponseInfo::RegistrationResponseInfo responseModel;
  responseModel.regResult.AgentId.Set("a-1");
  // The models are captured by reference, so changes Register makes to them carry over to the next
  // call.
  auto run = [&](bool userChange) {
    return cve::Register(finder, settings, {}, {}, {}, {}, *channel, csn, {}, "", "", "", "", "", "", "", "",
                         userChange, requestModel, responseModel);
  };
  // Registered, same user, with and without the user-change check.
  EXPECT_EQ(run(false), "");
  EXPECT_EQ(run(true), "");
  EXPECT_TRUE(testkit::FileExists(dir / "registration.xml"));
  EXPECT_EQ(responseModel.regResult.AgentId.value, "a-1");

  // Another user with the check: the answer is dropped, the backup put back.
  put("registration.bkup.xml", "<QRVRegResult><RegResult AgentId=\"backup\"/></QRVRegResult>");
  // Only the model names another user; the request file still has the current one, so the check
  // goes by the model.
  requestModel.agentInfo.LoginUser.Set("someone%20else");
  EXPECT_EQ(run(true), "");
  EXPECT_EQ(responseModel.regResult.AgentId.value, "backup");
  EXPECT_EQ(testkit::ReadFile(dir / "registration.xml"),
            "<QRVRegResult><RegResult AgentId=\"backup\"/></QRVRegResult>");
  // Without this the backup would still be there to stand in for the answer in the steps below.
  unlink((dir / "registration.bkup.xml").c_str());

  // Request file missing, answer present: the request is rebuilt, nothing sent.
  unlink((dir / "registrationInfo.xml").c_str());
  EXPECT_EQ(run(false), "");
  EXPECT_TRUE(testkit::FileExists(dir / "registrationInfo.xml"));
  EXPECT_EQ(csn->GetValue(), 0u) << "nothing was sent";

  // Answer missing: a post, which fails here and stores no answer.
  cve::PrepareForReRegistration(finder, responseModel);
  EXPECT_FALSE(testkit::FileExists(dir / "registration.xml"));
  EXPECT_THROW(run(false), util::NetException);
  EXPECT_FALSE(testkit::FileExists(dir / "registration.xml"));
  // The request file remains after the failed post; only the answer is missing.
  EXPECT_TRUE(testkit::FileExists(dir / "registrationInfo.xml"));

  // Names with a blank or a backslash are stored encoded and compared so.
  EXPECT_FALSE(cve::LoginUserChanged("a%20b", "a b"));
  EXPECT_FALSE(cve::LoginUserChanged(cve::UrlEncode("DOMAIN\\user"), "DOMAIN\\user"));
  EXPECT_TRUE(cve::LoginUserChanged("a b", "a c"));
}

TEST(RegistrationPoster, BodiesCarryLengthSessionAndNumber) {
  util::SynchronizedNumber<unsigned int> csn;
  cve::registrationInfo::RegistrationInfo request;
  request.agentInfo.HardwareKey.Set("hw");
  cve::kolinkInfo::KolinkInfo settings;
  // Each body takes the next number from the counter, so the first has 1 and the second 2.
  const std::string first = cve::RegistrationRequestPoster::BuildBody(csn, request, settings);
  const std::string document = util::ToText(request);
  std::smatch match;
  // The document is matched with [\s\S]* because a dot doesn't match line breaks. The match points
  // into first, which therefore has to be a named variable.
  ASSERT_TRUE(std::regex_match(first, match,
                               std::regex("s_origin_length: ([0-9]+)\r\ns_session_id: ([0-9a-f]{32})\r\n"
                                          "Tarvane-SSN: 1\r\n([\\s\\S]*)")));
  // The length counts the document alone, without the header lines in front of it.
  EXPECT_EQ(std::stoul(match[1]), document.size());
  EXPECT_EQ(match[3], document);
  const std::string session = match[2];
  const std::string second = cve::RegistrationRequestPoster::BuildBody(csn, request, settings);
  EXPECT_EQ(second.find(session), std::string::npos) << "a new session per body";
  EXPECT_NE(second.find("Tarvane-SSN: 2\r\n"), std::string::npos);

  // A Kcs of 8 digits: 4 key bytes and 12 zero bytes.
  settings.commConf.agentCommunicationSetting.Kcs.Set("a1b2c3d4");
  // With a key set, the header lines are encrypted along with the document, so the body has to be
  // decrypted before its number can be read.
  const std::string sealed = cve::RegistrationRequestPoster::BuildBody(csn, request, settings);
  std::vector<unsigned char> key = {0xa1, 0xb2, 0xc3, 0xd4};
  // Pads the 4 bytes with zeros to the 16 that the cipher is given here.
  key.resize(16, 0);
  crypto::TwoFish cipher(key.data(), key.size());
  auto plain = cipher.DecryptUnsignedChar(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size());
  EXPECT_EQ(std::string(plain.begin(), plain.end()).find("Tarvane-SSN: 3\r\n<"), std::string(plain.begin(), plain.end()).find("Tarvane-SSN: 3"));
}

}  // namespace
