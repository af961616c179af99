// koregctl: the control tool of the device service koregd (tests and
// demos). It sends its arguments as one request on the control socket and
// prints the reply: on standard output with exit status 0 on success, on
// standard error with status 1 when koregd refused the request, status 2
// when koregd cannot be reached or is not root's.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/device/devtransport.h"
#include "base/files/toolcli.h"
#include "base/service/servicesocket.h"
#include "base/service/socket.h"
#include "standins/koregd/control.h"

namespace {

const char kUsage[] =
    "usage: koregctl REQUEST...\n"
    "  state                              device state and verdict log\n"
    "  access KIND PATH [pid N] [value N] scripted access, prints its verdict\n"
    "                                     (KIND: read, close, exec, rename or an access word)\n"
    "  wait PATH|ID [MS]                  waits until an event is pending, prints its id\n"
    "  answer PATH|ID VERDICT [MS]        answers a pending event\n"
    "  fault open ERRNO [TIMES]           opens of the device fail\n"
    "  fault COMMAND errno ERRNO [TIMES]  a command fails (EXEMPT_PROC GETFL SETFL\n"
    "  fault COMMAND result N [TIMES]       CACHE_SET CACHE_FLUSH SETEG GETACT SETRSP)\n"
    "  fault clear\n"
    "       koregctl --help | --version\n";

// Covers the longest request: an access that waits out the pending time-out.
constexpr long kReplySeconds = 120;

int Fail(const char* what) {
  fprintf(stderr, "koregctl: %s: %s\n", what, strerror(errno));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")) {
    fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 64 : 0;
  }
  if (!strcmp(argv[1], "--version")) {
    printf("koregctl (%s) %s\n", kor::cli::kProductName, kor::cli::kProductVersion);
    return 0;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string payload = koregd::EncodeWords(words);
  if (payload.size() > koregd::kMaxControlFrame) {
    fprintf(stderr, "koregctl: request too long\n");
    return 64;
  }
  timeval connectTimeout{10, 0};
  int fd = kor::ServiceConnect(koregd::kControlSocket, &connectTimeout);
  if (fd < 0) return Fail("cannot reach koregd");
  // The abstract name it may fall back to has no owner: make sure root answers.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) {
    fprintf(stderr, "koregctl: the control socket is not served by root\n");
    SocketClose(fd, 0);
    return 2;
  }
  uint8_t head[4];
  kor::dev::PutU32(head, static_cast<uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<char*>(head), 4);
  frame += payload;
  timeval sendTimeout{10, 0};
  if (SocketSendAll(fd, frame.data(), frame.size(), &sendTimeout, MSG_NOSIGNAL) < 0) return Fail("send");
  timeval recvTimeout{kReplySeconds, 0};
  if (SocketReceiveAll(fd, head, 4, &recvTimeout, 0) < 0) return Fail("no reply from koregd");
  uint32_t size = kor::dev::GetU32(head);
  if (size < 4 || size > koregd::kMaxControlFrame) {
    fprintf(stderr, "koregctl: bad reply from koregd\n");
    return 2;
  }
  std::string reply(size, '\0');
  if (SocketReceiveAll(fd, reply.data(), size, &recvTimeout, 0) < 0) return Fail("short reply from koregd");
  SocketClose(fd, 0);
  uint32_t status = kor::dev::GetU32(reinterpret_cast<const uint8_t*>(reply.data()));
  std::string text = reply.substr(4);
  fputs(text.c_str(), status == 0 ? stdout : stderr);
  return status == 0 ? 0 : 1;
}
