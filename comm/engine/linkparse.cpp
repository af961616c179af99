/*
 * Turns the text of link answers and headers into values the engine can act on, with one small
 * function for each rule. The functions share no state, so they need no order of calls. Bad input
 * shows in three ways: SplitCommandData returns false, LanSensorOn throws and IndexDigest gives an
 * empty vector.
 */
#include "comm/engine/linkparse.h"

#include <cerrno>
#include <cstdlib>

#include "base/platform/waitclock.h"
#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/engine/connectionstate.h"
#include "comm/store/exceptions.h"

namespace cve {

std::list<std::string> SplitDependsOn(const std::string& text) {
  static const std::string kMarker = "Tidefetch<";
  std::list<std::string> items;
  size_t at = 0;
  while (at < text.size()) {
    const size_t marker = text.find(kMarker, at);
    const size_t close = text.find('>', at);
    // A '>' ahead of the next marker belongs to no item, so the scan restarts just behind it.
    if (close != std::string::npos && (marker == std::string::npos || close < marker)) {
      at = close + 1;
      continue;
    }
    if (marker == std::string::npos || close == std::string::npos) break;
    const size_t from = marker + kMarker.size();
    // The item ends at the first '>' after the marker.
    const size_t end = text.find('>', from);
    if (end == std::string::npos) break;
    items.push_back(text.substr(from, end - from));
    // Steps over the '>' and the one separator: in "Tidefetch<a>,Tidefetch<b>" the first '>' is at
    // 11, so the scan goes on at 13.
    at = end + 2;
  }
  return items;
}

std::vector<std::string> SplitCommandGuids(const std::string& value) {
  std::vector<std::string> pieces;
  // substr stops at the end of the text, so 70 characters give pieces of 32, 32 and 6.
  for (size_t at = 0; at < value.size(); at += 32) pieces.push_back(value.substr(at, 32));
  return pieces;
}

bool SplitCommandData(const std::string& body, std::string& checksum, std::string& document) {
  const size_t pair = body.find("\r\n");
  if (pair == std::string::npos) return false;
  checksum = body.substr(0, pair);
  document = body.substr(pair + 2);
  return true;
}

std::vector<unsigned char> Md5Of(const void* data, size_t length) {
  crypto::MD5Digest digest;
  return digest.Digest(data, length);
}

std::string Md5Hex(const void* data, size_t length) { return util::BinaryToHex(Md5Of(data, length)); }

bool HashKeyFlagAfter(const std::string& value, const std::string& chk, const std::string& ck, const std::string& uchk,
                      const std::string& uck, bool current) {
  if (value == uchk || value == uck) return true;
  if (value == chk || value == ck) return false;
  return current;
}

bool LanSensorOn(const std::string& value) {
  // A whole decimal integer, as the platform's conversion reads it.
  if (value.empty()) throw util::ConversionException();
  // strtol reports overflow through errno and does not clear it, so an older error would otherwise
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (errno || end == value.c_str() || *end != '\0') throw util::ConversionException();
  return number == 1;
}

std::vector<kolinkInfo::ServerPriorityBlock> OrderServers(const std::vector<kolinkInfo::ServerPriorityBlock>& blocks,
                                                          const std::string& lastServer) {
  std::vector<kolinkInfo::ServerPriorityBlock> order = blocks;
  if (lastServer.empty()) return order;
  for (auto& block : order)
    for (size_t i = 0; i < block.servers.size(); ++i)
      if (ServerAddressText(block.servers[i]) == lastServer) {
        // The copy is taken before erase destroys the element, and returning at once keeps the
        // loops off the changed vector. Servers A, B, C with C as the last one become C, A, B.
        kolinkInfo::Server moved = block.servers[i];
        block.servers.erase(block.servers.begin() + long(i));
        block.servers.insert(block.servers.begin(), moved);
        return order;
      }
  return order;
}

std::vector<unsigned char> IndexDigest(const std::string& hex) {
  try {
    return util::HexToBinary(hex);
  } catch (const std::exception&) {
    return {};
  }
}

int ChannelSeconds(int documented) {
  if (documented <= 0) return 0;
  // 4000000 s is 4000000000 ms, which still fits 32 bits; larger values are held there so that the
  // product cannot wrap.
  const uint32_t ms = kor::ScaledMilliseconds(documented > 4000000 ? 4000000000u : uint32_t(documented) * 1000u);
  return ms < 1000 ? 1 : int(ms / 1000);
}

}  // namespace cve
