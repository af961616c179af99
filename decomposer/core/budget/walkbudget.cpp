/*
 * Charges bytes, members and time against the limits of one walk and keeps the first limit passed
 * in hit_, from which later refusals and codes follow. The constructor turns the time limits into
 * absolute deadlines, so time runs from the construction, not from the moment a DecBudgetScope
 * installs the budget. TakeBytes and Exhausted both lead to TimeUp, which alone ends a walk on
 * time. CPU time is that of the calling thread, so a budget has to be built and used on the thread
 * that walks.
 */
#include "decomposer/core/budget/walkbudget.h"

#include <time.h>

#include "decomposer/core/decomposer.h"

using decomposer::DecErr;

constinit thread_local CDecWalkBudget* t_decWalkBudget = nullptr;

namespace {

// The coarse clock: a read costs a few nanoseconds, and its resolution (a
// few milliseconds) is far below any time budget.
int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The calling thread's CPU time. Its read is a system call: it is read at
// most once a tick of the coarse clock.
int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Writes between two reads of the clock: engines that write byte by byte
// do not read it for every byte.
constexpr uint32_t kWritesPerClock = 64;

}  // namespace

CDecWalkBudget::CDecWalkBudget(const DecBudgetLimits& limits) : limits_(limits) {
  if (limits_.millis) deadlineNs_ = NowNs() + int64_t(limits_.millis) * 1000000;
  if (limits_.cpuMillis) cpuDeadlineNs_ = ThreadCpuNs() + int64_t(limits_.cpuMillis) * 1000000;
  if (limits_.softMillis) {
    softDeadlineNs_ = NowNs() + int64_t(limits_.softMillis) * 1000000;
    // The floor counts on from the CPU time the thread has already used: at 300 ms used, a floor
    // of 50 ms is met at 350 ms.
    softFloorCpuNs_ = ThreadCpuNs() + int64_t(limits_.softFloorCpuMillis) * 1000000;
  }
  untimedGoing_ = !Timed();
}

namespace {

// Whole milliseconds from `nowNs` to `deadlineNs`, 0 once it passed.
int64_t MillisUntil(int64_t deadlineNs, int64_t nowNs) {
  const int64_t left = deadlineNs - nowNs;
  return left <= 0 ? 0 : left / 1000000;
}

}  // namespace

int64_t CDecWalkBudget::MillisLeft() const {
  if (deadlineNs_ == 0) return -1;
  // kTime does not say which clock ended the walk, so after a CPU cut the wall and soft times
  // answer 0 as well.
  return hit_ == DecLimit::kTime ? 0 : MillisUntil(deadlineNs_, NowNs());
}

int64_t CDecWalkBudget::CpuMillisLeft() const {
  if (cpuDeadlineNs_ == 0) return -1;
  return hit_ == DecLimit::kTime ? 0 : MillisUntil(cpuDeadlineNs_, ThreadCpuNs());
}

int64_t CDecWalkBudget::SoftMillisLeft() const {
  if (softDeadlineNs_ == 0) return -1;
  return hit_ == DecLimit::kTime ? 0 : MillisUntil(softDeadlineNs_, NowNs());
}

int64_t CDecWalkBudget::SoftFloorCpuMillisLeft() const {
  return softDeadlineNs_ == 0 ? -1 : MillisUntil(softFloorCpuNs_, ThreadCpuNs());
}

DecBudgetLimits CDecWalkBudget::LimitsLeft() const {
  DecBudgetLimits left = limits_;
  // Only limits that exist come through here: a -1 from the getter leaves the field at its 0.
  // Bytes and members are passed on whole, not reduced by what the walk has used.
  auto atLeastOne = [](int64_t millis) { return millis > 0 ? static_cast<uint64_t>(millis) : uint64_t{1}; };
  if (const int64_t millis = MillisLeft(); millis >= 0) left.millis = atLeastOne(millis);
  if (const int64_t cpu = CpuMillisLeft(); cpu >= 0) left.cpuMillis = atLeastOne(cpu);
  if (const int64_t soft = SoftMillisLeft(); soft >= 0) {
    left.softMillis = atLeastOne(soft);
    left.softFloorCpuMillis = static_cast<uint64_t>(SoftFloorCpuMillisLeft());
  }
  return left;
}

bool CDecWalkBudget::TimeUp() {
  const int64_t now = NowNs();
  if (deadlineNs_ && now >= deadlineNs_) {
    Stop(DecLimit::kTime);
    timeCut_ = DecTimeCut::kWall;
  }
  // The CPU clock matters for a CPU limit or once the soft time is over. With a soft time of 2000
  // ms and a floor of 500 ms, a thread that had 100 ms of CPU after 2 s walks on.
  const bool softDue = softDeadlineNs_ && now >= softDeadlineNs_;
  if ((cpuDeadlineNs_ || softDue) && hit_ == DecLimit::kNone && now >= nextCpuReadNs_) {
    // The coarse clock stands still within a tick, so now + 1 holds back further reads until it
    // moves.
    nextCpuReadNs_ = now + 1;
    const int64_t cpu = ThreadCpuNs();
    if (cpuDeadlineNs_ && cpu >= cpuDeadlineNs_) {
      Stop(DecLimit::kTime);
      timeCut_ = DecTimeCut::kCpu;
    } else if (softDue && cpu >= softFloorCpuNs_) {
      Stop(DecLimit::kTime);
      timeCut_ = DecTimeCut::kSoft;
    }
  }
  return hit_ != DecLimit::kNone;
}

bool CDecWalkBudget::PastBombMultiple(uint64_t total) const {
  if (!limits_.bombMultiple || total <= limits_.bombFloor) return false;
  // A product past 64 bits is more than a total can reach, so the division answers false before
  // the multiplication could wrap. For a file of 1,000 bytes and a multiple of 500 the product is
  // 500,000, but a floor of 64 MiB lets the walk go on to 67,108,864 bytes.
  return limits_.fileSize <= UINT64_MAX / limits_.bombMultiple && total > limits_.bombMultiple * limits_.fileSize;
}

bool CDecWalkBudget::TakeBytes(uint64_t n) {
  if (hit_ != DecLimit::kNone) return false;
  const uint64_t total = n > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + n;
  if (total > asked_) asked_ = total;
  // The bomb bound first: bytes past the multiple of the file's own size
  // end the walk as a bomb whatever other limit they would also pass (a
  // solid item's declared size taken at once passes the byte budget too,
  // and a walk ended there would not say what the file is).
  if (PastBombMultiple(total)) {
    Stop(DecLimit::kBomb);
    return false;
  }
  // 63 takes go by without a clock read and the 64th asks TimeUp, so small writes can run a little
  // past a deadline unless Exhausted is asked in between.
  if (Timed() && ++writesSinceClock_ >= kWritesPerClock) {
    writesSinceClock_ = 0;
    if (TimeUp()) return false;
  }
  if (limits_.bytes && total > limits_.bytes) {
    Stop(DecLimit::kBytes);
    return false;
  }
  bytes_ = total;
  return true;
}

bool CDecWalkBudget::MemberRoom() {
  if (Exhausted()) return false;
  // Asking has an effect: with a limit of 3 and 3 members counted, the question alone ends the
  // walk.
  if (limits_.members && members_ >= limits_.members) {
    Stop(DecLimit::kMembers);
    return false;
  }
  return true;
}

bool CDecWalkBudget::TakeMember() {
  if (!MemberRoom()) return false;
  ++members_;
  return true;
}

bool CDecWalkBudget::TakeReport() {
  if (reported_) return false;
  reported_ = true;
  return true;
}

DECRESULT CDecWalkBudget::DecLimitCode(DecLimit limit) {
  switch (limit) {
    case DecLimit::kBytes:
      return DecErr(decomposer::DECERR_WALK_BYTES);
    case DecLimit::kMembers:
      return DecErr(decomposer::DECERR_WALK_MEMBERS);
    case DecLimit::kTime:
      return DecErr(decomposer::DECERR_WALK_TIME);
    case DecLimit::kBomb:
      return DecErr(decomposer::DECERR_WALK_BOMB);
    case DecLimit::kNone:
      break;
  }
  return 0;
}

bool DecTakeDecodedBytes(uint64_t n) { return !t_decWalkBudget || t_decWalkBudget->TakeBytes(n); }

bool DecWalkBounded() {
  const CDecWalkBudget* budget = t_decWalkBudget;
  return budget && (budget->Limits().bytes != 0 || budget->Limits().bombMultiple != 0);
}

bool DecRatioTestOn(IDecomposer* decomposer) {
  uint32_t check = 0;
  if (!decomposer || decomposer->GetOption(kOptEnableCompressionCheck, &check) < 0 || check == 0) return false;
  return !DecWalkBounded();
}

DECRESULT DecAbortCode() {
  return DecWalkStopped() ? t_decWalkBudget->Code() : DecErr(decomposer::DECERR_USER_CANCEL);
}

// The initializer saves the old pointer before the body replaces it. Scopes must end in reverse
// order on their own thread; a null budget suspends the outer one meanwhile.
DecBudgetScope::DecBudgetScope(CDecWalkBudget* budget) : previous_(t_decWalkBudget) { t_decWalkBudget = budget; }

DecBudgetScope::~DecBudgetScope() { t_decWalkBudget = previous_; }

const char* DecLimitText(DecLimit limit) {
  switch (limit) {
    case DecLimit::kBytes:
      return "budget of bytes";
    case DecLimit::kMembers:
      return "budget of members";
    case DecLimit::kTime:
      return "time budget";
    case DecLimit::kBomb:
      return "decompression bomb";
    case DecLimit::kNone:
      break;
  }
  return "no limit";
}

DecBudgetLimits DecBudgetFromOptions(IDecomposer* decomposer, bool onAccess) {
  auto option = [decomposer](uint32_t id, uint32_t fallback) {
    uint32_t value = 0;
    // A stored 0 is returned as 0, which means no limit; the fallback is only for an option that
    // cannot be read.
    return decomposer && decomposer->GetOption(id, &value) >= 0 ? value : fallback;
  };
  DecBudgetLimits limits;
  if (!onAccess) {
    // Widened before the shift: 4096 MiB is 2^32 bytes and would become 0 in 32 bits.
    limits.bytes = uint64_t(option(kOptOnDemandWalkBudgetMB, 0)) << 20;
    limits.members = option(kOptOnDemandWalkBudgetMembers, 0);
    limits.bombFloor = uint64_t(option(kOptOnDemandBombFloorMB, kDecDefaultBombFloorMiB)) << 20;
    limits.bombMultiple = option(kOptOnDemandBombMultiple, kDecDefaultBombMultiple);
    return limits;
  }
  limits.bytes = uint64_t(option(kOptWalkBudgetMB, kDecDefaultBudgetMiB)) << 20;
  limits.members = option(kOptWalkBudgetMembers, kDecDefaultBudgetMembers);
  limits.millis = uint64_t(option(kOptOnAccessWalkSeconds, kDecDefaultOnAccessSeconds)) * 1000;
  if (option(kOptEnableCompressionCheck, 0) != 0) {
    limits.bombFloor = uint64_t(option(kOptOnDemandBombFloorMB, kDecDefaultBombFloorMiB)) << 20;
    limits.bombMultiple = option(kOptOnDemandBombMultiple, kDecDefaultBombMultiple);
  }
  return limits;
}
