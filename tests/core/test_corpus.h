// Test corpora and the quick configuration shared by the core tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/config.h"
#include "projection/embedding.h"
#include "projection/rng.h"

struct LabelledCorpus {
    std::vector<std::string> categories;
    std::vector<korvalen::Embedding> embeddings;
};

// `per` noisy copies of each of `centres` Gaussian directions in `dim` dimensions:
// row i is centre i mod `centres` plus `noise` times Gaussian noise. The centres are
// drawn first, then the rows in order, from one generator seeded with `seed`.
inline std::vector<korvalen::Embedding> clustered_rows(std::size_t centres, std::size_t per, std::size_t dim,
                                                       double noise, std::uint64_t seed) {
    korvalen::SplitMix64 rng(seed);
    std::vector<std::vector<double>> c;
    for (std::size_t k = 0; k < centres; ++k) c.push_back(korvalen::gaussian_vector(dim, rng));
    std::vector<korvalen::Embedding> out;
    for (std::size_t i = 0; i < centres * per; ++i) {
        std::vector<double> v = korvalen::gaussian_vector(dim, rng);
        for (std::size_t d = 0; d < dim; ++d) v[d] = c[i % centres][d] + noise * v[d];
        out.emplace_back(std::move(v));
    }
    return out;
}

// clustered_rows labelled: `n_cat` categories named "a", "b", …, item i in
// category i mod n_cat, `per` items a category.
inline LabelledCorpus clustered_categories(std::size_t n_cat, std::size_t per, std::size_t dim, double spread,
                                           std::uint64_t seed) {
    LabelledCorpus out;
    out.embeddings = clustered_rows(n_cat, per, dim, spread, seed);
    for (std::size_t i = 0; i < n_cat * per; ++i)
        out.categories.push_back(std::string(1, static_cast<char>('a' + i % n_cat)));
    return out;
}

// The default configuration with `samples` points for each spatial estimate
// (coverage, cap exclusivity, Voronoi areas; the defaults draw 100,000, 30,000 and
// 100,000): quick builds, every other field at its default.
inline korvalen::PipelineConfig fast_config(std::uint64_t samples = 2000) {
    korvalen::PipelineConfig config;
    config.spatial.coverage_samples = samples;
    config.spatial.exclusivity_samples = samples;
    config.spatial.voronoi_samples = samples;
    return config;
}

// `k` categories "c0", "c1", … of `per` items in `dim` dimensions, interleaved (row
// i·k + g in category g), without randomness: category g sits at height + step·⌊g /
// dim⌋ on axis g mod dim, and every row is displaced by wobble·sin(1.3·(i·dim + d) + g)
// on each axis d.
inline LabelledCorpus axis_clusters(std::size_t k, std::size_t per, std::size_t dim, double wobble,
                                    double height = 3.0, double step = 0.0) {
    LabelledCorpus c;
    for (std::size_t i = 0; i < per; ++i)
        for (std::size_t g = 0; g < k; ++g) {
            std::vector<double> v(dim, 0.0);
            v[g % dim] = height + step * static_cast<double>(g / dim);
            for (std::size_t d = 0; d < dim; ++d)
                v[d] += wobble * std::sin(1.3 * static_cast<double>(i * dim + d) + static_cast<double>(g));
            std::string name = "c";
            name += std::to_string(g);
            c.categories.push_back(std::move(name));
            c.embeddings.emplace_back(std::move(v));
        }
    return c;
}
