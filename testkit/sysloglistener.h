// A listener for the syslog records the programs of a test send: a datagram
// socket on /dev/log (the sandbox's /dev is private; when /dev/log exists, a
// socket in the private /run is bound over it).
#pragma once

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace testkit {

// Records are read as they come by a thread of the listener: a sender never
// blocks on a full socket queue while the test waits for something else.
class SyslogListener {
 public:
  SyslogListener() {
    struct stat st {};
    std::string path = "/dev/log";
    if (lstat("/dev/log", &st) == 0) {
      path = "/run/test-syslog";
      mounted_ = true;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok_ && mounted_) ok_ = mount(path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0;
    if (ok_) reader_ = std::thread([this] { Read(); });
  }
  ~SyslogListener() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (mounted_) umount("/dev/log");
    if (fd_ >= 0) close(fd_);
  }
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  bool ok() const { return ok_; }
  // Waits up to 30 s for a record holding `text`; returns it whole
  // ("<priority>..."), or "" when none came.
  std::string WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const std::string& r : records_)
        if (r.find(text) != std::string::npos) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }

  // The records so far that hold `text`.
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& r : records_) n += r.find(text) != std::string::npos;
    return n;
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      records_.emplace_back(buffer, static_cast<size_t>(n));
      arrived_.notify_all();
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  bool mounted_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> records_;
  std::thread reader_;
};

}  // namespace testkit
