/*
 * Builds the texts that name a server and works out the figures of a triggered heartbeat. The
 * functions share no state but the log category. FillPendingRequest writes only to the request it
 * is given, so a caller that shares that request between threads must hold its own lock.
 */
#include "comm/engine/connectionstate.h"

#include <arpa/inet.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "bexutil/util.h"
#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& ConnectionStateLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

}  // namespace

std::string ServerAddressText(const kolinkInfo::Server& server) {
  if (!server.AddressIpv6.value.empty()) return server.AddressIpv6.value;
  const std::string& address = server.Address.value;
  if (!util::IsIPv6String(address)) return address;
  // An IPv6 address takes 16 bytes in binary form, and 46 characters hold its longest text with
  // the closing null.
  unsigned char binary[16];
  char text[46];
  if (inet_pton(AF_INET6, address.c_str(), binary) == 1 && inet_ntop(AF_INET6, binary, text, sizeof text))
    return text;
  KOR_LINK_LOG(ConnectionStateLog(), ERROR, "Failed to shorten IPv6 address.");
  return "";
}

int ServerPort(const kolinkInfo::Server& server) {
  return server.Protocol.value == "HTTPS" ? server.HttpsPort.value : server.HttpPort.value;
}

std::string ServerProtocolLabel(const kolinkInfo::Server& server) {
  return IsHttpProtocol(server) ? "HTTP" : "HTTPS";
}

std::string ConnectionTimeText(const boost::posix_time::ptime& utc) {
  return boost::posix_time::to_iso_extended_string(utc) + "Z";
}

void FillPendingRequest(PendingHeartbeatRequest& request, unsigned int intervalHint, unsigned int kind,
                        const std::list<std::string>& items) {
  // The countdown starts again at 3 on each trigger, whatever the kind argument says; the two
  // kinds are different things.
  request.kind = 3;
  if (kind == 1) {
    KOR_LINK_LOG(ConnectionStateLog(), DEBUG, "DoHeartBeat type: command!");
    request.items.insert(request.items.end(), items.begin(), items.end());
    request.commandPending = true;
  } else {
    KOR_LINK_LOG(ConnectionStateLog(), DEBUG, "DoHeartBeat type: policy!");
    request.policyPending = true;
  }
  // A hint of 5999 or 6000 gives 300 and one of 12000 gives 600, so the result never drops below
  // 300.
  request.value = intervalHint < 6000 ? 300 : intervalHint / 20;
}

int TriggeredWaitSeconds(const boost::posix_time::ptime& planned, const boost::posix_time::ptime& present,
                         unsigned int randomDelay) {
  // An overdue heartbeat is planned 1 second ahead, because 0 would tell the caller to leave the
  // schedule alone.
  if (planned < present) return 1;
  const long long remaining = (planned - present).total_seconds();
  // With 120 seconds remaining, a delay of 120 returns 0 and a delay of 119 returns 119.
  if (static_cast<long long>(randomDelay) >= remaining) {
    KOR_LINK_LOG(ConnectionStateLog(), DEBUG,
                 "The random delayed " + std::to_string(randomDelay) +
                     " is bigger than the remaining normal heart beat time " + std::to_string(remaining) +
                     ". Will keep using normal heart beat to do the update.");
    return 0;
  }
  if (randomDelay == 0) {
    KOR_LINK_LOG(ConnectionStateLog(), DEBUG, "The random delayed time is 0. Will do the update immediately");
    return 1;
  }
  return static_cast<int>(randomDelay);
}

}  // namespace cve
