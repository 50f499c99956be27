// Benchmark driver for the category queries (no Python face of their own).
//
//   bench_category_queries path <weights.f64> <n> <repeats>
//       weights: n × n row-major doubles, the complete category graph's edge weights
//       (the diagonal is ignored). Prints JSON: best seconds for category_path from
//       category 0 to every other category, and every route's total distance.
//   bench_category_queries drill <positions.f64> <query_x> <query_y> <query_z> <k> <repeats>
//       positions: rows of (r, theta, phi), the members of one category. Prints JSON:
//       best seconds of one drill_down_with_projection over them with a direction-
//       keeping 3-d projection, and the hits (item, distance).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/category_queries.h"
#include "projection/pca.h"

#include "driver_common.h"

using namespace korvalen;
using bench::best_seconds;
using bench::read_doubles;

namespace {

std::string name_of(std::size_t i) {
    std::string s = "c";
    s += std::to_string(i);
    return s;
}

int run_path(const char* weights_path, std::size_t n, int repeats) {
    const std::vector<double> w = read_doubles(weights_path);
    if (w.size() != n * n) return 2;
    CategoryLayer layer;
    for (std::size_t i = 0; i < n; ++i) {
        CategorySummary s;
        s.name = name_of(i);
        layer.name_index[s.name] = i;
        layer.summaries.push_back(std::move(s));
    }
    layer.graph.adjacency.assign(n, {});
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t t = 0; t < n; ++t) {
            if (s == t) continue;
            CategoryEdge e;
            e.target = t;
            e.weight = w[s * n + t];
            layer.graph.adjacency[s].push_back(e);
        }
        std::stable_sort(layer.graph.adjacency[s].begin(), layer.graph.adjacency[s].end(),
                         [](const CategoryEdge& a, const CategoryEdge& b) { return a.weight < b.weight; });
    }
    std::vector<double> totals(n, 0.0);
    const double seconds = best_seconds(repeats, [&] {
        for (std::size_t t = 1; t < n; ++t) totals[t] = category_path(layer, "c0", layer.summaries[t].name)->total_distance;
    });
    std::printf("{\"seconds\": %.9g, \"queries\": %zu, \"totals\": [", seconds, n - 1);
    for (std::size_t t = 0; t < n; ++t) std::printf("%s%.17g", t ? ", " : "", totals[t]);
    std::printf("]}\n");
    return 0;
}

int run_drill(const char* positions_path, std::vector<double> query, std::size_t k, int repeats) {
    const std::vector<double> v = read_doubles(positions_path);
    CategoryLayer layer;
    CategorySummary s;
    s.name = "only";
    for (std::size_t i = 0; i < v.size() / 3; ++i) {
        layer.item_positions.push_back({v[3 * i], v[3 * i + 1], v[3 * i + 2]});
        s.member_indices.push_back(i);
    }
    s.member_count = s.member_indices.size();
    layer.name_index[s.name] = 0;
    layer.summaries.push_back(std::move(s));
    const PcaProjection identity = PcaProjection::from_eigendecomp(
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::vector<double>{1, 1, 1}, {0, 0, 0}, 3, RadialStrategy::fixed(1.0), 3.0);
    std::vector<DrillDownHit> hits;
    const double seconds =
        best_seconds(repeats, [&] { hits = drill_down_with_projection(layer, "only", query, identity, k); });
    std::printf("{\"seconds\": %.9g, \"hits\": [", seconds);
    for (std::size_t i = 0; i < hits.size(); ++i)
        std::printf("%s[%zu, %.17g]", i ? ", " : "", hits[i].item_index, hits[i].distance);
    std::printf("]}\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "path" && argc == 5)
        return run_path(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
    if (mode == "drill" && argc == 8)
        return run_drill(argv[2], {std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5])},
                         std::strtoull(argv[6], nullptr, 10), std::atoi(argv[7]));
    std::fprintf(stderr, "usage: see the header comment\n");
    return 2;
}
