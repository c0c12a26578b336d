// <immintrin.h> for the code that picks vector instructions at run time, and
// the processor checks it picks by. g++ 12 takes the undefined source of many AVX-512 intrinsics (the lanes a
// mask would keep, all of them in our uses) for an uninitialized variable.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace zum {

inline bool cpuHasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3") != 0;
  return has;
}

// AVX-512 with byte and word lanes and the byte permutes of VBMI (and
// popcnt, which every such processor has).
inline bool cpuHasAvx512Vbmi() {
  static const bool has =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
      __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("popcnt") != 0;
  return has;
}

}  // namespace zum
#endif
