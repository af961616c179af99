// Locked increments of the reference and live-object counts.
#pragma once

#include <cstdint>

namespace cx::Foundation {

inline int32_t AtomicIncrement(volatile int32_t* value) { return __atomic_add_fetch(value, 1, __ATOMIC_ACQ_REL); }
// Returns the count after the subtraction, so of threads dropping a count of 2, one sees 0;
// acquire-release order shows it the other's earlier writes.
inline int32_t AtomicDecrement(volatile int32_t* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_ACQ_REL); }
inline uint32_t AtomicIncrement(volatile uint32_t* value) { return __atomic_add_fetch(value, 1u, __ATOMIC_ACQ_REL); }
// Wraps: taking 1 from 0 returns 0xFFFFFFFF.
inline uint32_t AtomicDecrement(volatile uint32_t* value) { return __atomic_sub_fetch(value, 1u, __ATOMIC_ACQ_REL); }

}  // namespace cx::Foundation
