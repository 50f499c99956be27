// Data-parallel loops over the machine's worker pool (OpenMP). Partitioning is
// static (except in for_each_index_dynamic, for order-independent bodies), so which
// thread runs which index never depends on scheduling; callers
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

namespace detail {
// Runs body(i) on a worker, keeping the first exception any worker throws so the
// caller can rethrow it once the loop has finished.
class FirstError {
public:
    template <typename Body>
    void run(Body& body, std::size_t i) noexcept {
        try {
            body(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu_);
            if (!first_) first_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::exception_ptr first_;
    std::mutex mu_;
};
}  // namespace detail

// Runs body(i) for i in [0, n). Runs sequentially when n < min_parallel.
template <typename Body>
void for_each_index(std::size_t n, std::size_t min_parallel, Body&& body) {
    if (n < min_parallel || max_threads() <= 1) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    detail::FirstError errors;
    const auto count = static_cast<long long>(n);
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < count; ++i) errors.run(body, static_cast<std::size_t>(i));
    errors.rethrow();
}

// Runs body(i) for i in [0, n), handing out chunks of `chunk` indices as workers
// free up (sequentially when n <= chunk). Only for bodies whose results cannot
// depend on which worker runs an index or in what order: each index writes its own
// results and reads nothing another index writes (costs that vary a lot from index
// to index, such as graph searches, balance better this way).
template <typename Body>
void for_each_index_dynamic(std::size_t n, std::size_t chunk, Body&& body) {
    if (n <= chunk || max_threads() <= 1) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    detail::FirstError errors;
    const auto count = static_cast<long long>(n);
    const auto step = static_cast<int>(chunk);
#pragma omp parallel for schedule(dynamic, step)
    for (long long i = 0; i < count; ++i) errors.run(body, static_cast<std::size_t>(i));
    errors.rethrow();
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
