// A log line that others can make a daemon write at will (a refused peer, a
// full store) kept to a few a minute: the first `perMinute` lines of each
// minute are written whole, the rest only counted, and the count is said in
// one line once that minute is over. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kor {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogRateLimit(uint32_t perMinute = 3) : perMinute_(perMinute) {}

  // Whether to write this line now. `*ended` gets the lines left unwritten
  // in a minute that is over (0 when none), to be reported first: it is
  // handed out once.
  bool Admit(uint64_t* ended, Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> hold(lock_);
    *ended = Roll(now);
    if (written_ < perMinute_) {
      ++written_;
      return true;
    }
    ++suppressed_;
    return false;
  }

  // For an idle moment: the lines left unwritten in a minute that is over,
  // or 0.
  uint64_t TakeEnded(Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> hold(lock_);
    return Roll(now);
  }

 private:
  uint64_t Roll(Clock::time_point now) {
    if (started_ != Clock::time_point{} && now - started_ < std::chrono::minutes(1)) return 0;
    const uint64_t ended = suppressed_;
    // A new minute begins with the first line after the last one ended.
    started_ = now;
    written_ = 0;
    suppressed_ = 0;
    return ended;
  }

  const uint32_t perMinute_;
  std::mutex lock_;
  Clock::time_point started_{};
  uint32_t written_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace kor
