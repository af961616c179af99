// Turns on the processors: how many scans run at once, who goes next, and
// that no scan waits without bound.
#include "daemon/onaccess/sched/turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "daemon/onaccess/sched/lanes.h"
#include "daemon/onaccess/sched/schedtime.h"

namespace {

using sched::Ns;
using sched::TurnBook;

constexpr int64_t kMs = 1000000;

// Takes every turn the book gives now, in its order: the tickets.
std::vector<uint64_t> TakeAll(TurnBook& book, const std::vector<uint64_t>& waiters, int64_t now) {
  std::vector<uint64_t> taken;
  for (bool any = true; any;) {
    any = false;
    for (uint64_t t : waiters) {
      if (book.MayTake(t, now)) {
        book.Take(t, now);
        taken.push_back(t);
        any = true;
        break;
      }
    }
  }
  return taken;
}

// At most as many scans as turns hold one; a turn given back goes to the
// oldest waiter.
TEST(TurnBook, AtMostItsTurnsAreHeldAndTheOldestWaiterGoesNext) {
  TurnBook book(2, 1);
  const uint64_t a = book.Wait(1001, false, 0), b = book.Wait(1001, false, 1), c = book.Wait(1001, false, 2),
                 d = book.Wait(1001, false, 3);
  EXPECT_EQ(TakeAll(book, {d, c, b, a}, 4), (std::vector<uint64_t>{a, b}));
  book.Leave(b);
  EXPECT_FALSE(book.MayTake(d, 5));
  EXPECT_EQ(TakeAll(book, {d, c}, 5), (std::vector<uint64_t>{c}));
}

// Large scans hold at most their share of the turns: a small scan that
// comes after them takes the turn they may not; a large one that waits
// longest takes the next turn once the large share has room, however many
// small ones came since.
TEST(TurnBook, LargeScansNeverHoldEveryTurnAndAreNotStarved) {
  TurnBook book(3, 1);
  const uint64_t big1 = book.Wait(1001, true, 0), big2 = book.Wait(1001, true, 1), big3 = book.Wait(1001, true, 2);
  const uint64_t small1 = book.Wait(1001, false, 3);
  EXPECT_EQ(TakeAll(book, {big1, big2, big3, small1}, 4), (std::vector<uint64_t>{big1, small1}));
  const uint64_t small2 = book.Wait(1001, false, 5), small3 = book.Wait(1001, false, 6);
  EXPECT_EQ(TakeAll(book, {big2, big3, small2, small3}, 7), (std::vector<uint64_t>{small2}));
  book.Leave(big1);
  // The large share has room: the oldest waiter, a large one, goes first.
  book.Leave(small1);
  EXPECT_EQ(TakeAll(book, {small3, big3, big2}, 8), (std::vector<uint64_t>{big2, small3}));
  // Where no large turn is had, large scans do not wait at all.
  TurnBook none(2, 0);
  EXPECT_EQ(none.Wait(1001, true, 0), 0u);
}

// The account holding the fewest turns goes next: one account's flood does
// not keep another's scan waiting behind it.
TEST(TurnBook, AnAccountHoldingFewerTurnsGoesFirst) {
  TurnBook book(2, 1);
  const uint64_t m1 = book.Wait(1001, false, 0), m2 = book.Wait(1001, false, 1), m3 = book.Wait(1001, false, 2);
  const uint64_t bob = book.Wait(1002, false, 3);
  EXPECT_EQ(TakeAll(book, {m1, m2, m3, bob}, 4), (std::vector<uint64_t>{m1, bob}));
  book.Leave(m1);
  EXPECT_EQ(TakeAll(book, {m3, m2}, 5), (std::vector<uint64_t>{m2}));
}

// A turn counts for its lease only: a scan that runs long (a blocked read,
// a container walked at length) no longer keeps the next one waiting.
TEST(TurnBook, ATurnPastItsLeaseNoLongerCounts) {
  TurnBook book(1, 1);
  const uint64_t slow = book.Wait(1001, false, 0);
  book.Take(slow, 0);
  const uint64_t next = book.Wait(1001, false, 1);
  const int64_t lease = Ns(sched::kSmallTurnLease);
  EXPECT_FALSE(book.MayTake(next, lease - 1));
  EXPECT_EQ(book.NextLeaseEndNs(1), lease);
  EXPECT_TRUE(book.MayTake(next, lease));
  const uint64_t big = book.Wait(1001, true, 2);
  book.Take(next, lease);
  book.Leave(next);
  book.Take(big, lease);
  const uint64_t after = book.Wait(1001, false, lease);
  EXPECT_FALSE(book.MayTake(after, lease + Ns(sched::kLargeTurnLease) - 1));
  EXPECT_TRUE(book.MayTake(after, lease + Ns(sched::kLargeTurnLease)));
}

// On the process's turns: with every turn held by scans that outlive their
// leases, a new scan still runs, within the longest lease.
TEST(ProcessorTurn, AScanRunsOnceTheHeldTurnsLeasesEnd) {
  const uint32_t turns = sched::ProcessorsOfProcess() * sched::kTurnsPerProcessor;
  std::vector<std::unique_ptr<sched::ProcessorTurn>> held;
  for (uint32_t i = 0; i < turns; ++i) held.push_back(std::make_unique<sched::ProcessorTurn>(1001, 100));
  const auto start = sched::Clock::now();
  const sched::ProcessorTurn mine(1002, 100);
  const auto waited = sched::Clock::now() - start;
  EXPECT_FALSE(mine.WithoutTurn());
  EXPECT_GE(waited, sched::kSmallTurnLease / 2);
  EXPECT_LT(waited, sched::kTurnWaitMax);
}

}  // namespace
