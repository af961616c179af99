/*
 * Turns a message object into the address its request goes to. A registration message gets a fixed
 * address at once. For other messages, flags on the message decide which keys the query holds,
 * with values taken from the configuration, the sequence number and the message itself. The query
 * then follows the request path, either as plain text or encrypted into a single value. Names are
 * written as marked hexadecimal text, so spaces, "&" or "=" inside them cannot break the query
 * apart.
 */
#include "comm/channel/url.h"

#include <sstream>

#include "bexutil/util.h"
#include "comm/channel/payload.h"
#include "comm/messages/requests.h"
#include "comm/store/exceptions.h"
#include "comm/store/log.h"

namespace cve {

const char* const kRequestPath = "/hubrcv/hubrcv.dll";
const char* const kRegistrationUrl = "/hubreg/hubreg.dll?l=2";

namespace {

const char kHexMarker[] = "[hex]";

log4cpp::Category& UrlLog() {
  static log4cpp::Category& category = logline::Category("cve.commchannel");
  return category;
}

// Tells whether a file name already has the form HexName gives, so that it is not encoded twice.
// "[hex]4a4b" passes and "[hex]4a4" fails for its odd digit count; the bare marker passes with
// zero digits.
bool IsHexName(const std::string& text) {
  if (text.compare(0, 5, kHexMarker) != 0) return false;
  const size_t digits = text.size() - 5;
  if (digits % 2) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF", 5) == std::string::npos;
}

[[noreturn]] void CastFailure(int line) {
  KOR_LINK_LOG(UrlLog(), ERROR, "dynamic cast failure at line " + std::to_string(line));
  throw util::Exception();
}

}  // namespace

std::string HexName(const std::string& text) {
  return kHexMarker + util::BinaryToHex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string AppendUrlCommon(const KLMessage& message, unsigned int csn, const UrlInputs& inputs) {
  const CommConfig& config = inputs.config;
  const SetHostIDMessage* hostId = nullptr;
  // The flag promises the class, and the cast checks it; without the check a mismatch would go on
  // with a null pointer and leave out the new identity.
  if (message.IsHoldingNewId()) {
    hostId = dynamic_cast<const SetHostIDMessage*>(&message);
    if (!hostId) CastFailure(806);
  }
  const GetIndexMessage* index = nullptr;
  if (message.IsHoldingHeartbeat()) {
    index = dynamic_cast<const GetIndexMessage*>(&message);
    if (!index) CastFailure(893);
  }
  std::ostringstream out;
  out << "action=" << message.GetActionNum();
  out << "&hostid=" << config.hostId;
  if (message.IsHoldingHashKeys()) {
    std::string chk, ck, uchk, uck;
    // Imported keys are used as they stand, starting from index 1. The replacement of uck by the
    // host GUID for a new-identity message applies to calculated keys alone.
    if (inputs.imported) {
      chk = inputs.imported->texts[1];
      ck = inputs.imported->texts[2];
      uchk = inputs.imported->texts[3];
      uck = inputs.imported->texts[4];
    } else {
      CalcHashKeys(config, chk, ck, uchk, uck);
      if (hostId) uck = config.hostGuid;
    }
    out << "&chk=" << chk << "&ck=" << ck << "&uchk=" << uchk << "&uck=" << uck;
  }
  if (message.IsEncrypted() && message.IsPayloadPresent()) out << "&ert=1";
  // The hid key has three possible places: here for explicit mode, after the group id otherwise,
  // or late, after the file name. The flags choose the place, and a new-identity message writes
  // its new id in place of a group id.
  if (message.IsHoldingHostGUID() && message.IsModeExplicit()) out << "&hid=" << config.hostGuid;
  if (!hostId) out << "&groupid=" << config.groupId;
  if (hostId)
    out << "&hid=" << hostId->GetNewId();
  else if (message.IsHoldingHostGUID() && !message.IsModeExplicit())
    out << "&hid=" << config.hostGuid;
  if (message.IsHoldingComputerGUID()) out << "&hostid=" << config.computerGuid;
  if (!message.IsCSNAppended()) out << "&ClientProductVersion=" << config.clientProductVersion;
  if (message.IsModeExplicit()) out << "&mode=0";
  if (index) out << "&hbt=" << index->GetHeartbeatInterval();
  const std::string fileName = message.GetFilename();
  if (!fileName.empty()) {
    // Without a sequence the name goes out as it is. With one it is encoded, unless it already
    // carries the marker.
    if (message.GetSeq().empty() || IsHexName(fileName))
      out << "&fn=" << fileName;
    else
      out << "&fn=" << HexName(fileName);
  }
  if (message.IsHoldingLateHostGUID()) out << "&hid=" << config.hostGuid;
  const std::string product = message.GetProductName();
  if (!product.empty()) out << "&productType=" << product;
  if (message.IsHoldingCSN() && !message.IsCSNAppended()) out << "&as=" << csn;
  if (message.IsHoldingClientName()) out << "&cn=" << HexName(hostId ? hostId->GetNewName() : config.computer.name);
  if (message.IsHoldingComputerDomain())
    out << "&cdn=" << HexName(hostId ? hostId->GetNewDomain() : config.computer.domain);
  if (message.IsHoldingUserID()) {
    std::string user, domain;
    // The two sources take their output arguments in opposite order, user first here and domain
    // first in the fallback.
    if (inputs.userInfo)
      inputs.userInfo->GetCurrentUserInfo(user, domain);
    else
      util::HardwareInfo::GetCurrentUser(domain, user);
    out << "&lun=" << HexName(user) << "&udn=" << HexName(domain);
  }
  if (message.IsHoldingCommandID()) out << "&cmdGuid=" << message.GetCommandID();
  const std::string seq = message.GetSeq();
  if (!seq.empty()) {
    out << "&tf=6";
    const std::string tfSeq = message.GetTfSeq();
    if (!tfSeq.empty()) out << "&tfseq=" << tfSeq;
    out << "&tflasttriedseq=" << "&tftargetseq=" << seq << "&tfcontentstate=0";
  }
  if (message.IsHoldingAgentPackageMoniker())
    out << "&agentpackagechecksum=" << "&agentpackagetargetchecksum=" << message.GetAgentPackageTargetChecksum()
        << "&agentpackagetargetmoniker=" << message.GetAgentPackageTargetMoniker() << "&tf=1&osv=06010000";
  if (message.IsHoldingCSN() && message.IsCSNAppended())
    out << "&ClientProductVersion=" << config.clientProductVersion << "&as=" << csn;
  return out.str();
}

std::string EncryptQuery(const std::string& key, const std::string& query) {
  // The length counts the query without this prefix: "action=1" has 8 characters and becomes
  // "l=8&action=1".
  const std::string text = "l=" + std::to_string(query.size()) + "&" + query;
  std::vector<unsigned char> cipher =
      EncryptData(key, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
  return util::BinaryToHex(cipher);
}

std::string BuildUrl(const KLMessage& message, const std::string& key, unsigned int csn, const UrlInputs& inputs) {
  // Returns before a query is built, so registration carries neither sequence number nor
  // encryption, even when a key is set.
  if (message.GetActionNum() == RegistrationMessage::ACTION_ID) return kRegistrationUrl;
  const std::string query = AppendUrlCommon(message, csn, inputs);
  if (!key.empty()) return std::string(kRequestPath) + "?h=" + EncryptQuery(key, query);
  return std::string(kRequestPath) + "?" + query;
}

}  // namespace cve
