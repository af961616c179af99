/*
 * Takes a start line apart when a message is built and keeps the pieces in heap-held parts: one
 * with the common fields, one with the request or response fields. A derived constructor first
 * hands the base the version cut from the line, then creates its own part and reads the other
 * fields from the stored line. A malformed line raises no error; the fields it fails to supply
 * keep their defaults. Copies are deep, so two messages share no state, and nothing here locks.
 */
#include "comm/http/message.h"

#include <cstdlib>

#include "comm/store/exceptions.h"

namespace http {

class MessageImpl {
 public:
  std::string startLine;
  std::string version;
  std::vector<std::string> headerLines;
};

class RequestMessageImpl {
 public:
  std::string method;
  std::string uri;

  // Splits at the first two spaces: "GET /a HTTP/1.1" gives method "GET" and uri "/a". With one
  // space only, as in "GET /a", the method is set but the uri stays as it was.
  void DigestStartLine(const std::string& line) {
    if (line.empty()) return;
    size_t space = line.find(' ');
    if (space == std::string::npos) return;
    method = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    size_t next = rest.find(' ');
    if (next != std::string::npos) uri = rest.substr(0, next);
  }
  // Static because the base constructor needs the version before the derived part exists.
  // Everything after the second space is returned, so "GET /a HTTP/1.1" gives "HTTP/1.1".
  static std::string ExtractStartlineVersion(const std::string& line) {
    if (line.empty()) return {};
    size_t first = line.find(' ');
    if (first == std::string::npos) return {};
    size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) return {};
    return line.substr(second + 1);
  }
};

class ResponseMessageImpl {
 public:
  int32_t status = 0;
  std::string reason;
  std::vector<unsigned char> body;

  // Status and reason are set together, once a second space is found: "HTTP/1.1 404 Not Found"
  // gives 404 and "Not Found", since the reason runs to the end of the line. A status that is not
  // a number becomes 0 through strtol.
  void DigestStartLine(const std::string& line) {
    if (line.empty()) return;
    size_t space = line.find(' ');
    if (space == std::string::npos) return;
    std::string rest = line.substr(space + 1);
    size_t next = rest.find(' ');
    if (next == std::string::npos) return;
    status = static_cast<int32_t>(strtol(rest.substr(0, next).c_str(), nullptr, 10));
    reason = rest.substr(next + 1);
  }
  static std::string ExtractStartlineVersion(const std::string& line) {
    size_t space = line.find(' ');
    if (line.empty() || space == std::string::npos) return {};
    return line.substr(0, space);
  }
};

Message::Message() : impl_(new MessageImpl) {}

Message::Message(const std::string& startLine, const std::string& version,
                 const std::vector<std::string>& headerLines)
    : impl_(new MessageImpl{startLine, version, headerLines}) {}

Message::Message(Adopt, const std::string& startLine, const std::string& version,
                 std::vector<std::string>&& headerLines)
    : impl_(new MessageImpl{startLine, version, std::move(headerLines)}) {}

Message::Message(const Message& other) : impl_(new MessageImpl(*other.impl_)) {}

// Defined here because unique_ptr can delete the part only where its type is complete.
Message::~Message() = default;

Message& Message::operator=(const Message& other) {
  if (this != &other) {
    // The copy is finished before the old part is released, so a failed allocation leaves this
    // message unchanged.
    auto copy = std::make_unique<MessageImpl>(*other.impl_);
    impl_ = std::move(copy);
  }
  return *this;
}

std::string Message::GetStartLine() const { return impl_->startLine; }
std::string Message::GetVersion() const { return impl_->version; }
std::vector<std::string> Message::GetHeaderLines() const { return impl_->headerLines; }

std::string Message::GetHeader(const std::string& name) const {
  // The colon is part of the key, so asking for "Content" does not match "Content-Type: x". The
  // comparison is case-sensitive.
  const std::string key = name + ":";
  for (const std::string& line : impl_->headerLines) {
    if (line.compare(0, key.size(), key) != 0 || line.size() < key.size()) continue;
    size_t at = key.size();
    // Skip blanks, but never past the line's last character.
    while (at + 1 < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at < line.size() ? line.substr(at) : std::string();
  }
  throw util::NameNotFoundException();
}

RequestMessage::RequestMessage(const std::string& startLine, const std::vector<std::string>& headerLines)
    : Message(startLine, RequestMessageImpl::ExtractStartlineVersion(startLine), headerLines),
      impl_(new RequestMessageImpl) {
  impl_->DigestStartLine(GetStartLine());
}

RequestMessage::RequestMessage(const RequestMessage& other)
    : Message(other), impl_(new RequestMessageImpl(*other.impl_)) {
  impl_->DigestStartLine(GetStartLine());
}

RequestMessage::~RequestMessage() = default;

RequestMessage& RequestMessage::operator=(const RequestMessage& other) {
  if (this != &other) {
    // Both this copy and the one inside the base assignment are made before anything is replaced,
    // so a failure in either keeps the old request whole.
    auto copy = std::make_unique<RequestMessageImpl>(*other.impl_);
    Message::operator=(other);
    impl_ = std::move(copy);
    impl_->DigestStartLine(GetStartLine());
  }
  return *this;
}

std::string RequestMessage::GetMethod() const { return impl_->method; }
std::string RequestMessage::GetUri() const { return impl_->uri; }

ResponseMessage::ResponseMessage(const std::string& startLine, const std::vector<std::string>& headerLines,
                                 const std::vector<unsigned char>& body)
    : Message(startLine, ResponseMessageImpl::ExtractStartlineVersion(startLine), headerLines),
      impl_(new ResponseMessageImpl) {
  impl_->body = body;
  impl_->DigestStartLine(GetStartLine());
}

ResponseMessage::ResponseMessage(const std::string& startLine, std::vector<std::string>&& headerLines,
                                 std::vector<unsigned char>&& body)
    : Message(Adopt{}, startLine, ResponseMessageImpl::ExtractStartlineVersion(startLine), std::move(headerLines)),
      impl_(new ResponseMessageImpl) {
  // The body is moved before the start line is read; the two are independent, as parsing touches
  // just status and reason.
  impl_->body = std::move(body);
  impl_->DigestStartLine(GetStartLine());
}

ResponseMessage::ResponseMessage(const ResponseMessage& other)
    : Message(other), impl_(new ResponseMessageImpl(*other.impl_)) {
  impl_->DigestStartLine(GetStartLine());
}

ResponseMessage::~ResponseMessage() = default;

ResponseMessage& ResponseMessage::operator=(const ResponseMessage& other) {
  if (this != &other) {
    auto copy = std::make_unique<ResponseMessageImpl>(*other.impl_);
    Message::operator=(other);
    impl_ = std::move(copy);
    impl_->DigestStartLine(GetStartLine());
  }
  return *this;
}

int32_t ResponseMessage::GetStatusCode() const { return impl_->status; }
// This reference and the one from GetBody point into the part, so they end with the response and
// also when another response is assigned to it.
const std::string& ResponseMessage::GetReasonPhrase() const { return impl_->reason; }
const std::vector<unsigned char>& ResponseMessage::GetBody() const { return impl_->body; }

}  // namespace http
