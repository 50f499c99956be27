// Benchmark driver for AnnIndex (no Python face of its own).
//
//   bench_ann DATA QUERIES OUT DIM TREES LEAF K REPEAT
//
// DATA and QUERIES are row-major float64 files (numpy's tofile) of DIM columns.
// Builds the index REPEAT times from DATA (copy + normalise + forest) and prints
// the fastest build, then answers every query row with query(q, K), writing the
// neighbour indices as int64 (-1 where fewer than K were found) to OUT, and prints
// the query time:
//   build_seconds <s>        fastest wall-clock build
//   build_cpu_seconds <s>    least processor time of a build (all threads)
//   query_seconds <s>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "driver_common.h"
#include "projection/ann.h"

using korvalen::bench::read_rows;
using korvalen::bench::seconds_since;

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: bench_ann DATA QUERIES OUT DIM TREES LEAF K REPEAT\n");
        return 2;
    }
    const std::vector<double> data = read_rows<double>(argv[1]);
    const std::vector<double> queries = read_rows<double>(argv[2]);
    const std::size_t dim = std::strtoull(argv[4], nullptr, 10);
    korvalen::AnnConfig config;
    config.n_trees = std::strtoull(argv[5], nullptr, 10);
    config.max_leaf_size = std::strtoull(argv[6], nullptr, 10);
    const std::size_t k = std::strtoull(argv[7], nullptr, 10);
    const int repeat = std::atoi(argv[8]);

    double best = std::numeric_limits<double>::infinity();
    double best_cpu = std::numeric_limits<double>::infinity();
    std::optional<korvalen::AnnIndex> built;
    for (int r = 0; r < repeat; ++r) {
        built.reset();
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        built.emplace(korvalen::AnnIndex::build(std::span<const double>(data), dim, config));
        best = std::min(best, seconds_since(start));
        best_cpu = std::min(best_cpu, static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    }
    const korvalen::AnnIndex& index = *built;

    const std::size_t nq = queries.size() / dim;
    std::vector<std::int64_t> out(nq * k, -1);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
        const auto hits = index.query(std::span<const double>(queries.data() + q * dim, dim), k);
        for (std::size_t j = 0; j < hits.size(); ++j) out[q * k + j] = static_cast<std::int64_t>(hits[j].first);
    }
    const double query_seconds = seconds_since(start);
    korvalen::bench::write_int64(argv[3], out);
    std::printf("build_seconds %.6f\nbuild_cpu_seconds %.6f\nquery_seconds %.6f\n", best, best_cpu, query_seconds);
    return 0;
}
