// Turns on the processors. When many more scans run at once than the
// process has processors, each runs for a small share of one: a 600 KB
// jar's scan of 13 ms of CPU time took 60 ms among the ten checkers' scans
// of the honest load on three processors. So an on-access scan takes a
// turn before it reads the file and gives it back when its scan ends, and
// at most kTurnsPerProcessor turns for each processor the process may run
// on (its affinity) are held at once; the others wait for theirs. Two a
// processor, not one: a scan also waits for the device (its own opens of
// the file), and the processor it leaves meanwhile goes to another scan.
//
//  * Large scans (kSmallScanBytes or more, or a size not known) hold at
//    most one turn in six (at least one), so the turns never all go to
//    large files while small ones wait, and a large file's turn comes in
//    its order: it is never held off for the small ones' sake.
//  * The next turn goes to the waiter whose account holds the fewest
//    turns, the oldest among equals: no account's flood keeps another's
//    scans waiting, and none waits behind later ones of its own account.
//  * A turn counts only for its lease (sched::kSmallTurnLease for a small
//    scan, sched::kLargeTurnLease for a large one): a scan that runs
//    longer (a container walked at length, a read that blocks) no longer
//    keeps a turn from the next. No waiter waits longer than
//    sched::kTurnWaitMax: then it runs without one.
//
// The wait is bounded far below the device's: the lanes, the time budgets
// and the deadline guard are as without turns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

namespace sched {

// The book of turns, under its owner's lock; `nowNs` on the scheduler's
// clock.
class TurnBook {
 public:
  // `turns` in all (at least 1), of which large scans hold at most
  // `largeTurns` (0: large scans take none and never wait).
  TurnBook(uint32_t turns, uint32_t largeTurns);
  uint32_t Turns() const { return turns_; }
  uint32_t LargeTurns() const { return largeTurns_; }

  // A scan that waits for a turn from `nowNs`; its ticket. A large scan
  // where large ones take no turns gets 0: it never waits.
  uint64_t Wait(uint32_t uid, bool large, int64_t nowNs);
  // Whether the waiter of `ticket` is next and a turn of its kind is free
  // now; Take then gives it its turn.
  bool MayTake(uint64_t ticket, int64_t nowNs) const;
  void Take(uint64_t ticket, int64_t nowNs);
  // The waiter leaves without a turn (its wait is over), or the holder
  // gives its turn back.
  void Leave(uint64_t ticket);
  // The next moment a held turn's lease ends, or INT64_MAX when none will.
  int64_t NextLeaseEndNs(int64_t nowNs) const;

 private:
  struct Entry {
    uint64_t ticket;
    uint32_t uid;
    bool large;
    int64_t sinceNs;  // waiting since, or holding since
  };
  // When the holder's lease ends; before then its turn counts.
  static int64_t LeaseEndNs(const Entry& holder);
  bool Counts(const Entry& holder, int64_t nowNs) const;
  size_t HeldBy(uint32_t uid, int64_t nowNs) const;
  // The waiter that may take the next free turn, or null.
  const Entry* Next(int64_t nowNs) const;

  uint32_t turns_;
  uint32_t largeTurns_;
  uint64_t nextTicket_ = 1;
  std::list<Entry> waiting_;
  std::list<Entry> holding_;
};

// The process's processors (its affinity's count, at least 1).
uint32_t ProcessorsOfProcess();
inline constexpr uint32_t kTurnsPerProcessor = 2;
inline constexpr uint32_t kTurnsPerLargeTurn = 6;

// One on-access scan's turn, from construction (which waits for it, at
// most kTurnWaitMax) to destruction.
class ProcessorTurn {
 public:
  ProcessorTurn(uint32_t uid, uint64_t bytes);
  ~ProcessorTurn();
  ProcessorTurn(const ProcessorTurn&) = delete;
  ProcessorTurn& operator=(const ProcessorTurn&) = delete;
  // Whether it waited its wait out and runs without a turn.
  bool WithoutTurn() const { return without_; }

 private:
  uint64_t ticket_ = 0;
  bool without_ = false;
};

}  // namespace sched
