// The processor's vector widths, for the scanners that have a wide path.
// Asked at the first use, never during static initialisation, where the
// processor's features may not have been read yet.
#pragma once

namespace decomposer {

#if defined(__x86_64__) && defined(__GNUC__)
// 2: AVX-512 (F and BW) and AVX2, 1: AVX2 alone, 0: neither.
inline int DecVectorLevel() {
  static const int level = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return 0;
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") ? 2 : 1;
  }();
  return level;
}

inline bool DecHasAvx2() { return DecVectorLevel() >= 1; }
#endif

}  // namespace decomposer
