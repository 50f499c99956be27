// Benchmark driver for GraphIndex (no Python face of its own).
//
//   bench_graph_index DATA OUT DIM M EF_CONSTRUCTION EF K REPEAT
//
// DATA is a row-major float32 file (numpy's tofile) of DIM columns. Builds the
// cosine index REPEAT times (M links, EF_CONSTRUCTION) and prints the fastest
// build, then the k-NN graph of every row (candidate list EF), writing the
// neighbour indices as int64 (-1 where fewer than K were found) to OUT:
//   build_seconds <s>
//   graph_seconds <s>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "driver_common.h"
#include "projection/graph_index.h"

using korvalen::bench::read_rows;
using korvalen::bench::seconds_since;

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: bench_graph_index DATA OUT DIM M EF_CONSTRUCTION EF K REPEAT\n");
        return 2;
    }
    const std::vector<float> data = read_rows<float>(argv[1]);
    const std::size_t dim = std::strtoull(argv[3], nullptr, 10);
    korvalen::GraphIndexConfig config;
    config.m = std::strtoull(argv[4], nullptr, 10);
    config.ef_construction = std::strtoull(argv[5], nullptr, 10);
    const std::size_t ef = std::strtoull(argv[6], nullptr, 10);
    const std::size_t k = std::strtoull(argv[7], nullptr, 10);
    const int repeat = std::atoi(argv[8]);

    double best = std::numeric_limits<double>::infinity();
    std::optional<korvalen::GraphIndex> built;
    for (int r = 0; r < repeat; ++r) {
        built.reset();
        const auto start = std::chrono::steady_clock::now();
        built.emplace(korvalen::GraphIndex::build(std::span<const float>(data), dim, korvalen::GraphMetric::cosine,
                                                  config));
        best = std::min(best, seconds_since(start));
    }
    const auto start = std::chrono::steady_clock::now();
    const korvalen::KnnGraph graph = built->knn_graph(k, ef);
    const double graph_seconds = seconds_since(start);
    std::vector<std::int64_t> out(graph.n * k, -1);
    for (std::size_t i = 0; i < graph.n; ++i) {
        const auto nb = graph.neighbors(i);
        for (std::size_t j = 0; j < nb.size(); ++j) out[i * k + j] = nb[j];
    }
    korvalen::bench::write_int64(argv[2], out);
    std::printf("build_seconds %.6f\ngraph_seconds %.6f\n", best, graph_seconds);
    return 0;
}
