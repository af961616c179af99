/*
 * Speaks the server side of the management protocol: it decodes encrypted targets, registers
 * agents and answers their requests from documents in the state directory. DecodeTarget must run
 * before Handle, which picks its path by the plain query. A registration leaves a file that later
 * requests need, and both share the last sequence number kept for each agent. Posted payloads are
 * decrypted and then inflated, while answers are compressed, then encrypted, then signed.
 * Registrations, payloads and documents live on disk; sequence numbers and acknowledged commands
 * are held in memory.
 */
#include "standins/mgmtsrv/protocol.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "standins/mgmtsrv/rules.h"

namespace mgmtsrv {

namespace {

// Bounds what a posted payload may inflate to, 256 MiB, however small it arrived.
constexpr uint64_t kMaxPayload = 256ull << 20;

// Writes beside the target and renames, so a reader finds either the old file or the complete new
// one. The fsync comes before the rename so that the new name does not point at data still
// unwritten after a crash. On failure the old file stays as it was.
bool WriteFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    // write may take fewer bytes than asked, hence the loop; an error leaves done short, which
    // makes the result false.
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  bool ok = done == bytes.size() && fsync(fd) == 0;
  close(fd);
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

// True only when the read reached the end of the file. A directory opens but cannot be read, so it
// gives false like a missing file; Request relies on this where docs/ACTION is a directory of
// named files.
bool ReadFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out.clear();
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  close(fd);
  return got == 0;
}

// The caller must make sure that four bytes follow `at`. They are read as unsigned, so a byte of
// 0x80 or more does not spread its sign: 05 01 00 00 gives 261.
uint32_t ReadLE32(const std::string& text, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::string LE32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// A failure of the cipher comes out as an exception, which DecodeTarget and Registration turn into
// an unchanged target and a 400.
std::string Decrypt(const std::vector<unsigned char>& key, const std::string& cipherText) {
  crypto::TwoFish cipher(key.data(), key.size());
  auto plain = cipher.DecryptUnsignedChar(reinterpret_cast<const unsigned char*>(cipherText.data()), cipherText.size());
  return std::string(plain.begin(), plain.end());
}

std::string Encrypt(const std::vector<unsigned char>& key, const std::string& plain) {
  crypto::TwoFish cipher(key.data(), key.size());
  auto out = cipher.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  return std::string(out.begin(), out.end());
}

// zlib stream (not gzip) in steps, bounded.
bool Inflate(const std::string& in, uint64_t limit, std::string& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  char chunk[65536];
  int result = Z_OK;
  out.clear();
  // Each turn inflates up to 64 KiB. The loop ends at the stream's end, on an error, or when a
  // turn yields nothing, so input that stops early cannot keep it running.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    size_t produced = sizeof chunk - stream.avail_out;
    // Tested before the append, so the output never grows past the limit.
    if (out.size() + produced > limit) break;
    out.append(chunk, produced);
    if (result == Z_OK && produced == 0) break;
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END;
}

std::string StatusLine(int status) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 412 ? "Precondition Failed"
                       : status == 468 ? "Sequence Reset" : status == 400 ? "Bad Request" : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// Signs the body exactly as it is sent, so callers wrap it first. A null signer or an empty body
// leaves the signature out. The head ends with its blank line, and Request counts on that when it
// inserts a header.
Reply MakeReply(int status, const std::string& body, const Signer* signer) {
  Reply reply;
  reply.body = body;
  std::string head = StatusLine(status);
  if (signer && !body.empty()) head += "Ovr-Signatue: " + signer->Sign(body, false) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply.head = head;
  return reply;
}

// Allows neither a dot nor a slash, so a host id put into a path stays a single file name in
// registrations/.
bool SafeName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Dots are allowed except in front: "a.dax" passes, "." and ".." do not.
bool SafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// A missing attribute and an empty one both give an empty string. libxml2 hands out a copy, which
// has to be freed here.
std::string Attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return {};
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

// Looks at direct children only and accepts a null parent.
xmlNode* Child(xmlNode* parent, const char* name) {
  for (xmlNode* node = parent ? parent->children : nullptr; node; node = node->next)
    if (node->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(node->name), name) == 0) return node;
  return nullptr;
}

// What a registration says of its agent. Request fills it again from the stored file to work out
// the keys it expects.
struct AgentIdentity {
  std::string group, computer, domain, hardwareKey, user, userDomain;
};

// QRVRegData's AgentInfo, names URL-decoded. No DTD, no network, no
// entities from outside.
bool ReadRegistration(const std::string& text, AgentIdentity& out) {
  using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
  DocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "reg.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
             xmlFreeDoc);
  // A DOCTYPE gives the document an internal subset, so any text that has one is refused, along
  // with the entities it could declare.
  if (!doc || doc->intSubset) return false;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || strcmp(reinterpret_cast<const char*>(root->name), "QRVRegData") != 0) return false;
  xmlNode* agent = Child(root, "AgentInfo");
  if (!agent) return false;
  out.group = Attribute(agent, "DomainID");
  out.computer = PercentDecode(Attribute(agent, "ComputerName"));
  out.domain = PercentDecode(Attribute(agent, "ComputerDomain"));
  out.hardwareKey = Attribute(agent, "HardwareKey");
  out.user = PercentDecode(Attribute(agent, "LoginUser"));
  out.userDomain = PercentDecode(Attribute(agent, "UserDomain"));
  // Only the hardware key is required, as the agent's id is made from it; the other fields may be
  // empty.
  return !out.hardwareKey.empty();
}

std::string Md5Hex(const std::string& text) {
  crypto::MD5Digest digest;
  return util::BinaryToHex(digest.Digest(text.data(), text.size()));
}

// Ten digits always fit stoull, and the last test then holds the value to 32 bits: 4294967295
// passes, 4294967296 does not. Signs and spaces are refused.
bool ParseNumber(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(text);
  return out <= 0xFFFFFFFFull;
}

}  // namespace

// Tells by action number whether an answer is encrypted and compressed, and whether a posted
// payload is compressed. An action not listed gets both.
Flags FlagsOf(int action) {
  switch (action) {
    case 66: case 301: case 128: case 8: return {false, false};
    case 12: case 195: return {false, true};
    case 323: return {true, false};
    default: return {true, true};
  }
}

// Keeps order and repeats, and decodes nothing. "a=1&&b" gives ("a", "1") and ("b", ""); only the
// first "=" splits a pair, so a value may contain more of them.
std::vector<std::pair<std::string, std::string>> SplitQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    size_t eq = pair.find('=');
    if (!pair.empty()) out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

// The order matters, as Request compares by position: computer keys with and without the GUID,
// then user keys with and without it. With group G, computer PC, domain D, GUID K, user u and user
// domain W, the hashed texts are "G1PCDK", "G1PCD", "G0uWPCDK" and "G0uWPCD".
std::vector<std::string> HashKeys(const std::string& group, const std::string& computer, const std::string& domain,
                                  const std::string& hostGuid, const std::string& user,
                                  const std::string& userDomain) {
  return {Md5Hex(group + "1" + computer + domain + hostGuid), Md5Hex(group + "1" + computer + domain),
          Md5Hex(group + "0" + user + userDomain + computer + domain + hostGuid),
          Md5Hex(group + "0" + user + userDomain + computer + domain)};
}

// Undoes the layers from the outside in; each ends in a 4-byte little-endian length of what it
// holds. The output is written only on success, and `why` may be null.
bool UnwrapPayload(const std::vector<unsigned char>& key, const std::string& body, bool encrypted, bool compressed,
                   std::string& out, std::string* why) {
  std::string data = body;
  if (encrypted) {
    if (data.size() < 4 + crypto::TwoFish::kIvSize) {
      if (why) *why = "encrypted payload too short";
      return false;
    }
    // This length stands after the cipher text and is not encrypted itself. It cuts off what the
    // cipher added: if 32 bytes come out and the field says 20, the last 12 are dropped.
    uint32_t length = ReadLE32(data, data.size() - 4);
    std::string plain = Decrypt(key, data.substr(0, data.size() - 4));
    if (plain.size() < length) {
      if (why) *why = "encrypted payload shorter than its length field";
      return false;
    }
    plain.resize(length);
    data.swap(plain);
  }
  if (compressed) {
    if (data.size() < 4) {
      if (why) *why = "compressed payload too short";
      return false;
    }
    // Here the length is that of the inflated data, and it must match exactly.
    uint32_t length = ReadLE32(data, data.size() - 4);
    std::string plain;
    if (!Inflate(data.substr(0, data.size() - 4), kMaxPayload, plain) || plain.size() != length) {
      if (why) *why = "payload does not inflate to its length";
      return false;
    }
    data.swap(plain);
  }
  out.swap(data);
  return true;
}

// Compressed answers are gzip with no length after them, unlike posted payloads, which are zlib
// streams with one. The length after the cipher text is that of the bytes before encryption, so of
// the gzip data where both apply.
std::string WrapAnswer(const std::vector<unsigned char>& key, const std::string& document, Flags flags) {
  std::string body = flags.compressed ? Gzip(document) : document;
  if (flags.encrypted && !key.empty()) body = Encrypt(key, body) + LE32(static_cast<uint32_t>(body.size()));
  return body;
}

Protocol::Protocol(const std::string& kcsHex, const std::string& stateDir) : stateDir_(stateDir) {
  // Without a key the object stays disabled: targets pass through unchanged and Handle declines
  // everything.
  if (kcsHex.empty()) return;
  key_ = util::HexToBinary(kcsHex);
  while (key_.size() < 16) key_.push_back(0);
  enabled_ = true;
  for (const char* sub : {"/payloads", "/registrations", "/docs"}) mkdir((stateDir + sub).c_str(), 0755);
}

// Decodes "PATH?h=HEX" to "PATH?QUERY". Whatever does not decode comes back as it was, so the
// caller needs no error path.
std::string Protocol::DecodeTarget(const std::string& target, uint64_t number) {
  if (!enabled_) return target;
  const size_t mark = target.find("?h=");
  if (mark == std::string::npos) return target;
  std::string plain;
  try {
    plain = Decrypt(key_, [&] {
      auto bytes = util::HexToBinary(target.substr(mark + 3));
      return std::string(bytes.begin(), bytes.end());
    }());
  } catch (const std::exception&) {
    return target;
  }
  // "l=<length>&<query>"
  const size_t amp = plain.find('&');
  uint64_t length = 0;
  // The length must cover exactly what follows the first "&": "l=8&action=8" passes, since
  // "action=8" has 8 characters.
  if (plain.compare(0, 2, "l=") != 0 || amp == std::string::npos || !ParseNumber(plain.substr(2, amp - 2), length) ||
      plain.size() - amp - 1 != length)
    return target;
  const std::string query = plain.substr(amp + 1);
  int fd = open((stateDir_ + "/queries.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    // One line for each decoded query, led by the request's number, which also names the payload
    // file in Request. A log that cannot be opened does not stop the request.
    std::string line = std::to_string(number) + "\t" + query + "\n";
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
  }
  return target.substr(0, mark) + "?" + query;
}

// Tells the client the last number accepted, so that it can go on above it. The closing zero byte
// is part of the text and is encrypted with it.
Reply Protocol::ResyncReply(const std::string& number) const {
  std::string text = "Tarvane-SSN=" + number;
  text.push_back('\0');
  return MakeReply(468, enabled_ ? Encrypt(key_, text) : text, nullptr);
}

// An empty result means that the request is not one of the protocol's, and the caller has to
// answer it. A registration must match in path, query and method.
std::optional<Reply> Protocol::Handle(const std::string& method, const std::string& target, const std::string& body,
                                      uint64_t number, const Signer& signer, const std::string& document) {
  if (!enabled_) return std::nullopt;
  const size_t mark = target.find('?');
  const std::string path = target.substr(0, mark);
  const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
  if (path == "/hubreg/hubreg.dll" && query == "l=2" && method == "POST") return Registration(body, signer);
  if (path == "/hubrcv/hubrcv.dll") return Request(method, query, body, number, signer, document);
  return std::nullopt;
}

Reply Protocol::Registration(const std::string& body, const Signer& signer) {
  std::string plain;
  try {
    plain = Decrypt(key_, body);
  } catch (const std::exception&) {
    return MakeReply(400, "", nullptr);
  }
  // Three header lines, then the document.
  std::string lines[3];
  size_t at = 0;
  static const char* const kNames[3] = {"s_origin_length: ", "s_session_id: ", "Tarvane-SSN: "};
  // The lines must come in this order with these exact names. `at` moves past each line end and
  // finally stands at the first byte of the document.
  for (int i = 0; i < 3; ++i) {
    size_t end = plain.find("\r\n", at);
    if (end == std::string::npos || plain.compare(at, strlen(kNames[i]), kNames[i]) != 0)
      return MakeReply(400, "", nullptr);
    lines[i] = plain.substr(at + strlen(kNames[i]), end - at - strlen(kNames[i]));
    at = end + 2;
  }
  uint64_t length = 0, csn = 0;
  // The stated length counts the document only, without the three lines. The session id is checked
  // for its form and not used further.
  if (!ParseNumber(lines[0], length) || length != plain.size() - at || lines[1].size() != 32 ||
      lines[1].find_first_not_of("0123456789abcdef") != std::string::npos || !ParseNumber(lines[2], csn))
    return MakeReply(400, "", nullptr);
  const std::string document = plain.substr(at);
  AgentIdentity identity;
  if (!ReadRegistration(document, identity)) return MakeReply(400, "", nullptr);
  // Derived from the hardware key alone, so a machine that registers again gets the same id, and
  // its sequence numbers go on.
  const std::string agent = "agent-" + Md5Hex(identity.hardwareKey).substr(0, 16);
  auto last = lastCsn_.find(agent);
  // A number equal to the last one is refused too: after 5, the next must be 6 or more. This comes
  // before the write, so a repeated registration does not replace the stored file.
  if (last != lastCsn_.end() && csn <= last->second) return ResyncReply(std::to_string(last->second));
  lastCsn_[agent] = csn;
  if (!WriteFile(stateDir_ + "/registrations/" + agent + ".xml", document)) return MakeReply(500, "", nullptr);
  // The computer's name goes in here as well, so a renamed machine keeps its agent id but gets a
  // new computer id.
  const std::string computer = "computer-" + Md5Hex(identity.hardwareKey + identity.computer).substr(0, 16);
  const std::string answer = "<?xml version=\"1.0\"?>\n<QRVRegResult><RegResult NewAgent=\"1\" AgentId=\"" + agent +
                             "\" ComputerId=\"" + computer + "\" GroupId=\"" + identity.group +
                             "\" PolicyMode=\"1\"/></QRVRegResult>\n";
  // The result is signed but not encrypted.
  return MakeReply(200, answer, &signer);
}

// Reads the commands file afresh on each call, so changes to it show at once. It holds one GUID a
// line, with or without a carriage return; no file means no commands.
std::vector<std::string> Protocol::PendingCommands() const {
  std::vector<std::string> out;
  std::string text;
  if (!ReadFile(stateDir_ + "/commands", text)) return out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string guid = text.substr(at, end - at);
    if (!guid.empty() && guid.back() == '\r') guid.pop_back();
    if (!guid.empty() && !acknowledged_.count(guid)) out.push_back(guid);
    at = end + 1;
  }
  return out;
}

// The checks run from the action through the registration and the sequence number to the keys, and
// only then does anything change: the number is stored, the payload saved, commands acknowledged.
// The answer is chosen last.
Reply Protocol::Request(const std::string& method, const std::string& query, const std::string& body,
                        uint64_t number, const Signer& signer, const std::string& documentFile) {
  std::string action, hostId, csnText, fileName;
  std::map<std::string, std::string> keys;
  bool ert = false;
  for (const auto& [name, value] : SplitQuery(query)) {
    // Of a repeated action, hostid or fn the first non-empty value counts, of the others the last.
    if (name == "action" && action.empty()) action = value;
    else if (name == "hostid" && hostId.empty()) hostId = value;
    else if (name == "as") csnText = value;
    else if (name == "ert") ert = value == "1";
    else if (name == "fn" && fileName.empty()) fileName = value;
    else if (name == "chk" || name == "ck" || name == "uchk" || name == "uck") keys[name] = value;
  }
  uint64_t actionNumber = 0;
  if (!ParseNumber(action, actionNumber)) return MakeReply(400, "", nullptr);
  // Only registered agents are served.
  std::string registration;
  AgentIdentity identity;
  if (!SafeName(hostId) || !ReadFile(stateDir_ + "/registrations/" + hostId + ".xml", registration) ||
      !ReadRegistration(registration, identity))
    return MakeReply(412, "", nullptr);
  if (!csnText.empty()) {
    uint64_t csn = 0;
    if (!ParseNumber(csnText, csn)) return MakeReply(400, "", nullptr);
    auto last = lastCsn_.find(hostId);
    // Only compared here; the number is stored after the keys have matched, so a request refused
    // for its keys does not use it up.
    if (last != lastCsn_.end() && csn <= last->second) return ResyncReply(std::to_string(last->second));
  }
  // Keys are optional, but one of them calls for all four: looking up an absent key gives an empty
  // string, which matches no hash.
  if (!keys.empty()) {
    auto expected = HashKeys(identity.group, identity.computer, identity.domain, identity.hardwareKey, identity.user,
                             identity.userDomain);
    // The host identity request carries the host GUID as its last key.
    if (actionNumber == 8) expected[3] = identity.hardwareKey;
    if (keys["chk"] != expected[0] || keys["ck"] != expected[1] || keys["uchk"] != expected[2] ||
        keys["uck"] != expected[3])
      return MakeReply(412, "", nullptr);
  }
  if (!csnText.empty()) lastCsn_[hostId] = std::stoull(csnText);
  const Flags flags = FlagsOf(static_cast<int>(actionNumber));
  if (method == "POST") {
    std::string payload, why;
    // Whether the payload is encrypted is told by the request's own ert, whether it is compressed
    // by the action.
    if (!UnwrapPayload(key_, body, ert, flags.compressed, payload, &why)) {
      fprintf(stderr, "mgmtsrv: request %llu: %s\n", static_cast<unsigned long long>(number), why.c_str());
      return MakeReply(400, "", nullptr);
    }
    WriteFile(stateDir_ + "/payloads/" + std::to_string(number), payload);
    // A status line of a command ("GUID`...") in an op-state posting tells
    // the server that the client holds the command.
    if (actionNumber == 192)
      for (const std::string& guid : PendingCommands())
        if (payload.find(guid + "`") != std::string::npos) acknowledged_.insert(guid);
  }
  // A request that names a file ("&fn=", lockdown files and commands) is
  // answered from docs/ACTION/NAME.
  std::string docPath = stateDir_ + "/docs/" + action;
  // A document named by the caller takes precedence over fn and over the action's default, and is
  // taken relative to the state directory.
  if (!documentFile.empty()) {
    if (documentFile[0] == '/' || documentFile.find("..") != std::string::npos) return MakeReply(404, "", nullptr);
    docPath = stateDir_ + "/" + documentFile;
  } else if (!fileName.empty()) {
    if (!SafeFileName(fileName)) return MakeReply(404, "", nullptr);
    // Once its GUID is acknowledged, a command's file is no longer handed out: after "X" is
    // acknowledged, "X.dax" gives 404.
    if (actionNumber == 10 && fileName.size() > 4 && fileName.compare(fileName.size() - 4, 4, ".dax") == 0 &&
        acknowledged_.count(fileName.substr(0, fileName.size() - 4)))
      return MakeReply(404, "", nullptr);
    docPath += "/" + fileName;
  }
  std::string document;
  // A post needs no document and is confirmed with an empty 200; any other method gets 404.
  if (!ReadFile(docPath, document)) {
    if (method == "POST") return MakeReply(200, "", nullptr);
    return MakeReply(404, "", nullptr);
  }
  Reply reply = MakeReply(200, WrapAnswer(key_, document, flags), &signer);
  reply.sendBody = method != "HEAD";
  // The GUIDs still pending are joined without a separator into one header, so the client learns
  // of them with this answer. The header is outside the signature, which covers the body.
  if (actionNumber == 12) {
    std::string guids;
    for (const std::string& guid : PendingCommands()) guids += guid;
    // Before the blank line that closes the head.
    if (!guids.empty()) reply.head.insert(reply.head.size() - 2, "Ovr-CommandGUID: " + guids + "\r\n");
  }
  return reply;
}

}  // namespace mgmtsrv
