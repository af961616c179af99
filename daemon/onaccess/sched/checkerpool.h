// What the on-access scheduler asks of the pool of checker threads: the
// lanes ask it for a spare checker while one waits for a long lane, the
// checkers' loop asks it whether a spare is to leave and wakes its deadline
// guard. The daemon's pool is the spare pool (spares.h); a test passes its
// own.
#pragma once

class CheckerPool {
 public:
  // Called once a checker is about to wait for a long lane (the waiter is
  // counted already): true when a spare checker now takes the device's
  // events in its place.
  virtual bool StartSpare() = 0;
  // Asked by a checker after each event it answered: true when the calling
  // thread is to leave its loop now (a spare checker no longer wanted).
  virtual bool SpareLeaves() = 0;
  // Called by a checker that took an event due for the deadline guard
  // within sched::kGuardWakeWithin, so that a guard waiting longer looks
  // again.
  virtual void WakeGuard() = 0;

 protected:
  ~CheckerPool() = default;
};

// The pool of the calling checker thread for as long as it lives: the
// thread's loop and its scans' waits for a long lane ask that pool.
class CheckerPoolScope {
 public:
  explicit CheckerPoolScope(CheckerPool* pool);
  ~CheckerPoolScope();
  CheckerPoolScope(const CheckerPoolScope&) = delete;
  CheckerPoolScope& operator=(const CheckerPoolScope&) = delete;

 private:
  CheckerPool* previous_;
};
// The calling thread's pool, or null outside a checker (then no checker
// waits for a long lane, none leaves and no guard is woken).
CheckerPool* CurrentCheckerPool();
