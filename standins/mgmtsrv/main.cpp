// mgmtsrv: the test management server. Answers only on loopback.
//   mgmtsrv --https|--http ADDR:PORT --cert FILE --key FILE --sign-key FILE [--kcs HEX] --state DIR
// With --kcs the server speaks the management protocol (protocol.h).
// ADDR is an address of 127.0.0.0/8 or [::1]; port 0 picks a free port and
// writes it to DIR/port. Exit status 2 for a bad command line or an address
// that is not loopback.
#include <signal.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <string>

#include "base/files/toolcli.h"
#include "standins/mgmtsrv/server.h"

namespace {

constexpr char kUsage[] =
    "usage: mgmtsrv --https|--http ADDR:PORT [--cert FILE --key FILE] [--sign-key FILE] [--kcs HEX] --state DIR\n"
    "       mgmtsrv --help | --version\n"
    "The test management server, on a loopback address only (127.0.0.0/8 or\n"
    "[::1]); port 0 picks a free port and writes it to DIR/port. With --kcs it\n"
    "speaks the management protocol; its rules file in DIR scripts its answers.\n"
    "Exit status: 0 stopped; 1 it could not serve; 2 a usage error or an address\n"
    "that is not loopback.\n";

constexpr kor::cli::Tool kTool{"mgmtsrv", kUsage};

// Every refusal of the command line below goes through kTool's error calls, and their result
// becomes the exit status.
int Usage(const std::string& why) { return kTool.UsageError(why); }

// Splits "[::1]:8443" at "]:" into "::1" and "8443", and an address without brackets at its last
// colon. The endpoint is written only on success.
bool ParseEndpoint(const std::string& text, boost::asio::ip::tcp::endpoint& endpoint) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code error;
  // Takes numeric addresses only, so a host name such as "localhost" fails here and no lookup is
  // made.
  auto address = boost::asio::ip::make_address(host, error);
  // At most five digits keeps the number at 99999 or less, so stoul cannot overflow; the range
  // check must still come before the cast to 16 bits, which would wrap 65536 to 0.
  if (error || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long number = std::stoul(port);
  if (number > 65535) return false;
  endpoint = {address, static_cast<unsigned short>(number)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  // A client may close its connection while an answer is being written. With the signal ignored,
  // that write returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  mgmtsrv::ServerConfig config;
  std::string listen;
  bool modeSet = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Names are checked before the argument, so an unknown option at the end of the line is
    // reported as unknown and not as lacking its value.
    const bool known = option == "--https" || option == "--http" || option == "--cert" || option == "--key" ||
                       option == "--sign-key" || option == "--state" || option == "--kcs";
    if (!known) return kTool.UnknownOption(option);
    if (i + 1 >= argc) return kTool.MissingArgument(option);
    std::string value = argv[++i];
    // The mode and the address come from the same option; when it is given twice, the last one
    // decides both.
    if (option == "--https" || option == "--http") {
      config.https = option == "--https";
      listen = value;
      modeSet = true;
    } else if (option == "--cert") config.certFile = value;
    else if (option == "--key") config.keyFile = value;
    else if (option == "--sign-key") config.signKeyFile = value;
    else if (option == "--state") config.stateDir = value;
    else if (option == "--kcs") {
      // Two digits make a byte, so an odd count is refused here, and the key has 1 to 32 bytes.
      if (value.empty() || value.size() > 64 || value.size() % 2 ||
          value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return Usage("--kcs takes 2 to 64 hexadecimal digits");
      config.kcs = value;
    }
    else return kTool.UnknownOption(option);
  }
  // modeSet is kept apart from the address, so an empty address is reported as a bad one and not
  // as a missing option.
  if (!modeSet || config.stateDir.empty()) return Usage("--https or --http and --state are needed");
  if (config.https && (config.certFile.empty() || config.keyFile.empty())) return Usage("--https needs --cert and --key");
  if (!ParseEndpoint(listen, config.endpoint)) return Usage("bad address " + listen);
  const auto address = config.endpoint.address();
  if (!address.is_loopback()) return Usage("not a loopback address: " + listen);
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return Usage("mapped addresses are refused");
  return mgmtsrv::RunServer(config);
}
