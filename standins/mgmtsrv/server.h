// The asynchronous loopback server: one coroutine per connection, HTTP/1.1
// with keep-alive, over TLS or plain TCP. Every request is logged to
// DIR/requests.log (its body to DIR/bodies/N) and answered from DIR/rules,
// or from DIR/content/ for "/content/PATH", or by the management protocol
// (protocol.h) when a key is given, or with 404.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace mgmtsrv {

struct ServerConfig {
  bool https = true;
  boost::asio::ip::tcp::endpoint endpoint;
  std::string certFile;
  std::string keyFile;
  std::string signKeyFile;
  std::string stateDir;
  std::string kcs;  // hexadecimal key; empty: no protocol, rules and content only
};

// Runs until SIGTERM or SIGINT; returns the exit status.
int RunServer(const ServerConfig& config);

}  // namespace mgmtsrv
