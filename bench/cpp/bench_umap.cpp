// UMAP sphere fit driver: reads an n × dim float64 matrix, fits the sphere layout
// and writes the n × 3 positions.
//   bench_umap <data.f64> <dim> <n_neighbors> <n_epochs> <positions_out.f64> <repeat>
//              [<learning_rate> <negative_sample_rate> <neighbor_graph: forest|exact|hnsw> [<fast_epoch: 0|1>]]
// Prints "fit_seconds <best of repeat>" and "graph_seconds <best>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "driver_common.h"
#include "projection/umap.h"

using namespace korvalen;

int main(int argc, char** argv) {
    // Only 6, 9 or 10 arguments are accepted; the optional tail must be given as a whole (lr, neg,
    // graph) before fast_epoch can follow.
    if (argc != 7 && argc != 10 && argc != 11) {
        std::fprintf(stderr, "usage: bench_umap data dim n_neighbors n_epochs out repeat [lr neg graph [fast]]\n");
        return 2;
    }
    const std::size_t dim = std::strtoull(argv[2], nullptr, 10);
    UmapFitParams params;
    params.n_neighbors = std::strtoull(argv[3], nullptr, 10);
    params.n_epochs = std::strtoull(argv[4], nullptr, 10);
    const int repeat = std::atoi(argv[6]);
    if (argc >= 10) {
        params.learning_rate = std::strtod(argv[7], nullptr);
        params.negative_sample_rate = std::strtoull(argv[8], nullptr, 10);
        const std::string graph = argv[9];
        // Any graph name other than hnsw or exact, including a typo, selects the forest graph.
        params.neighbor_graph = graph == "hnsw" ? NeighborGraph::hnsw
                                : graph == "exact" ? NeighborGraph::exact
                                                   : NeighborGraph::forest;
    }
    if (argc == 11) params.fast_epoch = std::string(argv[10]) == "1";

    const std::vector<double> flat = bench::read_doubles(argv[1]);
    // Rows are whole multiples of dim; a trailing partial row is dropped, e.g. 10 doubles with dim
    // 3 give n = 3 and ignore the last value.
    const std::size_t n = flat.size() / dim;
    std::vector<Embedding> data;
    data.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        data.emplace_back(std::vector<double>(flat.begin() + i * dim, flat.begin() + (i + 1) * dim));

    using clock = std::chrono::steady_clock;
    // Both bests start at infinity, so a repeat of 0 prints inf and writes an empty positions
    // file.
    double best_fit = std::numeric_limits<double>::infinity(), best_graph = best_fit;
    std::vector<Vec3> positions;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = clock::now();
        // The graph is rebuilt on every repeat, so each repeat times a full, independent fit.
        auto graph = UmapGraph::build(data, params.n_neighbors, params.neighbor_graph);
        const auto t1 = clock::now();
        auto fitted = UmapSphereProjection::fit_from_graph(*graph, nullptr, RadialStrategy::magnitude(), params);
        const auto t2 = clock::now();
        best_graph = std::min(best_graph, std::chrono::duration<double>(t1 - t0).count());
        // fit_seconds runs from t0 and so includes the graph build that graph_seconds reports
        // alone.
        best_fit = std::min(best_fit, std::chrono::duration<double>(t2 - t0).count());
        // Only the last repeat's positions are kept for the output.
        positions = fitted->positions();
    }
    std::FILE* out = std::fopen(argv[5], "wb");
    // Each position is written as three native-endian doubles, giving the n × 3 matrix.
    for (const auto& p : positions) std::fwrite(p.data(), sizeof(double), 3, out);
    std::fclose(out);
    std::printf("fit_seconds %.6f\ngraph_seconds %.6f\n", best_fit, best_graph);
    return 0;
}
