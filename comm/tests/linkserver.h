// A management server with documents for the link engine's heartbeat: the
// test server speaking the protocol, one kolink.xml naming it (two priority
// blocks), the index listing the digests of the documents it serves, and
// the order of the actions it was asked for.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace linktest {

inline std::string Md5HexT(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static const char* const kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

const char kKeyT[] = "8a1f0c33d29e4b7765a0e1f2c3d4b5a6";

struct ServerEntryT {
  int port;
  bool https = true;
  int verify = 1;
  std::string address = "127.0.0.1";
};

struct KolinkT {
  std::string domain = "dom-1";
  std::string mode = "PULL";
  int seconds = 60;
  int alwaysConnect = 1;
  std::vector<std::vector<ServerEntryT>> blocks;
  std::string extra;  // appended inside CommConf
};

inline std::string KolinkText(const KolinkT& k) {
  using testkit::MgmtServer;
  std::string text = "<?xml version=\"1.0\"?>\n<ServerSettings DomainId=\"" + k.domain +
                     "\"><CommConf><ServerCertList><Certificate Name=\"ca\">" +
                     testkit::ReadFile(MgmtServer::PkiFile("ca.pem")) + "</Certificate><Certificate Name=\"sign\">" +
                     testkit::ReadFile(MgmtServer::PkiFile("sign.pem")) +
                     "</Certificate></ServerCertList><ServerList Name=\"l\">";
  int n = 0;
  for (const auto& block : k.blocks) {
    text += "<ServerPriorityBlock Name=\"b" + std::to_string(n++) + "\">";
    for (const auto& s : block)
      text += s.https ? "<Server Protocol=\"HTTPS\" Address=\"" + s.address + "\" HttpsPort=\"" + std::to_string(s.port) +
                            "\" HttpsVerifyCA=\"1\" VerifySignatures=\"" + std::to_string(s.verify) + "\"/>"
                      : "<Server Protocol=\"HTTP\" Address=\"" + s.address + "\" HttpPort=\"" + std::to_string(s.port) +
                            "\" VerifySignatures=\"" + std::to_string(s.verify) + "\"/>";
    text += "</ServerPriorityBlock>";
  }
  text += "</ServerList><AgentCommunicationSetting Kcs=\"" + std::string(kKeyT) + "\" CommunicationMode=\"" + k.mode +
          "\" PullHeartbeatSeconds=\"" + std::to_string(k.seconds) + "\" PushHeartbeatSeconds=\"" +
          std::to_string(k.seconds) + "\" AlwaysConnect=\"" + std::to_string(k.alwaysConnect) +
          "\" RandomizationRange=\"0\"/>" + k.extra + "</CommConf></ServerSettings>\n";
  return text;
}

// The documents one server serves and the index that lists them.
struct DocsT {
  std::string kolink;
  std::string config = "<Config><Item Name=\"a\" Value=\"1\"/></Config>\n";
  std::string profile = "<Profile Version=\"7\"><Scan Enabled=\"1\"/></Profile>\n";
  std::string ids = "IDS signatures 1\n";
  std::string omt = "<OMTInfo><Enrollment DeviceID=\"dev-1\" Password=\"enrol-Secret-7q\"/></OMTInfo>";
  // Digests listed by the index when set (else those of the documents).
  std::string kolinkDigest, profileDigest;
};

inline std::string IndexText(const DocsT& d) {
  return "<GroupIndex GroupID=\"g1\" SiteID=\"s1\" ServerID=\"srv\">\n"
         "  <KolinkFile Checksum=\"" +
         (d.kolinkDigest.empty() ? Md5HexT(d.kolink) : d.kolinkDigest) +
         "\"/>\n"
         "  <ConfigFile Checksum=\"" +
         Md5HexT(d.config) +
         "\"/>\n"
         "  <Profile Checksum=\"" +
         (d.profileDigest.empty() ? Md5HexT(d.profile) : d.profileDigest) +
         "\" SerialNumber=\"7\"/>\n"
         "  <IDSFile Checksum=\"" +
         Md5HexT(d.ids) + "\"/>\n</GroupIndex>\n";
}

class LinkServerT {
 public:
  explicit LinkServerT(bool https = true, const std::string& address = "127.0.0.1") {
    testkit::MgmtServer::Options options;
    options.kcs = kKeyT;
    options.https = https;
    options.address = address;
    server_ = std::make_unique<testkit::MgmtServer>(options);
  }
  bool ok() const { return server_->ok(); }
  std::string error() const { return server_->error(); }
  int port() const { return server_->port(); }
  testkit::MgmtServer& server() { return *server_; }

  void Serve(const DocsT& d) {
    testkit::MakeDirs(server_->stateDir() + "/docs/10", 0755);
    server_->PutFile("docs/6", d.kolink);
    server_->PutFile("docs/4", d.config);
    server_->PutFile("docs/3", d.profile);
    server_->PutFile("docs/5", d.ids);
    server_->PutFile("docs/66", d.omt);
    server_->PutFile("docs/8", "");
    server_->PutFile("docs/128", "");
    server_->PutFile("docs/12", IndexText(d));
  }
  // A command data file: digest line (the document's own unless given),
  // CR LF, the document.
  void PutCommand(const std::string& guid, const std::string& document, const std::string& digest = "") {
    server_->PutFile("docs/10/" + guid + ".dax", (digest.empty() ? Md5HexT(document) : digest) + "\r\n" + document);
  }

  // What each request asked, in order: "reg" for a registration, else the
  // action number of the decrypted query.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    std::map<std::string, std::string> actions;
    const std::string dir = server_->stateDir();
    std::istringstream queries(testkit::FileExists(dir + "/queries.log") ? testkit::ReadFile(dir + "/queries.log") : "");
    for (std::string line; std::getline(queries, line);) {
      const size_t tab = line.find('\t');
      const size_t at = line.find("action=");
      if (tab == std::string::npos || at == std::string::npos) continue;
      actions[line.substr(0, tab)] = line.substr(at + 7, line.find('&', at) - at - 7);
    }
    for (const auto& request : server_->Requests()) {
      const std::string number = request.substr(0, request.find('\t'));
      if (request.find("/hubreg/") != std::string::npos) out.push_back("reg");
      else if (actions.count(number)) out.push_back(actions[number]);
      else out.push_back("?");
    }
    return out;
  }

 private:
  std::unique_ptr<testkit::MgmtServer> server_;
};

inline std::string JoinT(const std::vector<std::string>& parts, size_t from = 0) {
  std::string text;
  for (size_t i = from; i < parts.size(); ++i) text += (text.empty() ? "" : " ") + parts[i];
  return text;
}

// How often `what` occurs in `text` (overlapping occurrences count).
inline size_t CountT(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace linktest
