#include "meta/corpus_features.h"

#include <algorithm>
#include <cfloat>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "geometry/distance.h"
#include "geometry/total_order.h"
#include "support/compensated_sum.h"
#include "support/parallel.h"

namespace korvalen {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
// Rows at least this long have norm products of at least eps with each other
// (2^-26 squared is exactly 2^-52), so their cosine is the dot of unit vectors. The
// small margin keeps rows right at the boundary, where a cosine computed with
// differently rounded norms could fall either side, on the pair-by-pair path.
constexpr double kSmallNorm = 1.4901161193847656e-08 * (1.0 + 1e-9);  // just above 2^-26 = sqrt(eps)
constexpr std::size_t kMinParallel = 256;

// Loops split by axis run in parallel for corpora of kMinParallel rows and at least
// 16 axes (the threshold for_each_block compares with the axis count).
std::size_t axis_min_parallel(std::size_t n, std::size_t dim) {
    return (n >= kMinParallel && dim >= 16) ? 0 : std::numeric_limits<std::size_t>::max();
}

// Labels as dense ids in order of first appearance.
struct Labels {
    std::vector<std::size_t> id;         // per item
    std::vector<std::uint64_t> size;     // per label
};

Labels label_ids(std::span<const std::string> categories) {
    Labels out;
    out.id.resize(categories.size());
    std::unordered_map<std::string_view, std::size_t> ids;
    ids.reserve(categories.size());
    for (std::size_t i = 0; i < categories.size(); ++i) {
        auto [it, fresh] = ids.try_emplace(categories[i], out.size.size());
        if (fresh) out.size.push_back(0);
        out.id[i] = it->second;
        ++out.size[it->second];
    }
    return out;
}

double literal_cosine(std::span<const double> a, std::span<const double> b) {
    auto c = cosine_similarity(a, b);
    KORVALEN_ASSERT(c.has_value(), "corpus embeddings share fixed dimensionality");
    return *c;
}

struct SimilarityMeans {
    double intra = 0.0;
    double inter = 0.0;
};

// Norm and squared unit-vector norm of one row. The norm is summed in index order,
// as the cosine computes it, so the "norm product below eps" test matches it.
struct RowNorm {
    double norm = 0.0;
    double unit_sq = 0.0;  // |row / norm|^2, 1 up to rounding
};

std::vector<RowNorm> row_norms(std::span<const std::span<const double>> rows) {
    std::vector<RowNorm> out(rows.size());
    parallel::for_each_index(rows.size(), kMinParallel, [&](std::size_t i) {
        double sq = 0.0;
        for (double v : rows[i]) sq += v * v;
        double norm = std::sqrt(sq);
        if (!(sq >= DBL_MIN && sq <= DBL_MAX) && !std::isnan(sq)) {
            // The plain sum over- or underflowed: take it over the row divided by its
            // largest magnitude, so finite rows keep a finite, non-zero norm.
            double scale = 0.0;
            for (double v : rows[i]) scale = std::fmax(scale, std::fabs(v));
            if (scale == 0.0 || std::isinf(scale)) {
                norm = scale;
            } else {
                double scaled = 0.0;
                for (double v : rows[i]) scaled += (v / scale) * (v / scale);
                norm = scale * std::sqrt(scaled);
            }
        }
        double usq = 0.0;
        for (double v : rows[i]) {
            const double u = v / norm;
            usq += u * u;
        }
        out[i] = {norm, usq};
    });
    return out;
}

// Both similarity means at once.
SimilarityMeans similarity_means(std::span<const std::span<const double>> rows, const Labels& labels,
                                 std::span<const RowNorm> norms) {
    const std::size_t n = rows.size();
    if (n < 2) return {};
    const std::size_t dim = rows[0].size();
    for (const auto& r : rows) KORVALEN_ASSERT(r.size() == dim, "corpus embeddings share fixed dimensionality");
    const std::size_t n_labels = labels.size.size();
    auto is_long = [&](std::size_t i) { return norms[i].norm >= kSmallNorm; };

    // Per-label sums of unit vectors, each (label, axis) sum over the rows in order
    // with its rounding error carried exactly (TwoSum, branch-free so it vectorises).
    // The axes are split over the workers; every sum runs the same way whatever the
    // split, so the result does not depend on the number of threads.
    std::vector<double> label_sum(n_labels * dim, 0.0), label_carry(n_labels * dim, 0.0);
    const std::size_t axis_blocks = std::min<std::size_t>(dim, static_cast<std::size_t>(parallel::max_threads()));
    parallel::for_each_block(dim, axis_blocks, axis_min_parallel(n, dim), [&](std::size_t k0, std::size_t k1) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_long(i)) continue;
            double* __restrict s = label_sum.data() + labels.id[i] * dim;
            double* __restrict c = label_carry.data() + labels.id[i] * dim;
            const double* __restrict v = rows[i].data();
            const double norm = norms[i].norm;
            for (std::size_t k = k0; k < k1; ++k) {
                const double x = v[k] / norm;
                const double t = s[k] + x;
                const double z = t - s[k];
                c[k] += (s[k] - (t - z)) + (x - z);
                s[k] = t;
            }
        }
    });

    std::vector<CompensatedSum> unit_sq(n_labels);
    for (std::size_t i = 0; i < n; ++i)
        if (is_long(i)) unit_sq[labels.id[i]].add(norms[i].unit_sq);

    CompensatedSum intra, label_sq_total, total_sq;
    for (std::size_t c = 0; c < n_labels; ++c) {
        CompensatedSum sq;
        for (std::size_t k = 0; k < dim; ++k) {
            const double v = label_sum[c * dim + k] + label_carry[c * dim + k];
            sq.add(v * v);
        }
        label_sq_total.add(sq.value());
        intra.add(0.5 * (sq.value() - unit_sq[c].value()));
    }
    for (std::size_t k = 0; k < dim; ++k) {
        CompensatedSum s;
        for (std::size_t c = 0; c < n_labels; ++c) s.add(label_sum[c * dim + k] + label_carry[c * dim + k]);
        total_sq.add(s.value() * s.value());
    }
    CompensatedSum inter;
    inter.add(0.5 * total_sq.value());
    inter.add(-0.5 * label_sq_total.value());

    // Pairs with a short row, one by one (each pair once: a short row pairs with
    // every long row and with the short rows after it). A pair whose norm product
    // is well below eps has cosine 0 and is only counted; a short row whose product
    // with the longest row is (a zero row, say) has no other pairs. Near eps the
    // cosine itself decides.
    double max_norm = 0.0;
    for (const RowNorm& r : norms) max_norm = std::max(max_norm, r.norm);
    std::vector<std::size_t> short_rows;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_long(i) && !(max_norm * norms[i].norm < 0.5 * kEpsilon)) short_rows.push_back(i);
    std::vector<double> short_intra(short_rows.size(), 0.0), short_inter(short_rows.size(), 0.0);
    parallel::for_each_index(short_rows.size(), 4, [&](std::size_t s) {
        const std::size_t i = short_rows[s];
        CompensatedSum same, other;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || (!is_long(j) && j < i)) continue;
            if (norms[j].norm * norms[i].norm < 0.5 * kEpsilon) continue;
            const double c = literal_cosine(rows[i], rows[j]);
            if (labels.id[i] == labels.id[j]) same.add(c);
            else other.add(c);
        }
        short_intra[s] = same.value();
        short_inter[s] = other.value();
    });
    for (std::size_t s = 0; s < short_rows.size(); ++s) {
        intra.add(short_intra[s]);
        inter.add(short_inter[s]);
    }

    std::uint64_t intra_pairs = 0;
    for (std::uint64_t s : labels.size) intra_pairs += s * (s - 1) / 2;
    const std::uint64_t all_pairs = static_cast<std::uint64_t>(n) * (n - 1) / 2;
    const std::uint64_t inter_pairs = all_pairs - intra_pairs;
    SimilarityMeans out;
    if (intra_pairs > 0) out.intra = intra.value() / static_cast<double>(intra_pairs);
    if (inter_pairs > 0) out.inter = inter.value() / static_cast<double>(inter_pairs);
    return out;
}

double normalised_entropy(std::span<const std::uint64_t> counts, std::uint64_t total, std::size_t slots) {
    double h = 0.0;
    for (std::uint64_t c : counts) {
        if (c == 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(total);
        h -= p * std::log(p);
    }
    return h / std::max(std::log(static_cast<double>(slots)), kEpsilon);
}

using json::Field;
using json::Reader;
using json::Value;

constexpr Field<CorpusFeatures> kFields[] = {
    json::member<&CorpusFeatures::n_items>("n_items", true),
    json::member<&CorpusFeatures::n_categories>("n_categories", true),
    json::member<&CorpusFeatures::dim>("dim", true),
    json::member<&CorpusFeatures::mean_members_per_category>("mean_members_per_category", true),
    json::member<&CorpusFeatures::category_size_entropy>("category_size_entropy", true),
    json::member<&CorpusFeatures::mean_sparsity>("mean_sparsity", true),
    json::member<&CorpusFeatures::axis_utilization_entropy>("axis_utilization_entropy", true),
    json::member<&CorpusFeatures::noise_estimate>("noise_estimate", true),
    json::member<&CorpusFeatures::mean_intra_category_similarity>("mean_intra_category_similarity", true),
    json::member<&CorpusFeatures::mean_inter_category_similarity>("mean_inter_category_similarity", true),
    json::member<&CorpusFeatures::category_separation_ratio>("category_separation_ratio", true),
};

}  // namespace

Result<CorpusFeatures, std::string> CorpusFeatures::extract(std::span<const std::string> categories,
                                                            std::span<const std::span<const double>> embeddings) {
    return extract_with_threshold(categories, embeddings, kDefaultThreshold);
}

Result<CorpusFeatures, std::string> CorpusFeatures::extract_with_threshold(
    std::span<const std::string> categories, std::span<const std::span<const double>> embeddings,
    double threshold) {
    const std::size_t n = categories.size();
    if (n != embeddings.size())
        return unexpected("categories length " + std::to_string(n) + " does not match embeddings length " +
                          std::to_string(embeddings.size()));
    if (n == 0) return unexpected(std::string("cannot extract features from an empty corpus"));
    const std::size_t dim = embeddings[0].size();
    if (dim == 0) return unexpected(std::string("embeddings must have positive dimensionality"));
    for (std::size_t i = 0; i < n; ++i)
        if (embeddings[i].size() != dim)
            return unexpected("ragged embeddings: row " + std::to_string(i) + " length " +
                              std::to_string(embeddings[i].size()) + " != dim " + std::to_string(dim));

    CorpusFeatures f;
    const Labels labels = label_ids(categories);
    const std::size_t n_labels = labels.size.size();
    f.n_items = n;
    f.n_categories = n_labels;
    f.dim = dim;
    f.mean_members_per_category = static_cast<double>(n) / static_cast<double>(n_labels);
    f.category_size_entropy = n_labels < 2 ? 0.0 : normalised_entropy(labels.size, n, n_labels);

    // Per row: active count and the upper median of the inactive magnitudes, found by
    // selection. Magnitudes have the sign bit clear, so their bit patterns order as
    // the IEEE total order does (NaN last): the element a total-order sort would put
    // at index len / 2. Active counts per axis are kept per block of rows; integer
    // sums do not depend on how the rows are split.
    std::vector<std::uint64_t> row_active(n, 0);
    std::vector<double> row_median(n, 0.0);
    std::vector<char> has_median(n, 0);
    const std::size_t row_blocks = std::min<std::size_t>(n, static_cast<std::size_t>(parallel::max_threads()));
    std::vector<std::vector<std::uint64_t>> block_axis(row_blocks);
    parallel::for_each_index(row_blocks, n >= kMinParallel ? 0 : row_blocks + 1, [&](std::size_t b) {
        const std::size_t i0 = b * n / row_blocks, i1 = (b + 1) * n / row_blocks;
        std::vector<std::uint64_t>& axis = block_axis[b];
        axis.assign(dim, 0);
        std::vector<std::uint64_t> inactive;
        inactive.reserve(dim);
        for (std::size_t i = i0; i < i1; ++i) {
            inactive.clear();
            std::uint64_t active = 0;
            const double* v = embeddings[i].data();
            for (std::size_t k = 0; k < dim; ++k) {
                const double a = std::fabs(v[k]);
                if (a > threshold) {
                    ++active;
                    ++axis[k];
                } else {
                    inactive.push_back(std::bit_cast<std::uint64_t>(a));
                }
            }
            row_active[i] = active;
            if (!inactive.empty()) {
                auto mid = inactive.begin() + static_cast<std::ptrdiff_t>(inactive.size() / 2);
                std::nth_element(inactive.begin(), mid, inactive.end());
                row_median[i] = std::bit_cast<double>(*mid);
                has_median[i] = 1;
            }
        }
    });
    std::vector<std::uint64_t> axis_active(dim, 0);
    for (const auto& axis : block_axis)
        for (std::size_t k = 0; k < dim; ++k) axis_active[k] += axis[k];

    std::uint64_t total_active = 0;
    for (std::uint64_t a : row_active) total_active += a;
    f.mean_sparsity = static_cast<double>(total_active) / (static_cast<double>(n) * static_cast<double>(dim));
    f.axis_utilization_entropy =
        (dim == 1 || total_active == 0) ? 0.0 : normalised_entropy(axis_active, total_active, dim);
    CompensatedSum noise;
    std::uint64_t noisy_rows = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!has_median[i]) continue;
        noise.add(row_median[i]);
        ++noisy_rows;
    }
    f.noise_estimate = noisy_rows == 0 ? 0.0 : noise.value() / static_cast<double>(noisy_rows);

    const std::vector<RowNorm> norms = row_norms(embeddings);
    const SimilarityMeans means = similarity_means(embeddings, labels, norms);
    f.mean_intra_category_similarity = means.intra;
    f.mean_inter_category_similarity = means.inter;
    f.category_separation_ratio = means.intra / std::max(std::fabs(means.inter), 1e-12);
    return f;
}

double pairwise_similarity(std::span<const std::span<const double>> embeddings,
                           std::span<const std::string> categories, bool inter) {
    KORVALEN_ASSERT(embeddings.size() == categories.size(), "one label per embedding");
    if (embeddings.size() < 2) return 0.0;
    const SimilarityMeans means = similarity_means(embeddings, label_ids(categories), row_norms(embeddings));
    return inter ? means.inter : means.intra;
}

double pairwise_similarity_by_pairs(std::span<const std::span<const double>> embeddings,
                                    std::span<const std::string> categories, bool inter) {
    KORVALEN_ASSERT(embeddings.size() == categories.size(), "one label per embedding");
    const std::size_t n = embeddings.size();
    if (n < 2) return 0.0;
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            if ((categories[i] != categories[j]) != inter) continue;
            sum += literal_cosine(embeddings[i], embeddings[j]);
            ++count;
        }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

json::Value corpus_features_to_value(const CorpusFeatures& f) { return json::write_record(kFields, f); }

bool read_corpus_features_field(Reader& reader, const Value& value, CorpusFeatures& out) {
    return reader.read_record(value, "struct CorpusFeatures", kFields, out);
}

Result<CorpusFeatures, json::ReadError> read_corpus_features(const Value& value) {
    return json::read_record_value(value, "struct CorpusFeatures", kFields);
}

}  // namespace korvalen
