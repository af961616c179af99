// orbstub: stands in for the management-link daemon's socket
// "Korvalis-OrbIPC" (service 3) in tests. Every update request (op 47) is
// answered with op 48 and the next result of the scripted list (the last
// one again once the list is used up), and each request's payload is
// logged as one line of hexadecimal.
//
//   orbstub --results 0,16,16,5 [--log FILE]
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/service/msglayer.h"

namespace {

// Used without its terminating NUL: 15 bytes follow the leading zero byte in the address.
constexpr char kOrbSocket[] = "Korvalis-OrbIPC";
constexpr int32_t kPayloadLimit = 65536;

// Blocking writes to one client, with SIGPIPE kept away.
class BlockingTransport : public MessageTransport {
 public:
  explicit BlockingTransport(int fd) : fd_(fd) {}
  // Not a source of input: Serve receives the bytes itself and hands them to the processor through
  // OnDataReceived.
  int32_t Read(uint8_t*, int32_t, int32_t* error) override {
    *error = -1;
    return -1;
  }
  int32_t Write(const uint8_t* buffer, int32_t length, int32_t* error) override {
    const ssize_t n = send(fd_, buffer, size_t(length), MSG_NOSIGNAL);
    if (n < 0) {
      *error = kConnectionLost;
      return -1;
    }
    return int32_t(n);
  }
  void WakeUp() override {}

 private:
  int fd_;
};

// Lives for one connection, but works on the result list and position owned by main, so a client
// that reconnects continues the script where the previous one stopped.
class OrbService : public MessageService {
 public:
  OrbService(MessageProcessor* processor, std::vector<uint32_t>* results, size_t* next, FILE* log)
      : processor_(processor), results_(results), next_(next), log_(log) {}
  int32_t GetServiceId() const override { return 3; }
  int32_t GetVersion() const override { return 0; }
  void OnMessage(const Message& m) override {
    std::string hex;
    for (int32_t i = 0; i < m.payloadLength; ++i) {
      char byte[4];
      snprintf(byte, sizeof byte, "%02x", m.payload()[i]);
      hex += byte;
    }
    // Logging comes before the op check, so messages that get no answer appear in the log as well.
    // The flush lets a test read the line while the stub is still running.
    fprintf(log_, "request %s\n", hex.c_str());
    fflush(log_);
    // The length test must come first, since ReadBe32 needs four bytes of payload.
    if (m.payloadLength < 4 || ReadBe32(m.payload()) != 47) return;
    // With results 0,16,16,5 the first four requests get those values in turn; on the fifth, next
    // is 4, not below the size, so index 3 gives 5 again. The list must not be empty, or size() -
    // 1 would wrap around; main refuses to start without results.
    const uint32_t result = (*results_)[*next_ < results_->size() ? *next_ : results_->size() - 1];
    ++*next_;
    // Two big-endian words, the op and then the result: a result of 16 goes out as 00 00 00 30 00
    // 00 00 10. The reply carries the id of the request it answers.
    uint8_t reply[8];
    WriteBe32(reply, 48);
    WriteBe32(reply + 4, result);
    processor_->SendMessage(3, 0, m.requestId, 8, reply);
  }
  void OnMessageSent(const Message&) override {}
  void OnSendError(const Message&, int32_t) override {}
  void OnDisconnect() override {}

 private:
  MessageProcessor* processor_;
  std::vector<uint32_t>* results_;
  size_t* next_;
  FILE* log_;
};

// Handles one client until it closes, an error occurs, the processor rejects the data, or 60
// seconds pass without input. The transport is declared first because the processor keeps using
// it, and destruction runs in reverse order.
void Serve(int fd, std::vector<uint32_t>* results, size_t* next, FILE* log) {
  BlockingTransport transport(fd);
  MessageProcessor processor(&transport);
  processor.SetPayloadLimit(kPayloadLimit);
  OrbService service(&processor, results, next, log);
  processor.RegisterService(&service);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return;
    uint8_t buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !processor.OnDataReceived(buffer, int32_t(n))) return;
    // Output has to be drained here, because the poll above waits for input only and would not
    // wake up for a pending reply.
    while (processor.FlushOutput()) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> results;
  FILE* log = stdout;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--results") {
      for (char* p = argv[i + 1]; *p;) {
        char* end;
        results.push_back(uint32_t(strtoul(p, &end, 10)));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
      }
    } else if (option == "--log") {
      // Append mode keeps the lines of earlier runs; "e" sets close-on-exec.
      log = fopen(argv[i + 1], "ae");
      if (!log) {
        perror(argv[i + 1]);
        return 1;
      }
    } else {
      break;
    }
  }
  // The program name plus option pairs makes argc odd, so an even argc means an option without its
  // value.
  if (results.empty() || argc % 2 == 0) {
    fprintf(stderr, "usage: orbstub --results N[,N...] [--log FILE]\n");
    return 2;
  }
  // Covers writes that MSG_NOSIGNAL does not reach, such as a log going to a closed pipe.
  signal(SIGPIPE, SIG_IGN);
  kor::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaving sun_path[0] zero puts the name in Linux's abstract namespace, so there is no socket
  // file to remove. Since bind gets the size of the whole structure, the trailing zeros are part
  // of the name, and a client has to connect with the same length.
  memcpy(address.sun_path + 1, kOrbSocket, sizeof kOrbSocket - 1);
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 16) != 0) {
    fprintf(stderr, "orbstub: cannot serve %s: %s\n", kOrbSocket, strerror(errno));
    return 1;
  }
  size_t next = 0;
  for (;;) {
    // Clients are served one after another; others wait in the listen backlog meanwhile.
    kor::UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      if (errno == EINTR) continue;
      return 1;
    }
    Serve(client.get(), &results, &next, log);
  }
}
