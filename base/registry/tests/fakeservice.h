// A scripted stand-in for the configuration service on "kor_config_ipc",
// for end-to-end tests of the registry client's own rules (malformed
// replies, time-outs, request bytes). It runs a thread that accepts
// connections and answers each request frame through a handler. Only for
// the private sandbox of an e2e test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/service/ipcmessage.h"
#include "base/registry/regcodec.h"
#include "base/service/socket.h"

namespace faketest {

struct Frame {
  IpcHeader header;
  std::vector<uint8_t> payload;

  uint32_t op() const { return payload.size() >= 4 ? kor::reg::GetBigEndian32(payload.data()) : 0; }
  // Data word `i` of a request (after operation code and data length).
  uint32_t word(size_t i) const {
    size_t at = 8 + 4 * i;
    return payload.size() >= at + 4 ? kor::reg::GetBigEndian32(payload.data() + at) : 0;
  }
};

// Payload of an answer: operation code, data length, then the words.
inline std::vector<uint8_t> Answer(uint32_t op, const std::vector<uint32_t>& words,
                                   const std::vector<uint8_t>& bytes = {}) {
  std::vector<uint8_t> out(8 + 4 * words.size() + bytes.size());
  kor::reg::PutBigEndian32(out.data(), op);
  kor::reg::PutBigEndian32(out.data() + 4, static_cast<uint32_t>(out.size() - 8));
  for (size_t i = 0; i < words.size(); ++i) kor::reg::PutBigEndian32(out.data() + 8 + 4 * i, words[i]);
  if (!bytes.empty()) memcpy(out.data() + 8 + 4 * words.size(), bytes.data(), bytes.size());
  return out;
}

// What most requests get: the cookie 7 for op 0, the handle 0x123 for the
// opens, status 0 otherwise.
inline bool DefaultAnswer(const Frame& request, Frame* reply) {
  uint32_t op = request.op();
  if (op == kor::reg::kOpGetSubscriberCookie) {
    reply->payload = Answer(op, {0, 7});
  } else if (op == kor::reg::kOpOpenKey || op == kor::reg::kOpCreateKey || op == kor::reg::kOpOpenKeyEx) {
    reply->payload = Answer(op, {0, 0x123});
  } else {
    reply->payload = Answer(op, {0});
  }
  return true;
}

class FakeService {
 public:
  // The handler fills the reply's payload (the header is the request's
  // unless changed) and returns false to send nothing.
  using Handler = std::function<bool(const Frame& request, Frame* reply)>;

  explicit FakeService(Handler handler) : handler_(std::move(handler)) {
    listener_ = SocketListen(0, kor::reg::kServiceSocketName, true);
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeService() {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : clients_) close(fd);
    if (listener_ >= 0) close(listener_);
    if (stop_[0] >= 0) close(stop_[0]);
    if (stop_[1] >= 0) close(stop_[1]);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool listening() const { return listener_ >= 0; }
  int accepted() const { return accepted_.load(); }
  std::vector<Frame> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static bool ReadAll(int fd, void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size) {
      struct pollfd w = {fd, POLLIN, 0};
      poll(&w, 1, 5000);
      ssize_t n = recv(fd, p, size, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one frame and answers it; false when the client is gone.
  bool ServeOne(int fd) {
    uint8_t head[IpcMessage::kHeaderSize];
    if (!ReadAll(fd, head, sizeof(head))) return false;
    IpcMessage message;
    int32_t length = message.ParseHeader(head, sizeof(head));
    if (length < 0) return false;
    Frame request{message.header, std::vector<uint8_t>(static_cast<size_t>(length))};
    if (length > 0 && !ReadAll(fd, request.payload.data(), request.payload.size())) return false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    Frame reply{request.header, {}};
    if (!handler_(request, &reply)) return true;
    IpcMessage out;
    out.header = reply.header;
    out.SetPayload(reply.payload.data(), static_cast<int32_t>(reply.payload.size()));
    int32_t frameLength = 0;
    const uint8_t* frame = out.Serialize(&frameLength);
    struct timeval tv = {5, 0};
    return frame && SocketSendAll(fd, frame, frameLength, &tv, MSG_NOSIGNAL) == frameLength;
  }

  void Serve() {
    for (;;) {
      std::vector<struct pollfd> fds;
      fds.push_back({stop_[0], POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int fd = SocketAccept(listener_);
        if (fd >= 0) {
          clients_.push_back(fd);
          ++accepted_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!ServeOne(fds[i].fd)) {
          close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        }
      }
    }
  }

  Handler handler_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> clients_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<Frame> requests_;
  std::thread thread_;
};

}  // namespace faketest
