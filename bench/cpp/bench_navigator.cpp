// Navigator kernels against their direct forms.
//
//   bench_navigator voronoi <centres file> <samples> <repeats>
//       centres file: float64 (theta, phi) pairs. Prints "seconds <t>" and one
//       "area <value>" line per cell (shortest round-trip form).
//   bench_navigator exclusivity <centres file> <half-angles file> <samples> <repeats>
//       the navigator's overlap analysis (pairs, then every cap's exclusivity with
//       pruned caps) against the region analytics' cap_exclusivity of every cap;
//       prints "pruned <t>", "direct <t>", "equal <0|1>".
//   bench_navigator curvature <centres file> <top_n> <repeats>
//       the one-pass analysis against the direct form (every triple's excess
//       stored and stably sorted, every vertex's curvature signature); prints
//       "one_pass <t>", "direct <t>", "equal_top <0|1>".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver_common.h"
#include "geometry/regions.h"
#include "navigator/curvature.h"
#include "navigator/overlap.h"
#include "pipeline/category_layer.h"
#include "navigator/voronoi.h"

using namespace korvalen;

namespace {

std::vector<SphericalPoint> read_centres(const char* path) {
    const std::vector<double> raw = bench::read_doubles(path);
    std::vector<SphericalPoint> out;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) out.push_back({1.0, raw[i], raw[i + 1]});
    return out;
}

int voronoi(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::vector<SphericalPoint> centres = read_centres(argv[2]);
    const std::size_t samples = std::strtoull(argv[3], nullptr, 10);
    std::vector<VoronoiCell> cells;
    const double t = bench::best_seconds(std::atoi(argv[4]), [&] { cells = stream_voronoi(centres, samples); });
    std::printf("seconds %.9f\n", t);
    for (const VoronoiCell& c : cells) std::printf("area %.17g\n", c.area);
    return 0;
}

int exclusivity(int argc, char** argv) {
    if (argc != 6) return 2;
    const std::vector<SphericalPoint> centres = read_centres(argv[2]);
    const std::vector<double> half = bench::read_doubles(argv[3]);
    const std::size_t samples = std::strtoull(argv[4], nullptr, 10);
    const int repeats = std::atoi(argv[5]);
    std::vector<double> pruned(centres.size()), direct(centres.size());
    std::vector<CategorySummary> summaries(centres.size());
    for (std::size_t c = 0; c < centres.size(); ++c) {
        summaries[c].name = "c" + std::to_string(c);
        summaries[c].centroid = centres[c];
        summaries[c].angular_spread = half[c];
    }
    const double tp = bench::best_seconds(repeats, [&] {
        const OverlapReport report = overlap_analysis(summaries, samples);
        for (std::size_t c = 0; c < centres.size(); ++c) pruned[c] = report.exclusivity[c].exclusivity;
    });
    const double td = bench::best_seconds(repeats, [&] {
        for (std::size_t c = 0; c < centres.size(); ++c) direct[c] = cap_exclusivity(c, centres, half, samples);
    });
    std::printf("pruned %.9f\ndirect %.9f\nequal %d\n", tp, td, pruned == direct ? 1 : 0);
    return 0;
}

int curvature(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::vector<SphericalPoint> centres = read_centres(argv[2]);
    const std::size_t top_n = std::strtoull(argv[3], nullptr, 10);
    const int repeats = std::atoi(argv[4]);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < centres.size(); ++i) names.push_back("c" + std::to_string(i));
    CurvatureReport report;
    const double t1 = bench::best_seconds(repeats, [&] { report = curvature_analysis(names, centres, top_n); });
    std::vector<CurvatureTriple> kept;
    const double t2 = bench::best_seconds(repeats, [&] {
        const std::size_t n = centres.size();
        std::vector<CurvatureTriple> all;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                for (std::size_t k = j + 1; k < n; ++k)
                    all.push_back({{i, j, k}, {}, spherical_excess(centres[i], centres[j], centres[k])});
        std::stable_sort(all.begin(), all.end(), triple_ranks_before);
        all.resize(std::min(all.size(), top_n));
        kept = std::move(all);
        double sink = 0.0;
        for (std::size_t v = 0; v < n; ++v) {
            const std::vector<double> s = curvature_signature(v, centres);
            if (!s.empty()) sink += s.back();
        }
        if (sink == -1.0) std::puts("");
    });
    bool equal = kept.size() == report.top_triples.size();
    for (std::size_t t = 0; equal && t < kept.size(); ++t) {
        equal = kept[t].indices == report.top_triples[t].indices && kept[t].excess == report.top_triples[t].excess;
    }
    std::printf("one_pass %.9f\ndirect %.9f\nequal_top %d\n", t1, t2, equal ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "voronoi") == 0) return voronoi(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "exclusivity") == 0) return exclusivity(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "curvature") == 0) return curvature(argc, argv);
    std::fprintf(stderr, "usage: bench_navigator voronoi|exclusivity|curvature ...\n");
    return 2;
}
