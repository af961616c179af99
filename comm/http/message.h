// One HTTP message as the link holds it: the start line, the header lines
// verbatim, and for an answer the status, reason phrase and body. Only the
// start line is parsed; a header is found by scanning the lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace http {

class MessageImpl;
class RequestMessageImpl;
class ResponseMessageImpl;

class Message {
 public:
  Message();
  Message(const std::string& startLine, const std::string& version, const std::vector<std::string>& headerLines);
  Message(const Message& other);
  virtual ~Message();
  virtual Message& operator=(const Message& other);

  std::string GetStartLine() const;
  std::string GetVersion() const;
  std::vector<std::string> GetHeaderLines() const;
  // Value of the first line named exactly `name`; NameNotFoundException
  // when none is.
  std::string GetHeader(const std::string& name) const;

 protected:
  // Lets a response take its header lines without a copy.
  struct Adopt {};
  Message(Adopt, const std::string& startLine, const std::string& version, std::vector<std::string>&& headerLines);

 private:
  std::unique_ptr<MessageImpl> impl_;
};

class RequestMessage : public Message {
 public:
  RequestMessage(const std::string& startLine, const std::vector<std::string>& headerLines);
  RequestMessage(const RequestMessage& other);
  ~RequestMessage() override;
  RequestMessage& operator=(const RequestMessage& other);
  using Message::operator=;

  std::string GetMethod() const;
  std::string GetUri() const;

 private:
  std::unique_ptr<RequestMessageImpl> impl_;
};

class ResponseMessage : public Message {
 public:
  ResponseMessage(const std::string& startLine, const std::vector<std::string>& headerLines,
                  const std::vector<unsigned char>& body);
  // The sender hands its collected lines and body over without copies.
  ResponseMessage(const std::string& startLine, std::vector<std::string>&& headerLines,
                  std::vector<unsigned char>&& body);
  ResponseMessage(const ResponseMessage& other);
  ~ResponseMessage() override;
  ResponseMessage& operator=(const ResponseMessage& other);
  using Message::operator=;

  int32_t GetStatusCode() const;
  const std::string& GetReasonPhrase() const;
  const std::vector<unsigned char>& GetBody() const;

 private:
  std::unique_ptr<ResponseMessageImpl> impl_;
};

class HttpStatusCode {
 public:
  static bool IsValid(int32_t code) { return In(code, 100, 500); }
  static bool IsInformational(int32_t code) { return In(code, 100, 100); }
  static bool IsSuccess(int32_t code) { return In(code, 200, 100); }
  static bool IsRedirection(int32_t code) { return In(code, 300, 100); }
  static bool IsClientError(int32_t code) { return In(code, 400, 100); }
  static bool IsServerError(int32_t code) { return In(code, 500, 100); }

 private:
  static bool In(int32_t code, int32_t low, uint32_t width) {
    return static_cast<uint32_t>(code) - static_cast<uint32_t>(low) < width;
  }
};

}  // namespace http
