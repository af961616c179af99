// A small device client for the end-to-end tests, written on the device
// transport the way the product's programs use it. It opens one descriptor
// and runs the operations of its command line in order, printing one line
// per operation ("<op>: ok ..." or "<op>: error <errno name> ...").
//
//   exempt | enable | disable | unload | flush | getfl | close
//   setfl WORD | cacheset N
//   register              ExemptCurrentProcess on a descriptor of its own
//   read PATH             reads the file, prints its size
//   getact                fetches one event (blocks)
//   setrsp VERDICT        answers the last event fetched
//   setrsp-raw T1 T2 T3 VERDICT
//   serve VERDICT COUNT   fetches and answers COUNT events
//   hold                  prints "holding" and waits until killed
//   handover              a child keeps the descriptor until killed; prints
//                         "pid P child C" and ends
//
// Exit status: 0, 1 when an operation failed, 2 when the open failed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/device/devtransport.h"

using namespace kor::dev;

namespace {

const char* ErrnoName(int error) {
  switch (error) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case EBADF: return "EBADF";
    case EACCES: return "EACCES";
    case EBUSY: return "EBUSY";
    case ENODEV: return "ENODEV";
    case EINVAL: return "EINVAL";
    case ESHUTDOWN: return "ESHUTDOWN";
    case ETIMEDOUT: return "ETIMEDOUT";
    default: return "E?";
  }
}

uint32_t Number(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

void Say(const char* op, const std::string& text) {
  printf("%s: %s\n", op, text.c_str());
  fflush(stdout);
}

bool Report(const char* op, ssize_t n, int32_t result, const std::string& extra = "") {
  if (n < 0) {
    int error = errno;
    Say(op, std::string("error ") + ErrnoName(error) + " " + strerror(error));
    return false;
  }
  Say(op, "ok result " + std::to_string(result) + extra);
  return result >= 0;
}

struct Client {
  int handle = -1;
  GetActRequest last;
  char path[4096];

  bool Word(const char* op, uint32_t command, uint32_t value) {
    int32_t result = 0;
    ssize_t n = DeviceTransportWrite(handle, command, &value, &result);
    char extra[32] = "";
    if (command == kGetFl && n >= 0) snprintf(extra, sizeof extra, " flags 0x%x", value);
    return Report(op, n, result, extra) && (command == kExemptProc || command == kSetEg ? result == 0 : true);
  }

  bool GetAct() {
    last = GetActRequest{};
    last.capacity = sizeof path;
    last.path = path;
    int32_t result = 0;
    ssize_t n = DeviceTransportWrite(handle, kGetAct, &last, &result);
    if (n < 0 || result < 0) return Report("getact", n, result);
    size_t len = last.pathLength >= 0 && static_cast<uint32_t>(last.pathLength) < last.capacity
                     ? static_cast<size_t>(last.pathLength) : last.capacity - 1;
    path[len] = '\0';
    char extra[128];
    snprintf(extra, sizeof extra, " tokens %u %u %u access 0x%x value %u length %d path ", last.token1,
             last.token2, last.token3, last.access, last.value, last.pathLength);
    return Report("getact", n, result, extra + std::string(path));
  }

  bool SetRsp(const char* op, SetRspRequest answer) {
    int32_t result = 0;
    ssize_t n = DeviceTransportWrite(handle, kSetRsp, &answer, &result);
    return Report(op, n, result, " verdict " + std::to_string(answer.verdict));
  }
};

bool ReadFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Say("read", std::string("error ") + ErrnoName(errno) + " " + path);
    return false;
  }
  char buffer[4096];
  size_t total = 0;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
  close(fd);
  Say("read", "ok " + std::to_string(total) + " bytes " + path);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Client client;
  client.handle = DeviceTransportOpen();
  if (client.handle < 0) {
    int error = errno;
    Say("open", std::string("error ") + ErrnoName(error) + " " + strerror(error));
    return 2;
  }
  Say("open", "ok");
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    auto arg = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "devclient: %s needs an argument\n", op.c_str());
        exit(64);
      }
      return argv[++i];
    };
    if (op == "exempt") ok &= client.Word("exempt", kExemptProc, 0);
    else if (op == "enable") ok &= client.Word("enable", kSetEg, kEgEnable);
    else if (op == "disable") ok &= client.Word("disable", kSetEg, kEgDisable);
    else if (op == "unload") ok &= client.Word("unload", kSetEg, kEgUnload);
    else if (op == "getfl") ok &= client.Word("getfl", kGetFl, 0);
    else if (op == "setfl") ok &= client.Word("setfl", kSetFl, Number(arg()));
    else if (op == "cacheset") ok &= client.Word("cacheset", kCacheSet, Number(arg()));
    else if (op == "flush") {
      int32_t result = 0;
      ok &= Report("flush", DeviceTransportWrite(client.handle, kCacheFlush, nullptr, &result), result);
    } else if (op == "register") {
      int handle = -1;
      int error = ExemptCurrentProcess(&handle);
      if (error) Say("register", std::string("error ") + ErrnoName(error) + " " + strerror(error));
      else Say("register", "ok");
      ok &= error == 0;
    } else if (op == "read") ok &= ReadFile(arg());
    else if (op == "getact") ok &= client.GetAct();
    else if (op == "setrsp") {
      SetRspRequest answer{client.last.token1, client.last.token2, Number(arg()), client.last.token3};
      ok &= client.SetRsp("setrsp", answer);
    } else if (op == "setrsp-raw") {
      SetRspRequest answer;
      answer.token1 = Number(arg());
      answer.token2 = Number(arg());
      answer.token3 = Number(arg());
      answer.verdict = Number(arg());
      ok &= client.SetRsp("setrsp", answer);
    } else if (op == "serve") {
      uint32_t verdict = Number(arg());
      unsigned count = Number(arg());
      for (unsigned k = 0; k < count && ok; ++k) {
        ok &= client.GetAct();
        if (ok) ok &= client.SetRsp("setrsp", {client.last.token1, client.last.token2, verdict, client.last.token3});
      }
    } else if (op == "close") {
      ok &= DeviceTransportClose(client.handle) == 0;
      client.handle = -1;
      Say("close", "ok");
    } else if (op == "hold") {
      Say("hold", "holding");
      for (;;) pause();
    } else if (op == "handover") {
      // A child keeps the descriptor (and holds it) while this process ends.
      const pid_t parent = getpid();
      const pid_t child = fork();
      if (child < 0) return 1;
      if (child == 0) {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        for (;;) pause();
      }
      Say("handover", "pid " + std::to_string(parent) + " child " + std::to_string(child));
      return ok ? 0 : 1;
    } else {
      fprintf(stderr, "devclient: unknown operation %s\n", op.c_str());
      return 64;
    }
  }
  return ok ? 0 : 1;
}
