// How a server connection is shown (address, port, label, time) and the
// rules of a triggered heartbeat.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "comm/engine/connectionstate.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

// Both ports are filled with different numbers, whatever the protocol, so the port a test gets
// back shows which of the two was picked.
cve::kolinkInfo::Server ServerT(const std::string& address, const std::string& ipv6, const std::string& protocol) {
  cve::kolinkInfo::Server s;
  s.Address.value = address;
  s.AddressIpv6.value = ipv6;
  s.Protocol.value = protocol;
  s.HttpPort.value = 8080;
  s.HttpsPort.value = 8443;
  return s;
}

// Each row pins one choice. A non-empty IPv6 address wins over Address and is shown as written,
// while an IPv6 literal in Address is shortened and lowercased. Only the exact text "HTTPS"
// selects 8443: "https" yields 8080 though its label is HTTPS, and "SPDY" is labelled HTTPS too.
TEST(ConnectionState, AddressPortAndLabel) {
  struct Case {
    std::string address, ipv6, protocol, text;
    int port;
    std::string label;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "", "HTTPS", "2001:db8::1", 8443, "HTTPS"},
      {"10.0.0.1", "2001:0db8:0000::0001", "https", "2001:0db8:0000::0001", 8080, "HTTPS"},
      {"mgmt.example.com", "", "HTTP", "mgmt.example.com", 8080, "HTTP"},
      {"127.0.0.1", "", "http", "127.0.0.1", 8080, "HTTP"},
      {"::FFFF:10.1.2.3", "", "SPDY", "::ffff:10.1.2.3", 8080, "HTTPS"},
  };
  for (const Case& c : cases) {
    const auto server = ServerT(c.address, c.ipv6, c.protocol);
    EXPECT_EQ(cve::ServerAddressText(server), c.text) << c.address;
    EXPECT_EQ(cve::ServerPort(server), c.port) << c.protocol;
    EXPECT_EQ(cve::ServerProtocolLabel(server), c.label) << c.protocol;
  }
  // A whole second prints no fraction; 250 ms prints as six digits.
  EXPECT_EQ(cve::ConnectionTimeText(boost::posix_time::time_from_string("2026-03-04 05:06:07")),
            "2026-03-04T05:06:07Z");
  EXPECT_EQ(cve::ConnectionTimeText(boost::posix_time::time_from_string("2026-03-04 05:06:07.250")),
            "2026-03-04T05:06:07.250000Z");
}

TEST(ConnectionState, TriggerFillsThePendingRequest) {
  cve::PendingHeartbeatRequest request;
  // The values fit hint / 20 with a floor of 300: 12000 gives 600, 6000 gives exactly 300, and
  // 5999 would give 299 and is raised.
  for (auto [hint, value] : std::vector<std::pair<unsigned, unsigned>>{{5999, 300}, {6000, 300}, {12000, 600}}) {
    cve::FillPendingRequest(request, hint, 2, {});
    EXPECT_EQ(request.value, value) << hint;
  }
  EXPECT_TRUE(request.policyPending);
  EXPECT_FALSE(request.commandPending);
  // Lowered by hand so that the 3 expected below must come from the new triggers and not from the
  // calls above.
  request.kind = 1;
  cve::FillPendingRequest(request, 0, 1, {"g1", "g2"});
  cve::FillPendingRequest(request, 0, 1, {"g1"});
  EXPECT_EQ(request.kind, 3u) << "a new trigger sets the count back";
  EXPECT_TRUE(request.commandPending);
  EXPECT_EQ(request.items, (std::list<std::string>{"g1", "g2", "g1"})) << "in order, duplicates kept";
}

// The arguments are the planned time, the present and the requested delay. A result of 0 means the
// planned heartbeat stays, which includes a delay equal to the remaining time; otherwise the wait
// is at least 1 second. The last delay is larger than a signed 32-bit integer holds, and the
// passed plan still gives 1.
TEST(ConnectionState, TriggeredWaitAgainstTheRemainingTime) {
  const ptime present = boost::posix_time::time_from_string("2026-03-04 05:06:07");
  EXPECT_EQ(cve::TriggeredWaitSeconds(present + seconds(50), present, 100), 0) << "normal heartbeat comes first";
  EXPECT_EQ(cve::TriggeredWaitSeconds(present + seconds(100), present, 100), 0);
  EXPECT_EQ(cve::TriggeredWaitSeconds(present + seconds(500), present, 100), 100);
  EXPECT_EQ(cve::TriggeredWaitSeconds(present + seconds(500), present, 0), 1);
  EXPECT_EQ(cve::TriggeredWaitSeconds(present - seconds(1), present, 4000000000u), 1) << "planned time passed";
}

}  // namespace
