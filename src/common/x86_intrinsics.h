// <immintrin.h> for the code that picks vector instructions at run time.
// g++ 12 takes the undefined source of many AVX-512 intrinsics (the lanes a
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
