// Test corpora shared by the category-layer and query tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
