// KORVALEN_VECTOR_CLONES: compile a hot kernel twice, for the x86-64 baseline and
// for x86-64-v3 (AVX2, FMA, POPCNT), and pick the clone at load time. Shipped
// builds stay portable (no -march=native). Each use states whether its two clones
// give the same bits.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define KORVALEN_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KORVALEN_VECTOR_CLONES
#endif
