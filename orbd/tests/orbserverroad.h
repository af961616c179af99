// The management server's side of an end-to-end run with orbd: a test
// server speaking the protocol on loopback, the client's "kolink.xml"
// naming it, commands announced at every index request until orbd posts a
// state for them, and the command states orbd posts back in its op-state
// documents (action 192).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "comm/tests/linkserver.h"
#include "testkit/process.h"

namespace orbroad {

// One "CommandStatus" line of a posting: ID`Begin`Last`State`SubState`
// SubStateDesc`EstimatedDuration`Percent`Name.
struct PostedStatusR {
  std::string id;
  int state = -1;
  int subState = -1;
  std::string desc;
  int percent = -1;
  std::string name;
};

class ServerRoadR {
 public:
  // Starts the server with heartbeats every `seconds` (before scaling).
  bool Start(int seconds = 60) {
    server_ = std::make_unique<linktest::LinkServerT>();
    if (!server_->ok()) return false;
    kolink_.blocks = {{{server_->port()}}};
    kolink_.seconds = seconds;
    testkit::MakeDirs("/etc/korvalis/bex", 0755);
    docs_.kolink = linktest::KolinkText(kolink_);
    server_->Serve(docs_);
    testkit::WriteFile("/etc/korvalis/bex/kolink.xml", docs_.kolink);
    return true;
  }
  std::string error() const { return server_ ? server_->error() : "not started"; }
  linktest::LinkServerT& link() { return *server_; }

  // The server holds the command from now on: every index answer names it
  // until orbd posts a state for it.
  void Queue(const std::string& guid, const std::string& feature, const std::string& name,
             const std::string& inner = "") {
    const std::string document = "<Command Id=\"" + guid + "\" Feature=\"" + feature + "\" Name=\"" + name +
                                 "\" SeqNumber=\"" + std::to_string(++sequence_) + "\">" + inner + "</Command>";
    server_->PutCommand(guid, document);
    held_ += guid + "\n";
    // Written beside and renamed: the server never reads half a list.
    const std::string dir = server_->server().stateDir();
    server_->server().PutFile("commands.new", held_);
    std::rename((dir + "/commands.new").c_str(), (dir + "/commands").c_str());
  }

  // Every posting (192) in order, each as its command status lines.
  std::vector<std::vector<PostedStatusR>> Postings() const {
    std::vector<std::vector<PostedStatusR>> out;
    const auto actions = server_->Actions();
    const auto requests = server_->server().Requests();
    for (size_t i = 0; i < actions.size() && i < requests.size(); ++i) {
      if (actions[i] != "192") continue;
      const std::string path =
          server_->server().stateDir() + "/payloads/" + requests[i].substr(0, requests[i].find('\t'));
      if (!testkit::FileExists(path)) continue;
      out.push_back(StatusLines(testkit::ReadFile(path)));
    }
    return out;
  }

  // The first posted status of `id` in `state`; state -1 when none.
  PostedStatusR Posted(const std::string& id, int state) const {
    for (const auto& posting : Postings())
      for (const auto& s : posting)
        if (s.id == id && s.state == state) return s;
    return {};
  }

  // Index of the first posting holding `id` in a state of at least `state`;
  // -1 when none.
  int FirstPostingAtLeast(const std::string& id, int state) const {
    const auto postings = Postings();
    for (size_t i = 0; i < postings.size(); ++i)
      for (const auto& s : postings[i])
        if (s.id == id && s.state >= state) return static_cast<int>(i);
    return -1;
  }

  static std::vector<PostedStatusR> StatusLines(const std::string& document) {
    std::vector<PostedStatusR> out;
    size_t start = document.find("<CommandStatus");
    if (start == std::string::npos) return out;
    const size_t end = document.find("</CommandStatus>", start);
    const std::string body = document.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (size_t at = 0; at < body.size();) {
      size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) eol = body.size();
      std::vector<std::string> f;
      const std::string line = body.substr(at, eol - at);
      for (size_t s = 0;;) {
        const size_t tick = line.find('`', s);
        f.push_back(line.substr(s, tick == std::string::npos ? std::string::npos : tick - s));
        if (tick == std::string::npos) break;
        s = tick + 1;
      }
      if (f.size() == 9) {
        // The first line still carries the element's opening text.
        std::string id = f[0];
        const size_t cut = id.find_last_of(">[");
        if (cut != std::string::npos) id = id.substr(cut + 1);
        out.push_back({id, std::atoi(f[3].c_str()), std::atoi(f[4].c_str()), f[5], std::atoi(f[7].c_str()), f[8]});
      }
      at = eol + 2;
    }
    return out;
  }

 private:
  std::unique_ptr<linktest::LinkServerT> server_;
  linktest::KolinkT kolink_;
  linktest::DocsT docs_;
  std::string held_;  // the server's "commands" file
  int sequence_ = 0;
};

}  // namespace orbroad
