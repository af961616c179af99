// What the device says of the opens it denied unscanned because too many
// waited for a verdict at once (its bounds, counted per account): each event
// handed on carries its opener's account's running count. The watch turns
// the counts into lines for the day's log, per account, at the first growth
// and then at most once a minute, and tells whether protection is degraded
// (denials seen within the last minute). No I/O, no clock of its own;
// header-only, so that it adds no file to the daemon's unity batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class BoundDenialWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  struct Line {
    uint32_t uid;    // kor::dev::kUnknownUid: openers whose account the device could not tell
    uint64_t count;  // denials since the account's previous line
    bool operator==(const Line&) const = default;
  };

  // The device's running count of `uid`'s denials (wrapping at 2^32), as
  // an event of that account told it. True when it grew: a count first
  // seen counts whole, since the device started.
  bool Note(uint32_t uid, uint32_t total, Clock::time_point now) {
    auto it = seen_.try_emplace(uid, 0).first;
    const uint32_t grown = total - it->second;  // wraps with the device's count
    it->second = total;
    if (grown == 0) return false;
    unlogged_[uid] += grown;
    lastGrowth_ = now;
    return true;
  }
  // The lines due at `now`: none within kInterval of the previous ones.
  std::vector<Line> Due(Clock::time_point now) {
    std::vector<Line> lines;
    if (unlogged_.empty() || (lastLines_ && now - *lastLines_ < kInterval)) return lines;
    for (const auto& [uid, count] : unlogged_) lines.push_back(Line{uid, count});
    unlogged_.clear();
    lastLines_ = now;
    return lines;
  }
  // True while the last growth is less than kInterval old.
  bool Degraded(Clock::time_point now) const { return lastGrowth_ && now - *lastGrowth_ < kInterval; }

 private:
  std::map<uint32_t, uint32_t> seen_;
  std::map<uint32_t, uint64_t> unlogged_;
  std::optional<Clock::time_point> lastLines_;
  std::optional<Clock::time_point> lastGrowth_;
};
