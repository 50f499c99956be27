// Labelled test corpora shared by the category-layer and query tests.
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

// `n_cat` categories named "a", "b", … around Gaussian centres in `dim` dimensions,
// items assigned round-robin (item i in category i mod n_cat), each its centre plus
// `spread` times Gaussian noise; `per` items a category. The centres are drawn
// first, then the items in order, from one generator seeded with `seed`.
inline LabelledCorpus clustered_categories(std::size_t n_cat, std::size_t per, std::size_t dim, double spread,
                                           std::uint64_t seed) {
    korvalen::SplitMix64 rng(seed);
    std::vector<std::vector<double>> centres;
    for (std::size_t c = 0; c < n_cat; ++c) centres.push_back(korvalen::gaussian_vector(dim, rng));
    LabelledCorpus out;
    for (std::size_t i = 0; i < n_cat * per; ++i) {
        const std::size_t c = i % n_cat;
        std::vector<double> v = korvalen::gaussian_vector(dim, rng);
        for (std::size_t d = 0; d < dim; ++d) v[d] = centres[c][d] + spread * v[d];
        out.categories.push_back(std::string(1, static_cast<char>('a' + c)));
        out.embeddings.emplace_back(std::move(v));
    }
    return out;
}
