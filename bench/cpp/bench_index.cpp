// Benchmark driver for the spatial index and the region analytics (no Python face).
//
//   bench_index nearest <points.f64> <queries.f64> <k> <repeats>
//       points and queries: rows of (r, theta, phi) as raw little-endian doubles.
//       Prints JSON: build seconds, best seconds for all queries through the index
//       and through an exhaustive scan, and the index's hits (item row, distance).
//   bench_index regions <centres.f64> <halves.f64> <samples> <exclusivity_samples> <repeats>
//       centres: rows of (r, theta, phi); halves: one double per centre.
//       Prints JSON: best seconds of estimate_coverage, spherical_voronoi and
//       cap_exclusivity over every cap, with their results for cross-checking.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "geometry/caps.h"
#include "geometry/distance.h"
#include "geometry/voronoi.h"
#include "index/spatial_index.h"

#include "driver_common.h"

using namespace korvalen;
using bench::best_seconds;
using bench::read_doubles;

namespace {

// row carries the item's input row, so index hits can be printed as row numbers and checked
// against the exhaustive scan.
struct BenchItem {
    std::string id;
    SphericalPoint position;
    std::size_t row = 0;
};

// Trailing doubles that do not fill a whole (r, theta, phi) triple are dropped.
std::vector<SphericalPoint> read_points(const char* path) {
    const std::vector<double> v = read_doubles(path);
    std::vector<SphericalPoint> out(v.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    return out;
}

// The scan writes its results into this volatile, so its work counts as used and the timed loop is
// not removed.
volatile double g_sink = 0.0;

// Times one insertion pass, then the indexed queries, then an exhaustive scan over the same
// points, and prints the index's hits for cross-checking.
int run_nearest(const char* points_path, const char* queries_path, std::size_t k, int repeats) {
    const auto points = read_points(points_path);
    const auto queries = read_points(queries_path);
    // Items go into a shared index built with uniform_shells(10, 1.0).
    SpatialIndex<BenchItem> index = SpatialIndexBuilder{}.uniform_shells(10, 1.0).build<BenchItem>();
    // Insertion runs only once, because a repeat would insert every item a second time.
    const double build = best_seconds(1, [&] {
        for (std::size_t i = 0; i < points.size(); ++i) index.insert({"s-" + std::to_string(i), points[i], i});
    });

    std::vector<std::vector<NearestResult<BenchItem>>> hits(queries.size());
    const double indexed = best_seconds(repeats, [&] {
        // Each repeat overwrites hits, so the printed hits come from the last run.
        for (std::size_t q = 0; q < queries.size(); ++q) hits[q] = index.nearest(queries[q], k);
    });

    // Exhaustive scan of the same items: contiguous directions, bounded max-heap.
    std::vector<double> xs(points.size()), ys(points.size()), zs(points.size());
    // Directions are converted once, outside the timing, so the scan measures only dot products
    // and heap work.
    for (std::size_t i = 0; i < points.size(); ++i) {
        const CartesianPoint d = unit_direction(points[i]);
        xs[i] = d.x, ys[i] = d.y, zs[i] = d.z;
    }
    const double exhaustive = best_seconds(repeats, [&] {
        std::vector<std::pair<double, std::size_t>> heap;
        for (const SphericalPoint& query : queries) {
            const CartesianPoint q = unit_direction(query);
            heap.clear();
            for (std::size_t i = 0; i < xs.size(); ++i) {
                // One minus the clamped cosine rises with the angle, so the smallest proxies are
                // the nearest items: an identical direction gives 0 and an opposite one gives 2,
                // and the clamp absorbs dot products that rounding pushes past ±1.
                const double proxy = 1.0 - std::clamp(xs[i] * q.x + ys[i] * q.y + zs[i] * q.z, -1.0, 1.0);
                // The heap is a max-heap on proxy, so its front is the worst of the kept items; it
                // fills to k, then a closer item replaces the front.
                if (heap.size() < k) {
                    heap.push_back({proxy, i});
                    std::push_heap(heap.begin(), heap.end());
                } else if (proxy < heap.front().first) {
                    std::pop_heap(heap.begin(), heap.end());
                    heap.back() = {proxy, i};
                    std::push_heap(heap.begin(), heap.end());
                }
            }
            // The front is the k-th smallest proxy, and it is added to the sink.
            g_sink = g_sink + heap.front().first;
        }
    });

    std::printf("{\"build_s\": %.9g, \"index_s\": %.9g, \"exhaustive_s\": %.9g, \"hits\": [", build, indexed,
                exhaustive);
    for (std::size_t q = 0; q < hits.size(); ++q) {
        std::printf(q ? ",[" : "[");
        for (std::size_t j = 0; j < hits[q].size(); ++j) {
            // Each hit prints as [row, distance] at full double precision.
            std::printf(j ? ",[%zu,%.17g]" : "[%zu,%.17g]", hits[q][j].item.row, hits[q][j].distance);
        }
        std::printf("]");
    }
    std::printf("]}\n");
    return 0;
}

int run_regions(const char* centres_path, const char* halves_path, std::size_t samples, std::size_t excl_samples,
                int repeats) {
    const auto centres = read_points(centres_path);
    const auto halves = read_doubles(halves_path);
    CoverageEstimate coverage;
    // Coverage, the Voronoi cells and the exclusivities are timed separately; each keeps the
    // result of its last run for printing.
    const double t_cov = best_seconds(repeats, [&] { coverage = estimate_coverage(centres, halves, samples); });
    std::vector<VoronoiCell> cells;
    const double t_vor = best_seconds(repeats, [&] { cells = spherical_voronoi(centres, samples); });
    std::vector<double> excl(centres.size());
    const double t_exc = best_seconds(repeats, [&] {
        // Each cap's exclusivity is computed by index i against all centres and half-angles, using
        // its own sample count.
        for (std::size_t i = 0; i < centres.size(); ++i) excl[i] = cap_exclusivity(i, centres, halves, excl_samples);
    });
    std::printf("{\"coverage_s\": %.9g, \"voronoi_s\": %.9g, \"exclusivity_s\": %.9g, \"void_samples\": %zu, "
                "\"overlap_area\": %.17g, \"voronoi_areas\": [",
                t_cov, t_vor, t_exc, coverage.void_samples, coverage.overlap_area);
    for (std::size_t i = 0; i < cells.size(); ++i) std::printf(i ? ",%.17g" : "%.17g", cells[i].area);
    std::printf("], \"exclusivity\": [");
    for (std::size_t i = 0; i < excl.size(); ++i) std::printf(i ? ",%.17g" : "%.17g", excl[i]);
    std::printf("]}\n");
    return 0;
}

}  // namespace

// Dispatches on the mode word and an exact argument count; anything else prints usage and returns
// 2.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "nearest" && argc == 6) {
        return run_nearest(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
    }
    if (mode == "regions" && argc == 7) {
        return run_regions(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10),
                           std::atoi(argv[6]));
    }
    std::fprintf(stderr, "usage: bench_index nearest <points> <queries> <k> <repeats>\n"
                         "       bench_index regions <centres> <halves> <samples> <excl_samples> <repeats>\n");
    return 2;
}
