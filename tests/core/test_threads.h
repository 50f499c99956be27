// Runs a block with a given number of worker threads, restoring the previous
// count afterwards, so tests can check that results do not depend on it.
#pragma once

#ifdef _OPENMP
#include <omp.h>
#endif

class ThreadCount {
public:
    explicit ThreadCount(int n) {
#ifdef _OPENMP
        previous_ = omp_get_max_threads();
        omp_set_num_threads(n);
#else
        (void)n;
#endif
    }
    ~ThreadCount() {
#ifdef _OPENMP
        omp_set_num_threads(previous_);
#endif
    }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int previous_ = 1;
};
