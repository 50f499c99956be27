// Data-parallel loops over the machine's worker pool (OpenMP). Partitioning is
// static, so which thread runs which index never depends on scheduling; callers
// that reduce write per-index (or per-block) results and combine them in index
// order, which keeps results bit-identical to a sequential run.
//
// The first exception thrown by a worker is captured and rethrown on the caller
// once the loop has finished.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>

namespace korvalen::parallel {

// Number of workers a parallel loop uses.
int max_threads() noexcept;

// Runs body(i) for i in [0, n). Runs sequentially when n < min_parallel.
template <typename Body>
void for_each_index(std::size_t n, std::size_t min_parallel, Body&& body) {
    if (n < min_parallel || max_threads() <= 1) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    std::exception_ptr first;
    std::mutex mu;
    const auto count = static_cast<long long>(n);
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < count; ++i) {
        try {
            body(static_cast<std::size_t>(i));
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu);
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Runs body(begin, end) over `blocks` contiguous blocks of [0, n) (block b covers
// [b*n/blocks, (b+1)*n/blocks)). Useful when each block keeps its own partial
// result that the caller combines in block order.
template <typename Body>
void for_each_block(std::size_t n, std::size_t blocks, std::size_t min_parallel, Body&& body) {
    if (blocks == 0) return;
    for_each_index(blocks, n < min_parallel ? blocks + 1 : 0, [&](std::size_t b) {
        body(b * n / blocks, (b + 1) * n / blocks);
    });
}

}  // namespace korvalen::parallel
