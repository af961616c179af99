// The spare checkers and the watch of held ones. While a checker waits for
// a long lane, or is held past its scan's bound, a spare checker takes the
// device's events in its place, so that they always find a reader; a spare
// leaves after an event once fewer checkers wait or are held than spares
// run. The storage manager runs the threads (CheckerRunner); the spare
// pool is the CheckerPool its checkers, their lanes' waits and the guard's
// thread ask.
#pragma once

#include <cstdint>
#include <mutex>

#include "daemon/onaccess/sched/checkerpool.h"

// What the spare pool asks of whoever runs the checker threads.
class CheckerRunner {
 public:
  // Starts checker thread `index`: false when it does not start (its index
  // runs already, or the threads stop).
  virtual bool StartChecker(uint32_t index) = 0;
  // Wakes the thread that runs the deadline guard's rounds.
  virtual void WakeGuard() = 0;

 protected:
  ~CheckerRunner() = default;
};

class SparePool final : public CheckerPool {
 public:
  explicit SparePool(CheckerRunner& threads) : threads_(threads) {}

  // The checkers' count (their indexes 0 to count - 1; spares come after
  // them): from now spares may start.
  void SetCheckers(uint32_t count);
  // No spare starts from now (the threads stop).
  void Stop();

  // On checker thread `index` as it starts, and as it ends: true from
  // CheckerEnds when it was a spare that left as no longer wanted (it is
  // not to be replaced).
  void CheckerStarts(uint32_t index);
  bool CheckerEnds(uint32_t index);

  // The guard's round on its thread: denies what is overdue, tells the
  // checkers newly held past their bound (once each), shows protection
  // degraded while any is, and starts a spare for each.
  void GuardRound();

  bool StartSpare() override;
  bool SpareLeaves() override;
  void WakeGuard() override { threads_.WakeGuard(); }

 private:
  uint32_t Running() const;  // spares running and not leaving (under mutex_)

  CheckerRunner& threads_;
  std::mutex mutex_;
  bool active_ = false;
  uint32_t count_ = 0;
  uint32_t spares_ = 0;  // bit n: spare n runs
  uint32_t leaving_ = 0;
};
