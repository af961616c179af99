// The one answer of an on-access event. A checker's event may be answered
// by the checker (its verdict) or, near the device's deadline, by the
// deadline guard (a denial), never by both: the event's number and who
// answers it share one word, which each of them moves from "open" by
// compare-and-swap. While the guard writes its answer on the checker's
// descriptor the word says so, and the checker neither reuses nor closes
// that descriptor meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

namespace sched {

class OneAnswer {
 public:
  // A word as Peek gives it: the event it is of and whether it is open.
  using Seen = uint64_t;

  // A new event, answered by nobody yet.
  void Open() { word_.store(Word((word_.load() >> 2) + 1, kOpen)); }
  Seen Peek() const { return word_.load(); }
  static bool IsOpen(Seen seen) { return StateOf(seen) == kOpen; }

  // The checker's claim on its event's answer: true when it answers; false
  // when the guard did (waited for until the guard has written it) or the
  // checker had answered already.
  bool CheckerClaims() {
    uint64_t now = word_.load();
    if (StateOf(now) == kOpen && word_.compare_exchange_strong(now, (now & ~kStateBits) | kByChecker)) return true;
    if (StateOf(now) == kByChecker) return false;
    while (StateOf(now = word_.load()) == kGuardSending) word_.wait(now);
    return false;
  }
  // The guard's claim on the event it saw open as `seen`: true when the
  // guard now sends; false when the checker answers or the event is another
  // by now.
  bool GuardClaims(Seen seen) {
    return IsOpen(seen) && word_.compare_exchange_strong(seen, (seen & ~kStateBits) | kGuardSending);
  }
  // The end of the guard's send of a claimed event: `answered` when the
  // event is answered (the guard's denial went, or the device had answered
  // for itself); else it is open again, left to its checker.
  void GuardSent(Seen seen, bool answered) {
    word_.store((seen & ~kStateBits) | (answered ? kByGuard : kOpen));
    word_.notify_all();
  }

 private:
  enum State : uint64_t { kOpen = 0, kByChecker = 1, kGuardSending = 2, kByGuard = 3 };
  static constexpr uint64_t kStateBits = 3;
  static constexpr uint64_t Word(uint64_t event, State state) { return event << 2 | state; }
  static State StateOf(uint64_t word) { return static_cast<State>(word & kStateBits); }

  std::atomic<uint64_t> word_{0};
};

}  // namespace sched
