/*
 * Keeps one atomic total of reserved bytes, which reservations raise by compare-and-swap and lower
 * on release, without a lock.
 */
#include "decomposer/codecs/ppmd7/modelbudget.h"

#include <atomic>

namespace DecPpmd7 {

namespace {
std::atomic<uint64_t> gBudget{kDefaultModelBudget};
std::atomic<uint64_t> gInUse{0};
}  // namespace

void SetModelBudget(uint64_t bytes) { gBudget.store(bytes ? bytes : kDefaultModelBudget); }
uint64_t ModelBudget() { return gBudget.load(); }
uint64_t ModelBudgetInUse() { return gInUse.load(); }

bool BudgetReservation::Reserve(uint64_t bytes) {
  Release();
  uint64_t used = gInUse.load();
  for (;;) {
    uint64_t limit = gBudget.load();
    // Comparing with limit - bytes avoids overflow in used + bytes: with limit 512 and used 500, a
    // request for 20 fails since 500 > 492.
    if (bytes > limit || used > limit - bytes) return false;
    if (gInUse.compare_exchange_weak(used, used + bytes)) break;
  }
  held_ = bytes;
  return true;
}

void BudgetReservation::Release() {
  if (held_) gInUse.fetch_sub(held_);
  held_ = 0;
}

}  // namespace DecPpmd7
