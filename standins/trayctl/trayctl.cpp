// trayctl: a client of wardend's tray socket, standing in for the desktop
// tray program in tests and for diagnosis, and the administrator's command
// to scan paths with the running wardend and watch the scan (usage below).
// Each reply or broadcast is printed as one line of its fields, each code
// with its meaning beside it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "base/registry/registry.h"
#include "base/service/ipcclient.h"
#include "base/service/servicesocket.h"
#include "base/service/socket.h"
#include "standins/trayctl/localscan.h"
#include "standins/trayctl/traytext.h"

namespace {

// Request and Listen reach this socket through SimpleIPCManager, while Raw connects to it directly
// so that its bytes go out without the message layer.
constexpr char kTraySocket[] = "Korvalis-trayIPC";

// The command names here must agree with kCommands and the comparisons in main, which decide what
// is accepted.
constexpr char kUsage[] =
    "usage: trayctl status | versions | scanstatus | update | check\n"
    "       trayctl scan-start | scan-stop | scan-query\n"
    "       trayctl scan PATH... [--wait] [--report-only]\n"
    "       trayctl --listen [--count N]\n"
    "       trayctl --raw HEX\n"
    "       trayctl --help | --version\n"
    "A client of wardend's tray socket \"Korvalis-trayIPC\".\n"
    "  status      protection state (on, off, unavailable, not installed),\n"
    "              whether updates are allowed, whether the tray shows its icon\n"
    "  versions    product, engine and definitions versions; the definitions set\n"
    "              as name (date revision)\n"
    "  scanstatus  the status of the last scan, by name\n"
    "  update      asks wardend to update its definitions\n"
    "  check       asks wardend to check for new definitions and waits for it\n"
    "  scan-start, scan-stop, scan-query\n"
    "              the command scan the management server runs (its settings\n"
    "              under LocalScans\\ScanNowManualScan)\n"
    "  scan PATH...  a scan of these files and directories (with their\n"
    "              subdirectories) by wardend, as a custom scan of its own, with\n"
    "              the custom-scan defaults' actions (LocalScans\\CustomTaskDefaults,\n"
    "              FirstAction and SecondAction; printed before the scan starts);\n"
    "              FIFOs, sockets and devices are skipped. Prints its ScanID and\n"
    "              returns at once, or with\n"
    "    --wait    follows it: the files scanned so far and the current file on a\n"
    "              terminal, each detection as \"path: threat (action taken)\", then\n"
    "              a summary; Ctrl-C stops the scan\n"
    "    --report-only  every action is Leave Alone: detections are listed, no\n"
    "              file is cleaned, quarantined or deleted\n"
    "  --listen    prints status, notification, version and scan status broadcasts\n"
    "              as they come (--count N: stops after N)\n"
    "  --raw HEX   sends a hand-built frame and prints what comes back\n"
    "Exit status: 0 the reply came; 1 no reply, or the reply reports a failure;\n"
    "2 a usage error. scan: 0 the scan started; 2 an error (wardend not running).\n"
    "scan --wait:\n"
    "  0  a complete scan that found nothing\n"
    "  1  threats found\n"
    "  2  no threat found but the scan is incomplete (files omitted, the reason\n"
    "     on standard error) or an error (wardend not running, a path that cannot\n"
    "     be scanned, a scan that stopped before its end)\n";

constexpr kor::cli::Tool kTool{"trayctl", kUsage};

int NotRunning() { return kTool.Error("wardend is not running (no answer on its tray socket)"); }

// Prints the replies and broadcasts it is given; ends the exchange on the
// reply to `awaited` (0: never).
class Printer : public MessageServiceAdapter {
 public:
  // The manager is borrowed and must outlive the printer, since OnMessage calls Disconnect on it.
  // Request passes an awaited opcode and no broadcasts; Listen passes 0 with broadcasts on, so
  // there the count ends the exchange.
  Printer(SimpleIPCManager* manager, uint32_t awaited, bool broadcasts, long count)
      : MessageServiceAdapter(2, 0), manager_(manager), awaited_(awaited), broadcasts_(broadcasts), count_(count) {}
  void OnMessage(const Message& message) override {
    // The opcode fills the first four bytes, so a shorter payload has nothing to classify and is
    // dropped before ReadBe32 could run past its end.
    if (message.payloadLength < 4) return;
    const uint32_t op = ReadBe32(message.payload());
    // Request id 0 marks a message that answers no request. Opcodes alone cannot tell, because 2,
    // 5 and 7 are printed both as replies and as broadcasts.
    const bool isBroadcast = message.requestId == 0;
    if (isBroadcast && !(broadcasts_ && (op == 2 || op == 3 || op == 5 || op == 7))) return;
    // Replies to other requests are dropped, so after an update the exchange goes on until the
    // status reply, opcode 2, arrives.
    if (!isBroadcast && op != awaited_) return;
    const std::string line = DescribeTrayPayload(message.payload(), message.payloadLength);
    printf("%s\n", line.empty() ? "unreadable payload" : line.c_str());
    // Without the flush, output sent to a pipe or file would sit in the buffer and a reader of
    // --listen would see broadcasts late.
    fflush(stdout);
    if (!isBroadcast) {
      // Set even when the payload could not be described, because an answer did come; the result
      // word decides separately whether it reports a failure.
      replied = true;
      failed = TrayReplyFailed(message.payload(), message.payloadLength);
      manager_->Disconnect();
    } else if (count_ > 0 && --count_ == 0) {
      // With a count of 2, the first broadcast leaves 1 and the second leaves 0 and disconnects. A
      // count of 0 fails the first test and is not decremented, which means no limit. Here replied
      // stands for "count reached" and stops Listen's loop.
      replied = true;
      manager_->Disconnect();
    }
  }
  void OnDisconnect() override { lost = true; }
  bool replied = false;
  bool failed = false;
  bool lost = false;

 private:
  SimpleIPCManager* manager_;
  uint32_t awaited_;
  bool broadcasts_;
  long count_;
};

// Sends the opcodes in the given order, then lets ProcessIO deliver messages to the printer until
// the awaited reply disconnects the manager. Gives 0 for a reply, 1 for a reply that reports
// failure or for a registration or send that fails.
int Request(const std::vector<uint32_t>& opcodes, uint32_t awaited) {
  SimpleIPCManager manager;
  if (!manager.Connect(kTraySocket)) return NotRunning();
  Printer printer(&manager, awaited, false, 0);
  // The printer has to be registered before anything is sent, or a reply would have no receiver.
  // The 2 is the number Printer hands to its base class and the one SendMessage is given below.
  if (manager.RegisterService(&printer) != 2) return 1;
  for (uint32_t op : opcodes) {
    uint8_t payload[4];
    // The request is just the opcode in big-endian order, so opcode 9 goes out as 00 00 00 09 with
    // a payload length of 4.
    WriteBe32(payload, op);
    if (manager.SendMessage(2, 4, payload) < 0) return 1;
  }
  manager.ProcessIO();
  if (!printer.replied) return kTool.Error("no reply from wardend");
  return printer.failed ? 1 : 0;
}

// The status says too when korcfgd does not answer: wardend then acts on
// the settings it read last (and leaves a threat alone when it has none).
// Only root is served by korcfgd, so only root can tell.
void SaySettingsUnavailable() {
  if (geteuid() != 0) return;
  HKEY key = 0;
  const LONG result = RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "Korvalis Bexguard\\AV", &key);
  if (result == ERROR_SUCCESS) RegCloseKey(key);
  // Just these three errors count as korcfgd not answering. Another error, such as a key that does
  // not exist, is still an answer, so nothing is printed for it.
  if (result != ERROR_REGISTRY_IO_FAILED && result != ERROR_BUSY && result != ERROR_ACCESS_DENIED) return;
  printf("settings: unavailable (korcfgd does not answer): the daemon acts on the settings it read last\n");
  fflush(stdout);
}

int Listen(long count) {
  SimpleIPCManager manager;
  if (!manager.Connect(kTraySocket)) return NotRunning();
  Printer printer(&manager, 0, true, count);
  if (manager.RegisterService(&printer) != 2) return 1;
  printf("listening\n");
  fflush(stdout);
  // Each exchange ends after a silent wait; go on until the server goes
  // (an orderly end, a lost connection, or an error that returns at once).
  while (manager.IsConnected() && !printer.replied && !printer.lost) {
    // A round that ends in under 10 ms did not wait for messages; repeating such rounds would keep
    // the processor busy without end.
    const auto start = std::chrono::steady_clock::now();
    if (manager.ProcessIO()) break;
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(10)) break;
  }
  // The count tested here is the caller's value, not the printer's decremented copy. An unlimited
  // listen thus ends with 0 when the server goes, while a limited one that falls short gives 1.
  return printer.replied || count == 0 ? 0 : 1;
}

// Decodes the whole argument before connecting, so a malformed one is refused without touching the
// socket. A connection closed by the other side is a result to show, not an error, hence status 0.
int Raw(const char* hex) {
  std::vector<uint8_t> bytes;
  const size_t n = strlen(hex);
  if (n % 2) return kTool.UsageError("--raw needs pairs of hexadecimal digits");
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end;
    const unsigned long v = strtoul(pair, &end, 16);
    // strtoul stops at the first character it cannot use: "0a" gives 10 with end at the NUL, while
    // "1g" leaves end on the g and is refused.
    if (*end) return kTool.UsageError("--raw needs pairs of hexadecimal digits");
    bytes.push_back(static_cast<uint8_t>(v));
  }
  const timeval timeout{1, 0};
  const int fd = kor::ServiceConnect(kTraySocket, &timeout);
  if (fd < 0) return NotRunning();
  const timeval sendTimeout{5, 0};
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the program before "closed" is printed.
  if (SocketSendAll(fd, bytes.data(), int(bytes.size()), &sendTimeout, MSG_NOSIGNAL) < 0) {
    printf("closed\n");
    close(fd);
    return 0;
  }
  // Every frame that comes back within a second, in hexadecimal.
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 1000 ms start afresh on each round, so reading goes on as long as data keeps coming less
    // than a second apart.
    if (poll(&p, 1, 1000) <= 0) break;
    uint8_t buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero is an orderly close and a negative value a failed read. Both print what was gathered,
    // then "closed".
    if (got <= 0) {
      printf("%s%sclosed\n", line.c_str(), line.empty() ? "" : "\n");
      line.clear();
      close(fd);
      return 0;
    }
    for (ssize_t i = 0; i < got; ++i) {
      // Two digits and the NUL. The leading zero keeps byte borders readable: 0x00 0x0a becomes
      // "000a".
      char byte[3];
      snprintf(byte, sizeof byte, "%02x", buffer[i]);
      line += byte;
    }
  }
  if (!line.empty()) printf("%s\n", line.c_str());
  // Tells the caller that the connection had not been seen to close when the wait ended.
  printf("open\n");
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  if (argc < 2) return kTool.UsageError("missing command");
  const std::string command = argv[1];
  struct Simple {
    const char* name;
    uint32_t op;
  };
  static const Simple kCommands[] = {{"status", 1},  {"versions", 4},    {"scanstatus", 6},
                                     {"check", 9},   {"scan-start", 10}, {"scan-stop", 12},
                                     {"scan-query", 14}};
  for (const Simple& c : kCommands) {
    if (command != c.name) continue;
    if (argc > 2) return kTool.UsageError(std::string("extra operand '") + argv[2] + "'");
    // A reply's opcode is the request's plus one, as in 1 to 2 or 10 to 11, except that a check is
    // answered under its own opcode 9.
    const int result = Request({c.op}, c.op == 6 ? 7 : c.op + (c.op == 9 ? 0 : 1));
    // Asked only after a good status reply, so the extra line follows the status and leaves the
    // exit status alone.
    if (c.op == 1 && result == 0) SaySettingsUnavailable();
    return result;
  }
  // The update request has no reply: a status request behind it shows it
  // was read.
  if (command == "update") {
    if (argc > 2) return kTool.UsageError(std::string("extra operand '") + argv[2] + "'");
    return Request({8, 1}, 2);
  }
  if (command == "scan") {
    std::vector<std::string> paths;
    bool wait = false, reportOnly = false, options = true;
    // Options may stand before, between or after the paths. After "--" everything is a path, so
    // "scan -- --wait" scans a file named --wait; a lone "-" is a path too.
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (options && arg == "--wait") {
        wait = true;
      } else if (options && arg == "--report-only") {
        reportOnly = true;
      } else if (options && arg == "--") {
        options = false;
      } else if (options && arg.size() > 1 && arg[0] == '-') {
        return kTool.UnknownOption(arg);
      } else {
        paths.push_back(arg);
      }
    }
    if (paths.empty()) return kTool.UsageError("scan needs at least one path");
    return RunLocalScan(kTool, paths, wait, reportOnly);
  }
  if (command == "--listen") {
    long count = 0;
    if (argc >= 3 && std::string(argv[2]) != "--count") return kTool.UnknownOption(argv[2]);
    if (argc == 3) return kTool.MissingArgument("--count");
    if (argc > 4) return kTool.UsageError(std::string("extra operand '") + argv[4] + "'");
    if (argc == 4) {
      char* end = nullptr;
      count = strtol(argv[3], &end, 10);
      // The test for an empty argument is needed because strtol leaves end at the NUL for it, just
      // as for a good number. "5x" and "-1" are refused; 0 is accepted and means no limit.
      if (!*argv[3] || *end || count < 0) return kTool.UsageError(std::string("invalid count '") + argv[3] + "'");
    }
    return Listen(count);
  }
  if (command == "--raw") {
    if (argc < 3) return kTool.MissingArgument("--raw");
    if (argc > 3) return kTool.UsageError(std::string("extra operand '") + argv[3] + "'");
    return Raw(argv[2]);
  }
  // Reading command[0] is valid for an empty command too, since std::string yields a NUL there; it
  // is then reported as an unknown command.
  return command[0] == '-' ? kTool.UnknownOption(command) : kTool.UsageError("unknown command '" + command + "'");
}
