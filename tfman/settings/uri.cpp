/*
 * Splits an address in one pass of Parse, run by the constructor: the query start and protocol are
 * found first, then the host's limits, then the port and path cut from what remains. Nothing is
 * decoded or validated beyond the port's digits, and empty text leaves the fields at their
 * defaults.
 */
#include "tfman/settings/uri.h"

#include <strings.h>

#include <limits>

namespace bex {

namespace {

// The port text as an unsigned 32-bit number: an optional sign, then
// decimal digits only; a "-" gives the value negated modulo 2^32. False
// for anything else (empty, letters, spaces, too large).
bool ParseUriPortNumber(const std::string& text, uint32_t* value) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return false;
  uint64_t number = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    number = number * 10 + uint64_t(c - '0');
    // Checked after each digit, so the 64-bit sum stays far from wrapping however long the text
    // is.
    if (number > std::numeric_limits<uint32_t>::max()) return false;
  }
  // "-1" becomes 4294967295, which Parse's cast then stores as port -1.
  const uint32_t magnitude = uint32_t(number);
  *value = negative ? uint32_t(0u - magnitude) : magnitude;
  return true;
}

int32_t DefaultUriPort(const std::string& protocol) {
  if (strcasecmp(protocol.c_str(), "http") == 0) return 80;
  if (strcasecmp(protocol.c_str(), "https") == 0) return 443;
  if (strcasecmp(protocol.c_str(), "ftp") == 0) return 21;
  return 0;
}

}  // namespace

URI::URI(const std::string& text) { Parse(text); }

void URI::Parse(const std::string& text) {
  if (text.empty()) return;
  const size_t end = text.size();
  const size_t queryStart = std::min(text.find('?'), end);

  size_t hostStart = 0;
  const size_t colon = text.find(':');
  if (colon != std::string::npos && end - colon > 3 && text.compare(colon, 3, "://") == 0) {
    protocol_ = text.substr(0, colon);
    hostStart = colon + 3;
  }

  const size_t pathFound = text.find('/', hostStart);
  const size_t pathStart = pathFound == std::string::npos ? end : pathFound;
  const size_t hostLimit = pathFound != std::string::npos ? pathStart : queryStart;

  size_t colonFrom = hostStart;
  if (hostLimit > hostStart) {
    const size_t bracket = text.find(']', hostStart);
    if (bracket != std::string::npos && bracket < hostLimit) colonFrom = bracket;
  }
  size_t hostEnd = hostLimit;
  if (hostLimit > colonFrom) {
    const size_t portColon = text.find(':', colonFrom);
    if (portColon != std::string::npos && portColon < hostLimit) hostEnd = portColon;
  }
  host_ = hostLimit > hostStart ? text.substr(hostStart, hostEnd - hostStart) : std::string();

  if (hostEnd < end && text[hostEnd] == ':') {
    const size_t portEnd = pathFound != std::string::npos ? pathStart : queryStart;
    uint32_t value = 0;
    if (portEnd > hostEnd + 1 && ParseUriPortNumber(text.substr(hostEnd + 1, portEnd - hostEnd - 1), &value))
      port_ = int32_t(value);
  } else {
    port_ = DefaultUriPort(protocol_);
  }

  // A "/" inside the query (an address without a path) gives no path: the
  // path never runs past the query's start.
  if (pathFound != std::string::npos && pathStart < queryStart) path_ = text.substr(pathStart, queryStart - pathStart);
  if (queryStart < end) query_ = text.substr(queryStart);
}

}  // namespace bex
