// The process-wide budget of PPMd model memory: every decoder that holds a
// PPMd pool (RAR 2.9, 7z, ZIP) reserves its size here first, so many
// parallel decompositions cannot each take a pool of hundreds of MiB.
#pragma once

#include <cstdint>

namespace DecPpmd7 {

inline constexpr uint64_t kDefaultModelBudget = uint64_t(512) << 20;

// Sets the budget (0: the default); reservations already held stay.
void SetModelBudget(uint64_t bytes);
uint64_t ModelBudget();
uint64_t ModelBudgetInUse();

// One reservation against the budget, released by its destructor.
class BudgetReservation {
 public:
  BudgetReservation() = default;
  ~BudgetReservation() { Release(); }
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;
  // False (holding nothing) when the bytes do not fit what is left.
  bool Reserve(uint64_t bytes);
  void Release();
  uint64_t Held() const { return held_; }

 private:
  uint64_t held_ = 0;
};

}  // namespace DecPpmd7
