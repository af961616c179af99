// The budget of one walk: how many bytes the members of one top-level file
// may make the engines write, how many members it may have, and how long
// its walk may run. The host owns one budget per top-level file and
// installs it on the walking thread for the walk (DecBudgetScope). The file
// calls count what is written and refuse writes once the budget ran out,
// the core counts members and ends the walk through the event sink (every
// engine ends a container on a negative answer), and the engines' abort
// tests read it beside the abort flag of their kind. A budget belongs to
// one thread: it never stops another thread's walk, as the process-wide
// abort flag of an engine kind would.
#pragma once

#include <cstdint>

#include "decomposer/core/deccodes.h"

// Defaults of an on-access walk when the options file does not set them:
// ClamAV's MaxScanSize and MaxFiles, and a time well below what the device
// waits for a verdict. Any other walk (a scan's, dectool's) has no budget
// unless the options file sets one: it walks every member.
inline constexpr uint32_t kDecDefaultBudgetMiB = 400;
inline constexpr uint32_t kDecDefaultBudgetMembers = 10000;
inline constexpr uint32_t kDecDefaultOnAccessSeconds = 10;
// The bound of any other walk where the options file does not set it: the
// walk stops as a decompression bomb once it wrote more than both 64 MiB
// and 500 times the scanned file's size (every level's writes counted).
// Real files stay below the multiple (a gzip'd 1 GiB disk image holding
// 2 MiB of data inflates about 340 times); deflate reaches about 1,000.
inline constexpr uint32_t kDecDefaultBombFloorMiB = 64;
inline constexpr uint32_t kDecDefaultBombMultiple = 500;

enum class DecLimit : uint8_t { kNone, kBytes, kMembers, kTime, kBomb };
// Which time limit ended a walk: the wall time, the CPU time, the soft wall
// time after its floor of CPU time.
enum class DecTimeCut : uint8_t { kNone, kWall, kCpu, kSoft };

struct DecBudgetLimits {
  uint64_t bytes = 0;      // 0: no limit
  uint64_t members = 0;    // 0: no limit
  uint64_t millis = 0;     // wall time; 0: no limit
  uint64_t cpuMillis = 0;  // the walking thread's CPU time; 0: no limit
  // A wall time that ends the walk only once its thread has also had
  // softFloorCpuMillis of CPU time: a walk that waited for the processor
  // all along is not cut short before it could do anything. 0: none.
  uint64_t softMillis = 0;
  uint64_t softFloorCpuMillis = 0;
  // The bomb bound: the walk stops once its bytes pass both the floor
  // and bombMultiple times fileSize (the scanned file's own size, which
  // the host sets). bombMultiple 0: none; bombFloor 0: the multiple alone.
  uint64_t bombFloor = 0;
  uint64_t bombMultiple = 0;
  uint64_t fileSize = 0;
};

class CDecWalkBudget {
 public:
  explicit CDecWalkBudget(const DecBudgetLimits& limits);

  // Counts `n` bytes about to be written: false (nothing counted) once the
  // budget ran out or when they would pass it; a total equal to the limit
  // passes. Bytes past the bomb bound end the walk as a bomb before any
  // other limit is looked at.
  bool TakeBytes(uint64_t n);
  // Whether one more member fits; false (the budget then ran out) when
  // it would be one too many.
  bool MemberRoom();
  // Counts one more member: false once the budget ran out or when it is
  // one member too many.
  bool TakeMember();
  // True once a limit was passed; reads the clock for the time limit.
  // Asked before every engine step: a walk without a time limit, or one
  // already stopped, answers here.
  bool Exhausted() {
    // A walk without a time limit that has not run out answers on one
    // byte: the core asks some twenty times a member.
    if (untimedGoing_) return false;
    if (!Timed() || hit_ != DecLimit::kNone) return hit_ != DecLimit::kNone;
    return TimeUp();
  }
  bool ExhaustedNoClock() const { return hit_ != DecLimit::kNone; }
  // The time left before the time limit, in milliseconds (0 once it
  // passed); -1 without a time limit. A host gives it to the check of a
  // rebuilt container, which counts against the same time.
  int64_t MillisLeft() const;
  // The same for the limit of the calling thread's CPU time.
  int64_t CpuMillisLeft() const;
  // The same for the soft wall time, and the CPU time its floor still
  // asks for (0 once it was had; -1 without a soft wall time).
  int64_t SoftMillisLeft() const;
  int64_t SoftFloorCpuMillisLeft() const;
  // The walk's limits with each time limit replaced by what is left of it
  // (at least 1 ms: 0 would mean none, and a spent time must stay a
  // limit). A host gives them to the check of a rebuilt container, which
  // counts against the walk's time.
  DecBudgetLimits LimitsLeft() const;

  DecLimit Hit() const { return hit_; }
  DecTimeCut TimeCut() const { return timeCut_; }
  // The limit's decomposer code; 0 while none was passed.
  DECRESULT Code() const { return DecLimitCode(hit_); }
  uint64_t Bytes() const { return bytes_; }
  // The most bytes the walk ever asked for: Bytes(), or the total a
  // refused take would have made (a solid item's declared size passed
  // over at once, which a byte budget refused before a byte was decoded).
  uint64_t Asked() const { return asked_ > bytes_ ? asked_ : bytes_; }
  uint64_t Members() const { return members_; }
  const DecBudgetLimits& Limits() const { return limits_; }
  // The run-out is reported to the host once: true for the first caller.
  bool TakeReport();
  bool Reported() const { return reported_; }

  static DECRESULT DecLimitCode(DecLimit limit);

 private:
  bool Timed() const { return deadlineNs_ != 0 || cpuDeadlineNs_ != 0 || softDeadlineNs_ != 0; }
  // Reads the clocks; asked only of a timed budget not yet run out.
  bool TimeUp();
  // Whether a walk's total of `total` bytes passes the bomb bound.
  bool PastBombMultiple(uint64_t total) const;
  void Stop(DecLimit limit) {
    if (hit_ == DecLimit::kNone) hit_ = limit;
    untimedGoing_ = false;
  }

  DecBudgetLimits limits_;
  uint64_t bytes_ = 0;
  uint64_t asked_ = 0;
  uint64_t members_ = 0;
  int64_t deadlineNs_ = 0;  // CLOCK_MONOTONIC_COARSE; 0: none
  int64_t cpuDeadlineNs_ = 0;  // CLOCK_THREAD_CPUTIME_ID; 0: none
  int64_t softDeadlineNs_ = 0;  // CLOCK_MONOTONIC_COARSE; 0: none
  int64_t softFloorCpuNs_ = 0;  // CLOCK_THREAD_CPUTIME_ID
  int64_t nextCpuReadNs_ = 0;  // on the coarse clock
  uint32_t writesSinceClock_ = 0;
  DecLimit hit_ = DecLimit::kNone;
  DecTimeCut timeCut_ = DecTimeCut::kNone;
  bool reported_ = false;
  // No time limit and no limit passed yet (hit_ none): set once the
  // deadlines are known, cleared by Stop.
  bool untimedGoing_ = false;
};

class IDecomposer;

// The calling thread's budget, or null outside a budgeted walk. Set only
// by DecBudgetScope; read here in line, since the engines and the io ask
// several times a member (constinit: read without a wrapper call).
extern constinit thread_local CDecWalkBudget* t_decWalkBudget;
inline CDecWalkBudget* DecCurrentBudget() { return t_decWalkBudget; }
// True when the calling thread's walk ran out of its budget.
inline bool DecWalkStopped() { return t_decWalkBudget && t_decWalkBudget->Exhausted(); }
// Bytes an engine decodes and does not keep: a member of a solid stream it
// passes over on its way to a later one (over a limit, or not wanted).
// They cost what written bytes cost, so a small file that declares a
// terabyte costs at most the budget: counted against the calling thread's
// budget as a write is; false (the walk is to end) once it ran out. True
// outside a budgeted walk.
bool DecTakeDecodedBytes(uint64_t n);
// Whether the engines' ratio test refuses a stream whole: option 1030
// ("EnableCompressionCheck") on, and the calling thread's walk not bounded
// by a byte budget or the bomb bound. In a bounded walk a stream past the
// ratio is walked: the bound, not the ratio, ends it (as a bomb past the
// multiple of the file's own size, or at the budget), so a large
// compressible real file is looked into. The engines read it where they
// read their other options, on the walking thread.
bool DecRatioTestOn(IDecomposer* decomposer);
// Whether the calling thread's walk has a byte budget or the bomb bound.
bool DecWalkBounded();
// The code an engine's abort test reports: the budget's when the thread's
// walk ran out of it, else DECERR_USER_CANCEL.
DECRESULT DecAbortCode();

// Makes a budget the calling thread's for its life, then puts back the one
// before (scopes nest).
class DecBudgetScope {
 public:
  explicit DecBudgetScope(CDecWalkBudget* budget);
  ~DecBudgetScope();
  DecBudgetScope(const DecBudgetScope&) = delete;
  DecBudgetScope& operator=(const DecBudgetScope&) = delete;

 private:
  CDecWalkBudget* previous_;
};

// What a limit is, in words for logs and tools ("budget of bytes").
const char* DecLimitText(DecLimit limit);

// The budget the options of a decomposer set: for an on-access walk
// WalkBudgetMB, WalkBudgetMembers and OnAccessWalkSeconds (the defaults
// above where they are not set), for any other OnDemandWalkBudgetMB and
// OnDemandWalkBudgetMembers (none where they are not set) and the bomb
// bound of OnDemandBombFloorMB and OnDemandBombMultiple (the defaults
// above where they are not set); 0 in the file: none. With
// EnableCompressionCheck on, an on-access walk carries the same bomb bound
// too, so that it ends as a bomb as soon as it passes the multiple. The
// host sets the file's size.
DecBudgetLimits DecBudgetFromOptions(IDecomposer* decomposer, bool onAccess);
