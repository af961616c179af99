// A server address split into protocol, host, port, path and query, so that
// host, port and path can be handed to the update engine separately. It
// reports no errors: parts that cannot be found stay empty, the port 0.
#pragma once

#include <cstdint>
#include <string>

namespace bex {

class URI {
 public:
  URI() = default;
  explicit URI(const std::string& text);
  virtual ~URI() = default;

  std::string GetProtocol() const { return protocol_; }
  std::string GetHost() const { return host_; }
  int32_t GetPort() const { return port_; }
  std::string GetPath() const { return path_; }
  std::string GetQuery() const { return query_; }

 private:
  void Parse(const std::string& text);

  std::string protocol_;
  // An IPv6 literal keeps its square brackets.
  std::string host_;
  // The explicit port, else the protocol's default (http 80, https 443,
  // ftp 21), else 0.
  int32_t port_ = 0;
  // From the first "/" after the host up to the query; empty without "/".
  std::string path_;
  // From the first "?" (included) to the end.
  std::string query_;
};

}  // namespace bex
