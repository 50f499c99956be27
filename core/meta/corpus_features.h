// CorpusFeatures: a fixed-size numeric profile of a corpus (labels and raw
// embedding vectors, before any projection), the input of the meta-models and part
// of every training record.
//
// Field order is the JSON key order. Reading: every key required ("missing field
// `dim`"), unknown keys skipped, type errors name "struct CorpusFeatures".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_value.h"
#include "support/result.h"

namespace korvalen {

struct CorpusFeatures {
    std::uint64_t n_items = 0;
    std::uint64_t n_categories = 0;
    std::uint64_t dim = 0;
    double mean_members_per_category = 0.0;       // n_items / n_categories
    double category_size_entropy = 0.0;           // normalised, in [0, 1]
    double mean_sparsity = 0.0;                   // share of entries with |v| > threshold
    double axis_utilization_entropy = 0.0;        // normalised, in [0, 1]
    double noise_estimate = 0.0;                  // mean of per-row upper medians of inactive |v|
    double mean_intra_category_similarity = 0.0;  // mean cosine over same-label pairs
    double mean_inter_category_similarity = 0.0;  // mean cosine over different-label pairs
    double category_separation_ratio = 0.0;       // intra / max(|inter|, 1e-12)

    bool operator==(const CorpusFeatures&) const = default;

    static constexpr double kDefaultThreshold = 0.05;

    // `categories`: one label per item; `embeddings`: one row per item, all of one
    // positive length. The error is one of the four input messages.
    static Result<CorpusFeatures, std::string> extract(std::span<const std::string> categories,
                                                       std::span<const std::span<const double>> embeddings);
    static Result<CorpusFeatures, std::string> extract_with_threshold(
        std::span<const std::string> categories, std::span<const std::span<const double>> embeddings,
        double threshold);
};

// Mean cosine similarity of the raw vectors over unordered pairs i < j whose labels
// are equal (inter false) or differ (inter true); 0 with fewer than two items or no
// such pair. Rows must share one length (contract). Exact in O(n * dim): sums of
// unit vectors per label give the pair sums (|S|^2 - sum |u|^2) / 2, with
// compensated summation; only rows whose norm is below sqrt(eps) (whose pairs may
// fall under the "norm product below eps counts as 0" rule) are paired one by one.
double pairwise_similarity(std::span<const std::span<const double>> embeddings,
                           std::span<const std::string> categories, bool inter);

// The plain quadratic loop over all pairs (the reference the fast form is tested
// against; O(n^2 * dim)).
double pairwise_similarity_by_pairs(std::span<const std::span<const double>> embeddings,
                                    std::span<const std::string> categories, bool inter);

json::Value corpus_features_to_value(const CorpusFeatures& features);
Result<CorpusFeatures, json::ReadError> read_corpus_features(const json::Value& value);
// The record's fields for readers of records that embed it.
bool read_corpus_features_field(json::Reader& reader, const json::Value& value, CorpusFeatures& out);

}  // namespace korvalen
