// Test corpora shared by the category-layer and query tests.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <map>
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

// The default configuration with `samples` Monte Carlo samples for each spatial
// estimate (coverage, exclusivity, Voronoi areas) instead of the default tens of
// thousands: quick builds for tests that do not check those estimates closely.
inline korvalen::PipelineConfig sampled_config(std::uint64_t samples) {
    korvalen::PipelineConfig c;
    c.spatial.coverage_samples = samples;
    c.spatial.exclusivity_samples = samples;
    c.spatial.voronoi_samples = samples;
    return c;
}

// `k` labelled clusters ("c0", "c1", …) around well-separated axes in `dim`
// dimensions, `per` items each, interleaved (item i in cluster i mod k), without
// randomness: cluster g sits at height + lift·⌊g/dim⌋ on axis g mod dim, and each
// coordinate moves by wobble·sin(1.3·(i·dim + d) + g).
inline LabelledCorpus sine_clusters(std::size_t k, std::size_t per, std::size_t dim, double wobble, double lift = 0.0,
                                    double height = 3.0) {
    LabelledCorpus c;
    for (std::size_t i = 0; i < per; ++i)
        for (std::size_t g = 0; g < k; ++g) {
            std::vector<double> v(dim, 0.0);
            v[g % dim] = height + lift * static_cast<double>(g / dim);
            for (std::size_t d = 0; d < dim; ++d)
                v[d] += wobble * std::sin(1.3 * static_cast<double>(i * dim + d) + static_cast<double>(g));
            c.categories.push_back(std::to_string(g).insert(0, 1, 'c'));
            c.embeddings.emplace_back(std::move(v));
        }
    return c;
}

// The categories of `categories` in first-appearance order (as a caller of the
// distributed build plans them) and each one's members, ascending.
struct CategoryMembers {
    std::vector<std::string> names;
    std::map<std::string, std::vector<std::size_t>> members;
};
inline CategoryMembers members_by_first_appearance(const std::vector<std::string>& categories) {
    CategoryMembers out;
    for (std::size_t i = 0; i < categories.size(); ++i) {
        if (!out.members.count(categories[i])) out.names.push_back(categories[i]);
        out.members[categories[i]].push_back(i);
    }
    return out;
}
