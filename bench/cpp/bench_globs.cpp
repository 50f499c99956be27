// Benchmark driver for glob detection (k-means on directions + silhouette).
//
//   bench_globs <points.f64> <max_k> <k> <repeats>
//       points: rows of (x, y, z) as raw little-endian doubles; k = 0 chooses the
//       cluster count automatically (2 … max_k), otherwise it is used as given.
//       Prints JSON: best seconds of GlobResult::detect, the count chosen, its
//       silhouette and each glob's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "items/globs.h"

using namespace korvalen;

namespace {

std::vector<CartesianPoint> read_points(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> v(bytes.size() / sizeof(double));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(v.size() * sizeof(double)),
              reinterpret_cast<char*>(v.data()));
    std::vector<CartesianPoint> out(v.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_globs <points.f64> <max_k> <k> <repeats>\n");
        return 2;
    }
    const std::vector<CartesianPoint> points = read_points(argv[1]);
    const std::size_t max_k = std::strtoull(argv[2], nullptr, 10);
    const std::size_t k = std::strtoull(argv[3], nullptr, 10);
    const int repeats = std::atoi(argv[4]);
    std::vector<std::string> ids(points.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = "s-" + std::to_string(i);
    const std::optional<std::size_t> explicit_k = k == 0 ? std::nullopt : std::optional<std::size_t>(k);

    double best = std::numeric_limits<double>::infinity();
    GlobResult result;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        result = GlobResult::detect(points, ids, explicit_k, max_k);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("{\"detect_s\": %.9g, \"k\": %zu, \"silhouette\": %.17g, \"sizes\": [", best, result.k,
                result.silhouette);
    for (std::size_t g = 0; g < result.globs.size(); ++g) {
        std::printf("%s%zu", g ? ", " : "", result.globs[g].member_ids.size());
    }
    std::printf("]}\n");
    return 0;
}
