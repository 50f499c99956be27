// Times the three evaluations of the eigen-solver's products on one clustered,
// centred corpus: the dim × dim Gram matrix formed once, the fused pass over the
// rows, and the n × n Gram matrix with the iteration in coefficient space.
// Usage: eigen_paths ROWS DIM; prints "gram_seconds fused_seconds row_gram_seconds".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "projection/eigen.h"
#include "projection/rng.h"

using namespace korvalen;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::size_t n = std::strtoull(argv[1], nullptr, 10);
    const std::size_t dim = std::strtoull(argv[2], nullptr, 10);
    SplitMix64 rng(0);
    const std::size_t categories = 40;
    std::vector<double> dirs = gaussian_vector(categories * dim, rng);
    std::vector<double> rows(n * dim);
    std::vector<double> mean(dim, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = rng.next_u64() % categories;
        for (std::size_t j = 0; j < dim; ++j) {
            rows[i * dim + j] = dirs[c * dim + j] + 0.35 * gaussian(rng);
            mean[j] += rows[i * dim + j] / static_cast<double>(n);
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dim; ++j) rows[i * dim + j] -= mean[j];
    auto time = [&](EigenPath path) {
        const auto t0 = std::chrono::steady_clock::now();
        const TopEigen e = top_k_eigenvectors(rows, n, dim, path);
        const auto t1 = std::chrono::steady_clock::now();
        std::fprintf(stderr, "lambda %.17g %.17g %.17g\n", e.values[0], e.values[1], e.values[2]);
        return std::chrono::duration<double>(t1 - t0).count();
    };
    const double gram = time(EigenPath::Gram);
    const double fused = time(EigenPath::Fused);
    const double row_gram = time(EigenPath::RowGram);
    std::printf("%.6f %.6f %.6f\n", gram, fused, row_gram);
    return 0;
}
