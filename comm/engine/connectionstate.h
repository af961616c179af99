// The texts a connection to one server is shown and remembered by (address,
// port, protocol label, time), and the pure rules of a triggered heartbeat:
// the pending request a host's trigger leaves for the exchanges, and when
// the next heartbeat is planned.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <list>
#include <string>

#include "comm/xml/kolinkinfo.h"

namespace cve {

// AddressIpv6 when set (unchanged); else Address when not an IPv6 literal;
// else Address in its shortest IPv6 form ("" when it cannot be converted,
// logged as an error).
std::string ServerAddressText(const kolinkInfo::Server& server);
// HttpsPort when Protocol is exactly "HTTPS", else HttpPort.
int ServerPort(const kolinkInfo::Server& server);
// "HTTP" when the protocol is HTTP in any case, else "HTTPS".
std::string ServerProtocolLabel(const kolinkInfo::Server& server);
// Extended ISO 8601 UTC with fractional seconds only when not zero, then "Z".
std::string ConnectionTimeText(const boost::posix_time::ptime& utc);

// What a host's TriggerHeartbeat leaves for the exchanges: kind counts down
// from 3 at each exchange while a command or policy is awaited; value is
// the accelerated interval in seconds.
struct PendingHeartbeatRequest {
  unsigned int kind = 0;
  unsigned int value = 0;
  bool policyPending = false;
  bool commandPending = false;
  std::list<std::string> items;
};

// Fills the request for a trigger: kind 1 awaits commands (the GUIDs are
// appended), any other a policy; value 300 below a hint of 6000, else
// hint / 20.
void FillPendingRequest(PendingHeartbeatRequest& request, unsigned int intervalHint, unsigned int kind,
                        const std::list<std::string>& items);

// The wait in seconds to plan for the next heartbeat after a trigger with
// this random delay, or 0 when the normal heartbeat comes first (delay not
// below the remaining time) and the schedule is left alone.
int TriggeredWaitSeconds(const boost::posix_time::ptime& planned, const boost::posix_time::ptime& present,
                         unsigned int randomDelay);

}  // namespace cve
