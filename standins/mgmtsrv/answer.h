// Builds what one answer sends: the head, the body and the fault plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "standins/mgmtsrv/rules.h"
#include "standins/mgmtsrv/signer.h"

namespace mgmtsrv {

struct Reply {
  bool closeWithoutAnswer = false;
  std::optional<std::string> raw;  // sent as it stands, then close
  std::string head;                // status line and headers, blank line included
  std::string body;
  bool sendBody = true;            // false for HEAD
  std::optional<uint64_t> cut;     // send this many body bytes, then close
  std::optional<std::pair<uint64_t, uint64_t>> trickle;
  std::optional<uint64_t> huge;    // chunked body of this many bytes
  uint64_t delayMs = 0;
  bool closeAfter = false;
};

// From a matched rule. Throws std::runtime_error for an unreadable file.
Reply BuildReply(const Answer& answer, const std::string& method, const std::string& stateDir, const Signer& signer);
// "/content/PATH" from DIR/content/ (PATH: plain names separated by "/"),
// honouring "Range: bytes=A-[B]".
Reply ContentReply(const std::string& name, const std::string& range, const std::string& method,
                   const std::string& stateDir);
Reply NotFoundReply(const std::string& method);
// `in` as a gzip stream. Throws std::runtime_error when zlib fails.
std::string Gzip(const std::string& in);
// The protocol's own reply with a proto rule's headers, signature, delay
// and faults laid over it.
Reply Overlay(Reply reply, const Answer& answer, const Signer& signer);

}  // namespace mgmtsrv
