// The architectures with kernel tables wider than the baseline's two doubles per vector:
// x86-64 (AVX2, AVX-512F) and aarch64 Linux (SVE at fixed vector lengths, which the
// kernel reports), the latter with GCC only: clang 14 crashes when it selects SVE
// instructions for the kernels' vectors. CMakeLists.txt lists the kernel files by the
// same two conditions.
#pragma once

#if defined(__x86_64__)
#define ORVANEL_X86_64 1
#else
#define ORVANEL_X86_64 0
#endif

#if defined(__aarch64__) && defined(__linux__) && !defined(__clang__)
#define ORVANEL_SVE 1
#else
#define ORVANEL_SVE 0
#endif
