/*
 * Fits a three-axis PCA projection on embeddings and projects inputs with it. A fit checks the
 * rows and computes each row's norm once. It takes the (optionally weighted) mean of the unit
 * vectors in fixed chunks, then streams centred rows in batches to the eigen-solver, whose top
 * three vectors become the axes. A second path forms the mean and scatter as Moments, merges
 * Moments of disjoint row sets with pooled or pool_into, and solves the merged scatter directly.
 * Projection normalises an input, centres it on the fitted mean and dots it with the three axes,
 * keeping the energy they miss for the certainty.
 */
#include "projection/pca.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "geometry/constants.h"
#include "projection/eigen.h"
#include "support/contract.h"
#include "support/norm.h"
#include "support/parallel.h"

namespace korvalen {
namespace {

// check_corpus rejects any first row shorter than this, and fits_by_moments requires it too.
constexpr std::size_t kMinDimension = 3;
// Partial sums over the corpus use this many fixed chunks, added in chunk order,
// so the mean does not depend on the number of threads.
constexpr std::size_t kSumChunks = 16;
// 2^18 values (n·dim). Below it, callers pass a grain larger than the index count, so every index
// falls into one grain. For example, 1000 rows × 256 dims = 256000 stays under the threshold.
constexpr std::size_t kParallelWork = std::size_t{1} << 18;

using RowViews = std::span<const std::span<const double>>;

// Only spans are built, one per embedding, pointing at its values, so the rows stay valid only
// while `embeddings` lives.
std::vector<std::span<const double>> views_of(std::span<const Embedding> embeddings) {
    std::vector<std::span<const double>> out(embeddings.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = embeddings[i].values;
    return out;
}

// The checks run in this order: empty input, then the first row's length, then the first later row
// whose length differs. For lengths 5, 5, 4 the result is inconsistent_dimension(2, 5, 4).
Status<ProjectionError> check_corpus(RowViews embeddings) {
    if (embeddings.empty()) return unexpected(ProjectionError::empty_input());
    const std::size_t dim = embeddings[0].size();
    if (dim < kMinDimension) return unexpected(ProjectionError::dimension_too_low(dim, kMinDimension));
    for (std::size_t i = 1; i < embeddings.size(); ++i)
        if (embeddings[i].size() != dim)
            return unexpected(ProjectionError::inconsistent_dimension(i, dim, embeddings[i].size()));
    return {};
}

// The normalised training vectors u_i = v_i / ‖v_i‖ (the first unit axis for a zero
// vector) are never stored: each is rebuilt from its norm when needed.
struct NormalisedCorpus {
    // These are borrowed views; the rows must outlive the corpus.
    RowViews embeddings;
    std::vector<double> norms;
    std::size_t dim;

    // Each index writes only its own slot of norms, so the parallel loop shares no writes.
    NormalisedCorpus(RowViews e, std::size_t d) : embeddings(e), norms(e.size()), dim(d) {
        parallel::for_each_index(e.size(), e.size() * d >= kParallelWork ? 1024 : e.size() + 1,
                                 [&](std::size_t i) { norms[i] = euclidean_norm(e[i]); });
    }

    // out[j] = scale · (u_i[j] − mean[j])
    void centred_row(std::size_t i, const std::vector<double>& mean, double scale, double* out) const {
        const double* v = embeddings[i].data();
        const double norm = norms[i];
        // A row with a norm below kMinDirectionNorm stands for the first unit axis, as in
        // weighted_mean, so the mean and the centred rows agree.
        if (norm < kMinDirectionNorm) {
            for (std::size_t j = 0; j < dim; ++j) out[j] = scale * ((j == 0 ? 1.0 : 0.0) - mean[j]);
        } else if (scale == 1.0) {
            for (std::size_t j = 0; j < dim; ++j) out[j] = v[j] / norm - mean[j];
        } else {
            for (std::size_t j = 0; j < dim; ++j) out[j] = scale * (v[j] / norm - mean[j]);
        }
    }

    // Σ w_i u_i / total (w_i = 1 when weights is empty).
    std::vector<double> weighted_mean(std::span<const double> weights, double total) const {
        const std::size_t n = embeddings.size();
        // chunks ≤ n, so n/chunks ≥ 1 and no chunk is empty.
        const std::size_t chunks = std::min(n, kSumChunks);
        std::vector<double> partial(chunks * dim, 0.0);
        parallel::for_each_index(chunks, n * dim >= kParallelWork ? 2 : chunks + 1, [&](std::size_t c) {
            double* acc = partial.data() + c * dim;
            // Chunk c covers [c·n/chunks, (c+1)·n/chunks). For n = 40 and 16 chunks, chunk 0 is
            // [0, 2) and chunk 1 is [2, 5).
            for (std::size_t i = c * n / chunks; i < (c + 1) * n / chunks; ++i) {
                const double w = weights.empty() ? 1.0 : weights[i];
                // With no weights, w is always 1 and nothing is skipped. A zero weight adds
                // nothing, so it is skipped.
                if (w == 0.0 && !weights.empty()) continue;
                const double norm = norms[i];
                if (norm < kMinDirectionNorm) {
                    // The first unit axis adds w to coordinate 0 only.
                    acc[0] += w;
                    continue;
                }
                const double* v = embeddings[i].data();
                if (weights.empty()) {
                    for (std::size_t j = 0; j < dim; ++j) acc[j] += v[j] / norm;
                } else {
                    for (std::size_t j = 0; j < dim; ++j) acc[j] += w * (v[j] / norm);
                }
            }
        });
        std::vector<double> mean(dim, 0.0);
        // Chunks are added in index order after the parallel pass, so the rounding does not depend
        // on how threads were scheduled.
        for (std::size_t c = 0; c < chunks; ++c)
            for (std::size_t j = 0; j < dim; ++j) mean[j] += partial[c * dim + j];
        // `total` is n for an unweighted mean and the sum of the clamped weights otherwise.
        for (double& m : mean) m /= total;
        return mean;
    }
};

// Margins of the ratio bound offered to a gate: the bound holds exactly for the
// computed axes and iterates, and these cover the rounding of the products, the
// deflation and the Gram matrix (all far below 1e-9 relative).
constexpr double kBoundRelativeMargin = 1e-6;
// The bound offered is ratio·(1 + 1e-6) + 1e-9, capped at 1.
constexpr double kBoundAbsoluteMargin = 1e-9;

// The gate of the eigen-solve that offers the ratio bound to a fit's gate.
EigenGate ratio_gate(std::size_t n, const PcaProjection::FitGate& gate) {
    EigenGate eigen_gate;
    // An empty fit gate yields an empty EigenGate. Otherwise the lambda holds `gate` by reference,
    // so the caller's gate must outlive the eigen-solve.
    if (gate) {
        eigen_gate = [n, &gate](double sum_squared_norms, double top_sum_bound) {
            const double total_variance = sum_squared_norms / static_cast<double>(n);
            double bound = 1.0;  // the ratio of a fit without variance
            if (total_variance >= kEpsilon) {
                // Example: n = 100, sum_squared_norms = 50 gives total variance 0.5. With
                // top_sum_bound = 40 the ratio is 0.4 / 0.5 = 0.8, so the bound is about
                // 0.8000008.
                const double ratio = (top_sum_bound / static_cast<double>(n)) / total_variance;
                bound = std::min(ratio * (1.0 + kBoundRelativeMargin) + kBoundAbsoluteMargin, 1.0);
                // A NaN bound would reach the gate unordered against any threshold, so it is
                // offered as 1 instead.
                if (std::isnan(bound)) bound = 1.0;
            }
            return gate(bound);
        };
    }
    return eigen_gate;
}

std::optional<PcaProjection> from_eigen(TopEigen eigen, std::size_t n, std::vector<double> mean, std::size_t dim,
                                        RadialStrategy radial) {
    // The gate answered false, so no projection is built.
    if (eigen.abandoned) return std::nullopt;
    // Uses the same divisor n as ratio_gate, so explained_variance_ratio matches the bound offered
    // to the gate.
    const double total_variance = eigen.sum_squared_norms / static_cast<double>(n);
    std::vector<std::vector<double>> vectors(std::make_move_iterator(eigen.vectors.begin()),
                                             std::make_move_iterator(eigen.vectors.end()));
    return PcaProjection::from_eigendecomp(std::move(vectors), eigen.values, std::move(mean), dim,
                                           std::move(radial), total_variance);
}

std::optional<PcaProjection> solve(const NormalisedCorpus& corpus, std::vector<double> mean,
                                   std::span<const double> scales, RadialStrategy radial,
                                   const PcaProjection::FitGate& gate = {}) {
    const std::size_t n = corpus.embeddings.size();
    const std::size_t dim = corpus.dim;
    const EigenGate eigen_gate = ratio_gate(n, gate);
    TopEigen eigen = top_k_eigenvectors(
        n, dim,
        [&](std::size_t begin, std::size_t count, double* out) {
            // Rows [begin, begin + count) are written row-major into `out`, each scaled by
            // sqrt(w_i) when scales are given.
            for (std::size_t k = 0; k < count; ++k)
                corpus.centred_row(begin + k, mean, scales.empty() ? 1.0 : scales[begin + k], out + k * dim);
        },
        EigenPath::Automatic, eigen_gate);
    return from_eigen(std::move(eigen), n, std::move(mean), dim, std::move(radial));
}

}  // namespace

Result<PcaProjection, ProjectionError> PcaProjection::fit(std::span<const Embedding> embeddings,
                                                          RadialStrategy radial) {
    const std::vector<std::span<const double>> rows = views_of(embeddings);
    return fit(RowViews(rows), std::move(radial));
}

Result<PcaProjection, ProjectionError> PcaProjection::fit(RowViews rows, RadialStrategy radial) {
    if (auto ok = check_corpus(rows); !ok) return unexpected(ok.error());
    const std::size_t dim = rows[0].size();
    const NormalisedCorpus corpus(rows, dim);
    std::vector<double> mean = corpus.weighted_mean({}, static_cast<double>(rows.size()));
    // solve receives a default-constructed gate here, and its optional is unwrapped directly.
    return std::move(*solve(corpus, std::move(mean), {}, std::move(radial)));
}

Result<std::optional<PcaProjection>, ProjectionError> PcaProjection::fit_gated(RowViews rows, RadialStrategy radial,
                                                                             const FitGate& gate) {
    if (auto ok = check_corpus(rows); !ok) return unexpected(ok.error());
    const std::size_t dim = rows[0].size();
    const NormalisedCorpus corpus(rows, dim);
    std::vector<double> mean = corpus.weighted_mean({}, static_cast<double>(rows.size()));
    // The optional is passed on unopened; it is empty when the gate abandoned the fit.
    return solve(corpus, std::move(mean), {}, std::move(radial), gate);
}

Result<PcaProjection::Moments, ProjectionError> PcaProjection::moments(RowViews rows) {
    if (auto ok = check_corpus(rows); !ok) return unexpected(ok.error());
    const std::size_t n = rows.size();
    const std::size_t dim = rows[0].size();
    const NormalisedCorpus corpus(rows, dim);
    Moments out;
    out.count = n;
    out.dim = dim;
    out.mean = corpus.weighted_mean({}, static_cast<double>(n));
    // The rows exactly as the fit's Gram path hands them to the Gram matrix.
    out.scatter = gram_matrix(n, dim, [&](std::size_t begin, std::size_t count, double* dst) {
        // Uses the unweighted mean and scale 1.0, as fit_gated hands rows to its solve.
        for (std::size_t k = 0; k < count; ++k) corpus.centred_row(begin + k, out.mean, 1.0, dst + k * dim);
    });
    return out;
}

// Adds the between-part scatter to `scatter` (dim × dim, row-major): each part's
// offset from the pooled `mean`, weighted by its count, on the upper triangle, which
// is then mirrored so the result stays exactly symmetric. Reads only the parts'
// counts and means, so a part may own `scatter` itself.
static void add_between_scatter(std::vector<double>& scatter, std::span<const double> mean,
                                std::span<const PcaProjection::Moments* const> parts) {
    const std::size_t dim = mean.size();
    std::vector<double> offset(dim);
    for (const PcaProjection::Moments* p : parts) {
        // A part with count 0 adds no between-part term.
        const double w = static_cast<double>(p->count);
        for (std::size_t j = 0; j < dim; ++j) offset[j] = p->mean[j] - mean[j];
        for (std::size_t i = 0; i < dim; ++i) {
            const double wi = w * offset[i];
            double* row = scatter.data() + i * dim;
            // Only j ≥ i is accumulated. The mirror below copies each value, so scatter[i][j] and
            // scatter[j][i] are bit-identical.
            for (std::size_t j = i; j < dim; ++j) row[j] += wi * offset[j];
        }
    }
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < i; ++j) scatter[i * dim + j] = scatter[j * dim + i];
}

PcaProjection::Moments PcaProjection::pooled(std::span<const Moments* const> parts) {
    // The first part fixes dim, and each part is asserted against it.
    KORVALEN_ASSERT(!parts.empty(), "pooled moments need at least one part");
    const std::size_t dim = parts[0]->dim;
    Moments out;
    out.dim = dim;
    out.mean.assign(dim, 0.0);
    out.scatter.assign(dim * dim, 0.0);
    for (const Moments* p : parts) {
        KORVALEN_ASSERT(p->dim == dim && p->mean.size() == dim && p->scatter.size() == dim * dim,
                        "pooled moments need parts of one dimension");
        out.count += p->count;
        const double w = static_cast<double>(p->count);
        for (std::size_t j = 0; j < dim; ++j) out.mean[j] += w * p->mean[j];
        for (std::size_t j = 0; j < dim * dim; ++j) out.scatter[j] += p->scatter[j];
    }
    // When every count is 0, the mean stays zero and the scatter is the plain sum, with no
    // between-part term.
    if (out.count == 0) return out;
    for (double& m : out.mean) m /= static_cast<double>(out.count);
    // Example in one dimension: counts 2 and 3 with means 1 and 2 give a pooled mean of 8/5 = 1.6.
    // The between term is 2·0.36 + 3·0.16 = 1.2.
    add_between_scatter(out.scatter, out.mean, parts);
    return out;
}

void PcaProjection::pool_into(Moments& acc, const Moments& part) {
    const std::size_t dim = acc.dim;
    KORVALEN_ASSERT(part.dim == dim && acc.mean.size() == dim && part.mean.size() == dim &&
                        acc.scatter.size() == dim * dim && part.scatter.size() == dim * dim,
                    "pooled moments need parts of one dimension");
    // The arithmetic of pooled over the two parts, operation for operation.
    const std::size_t count = acc.count + part.count;
    // The new mean is built apart from acc because add_between_scatter still reads acc.mean as the
    // old part mean. acc.count and acc.mean change only after it.
    std::vector<double> mean(dim, 0.0);
    const double wa = static_cast<double>(acc.count), wp = static_cast<double>(part.count);
    // Starting from zero and adding acc then part repeats pooled's accumulation order, so the
    // rounding is identical.
    for (std::size_t j = 0; j < dim; ++j) mean[j] += wa * acc.mean[j];
    for (std::size_t j = 0; j < dim; ++j) mean[j] += wp * part.mean[j];
    // The 0.0 + mirrors pooled, which adds each part onto a zero scatter.
    for (std::size_t j = 0; j < dim * dim; ++j) acc.scatter[j] = (0.0 + acc.scatter[j]) + part.scatter[j];
    // With both counts 0, only the scatter sum is kept and count and mean stay as they were.
    if (count == 0) return;
    for (double& m : mean) m /= static_cast<double>(count);
    const Moments* both[] = {&acc, &part};
    add_between_scatter(acc.scatter, mean, both);
    acc.count = count;
    acc.mean = std::move(mean);
}

bool PcaProjection::fits_by_moments(std::size_t count, std::size_t dim) noexcept {
    // These conditions match the assertions of fit_moments_gated, so a true answer always makes
    // that call legal.
    return count > 0 && dim >= kMinDimension && choose_eigen_path(count, dim) == EigenPath::Gram;
}

std::optional<PcaProjection> PcaProjection::fit_moments_gated(const Moments& moments, RadialStrategy radial,
                                                              const FitGate& gate) {
    KORVALEN_ASSERT(moments.count > 0 && moments.dim >= kMinDimension && moments.mean.size() == moments.dim &&
                        moments.scatter.size() == moments.dim * moments.dim,
                    "a fit on moments needs the moments of at least one row");
    TopEigen eigen =
        top_k_eigenvectors_of_gram(moments.scatter, moments.count, moments.dim, ratio_gate(moments.count, gate));
    // The mean is copied from `moments`, which stays unchanged.
    return from_eigen(std::move(eigen), moments.count, moments.mean, moments.dim, std::move(radial));
}

Result<PcaProjection, ProjectionError> PcaProjection::fit_weighted(std::span<const Embedding> embeddings,
                                                                   std::span<const double> weights,
                                                                   RadialStrategy radial) {
    // This check precedes the corpus checks, so a length mismatch is reported even for an empty or
    // malformed corpus.
    if (weights.size() != embeddings.size())
        return unexpected(ProjectionError::auxiliary_length_mismatch(embeddings.size(), weights.size()));
    const std::vector<std::span<const double>> rows = views_of(embeddings);
    if (auto ok = check_corpus(rows); !ok) return unexpected(ok.error());
    std::vector<double> w(weights.size());
    double total = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Negative weights become 0.
        w[i] = weights[i] > 0.0 ? weights[i] : 0.0;  // NaN compares false: 0
        total += w[i];
    }
    // A zero total would make the weighted mean divide by zero, so the plain fit is used instead.
    if (total < kEpsilon) return fit(RowViews(rows), std::move(radial));
    const std::size_t dim = rows[0].size();
    const NormalisedCorpus corpus(rows, dim);
    std::vector<double> mean = corpus.weighted_mean(w, total);
    std::vector<double> scales(w.size());
    // Scaling a row by sqrt(w_i) makes its outer product contribute w_i(u_i − mean)(u_i − mean)ᵀ.
    for (std::size_t i = 0; i < w.size(); ++i) scales[i] = std::sqrt(w[i]);
    return std::move(*solve(corpus, std::move(mean), scales, std::move(radial)));
}

PcaProjection PcaProjection::from_eigendecomp(std::vector<std::vector<double>> vectors,
                                              std::span<const double> eigenvalues, std::vector<double> mean,
                                              std::size_t dim, RadialStrategy radial, double total_variance) {
    // Only the first three vectors are kept; any further vectors are dropped.
    KORVALEN_ASSERT(vectors.size() >= 3, "PCA needs at least three eigenvectors");
    KORVALEN_ASSERT(mean.size() == dim, "PCA mean must have the input dimension");
    PcaProjection p;
    for (std::size_t k = 0; k < 3; ++k) {
        KORVALEN_ASSERT(vectors[k].size() == dim, "PCA axes must have the input dimension");
        p.components_[k] = std::move(vectors[k]);
        // Missing eigenvalues count as 0, which lowers explained_variance_ratio.
        p.eigenvalues_[k] = k < eigenvalues.size() ? eigenvalues[k] : 0.0;
    }
    p.mean_ = std::move(mean);
    p.dim_ = dim;
    p.radial_ = std::move(radial);
    p.total_variance_ = total_variance;
    return p;
}

PcaProjection::Coordinates PcaProjection::project_xyz_residual(std::span<const double> values) const {
    check_dimension(dim_, values.size());
    const DirectionView view(values);  // rescued when the norm overflows
    const std::span<const double> v = view.values();
    const double norm = view.norm();
    // A near-zero input gets a = 0, so m becomes −mean.
    const double a = norm < kMinDirectionNorm ? 0.0 : 1.0 / norm;
    const double* c1 = components_[0].data();
    const double* c2 = components_[1].data();
    const double* c3 = components_[2].data();
    double x = 0.0, y = 0.0, z = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < dim_; ++i) {
        const double m = a * v[i] - mean_[i];
        x += m * c1[i];
        y += m * c2[i];
        z += m * c3[i];
        energy += m * m;
    }
    // The result is ‖m‖² minus the captured energy, floored at 0 against rounding. Example: energy
    // 1.0 with (0.6, 0.5, 0.5) leaves 1.0 − 0.86 = 0.14.
    return {x, y, z, std::max(energy - (x * x + y * y + z * z), 0.0)};
}

namespace {
// Share of the centred energy of normalized(v) that the coordinates keep.
double certainty_of(std::span<const double> v, double intensity, const std::vector<double>& mean,
                    double residual) {
    // Energy of normalized(v) − mean; a zero input stands for the first unit axis.
    const std::size_t dim = mean.size();
    // Unlike the projection loop, this treats a near-zero input as the first unit axis.
    double h = 0.0;
    if (intensity < kMinDirectionNorm) {
        for (std::size_t i = 0; i < dim; ++i) {
            const double d = (i == 0 ? 1.0 : 0.0) - mean[i];
            h += d * d;
        }
    } else {
        for (std::size_t i = 0; i < dim; ++i) {
            const double d = v[i] / intensity - mean[i];
            h += d * d;
        }
    }
    // Example: h = 1.0 and residual 0.14 give certainty 0.86. A centred energy below kEpsilon
    // gives certainty 0.
    return h < kEpsilon ? 0.0 : std::clamp(1.0 - residual / h, 0.0, 1.0);
}
}  // namespace

ProjectedPoint PcaProjection::project_rich(std::span<const double> v) const {
    const Coordinates c = project_xyz_residual(v);
    const double p = stable_norm3(c.x, c.y, c.z);
    // The intensity is the norm of the raw input, not of the rescued view.
    const double intensity = euclidean_norm(v);
    const DirectionView direction(v);
    const double certainty = certainty_of(direction.values(), direction.norm(), mean_, c.residual);

    ProjectedPoint out;
    out.certainty = certainty;
    out.intensity = intensity;
    out.projection_magnitude = p;
    // Volumetric mode places the point from (x, y, z) alone; the radius and the radial strategy
    // are not used.
    if (volumetric_) {
        out.position = place_volumetric(c.x, c.y, c.z);
    } else {
        const double r = radial_.radius({intensity, p, certainty});
        out.position = place_direction(c.x, c.y, c.z, p, r);
    }
    return out;
}

SphericalPoint PcaProjection::project(std::span<const double> v) const {
    const RadialStrategy::Kind kind = radial_.kind();
    // These two kinds may read the certainty, so they take the full path. The others receive a
    // certainty of 0, which they ignore.
    if (volumetric_ || kind == RadialStrategy::Kind::CertaintyScaled || kind == RadialStrategy::Kind::ContextFn)
        return project_rich(v).position;
    // The radius does not depend on the certainty: skip computing it.
    const Coordinates c = project_xyz_residual(v);
    const double p = stable_norm3(c.x, c.y, c.z);
    const double intensity = euclidean_norm(v);
    return place_direction(c.x, c.y, c.z, p, radial_.radius({intensity, p, 0.0}));
}

double PcaProjection::explained_variance_ratio() const {
    if (total_variance_ < kEpsilon) return 1.0;
    // The eigenvalues are those stored at fit time; missing ones were set to 0.
    const double kept = eigenvalues_[0] + eigenvalues_[1] + eigenvalues_[2];
    // The clamp keeps rounding, or eigenvalues from from_eigendecomp, inside [0, 1].
    return std::clamp(kept / total_variance_, 0.0, 1.0);
}

}  // namespace korvalen
