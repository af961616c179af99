// The test management server mgmtsrv in a test: makes the test
// certificates once per test binary (mkpki), starts the server on loopback
// in the test's sandbox, scripts it through its rules file and reads back
// what it logged.
#pragma once

#include <string>
#include <vector>

#include "testkit/process.h"

namespace testkit {

class MgmtServer {
 public:
  struct Options {
    bool https = true;
    std::string address = "127.0.0.1";  // or "::1", "127.0.0.2", ...
    std::string cert = "server";        // certificate of the PKI: server, rogue, expired, otherhost
    std::string kcs = std::string();    // hexadecimal key: the server speaks the management protocol
  };

  // Directory of the test certificates (see standins/mgmtsrv/mkpki); empty
  // with *error set when they cannot be made.
  static std::string Pki(std::string* error = nullptr);
  static std::string PkiFile(const std::string& name) { return Pki() + "/" + name; }

  MgmtServer() : MgmtServer(Options()) {}
  explicit MgmtServer(const Options& options);
  ~MgmtServer();
  MgmtServer(const MgmtServer&) = delete;
  MgmtServer& operator=(const MgmtServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& stateDir() const { return stateDir_; }
  // "https://127.0.0.1:PORT" + path (IPv6 bracketed).
  std::string Url(const std::string& path) const;

  // Replaces the rules at once (written beside, then renamed).
  void SetRules(const std::string& rules) const;
  // A file in the state directory (for body=@, raw=@) or its content/.
  void PutFile(const std::string& name, const std::string& bytes) const;
  void PutContent(const std::string& name, const std::string& bytes) const { PutFile("content/" + name, bytes); }

  // One line per request: number, method, target, headers, tab-separated.
  std::vector<std::string> Requests() const;
  std::string Body(int number) const;

 private:
  Options options_;
  std::string stateDir_;
  std::string error_;
  int port_ = 0;
  Process process_;
};

}  // namespace testkit
