// The management protocol as the test server speaks it (with --kcs): the
// encrypted "h=" query, the request payload frame, one request sequence
// number per client with the 468 resync answer, the agent hash keys, the
// registration address, and documents served per action from DIR/docs/.
//
// State directory:
//   queries.log             "N<TAB>plain query" per decrypted query
//   payloads/N              the unwrapped payload of request N
//   registrations/AGENT.xml the registration document of each agent
//   docs/ACTION             what a request of that action gets
//   docs/ACTION/NAME        what a request of that action naming "&fn=NAME" gets
//   commands                the GUIDs of the commands the server holds, one a
//                           line: each is named in the "Ovr-CommandGUID" header
//                           of every index answer (action 12) until an op-state
//                           posting (action 192) carries a status line for it;
//                           from then on its data file (action 10) is not served
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standins/mgmtsrv/answer.h"
#include "standins/mgmtsrv/signer.h"

namespace mgmtsrv {

struct Flags {
  bool encrypted = true;
  bool compressed = true;
};
// What the client's message class of an action promises.
Flags FlagsOf(int action);

// Query "key=value" pairs in order.
std::vector<std::pair<std::string, std::string>> SplitQuery(const std::string& query);

// The four hash keys of an identity (hex MD5, markers "1" and "0").
std::vector<std::string> HashKeys(const std::string& group, const std::string& computer, const std::string& domain,
                                  const std::string& hostGuid, const std::string& user, const std::string& userDomain);

// Undoes a request payload frame; false with *why for bytes that do not fit.
bool UnwrapPayload(const std::vector<unsigned char>& key, const std::string& body, bool encrypted, bool compressed,
                   std::string& out, std::string* why);
// The answer frame: gzip when compressed, then Twofish and the plain length.
std::string WrapAnswer(const std::vector<unsigned char>& key, const std::string& document, Flags flags);

class Protocol {
 public:
  Protocol(const std::string& kcsHex, const std::string& stateDir);
  bool enabled() const { return enabled_; }

  // "PATH?h=HEX" becomes "PATH?QUERY" (logged); anything else is kept.
  std::string DecodeTarget(const std::string& target, uint64_t number);
  // The answer of the protocol to a request that no rule answered, or
  // nothing for a path it does not serve.
  // document: a file of the state directory that replaces docs/ACTION.
  std::optional<Reply> Handle(const std::string& method, const std::string& target, const std::string& body,
                              uint64_t number, const Signer& signer, const std::string& document = "");
  Reply ResyncReply(const std::string& number) const;

 private:
  // The held commands that no posting has acknowledged yet, in file order.
  std::vector<std::string> PendingCommands() const;

  Reply Registration(const std::string& body, const Signer& signer);
  Reply Request(const std::string& method, const std::string& query, const std::string& body, uint64_t number,
                const Signer& signer, const std::string& document);

  bool enabled_ = false;
  std::vector<unsigned char> key_;
  std::string stateDir_;
  std::map<std::string, uint64_t> lastCsn_;  // by agent
  // A command stays announced until the client reports a state for it: a
  // lost index answer or a failed fetch only delays it to the next exchange.
  std::set<std::string> acknowledged_;
};

}  // namespace mgmtsrv
