/*
 * Reports how many workers a parallel loop may use: OpenMP's maximum when built with OpenMP,
 * otherwise one.
 */
#include "support/parallel.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace korvalen::parallel {

int max_threads() noexcept {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

}  // namespace korvalen::parallel
