/*
 * Rations processor time among scans with one process-wide book that a mutex guards. A scan queues
 * for a ticket, sleeps until the book names that ticket next, holds its turn while it scans and
 * gives it back on destruction. The book has no clock or lock of its own: callers pass the time in
 * and hold the mutex over both the check and the take, so that no other scan slips in between.
 * Each change that may let another waiter go wakes all of them to ask again.
 */
#include "daemon/onaccess/sched/turns.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "daemon/onaccess/sched/lanes.h"
#include "daemon/onaccess/sched/schedtime.h"
#include "daemon/onaccess/sched/schedtrace.h"

namespace sched {

TurnBook::TurnBook(uint32_t turns, uint32_t largeTurns)
    : turns_(std::max<uint32_t>(1, turns)), largeTurns_(std::min(largeTurns, turns_)) {}

int64_t TurnBook::LeaseEndNs(const Entry& holder) {
  return holder.sinceNs + Ns(holder.large ? kLargeTurnLease : kSmallTurnLease);
}

bool TurnBook::Counts(const Entry& holder, int64_t nowNs) const { return nowNs < LeaseEndNs(holder); }

// Expired holders are left out, so an account's overrunning scans do not set back its next one.
size_t TurnBook::HeldBy(uint32_t uid, int64_t nowNs) const {
  return static_cast<size_t>(std::count_if(holding_.begin(), holding_.end(), [&](const Entry& h) {
    return h.uid == uid && Counts(h, nowNs);
  }));
}

uint64_t TurnBook::Wait(uint32_t uid, bool large, int64_t nowNs) {
  if (large && largeTurns_ == 0) return 0;
  const uint64_t ticket = nextTicket_++;
  waiting_.push_back(Entry{ticket, uid, large, nowNs});
  return ticket;
}

// With three turns, one of them for large scans, and one large holder, large waiters are skipped
// and the oldest small one from the account with fewest turns is picked.
const TurnBook::Entry* TurnBook::Next(int64_t nowNs) const {
  size_t held = 0, heldLarge = 0;
  for (const Entry& h : holding_) {
    if (!Counts(h, nowNs)) continue;
    ++held;
    heldLarge += h.large;
  }
  if (held >= turns_) return nullptr;
  const bool largeMay = heldLarge < largeTurns_;
  const Entry* best = nullptr;
  size_t bestHeld = 0;
  for (const Entry& w : waiting_) {
    if (w.large && !largeMay) continue;
    const size_t mine = HeldBy(w.uid, nowNs);
    // The waiting list is oldest first: a later waiter wins only by its
    // account holding fewer turns.
    if (!best || mine < bestHeld) {
      best = &w;
      bestHeld = mine;
    }
  }
  return best;
}

bool TurnBook::MayTake(uint64_t ticket, int64_t nowNs) const {
  const Entry* next = Next(nowNs);
  return next && next->ticket == ticket;
}

void TurnBook::Take(uint64_t ticket, int64_t nowNs) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->ticket != ticket) continue;
    // Copied first, as the erase destroys the entry; the lease then runs from the take, not from
    // when the wait began.
    Entry holder = *it;
    holder.sinceNs = nowNs;
    waiting_.erase(it);
    // Holders whose lease is over are forgotten on the way.
    std::erase_if(holding_, [&](const Entry& h) { return !Counts(h, nowNs) && h.ticket != ticket; });
    holding_.push_back(holder);
    return;
  }
}

// A ticket already forgotten after its lease matches nothing, so a late return is harmless.
void TurnBook::Leave(uint64_t ticket) {
  std::erase_if(waiting_, [&](const Entry& e) { return e.ticket == ticket; });
  std::erase_if(holding_, [&](const Entry& e) { return e.ticket == ticket; });
}

int64_t TurnBook::NextLeaseEndNs(int64_t nowNs) const {
  int64_t next = INT64_MAX;
  for (const Entry& h : holding_) {
    if (!Counts(h, nowNs)) continue;
    next = std::min(next, LeaseEndNs(h));
  }
  return next;
}

uint32_t ProcessorsOfProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

namespace {

// Three processors give 6 turns, 1 of them large; one processor gives 2, where 2 / 6 is 0 and is
// raised to 1.
TurnBook ProcessBook() {
  const uint32_t turns = ProcessorsOfProcess() * kTurnsPerProcessor;
  return TurnBook(turns, std::max<uint32_t>(1, turns / kTurnsPerLargeTurn));
}

struct Turns {
  std::mutex mutex;
  std::condition_variable changed;
  TurnBook book = ProcessBook();
};

Turns& State() {
  static Turns turns;
  return turns;
}

}  // namespace

ProcessorTurn::ProcessorTurn(uint32_t uid, uint64_t bytes) {
  Turns& turns = State();
  const int64_t start = NowNs();
  std::unique_lock lock(turns.mutex);
  ticket_ = turns.book.Wait(uid, bytes >= kSmallScanBytes, start);
  if (ticket_ == 0) return;
  const int64_t until = start + Ns(kTurnWaitMax);
  for (;;) {
    const int64_t now = NowNs();
    // Asked before the time limit is checked, so a waiter that wakes at its limit still takes a
    // free turn.
    if (turns.book.MayTake(ticket_, now)) {
      turns.book.Take(ticket_, now);
      // The next waiter may have a turn too.
      turns.changed.notify_all();
      break;
    }
    if (now >= until) {
      turns.book.Leave(ticket_);
      ticket_ = 0;
      without_ = true;
      turns.changed.notify_all();
      break;
    }
    // Woken when a turn is given back, else when the next lease ends.
    turns.changed.wait_until(lock, At(std::min(until, turns.book.NextLeaseEndNs(now))));
  }
  lock.unlock();
  TraceTurn(NowNs() - start);
}

ProcessorTurn::~ProcessorTurn() {
  if (ticket_ == 0) return;
  Turns& turns = State();
  std::lock_guard lock(turns.mutex);
  turns.book.Leave(ticket_);
  // All are woken because only the waiter the book picks may go; a single wake could reach
  // another, which would just sleep again.
  turns.changed.notify_all();
}

}  // namespace sched
